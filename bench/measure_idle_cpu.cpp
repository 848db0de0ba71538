// Measures the CPU time of an idle agent: starts the installed agent, reads
// its user and system time from /proc over a window (30 s by default, or the
// seconds given as the first argument) and prints it as a share of one core.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/installed_agent.h"
#include "bench/peer_process.h"

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  int pid = Bench_StartAgent();
  if (pid < 0) return 1;
  if (pid == 0) {
    std::fprintf(stderr, "no pid file at %s\n", Bench_InstallPath("agent.pid").c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the start settle
  long long before = Bench_CpuTicks(pid);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long long after = Bench_CpuTicks(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(pid, SIGTERM);
  if (before < 0 || after < 0) {
    std::fprintf(stderr, "cannot read /proc/%d/stat\n", pid);
    return 1;
  }
  double cpu = Bench_TickSeconds(after - before);
  std::printf("idle agent: %.3f s CPU in %.1f s = %.3f %% of one core (goal: under 0.2 %%)\n", cpu, wall,
              100.0 * cpu / wall);
  return 0;
}
