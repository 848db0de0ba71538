// Runs the real agent binary of the test installation and other programs
// (net-snmp tools, curl) from tests.
#pragma once

#include <string>
#include <vector>

struct CommandResult {
  int status = -1;     // exit status, or -1 when it did not exit normally in time
  std::string output;  // standard output and standard error together
};

// Runs argv[0] with the arguments (searched on PATH), waits at most
// timeout_ms, and returns its exit status and output. With an output file,
// the program's output is appended there instead (for daemons, whose
// descendants keep it open).
CommandResult Test_Run(const std::vector<std::string>& argv, int timeout_ms = 20000,
                       const std::string& output_file = "");

// "<installation directory>/<relative>" of the test installation.
std::string Test_InstallPath(const std::string& relative);

// The real agent of the test installation. The test process becomes the
// subreaper of the daemon, so an ended agent can be reaped and seen as gone.
// A new AgentProcess removes the alarm state an earlier agent kept.
class AgentProcess {
 public:
  AgentProcess();
  ~AgentProcess();  // stops a still-running agent with SIGTERM

  // Starts the agent and waits until its pid file names a live process.
  // Without an agent.ini, one with defaults and ports 23900+ is written,
  // unless write_settings is false (the agent then makes its own defaults;
  // it stops again before its first socket check).
  // Returns false (and leaves a message in last_error) on failure.
  bool Start(int timeout_ms = 10000);
  int pid() const { return pid_; }
  // The exit status of the starting (parent) process.
  int launcher_status() const { return launcher_status_; }
  // Sends a signal to the running agent.
  void Signal(int signal_number) const;
  // Waits until the agent has ended; true when it did within the time.
  bool WaitEnded(int timeout_ms = 10000);
  bool Running() const;
  std::string last_error;
  bool write_settings = true;
  // The command that starts the agent; empty: the agent binary alone.
  std::vector<std::string> launch_command;
  // The installation whose pid file, agent.ini and command files are
  // looked at; empty: the test installation. An agent of another
  // installation runs where that one is mounted over the test
  // installation's directory (its launch_command sees to that).
  std::string root;

 private:
  std::string Path(const std::string& relative) const;

  int pid_ = -1;
  int launcher_status_ = -1;
};

// Waits until the predicate holds, polling every 20 ms; false on timeout.
template <typename Predicate>
bool Test_WaitFor(Predicate predicate, int timeout_ms);

bool Test_WaitForFunc(bool (*predicate)(void*), void* arg, int timeout_ms);

template <typename Predicate>
bool Test_WaitFor(Predicate predicate, int timeout_ms) {
  return Test_WaitForFunc([](void* p) { return (*static_cast<Predicate*>(p))(); }, &predicate, timeout_ms);
}
