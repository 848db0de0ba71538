// Scratch directories and small file helpers for tests.
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

std::string Test_ScratchDir(const std::string& name) {
  // The pid keeps test processes that run side by side apart: name "web" in process 42 gives
  // "web-42".
  std::filesystem::path dir = std::filesystem::path(HALVEX_TEST_SCRATCH) / (name + "-" + std::to_string(::getpid()));
  // A second call with the same name in one process empties the directory again, so a test must
  // not ask twice while it still needs the files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string Test_ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Test_Lines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  // An empty line in the middle is kept: "a\n\nb" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Test_WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string Test_BootId() {
  std::string id = Test_ReadFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

std::int64_t Test_BootSeconds() {
  struct timespec t {};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  return t.tv_sec;
}

std::string Test_CaptureStderr(const std::string& path, const std::function<void()>& work) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // When the file cannot be opened, work is not run at all.
  if (fd < 0) return "";
  // This duplicate is the way back to the real standard error once descriptor 2 points at the
  // file.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  work();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  return Test_ReadFile(path);
}

std::string Test_FormatLogMessage(const char* message, va_list args) {
  std::string text;
  for (const char* m = message; *m; ++m) {
    if (m[0] == '%' && m[1] == 's') {
      const char* arg = va_arg(args, const char*);
      text += arg ? arg : "";
      ++m;
    } else {
      text += *m;
    }
  }
  return text;
}
