// Background peers of the agent-level tests.
#include "tests/support/background_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tests/support/agent_harness.h"

bool BackgroundProcess::Start(const std::vector<std::string>& argv, const std::string& output_file) {
  // A second Start is refused until Running or Stop has seen the earlier child end, since pid_ can
  // track just one.
  if (argv.empty() || pid_ > 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int sink = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (sink >= 0) {
      ::dup2(sink, STDOUT_FILENO);
      ::dup2(sink, STDERR_FILENO);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // A failed exec is not reported here: the child then exits with 127, and the next Running
  // returns false.
  pid_ = child;
  return true;
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0) return false;
  // A successful waitpid reaps the child and frees its number for reuse, so pid_ is dropped at
  // once; otherwise Stop could signal an unrelated process.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

void BackgroundProcess::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (!Test_WaitFor([this] { return !Running(); }, 10000)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}
