// Process helpers for agent-level tests.
#include "tests/support/agent_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "build_config.h"
#include "tests/support/agent_config.h"
#include "tests/support/scratch.h"

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool Test_WaitForFunc(bool (*predicate)(void*), void* arg, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (predicate(arg)) return true;
    if (now_ms() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CommandResult Test_Run(const std::vector<std::string>& argv, int timeout_ms, const std::string& output_file) {
  CommandResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  pid_t child = ::fork();
  if (child == 0) {
    int sink = out[1];
    if (!output_file.empty()) sink = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(sink, STDOUT_FILENO);
    ::dup2(sink, STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::setenv("MIBS", "", 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    return result;
  }
  // Read until the child has ended; a daemon it left behind may keep the
  // pipe open, so the end of the child, not of the pipe, ends the wait.
  long long deadline = now_ms() + timeout_ms;
  char buffer[4096];
  int status = 0;
  bool exited = false;
  bool open = true;
  while (!exited && now_ms() < deadline) {
    struct pollfd p {out[0], POLLIN, 0};
    if (open && ::poll(&p, 1, 20) > 0) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) open = false;
    } else if (!open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (exited && open) {
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return result;
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string Test_InstallPath(const std::string& relative) {
  return std::string(build_config::kInstallDir) + "/" + relative;
}

// An alarm kept by an earlier test's agent must not come back in this one;
// a test that restarts its agent keeps the same AgentProcess.
AgentProcess::AgentProcess() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::unlink(Test_InstallPath("agent.state").c_str());
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && Running()) {
    Signal(SIGTERM);
    if (!WaitEnded(5000)) {
      ::kill(pid_, SIGKILL);
      WaitEnded(2000);
    }
  }
}

bool AgentProcess::Start(int timeout_ms) {
  // Refuse to start an agent whose command files could act on this host.
  for (const char* name : {"command.shutdown", "command.poweroff", "command.hibernate", "command.wall",
                           "command.ESX4", "command.Xen", "command.KVM", "command.ESX65.template",
                           "command.ESX5.template", "command.ESX65.Exit.template", "command.VMVCenter.template",
                           "command.VMVCenter.Exit.template"}) {
    if (Test_ReadFile(Path(std::string("command/") + name)).find("Stub command file") ==
        std::string::npos) {
      last_error = std::string("command/") + name + " of the test installation is not a stub";
      return false;
    }
  }
  std::string pid_file = Path("agent.pid");
  ::unlink(pid_file.c_str());
  // Never let a test agent open the well-known ports of the host.
  if (write_settings && ::access(Path("agent.ini").c_str(), F_OK) != 0 &&
      !Test_WriteAgentSettingsIn(Path(""), TestPorts{23900})) {
    last_error = "cannot write agent.ini";
    return false;
  }
  std::vector<std::string> command = launch_command;
  if (command.empty()) command = {Test_InstallPath("halvex-agent")};
  CommandResult launcher = Test_Run(command, timeout_ms, Path("agent-output.log"));
  launcher_status_ = launcher.status;
  if (launcher.status != 0) {
    last_error = "launcher exited with " + std::to_string(launcher.status) + ": " + launcher.output;
    // A launcher that hung may still have left an agent: the destructor
    // stops it, so that it holds neither ports nor inherited descriptors.
    std::string text = Test_ReadFile(pid_file);
    if (!text.empty()) pid_ = std::atoi(text.c_str());
    return false;
  }
  bool written = Test_WaitFor(
      [&] {
        std::string text = Test_ReadFile(pid_file);
        pid_ = text.empty() ? -1 : std::atoi(text.c_str());
        return pid_ > 0 && ::kill(pid_, 0) == 0;
      },
      timeout_ms);
  if (!written) last_error = "no pid file with a live process at " + pid_file;
  return written;
}

std::string AgentProcess::Path(const std::string& relative) const {
  return root.empty() ? Test_InstallPath(relative) : root + "/" + relative;
}

void AgentProcess::Signal(int signal_number) const {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool AgentProcess::Running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
  return ::kill(pid_, 0) == 0;
}

bool AgentProcess::WaitEnded(int timeout_ms) {
  return Test_WaitFor([&] { return !Running(); }, timeout_ms);
}
