// Measures the background agent at rest, driven by scripts/benchmark-agent: the real executable runs as the
// agent against the stand-in service with 20 installed, current plugins and nothing pending, and its CPU
// time and memory are read from /proc over the given number of seconds.
//
//   agent_benchmark <path of HalvexHub> <seconds>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "benchmarks/proc_status.h"
#include "benchmarks/signed_in_library.h"
#include "platform/file_io.h"

namespace {

using namespace halvex;

// Reads utime and stime, in clock ticks, from /proc/<pid>/stat and converts them to seconds with
// the system tick rate.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Parsing starts after the last ')' because the command name in parentheses can itself hold
    // spaces or parentheses; the first token after ") " is field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 14 and 15 are utime and stime; reading stops once stime is taken.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with 2, apart from 1 used for a failed spawn.
    if (argc != 3) {
        std::cerr << "usage: agent_benchmark <path of HalvexHub> <seconds>\n";
        return 2;
    }
    const std::string executable = argv[1];
    const int seconds = std::stoi(argv[2]);
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/halvex-agent-benchmark-XXXXXX";
    const std::filesystem::path work = ::mkdtemp(pattern);
    const auto data = work / "data";
    // A signed-in library with 20 products, providing the environment the agent runs in.
    benchmarks::SignedInLibrary library(work, 20);
    auto environment = library.environment();
    std::vector<char*> envp;
    // envp points into the strings of environment, so environment must stay alive until
    // posix_spawn returns; the null entry ends the list.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string mode = "--background-agent";
    std::string program = executable;
    char* arguments[] = {program.data(), mode.data(), nullptr};
    pid_t agent = -1;
    if (::posix_spawn(&agent, executable.c_str(), nullptr, nullptr, arguments, envp.data()) != 0) return 1;

    // Let the first cycle finish, then measure the rest.
    const auto statusFile = data / "Halvex" / "background-status.json";
    // Waits up to 300 × 50 ms, about 15 s, for the first status file, and measures anyway if it
    // never appears.
    for (int attempt = 0; attempt < 300 && !std::filesystem::exists(statusFile); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Two more seconds, so the tail of the first cycle stays outside the measured span.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpuBefore = cpuSeconds(agent);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpuAfter = cpuSeconds(agent);
    // CPU use is the CPU-time difference over measured wall time; for example, 0.05 s over 10 s
    // prints 0.5 %.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Both values are in KiB, printed divided by 1024 as MiB.
    const long rss = benchmarks::statusKilobytes("VmRSS", agent);
    const long peak = benchmarks::statusKilobytes("VmHWM", agent);
    // Read before the agent is stopped, capped at 4096 bytes.
    const auto status = platform::readFile(statusFile, 4096);
    ::kill(agent, SIGTERM);
    int exitStatus = 0;
    ::waitpid(agent, &exitStatus, 0);
    std::filesystem::remove_all(work);

    std::cout << "status " << status << "\n";
    std::cout << "idle CPU " << 100.0 * (cpuAfter - cpuBefore) / wall << " % of one core over " << wall
              << " s (goal < 0.5 %)\n";
    std::cout << "RSS " << rss / 1024.0 << " MiB, peak " << peak / 1024.0 << " MiB (goal < 30 MiB)\n";
    return 0;
}
