// Start-up's Windows calls, run under the Windows API that hosts the test. The elevated restart
// really starts this executable again: started with the probe word, it records the command line and
// working directory that it was given and ends, so the test sees what a restarted instance would get.

#include "app/startup.h"

// windows.h comes before the other Windows headers and stays apart from the standard ones.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace zandrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* PROBE_WORD = "--zandrel-restart-probe";
constexpr const char* PROBE_FILE = "restart-probe.txt"; // written by run_probe()

// The restarted instance: writes its command line to PROBE_FILE in its working directory.
int run_probe() {
    const std::wstring line = GetCommandLineW();
    {
        std::ofstream out("restart-probe.part", std::ios::binary);
        out.write(reinterpret_cast<const char*>(line.data()),
                  static_cast<std::streamsize>(line.size() * sizeof(wchar_t)));
    }
    // Appears whole or not at all for the waiting test.
    return MoveFileExW(L"restart-probe.part", L"restart-probe.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

std::wstring read_probe(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    return text;
}

bool ends_with(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(WinStartup, NoDebuggerHostsTheTest) {
    EXPECT_FALSE(startup::is_debugger_present());
}

TEST(WinStartup, AdminAnswerAgreesWithTheShell) {
    EXPECT_EQ(startup::is_admin(), IsUserAnAdmin() != FALSE);
}

TEST(WinStartup, RestartPassesWholeCommandLineAndWorkingDirectory) {
    const fs::path previous = fs::current_path();
    const fs::path dir =
        fs::temp_directory_path() / ("zandrel-restart-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);

    // The program word as it was typed, plain words, and words that only survive the trip when quoted:
    // a path with a blank, quotes, backslashes before a quote and at the end, an empty word.
    const std::vector<std::string> command_line = {
        "zandrel", PROBE_WORD, "-style", "fusion", "C:\\Program Files\\", "say \"hi\"", "a\\\"b", ""};
    EXPECT_TRUE(startup::request_elevated_restart(command_line));
    fs::current_path(previous);

    const fs::path probe = dir / PROBE_FILE;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::wstring line;
    while (std::chrono::steady_clock::now() < deadline) {
        line = read_probe(probe);
        if (!line.empty())
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(line.empty()) << "the restarted instance left no probe in the working directory";
    EXPECT_TRUE(
        ends_with(line.substr(0, line.find(L" \"C:")), L" zandrel --zandrel-restart-probe -style fusion"))
        << std::string(line.begin(), line.end());

    // The new instance reads back exactly the words it was given, after its own program path.
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(words, nullptr);
    std::vector<std::wstring> received(words + 1, words + count);
    LocalFree(words);
    std::vector<std::wstring> expected;
    for (const std::string& word : command_line)
        expected.emplace_back(word.begin(), word.end());
    EXPECT_EQ(received, expected);

    // The restarted instance holds its working directory until it has ended.
    std::error_code ec;
    for (int attempt = 0; attempt < 100 && (fs::remove_all(dir, ec), ec); ++attempt)
        std::this_thread::sleep_for(50ms);
}

} // namespace
} // namespace zandrel::test

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], zandrel::test::PROBE_WORD) == 0)
            return zandrel::test::run_probe();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
