// Start-up on Linux: the rights and debugger checks read from /proc, the elevated restart's words, and
// the program itself started without rights and without a display.

#include "app/startup.h"
#include "app/startup_linux.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zandrel::test {
namespace {

namespace detail = startup::linux_detail;

TEST(StartupParsing, EffectiveCapabilitiesDecideAdministratorRights) {
    struct Case {
        const char* status;
        std::optional<std::uint64_t> mask;
        bool admin;
    };
    const Case cases[] = {
        {"Name:\tzandrel\nCapInh:\t0000000000000000\nCapEff:\t000001ffffffffff\n", 0x000001ffffffffff, true},
        // Exactly the three network capabilities (bits 10, 12, 13).
        {"CapEff:\t0000000000003400\n", 0x3400, true},
        // Root without CAP_NET_RAW cannot change everything: not enough.
        {"Uid:\t0\t0\t0\t0\nCapEff:\t0000000000001400\n", 0x1400, false},
        {"CapEff:\t0000000000000000\n", 0, false},
        {"CapEff:\tzz\n", std::nullopt, false},
        {"CapPrm:\t000001ffffffffff\n", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const auto mask = detail::effective_capabilities(c.status);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(mask && detail::has_network_admin_capabilities(*mask), c.admin);
    }
}

TEST(StartupParsing, TracerPidTellsADebugger) {
    EXPECT_EQ(detail::tracer_pid("State:\tR\nTracerPid:\t0\nUid:\t0\n"), 0);
    EXPECT_EQ(detail::tracer_pid("TracerPid:\t4711\n"), 4711);
    EXPECT_EQ(detail::tracer_pid("TracerPid:\n"), std::nullopt);
    EXPECT_EQ(detail::tracer_pid("Name:\tx\n"), std::nullopt);
    // This test runs without a debugger unless someone attached one.
    EXPECT_FALSE(startup::is_debugger_present());
}

TEST(StartupParsing, RestartWordsLoseQtOptionsThatLoadCodeOrReadFiles) {
    using Words = std::vector<std::string>;
    struct Case {
        Words given;
        Words passed_on;
    };
    const Case cases[] = {
        {{"./zandrel", "two words", "$(rm -rf /)", ""}, {"./zandrel", "two words", "$(rm -rf /)", ""}},
        {{"zandrel", "-platformpluginpath", "/tmp/evil", "-reverse"}, {"zandrel", "-reverse"}},
        {{"zandrel", "-platformpluginpath=/tmp/evil", "--platformpluginpath", "/x"}, {"zandrel"}},
        {{"zandrel", "-plugin", "evdevmouse:/dev/input/x", "--plugin=tslib"}, {"zandrel"}},
        {{"zandrel", "-stylesheet", "/etc/shadow", "-stylesheet=/x", "--stylesheet", "/y"}, {"zandrel"}},
        {{"zandrel", "-style", "fusion", "--style=windows", "-style"}, {"zandrel"}},
        // The platform's name stays, its plugin options (which name files and folders) go.
        {{"zandrel", "-platform", "offscreen:configfile=/etc/shadow"}, {"zandrel", "-platform", "offscreen"}},
        {{"zandrel", "--platform=xcb", "-display", ":1"}, {"zandrel", "-platform", "xcb", "-display", ":1"}},
        {{"zandrel", "-platform", "../../tmp/evil"}, {"zandrel"}},
        // The program word is the caller's choice too.
        {{"-stylesheet=/etc/shadow", "-platformtheme", "gtk3"}, {"-platformtheme", "gtk3"}},
        {{"zandrel", "-platformpluginpath"}, {"zandrel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.given));
        EXPECT_EQ(detail::filter_restart_words(c.given), c.passed_on);
    }
}

TEST(StartupParsing, ElevationRunsTheProgramItselfKeepingTheFolder) {
    using Words = std::vector<std::string>;
    // Installed: the polkit action names the program and keeps the display.
    EXPECT_EQ(
        detail::elevation_command("/usr/bin/zandrel", true, ":0", {"zandrel", "-style", "x", "-reverse"}),
        (Words{"pkexec", "--keep-cwd", "/usr/bin/zandrel", "zandrel", "-reverse"}));
    // From the source tree the display goes along as Qt's own option, unless the caller named one.
    EXPECT_EQ(
        detail::elevation_command("/src/build/zandrel", false, ":0", {"./zandrel", "-reverse"}),
        (Words{"pkexec", "--keep-cwd", "/src/build/zandrel", "./zandrel", "-display", ":0", "-reverse"}));
    EXPECT_EQ(detail::elevation_command("/src/build/zandrel", false, ":0", {"./zandrel", "-display", ":5"}),
              (Words{"pkexec", "--keep-cwd", "/src/build/zandrel", "./zandrel", "-display", ":5"}));
    EXPECT_EQ(detail::elevation_command("/src/build/zandrel", false, std::nullopt, {"./zandrel"}),
              (Words{"pkexec", "--keep-cwd", "/src/build/zandrel", "./zandrel"}));
}

TEST(StartupParsing, DataFolderFollowsTheBaseDirectoryRules) {
    EXPECT_EQ(detail::data_folder("/data/tech", "/home/tech"), "/data/tech/zandrel");
    EXPECT_EQ(detail::data_folder(nullptr, "/home/tech"), "/home/tech/.local/share/zandrel");
    // A relative or empty value is to be ignored.
    EXPECT_EQ(detail::data_folder("rel", "/home/tech"), "/home/tech/.local/share/zandrel");
    EXPECT_EQ(detail::data_folder("", "/home/tech"), "/home/tech/.local/share/zandrel");
}

// ---- The program itself -------------------------------------------------------------------------------

struct Outcome {
    int exit_status = -1;
    std::string error_output;
};

// Runs the program with the given prefix words and environment, in dir; kills it if it outlives timeout.
Outcome run_program(const std::vector<std::string>& prefix, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const std::filesystem::path& dir,
                    std::chrono::milliseconds timeout, bool* timed_out = nullptr, pid_t* started = nullptr) {
    const std::filesystem::path error_file = dir / "stderr.txt";
    std::vector<std::string> words = prefix;
    words.push_back(ZANDREL_EXECUTABLE);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words = environment;
    for (auto& word : env_words)
        envp.push_back(word.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    std::filesystem::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    if (started)
        *started = child;
    Outcome outcome;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return outcome;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            if (timed_out)
                *timed_out = true;
            kill(child, SIGTERM);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream error(error_file);
    std::ostringstream text;
    text << error.rdbuf();
    outcome.error_output = text.str();
    return outcome;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zandrel-startup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// A stand-in for pkexec that writes down its own pid, its parent's and the words it was given, one per
// line.
std::filesystem::path make_recording_pkexec(const std::filesystem::path& dir) {
    const auto bin = dir / "bin";
    std::filesystem::create_directory(bin);
    {
        std::ofstream script(bin / "pkexec");
        script << "#!/bin/sh\n{ echo $$; echo $PPID; for word in \"$@\"; do printf '%s\\n' \"$word\"; done; "
                  "} > \""
               << (dir / "words").string() << "\"\n";
    }
    std::filesystem::permissions(bin / "pkexec", std::filesystem::perms::owner_all);
    return bin;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const std::vector<std::string> WITHOUT_RIGHTS{"setpriv", "--inh-caps=-all", "--ambient-caps=-all",
                                              "--bounding-set=-all", "--"};

TEST_F(ProgramTest, WithoutRightsItBecomesPkexecRunningItself) {
    if (!startup::is_admin())
        GTEST_SKIP() << "needs the network capabilities to drop them";
    const auto bin = make_recording_pkexec(dir);
    pid_t started = 0;
    const Outcome outcome = run_program(WITHOUT_RIGHTS, {"two words", "-platformpluginpath", "/tmp", "--x"},
                                        {"PATH=" + bin.string() + ":/usr/bin:/bin", "DISPLAY=:77"}, dir,
                                        std::chrono::seconds(10), nullptr, &started);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.error_output;

    // Replaced, not spawned: the stand-in has the pid of the process started here (setpriv execs too),
    // and its parent is this test, as pkexec's parent must be the caller, alive.
    const std::vector<std::string> lines = read_lines(dir / "words");
    ASSERT_GE(lines.size(), 2u) << outcome.error_output;
    EXPECT_EQ(lines[0], std::to_string(started));
    EXPECT_EQ(lines[1], std::to_string(getpid()));
    const std::vector<std::string> words(lines.begin() + 2, lines.end());
    const std::string executable = std::filesystem::canonical(ZANDREL_EXECUTABLE).string();
    const std::vector<std::string> expected{"--keep-cwd", executable, ZANDREL_EXECUTABLE, "-display", ":77",
                                            "two words",  "--x"};
    EXPECT_EQ(words, expected);
}

TEST_F(ProgramTest, AnInstanceStartedByTheRestartNeverAsksAgain) {
    if (!startup::is_admin())
        GTEST_SKIP() << "needs the network capabilities to drop them";
    const auto bin = make_recording_pkexec(dir);
    const Outcome outcome =
        run_program(WITHOUT_RIGHTS, {}, {"PATH=" + bin.string() + ":/usr/bin:/bin", "PKEXEC_UID=0"}, dir,
                    std::chrono::seconds(10));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_NE(outcome.error_output.find("darf die Netzwerkkonfiguration aber immer noch nicht ändern"),
              std::string::npos)
        << outcome.error_output;
    EXPECT_FALSE(std::filesystem::exists(dir / "words")) << "pkexec was started again";
}

TEST_F(ProgramTest, WithoutADisplayItSaysSoInsteadOfCrashing) {
    if (!startup::is_admin())
        GTEST_SKIP() << "without rights the program asks for them before it looks for a display";
    const Outcome outcome = run_program({}, {}, {"PATH=/usr/bin:/bin"}, dir, std::chrono::seconds(10));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_NE(outcome.error_output.find("no display"), std::string::npos) << outcome.error_output;
}

TEST_F(ProgramTest, WithRightsTheWindowRunsUntilClosed) {
    if (!startup::is_admin())
        GTEST_SKIP() << "needs administrator rights";
    bool timed_out = false;
    const Outcome outcome = run_program({}, {}, {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"}, dir,
                                        std::chrono::milliseconds(1500), &timed_out);
    EXPECT_TRUE(timed_out) << "ended by itself with " << outcome.exit_status << ": " << outcome.error_output;
}

} // namespace
} // namespace zandrel::test
