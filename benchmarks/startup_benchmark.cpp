// Measures the window's start, driven by scripts/benchmark-window: the real executable starts signed in
// against the stand-in service on loopback with 20 installed plugins, offscreen with the software renderer,
// `starts` times in a row; each start's time from exec to its first frame and to the first frame showing
// the library's rows comes from the marks the window writes (HVX_STARTUP_MARKS). After the last start the
// window is left alone for a while and its CPU share and memory are read from /proc.
//
//   startup_benchmark <path of HalvexHub> <starts>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "benchmarks/proc_status.h"
#include "benchmarks/signed_in_library.h"

namespace {

using namespace halvex;

// The value is in nanoseconds, so tv_sec 5 with tv_nsec 250,000,000 gives 5,250,000,000. `since`
// subtracts this from the window's marks, so those marks must come from the same monotonic clock.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The file is read as whitespace-separated name and number pairs, stopping at the end of the file
// or at the first pair that does not parse. A missing file gives an empty map, and for a repeated
// name the first value is kept.
std::map<std::string, std::int64_t> readMarks(const std::filesystem::path& file) {
    std::map<std::string, std::int64_t> marks;
    std::ifstream lines(file);
    std::string name;
    std::int64_t at = 0;
    while (lines >> name >> at) marks.emplace(name, at);
    return marks;
}

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may contain spaces, so parsing starts two characters past
    // the last ')'. That lands on field 3 (the process state).
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks. They are summed and divided by the
    // ticks per second.
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each object owns one spawned child process: it starts the process when constructed and ends it
// when destroyed.
class Window {
  public:
    // The window's own output goes to `log`, away from the figures.
    Window(const std::string& executable, std::vector<std::string> environment,
           const std::filesystem::path& log) {
        std::vector<char*> envp;
        // These pointers point into the by-value `environment`, which stays alive past the
        // posix_spawn call.
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = executable;
        char* arguments[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // The start time is taken just before spawning, so the figures include creating the
        // process.
        started_ = monotonicNanoseconds();
        const int spawned =
            ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, arguments, envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        // Throwing here means the destructor never runs, so no kill or wait is attempted on a pid
        // that was never set.
        if (spawned != 0) throw std::runtime_error("could not start " + executable);
    }
    // SIGTERM is followed by a wait that reaps the child, so the next start cannot overlap this
    // one.
    ~Window() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    pid_t pid() const { return pid_; }
    std::int64_t started() const { return started_; }

  private:
    pid_t pid_ = -1;
    std::int64_t started_ = 0;
};

// An even count averages the two middle values: {100, 200, 300, 400} gives 250. The caller only
// calls this on non-empty vectors.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: startup_benchmark <path of HalvexHub> <starts>\n";
        return 2;
    }
    const std::string executable = argv[1];
    // A count of 0 or less still gives one start.
    const int starts = std::max(1, std::stoi(argv[2]));
    char pattern[] = "/tmp/halvex-startup-benchmark-XXXXXX";
    const std::filesystem::path work = ::mkdtemp(pattern);
    benchmarks::SignedInLibrary library(work, 20);
    const auto marksFile = work / "marks";
    const auto environment = library.environment({{"QT_QPA_PLATFORM", "offscreen"},
                                                  {"QT_QUICK_BACKEND", "software"},
                                                  {"HVX_STARTUP_MARKS", marksFile.string()}});

    std::vector<double> firstFrames;
    std::vector<double> libraries;
    int status = 0;
    for (int start = 1; start <= starts; ++start) {
        // Removing the file stops the previous start's marks from being read as this one's.
        std::filesystem::remove(marksFile);
        Window window(executable, environment, work / "window.log");
        std::map<std::string, std::int64_t> marks;
        // 10,000 polls with a 2 ms sleep each come to at least 20 s, which matches the failure
        // message below.
        for (int attempt = 0; attempt < 10'000 && !marks.contains("library-rows"); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            marks = readMarks(marksFile);
        }
        // A failure ends the loop with status 1, but the summary is still printed for the starts
        // that did finish.
        if (!marks.contains("first-frame") || !marks.contains("library-rows")) {
            std::cerr << "start " << start << ": the window showed no library within 20 s; its output:\n"
                      << std::ifstream(work / "window.log").rdbuf();
            status = 1;
            break;
        }
        // For example, a mark at 5,300,000,000 ns against a start at 5,000,000,000 ns gives 300.0
        // ms.
        const auto since = [&](const char* mark) {
            return static_cast<double>(marks[mark] - window.started()) / 1e6;
        };
        firstFrames.push_back(since("first-frame"));
        libraries.push_back(since("library-rows"));
        std::printf("start %2d: first frame %6.1f ms, library rows %6.1f ms\n", start, firstFrames.back(),
                    libraries.back());
        // Idle use is measured only on the last start. After 3 s to settle, CPU time is sampled
        // over about 10 s, so 0.05 s of CPU over 10.0 s prints 0.50 %.
        if (start == starts) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            const double cpuBefore = cpuSeconds(window.pid());
            const auto idleFrom = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const double cpu = cpuSeconds(window.pid()) - cpuBefore;
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - idleFrom).count();
            std::printf("idle after start: CPU %.2f %% of one core over %.0f s, RSS %.1f MiB\n",
                        100.0 * cpu / wall, wall,
                        static_cast<double>(benchmarks::statusKilobytes("VmRSS", window.pid())) / 1024.0);
        }
    }
    // This is empty only when the first start failed.
    if (!firstFrames.empty()) {
        std::printf("first frame: median %.1f ms, maximum %.1f ms over %zu starts (goal < 350 ms)\n",
                    median(firstFrames), *std::max_element(firstFrames.begin(), firstFrames.end()),
                    firstFrames.size());
        std::printf("library rows: median %.1f ms, maximum %.1f ms over %zu starts (goal < 700 ms)\n",
                    median(libraries), *std::max_element(libraries.begin(), libraries.end()),
                    libraries.size());
    }
    // By this point each window's destructor has already run at the end of its iteration, so the
    // directory holds no running child.
    std::filesystem::remove_all(work);
    return status;
}
