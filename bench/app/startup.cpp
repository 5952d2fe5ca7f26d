// Start-up benchmark: time from process start to the main window's first paint and the peak resident
// memory, for the program's start-up and for a bare QMainWindow program, in rounds that run each program
// once (in turns, so that none always runs first), all in one go. The targets compare with the bare
// window. A third program, the bare window showing one line of text, is measured alongside for
// information only: the bare window sets up no fonts before its first paint.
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

struct Program {
    const char* label;
    std::string path;
    std::vector<double> milliseconds;
    std::vector<double> peak_rss_kib;
};

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const auto here = std::filesystem::canonical("/proc/self/exe").parent_path();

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
        std::vector<Program> programs{{"zandrel", (here / "bench_startup_probe").string(), {}, {}},
                                      {"bare", (here / "bench_startup_bare").string(), {}, {}},
                                      {"text", (here / "bench_startup_text").string(), {}, {}}};
        for (const Program& program : programs)
            run_once(program.path, platform); // warm the file cache for each
        // Same-round ratios: both runs of a round see much the same load on a shared machine.
        std::vector<double> round_time_ratio, round_text_ratio;
        for (int i = 0; i < runs; ++i) {
            for (std::size_t k = 0; k < programs.size(); ++k) {
                Program& program = programs[(k + std::size_t(i)) % programs.size()];
                const Run run = run_once(program.path, platform);
                program.milliseconds.push_back(run.milliseconds);
                program.peak_rss_kib.push_back(static_cast<double>(run.peak_rss_kib));
            }
            round_time_ratio.push_back(programs[0].milliseconds.back() / programs[1].milliseconds.back());
            round_text_ratio.push_back(programs[0].milliseconds.back() / programs[2].milliseconds.back());
        }
        for (const Program& program : programs)
            std::printf("%-10s %-8s %12.1f %12.1f %14.0f\n", platform.c_str(), program.label,
                        median(program.milliseconds),
                        *std::min_element(program.milliseconds.begin(), program.milliseconds.end()),
                        median(program.peak_rss_kib));
        const Program &zandrel = programs[0], &bare = programs[1], &text = programs[2];
        const double time_ratio = median(zandrel.milliseconds) / median(bare.milliseconds);
        const double rss_ratio = median(zandrel.peak_rss_kib) / median(bare.peak_rss_kib);
        std::printf("%-10s ratio    time %.2fx (target <= 1.5x), peak RSS %.2fx (target <= 1.3x); "
                    "same-round time ratio %.2fx\n",
                    platform.c_str(), time_ratio, rss_ratio, median(round_time_ratio));
        std::printf("%-10s info     against the bare window with one line of text: time %.2fx "
                    "(same-round %.2fx), peak RSS %.2fx\n",
                    platform.c_str(), median(zandrel.milliseconds) / median(text.milliseconds),
                    median(round_text_ratio), median(zandrel.peak_rss_kib) / median(text.peak_rss_kib));
        within = within && time_ratio <= 1.5 && rss_ratio <= 1.3;
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    std::printf("targets %s\n", within ? "met" : "missed");
    return 0;
}
