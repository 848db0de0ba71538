// Starting the installed agent from a measurement program. The programs are
// built with HALVEX_AGENT_BIN, the agent binary inside the installation they
// measure; the agent's files lie next to it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The path of `name` inside the installation.
inline std::string Bench_InstallPath(const std::string& name) {
  std::string bin = HALVEX_AGENT_BIN;
  return bin.substr(0, bin.rfind('/') + 1) + name;
}

// Processes a benchmark has started (the agent, the peers): an interrupt
// (Ctrl-C, SIGTERM, SIGHUP) stops them before the benchmark ends.
inline volatile sig_atomic_t g_bench_started[8];

inline void Bench_StopStartedAndExit(int signal_number) {
  for (volatile sig_atomic_t& pid : g_bench_started)
    if (pid > 0) ::kill(pid, SIGTERM);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Adds the process to those an interrupt stops (up to 8).
inline void Bench_StopOnInterrupt(int pid) {
  static bool handled = false;
  if (!handled) {
    handled = true;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, Bench_StopStartedAndExit);
  }
  for (volatile sig_atomic_t& slot : g_bench_started)
    if (slot <= 0) {
      slot = pid;
      return;
    }
}

// Takes a process that has ended off that list.
inline void Bench_ForgetStarted(int pid) {
  for (volatile sig_atomic_t& slot : g_bench_started)
    if (slot == pid) slot = 0;
}

// Starts the agent (it detaches itself, its output appended to
// agent-output.log) and waits up to 5 s for its pid file. Returns the pid,
// 0 when no pid file appeared, or -1 when the start command failed (said on
// stderr).
inline int Bench_StartAgent() {
  std::string pid_file = Bench_InstallPath("agent.pid");
  ::unlink(pid_file.c_str());
  std::string command = std::string(HALVEX_AGENT_BIN) + " >> " + Bench_InstallPath("agent-output.log") + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", HALVEX_AGENT_BIN);
    return -1;
  }
  int pid = -1;
  for (int i = 0; i < 100 && pid <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(pid_file);
    in >> pid;
  }
  if (pid > 0) Bench_StopOnInterrupt(pid);
  return pid > 0 ? pid : 0;
}

// True while the process exists and has not ended (an ended one may linger
// as a zombie until its parent collects it).
inline bool Bench_ProcessAlive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Asks the agent to stop and waits up to 10 s until it has.
inline void Bench_StopAgent(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 1000 && Bench_ProcessAlive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Bench_ForgetStarted(pid);
}

// True when the file holds the text.
inline bool Bench_FileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

// Waits up to 15 s for the text in the file.
inline bool Bench_WaitForText(const std::string& path, const std::string& text) {
  for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < std::chrono::seconds(15);) {
    if (Bench_FileHas(path, text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sets the installation's files of the given names aside while a benchmark
// runs (its own settings, event log and alarm state take their place) and
// puts them back when it ends; a file that was not there is removed. A file
// still set aside by an interrupted run is the one put back.
class BenchSetAside {
 public:
  explicit BenchSetAside(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& name : names_) {
      const std::string path = Bench_InstallPath(name);
      const std::string saved = path + ".bench-saved";
      const bool left = ::access(saved.c_str(), F_OK) == 0;
      if (left) std::remove(path.c_str());
      saved_.push_back(left || std::rename(path.c_str(), saved.c_str()) == 0);
    }
  }
  ~BenchSetAside() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const std::string path = Bench_InstallPath(names_[i]);
      std::remove(path.c_str());
      if (saved_[i]) std::rename((path + ".bench-saved").c_str(), path.c_str());
    }
  }
  BenchSetAside(const BenchSetAside&) = delete;
  BenchSetAside& operator=(const BenchSetAside&) = delete;

 private:
  std::vector<std::string> names_;
  std::vector<bool> saved_;
};
