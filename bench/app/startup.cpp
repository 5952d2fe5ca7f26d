// Start-up benchmark: time from process start to the main window's first paint and the peak resident
// memory, for the program's start-up and for a bare QMainWindow program, alternating runs in one go.
// Runs offscreen always, and on the X display too when DISPLAY is set (run it under xvfb-run for that).
// usage: startup [RUNS]   (working directory: a folder of its own holding logo.svg and check.png is made)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double milliseconds;
    long peak_rss_kib;
};

// Starts the program and waits for its "painted" line and its end.
Run run_once(const std::string& program, const std::string& platform) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> env_words;
    for (char** entry = environ; *entry; ++entry)
        if (std::string(*entry).rfind("QT_QPA_PLATFORM=", 0) != 0)
            env_words.emplace_back(*entry);
    env_words.push_back("QT_QPA_PLATFORM=" + platform);
    std::vector<char*> envp;
    for (auto& word : env_words)
        envp.push_back(word.data());
    envp.push_back(nullptr);
    std::string program_word = program;
    char* argv[] = {program_word.data(), nullptr};

    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        std::perror(program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string output;
    char buffer[64];
    double painted_ms = -1;
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
        if (painted_ms < 0 && output.find("painted\n") != std::string::npos)
            painted_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (painted_ms < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s on %s did not paint and end cleanly\n", program.c_str(), platform.c_str());
        std::exit(1);
    }
    return {painted_ms, usage.ru_maxrss};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const auto here = std::filesystem::canonical("/proc/self/exe").parent_path();
    const std::string zandrel = (here / "bench_startup_probe").string();
    const std::string bare = (here / "bench_startup_bare").string();

    // The program reads its images from the working directory; give it both, and no state files.
    char pattern[] = "/tmp/zandrel-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path work = pattern;
    for (const char* image : {"logo.svg", "check.png"})
        std::filesystem::copy_file(std::filesystem::path(ZANDREL_RESOURCES) / image, work / image);
    std::filesystem::current_path(work);

    std::vector<std::string> platforms{"offscreen"};
    if (const char* display = std::getenv("DISPLAY"); display && *display)
        platforms.push_back("xcb");

    std::printf("%-10s %-8s %12s %12s %14s\n", "platform", "program", "median ms", "min ms", "peak RSS KiB");
    bool within = true;
    for (const auto& platform : platforms) {
        run_once(zandrel, platform); // warm the file cache for both
        run_once(bare, platform);
        std::vector<double> zandrel_ms, bare_ms, zandrel_rss, bare_rss;
        for (int i = 0; i < runs; ++i) {
            Run z = run_once(zandrel, platform);
            Run b = run_once(bare, platform);
            zandrel_ms.push_back(z.milliseconds);
            bare_ms.push_back(b.milliseconds);
            zandrel_rss.push_back(static_cast<double>(z.peak_rss_kib));
            bare_rss.push_back(static_cast<double>(b.peak_rss_kib));
        }
        const double time_ratio = median(zandrel_ms) / median(bare_ms);
        const double rss_ratio = median(zandrel_rss) / median(bare_rss);
        std::printf("%-10s %-8s %12.1f %12.1f %14.0f\n", platform.c_str(), "zandrel", median(zandrel_ms),
                    *std::min_element(zandrel_ms.begin(), zandrel_ms.end()), median(zandrel_rss));
        std::printf("%-10s %-8s %12.1f %12.1f %14.0f\n", platform.c_str(), "bare", median(bare_ms),
                    *std::min_element(bare_ms.begin(), bare_ms.end()), median(bare_rss));
        std::printf("%-10s ratio    time %.2fx (target <= 1.5x), peak RSS %.2fx (target <= 1.3x)\n",
                    platform.c_str(), time_ratio, rss_ratio);
        within = within && time_ratio <= 1.5 && rss_ratio <= 1.3;
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    std::printf("targets %s\n", within ? "met" : "missed");
    return 0;
}
