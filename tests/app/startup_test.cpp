// Start-up on Linux: the rights and debugger checks read from /proc, the words that start the helper,
// and the program itself started without rights and without a display.

#include "app/startup.h"
#include "app/startup_linux.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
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

TEST(StartupParsing, TheHelperRunsByItselfWhereItHasTheRightsElseThroughPkexec) {
    using Words = std::vector<std::string>;
    const std::string helper = "/usr/libexec/zandrel/zandrel-helper";
    EXPECT_EQ(detail::helper_command(helper, true, nullptr), Words{helper});
    EXPECT_EQ(detail::helper_command(helper, false, nullptr), (Words{"/usr/bin/pkexec", helper}));
    EXPECT_EQ(detail::helper_command(helper, true, "pkexec"), (Words{"/usr/bin/pkexec", helper}));
    EXPECT_EQ(detail::helper_command(helper, false, "direct"), Words{helper});
}

// The same tmpfs folder mounted plainly and then nosuid, in a mount namespace of a child's own (which
// needs root): only the plain mount keeps file capabilities.
TEST(StartupParsing, FileCapabilitiesCountOnlyOffNosuidMounts) {
    EXPECT_FALSE(detail::mount_keeps_file_capabilities("/no/such/zandrel-helper"));
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a nosuid folder of the test's own needs root";
    char folder[] = "/tmp/zandrel-nosuid-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = folder;
    enum : int { Right = 0, PlainRefused = 1, NosuidKept = 2, NoMount = 4 };
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder, "tmpfs", 0, nullptr) != 0)
            _exit(NoMount);
        int outcome = detail::mount_keeps_file_capabilities(path) ? Right : PlainRefused;
        if (mount("tmpfs", folder, "tmpfs", MS_NOSUID, nullptr) != 0)
            _exit(NoMount);
        if (detail::mount_keeps_file_capabilities(path))
            outcome |= NosuidKept;
        _exit(outcome);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    rmdir(folder);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == NoMount)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_FALSE(WEXITSTATUS(status) & PlainRefused) << "a plain mount counted as nosuid";
    EXPECT_FALSE(WEXITSTATUS(status) & NosuidKept) << "a nosuid mount counted as keeping capabilities";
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
    // Each start gets a runtime folder of its own: the program keeps one instance per runtime folder and
    // display, and other tests may run the program at the same time.
    const std::filesystem::path runtime = dir / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    env_words.push_back("XDG_RUNTIME_DIR=" + runtime.string());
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

// A stand-in for pkexec that writes down the words it was given, one per line.
std::filesystem::path make_recording_pkexec(const std::filesystem::path& dir) {
    const auto bin = dir / "bin";
    std::filesystem::create_directory(bin);
    {
        std::ofstream script(bin / "pkexec");
        script << "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\n' \"$word\"; done > \""
               << (dir / "words").string() << "\"\n";
    }
    std::filesystem::permissions(bin / "pkexec", std::filesystem::perms::owner_all);
    return bin;
}

const std::vector<std::string> WITHOUT_RIGHTS{"setpriv", "--inh-caps=-all", "--ambient-caps=-all",
                                              "--bounding-set=-all", "--"};

// The window never restarts itself elevated: without rights it stays the caller's process, with its
// words, and asks pkexec for the helper alone (here one that cannot start: the window keeps running).
TEST_F(ProgramTest, WithoutRightsTheWindowStaysAndOnlyTheHelperIsAskedFor) {
    if (!startup::is_admin())
        GTEST_SKIP() << "needs the network capabilities to drop them";
    const auto bin = make_recording_pkexec(dir);
    bool timed_out = false;
    const Outcome outcome =
        run_program(WITHOUT_RIGHTS, {"-platformpluginpath", "/tmp"},
                    {"PATH=" + bin.string() + ":/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                     "ZANDREL_HELPER=/nonexistent/zandrel-helper"},
                    dir, std::chrono::milliseconds(2500), &timed_out);
    EXPECT_TRUE(timed_out) << "ended with " << outcome.exit_status << ": " << outcome.error_output;
    EXPECT_FALSE(std::filesystem::exists(dir / "words")) << "pkexec from the caller's PATH ran";
}

TEST_F(ProgramTest, WithoutADisplayItSaysSoInsteadOfCrashing) {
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
