// Measures the CPU time of an idle agent: starts the installed agent, reads
// its user and system time from /proc over a window (30 s by default, or the
// seconds given as the first argument) and prints it as a share of one core.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/installed_agent.h"

namespace {

// utime + stime in clock ticks, or -1.
long long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  int pid = Bench_StartAgent();
  if (pid < 0) return 1;
  if (pid == 0) {
    std::fprintf(stderr, "no pid file at %s\n", Bench_InstallPath("agent.pid").c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the start settle
  long long before = cpu_ticks(pid);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long long after = cpu_ticks(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(pid, SIGTERM);
  if (before < 0 || after < 0) {
    std::fprintf(stderr, "cannot read /proc/%d/stat\n", pid);
    return 1;
  }
  double cpu = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("idle agent: %.3f s CPU in %.1f s = %.3f %% of one core (goal: under 0.2 %%)\n", cpu, wall,
              100.0 * cpu / wall);
  return 0;
}
