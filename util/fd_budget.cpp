// The descriptor limit and count. The count reads the process's own
// descriptor directory, which costs one descriptor while it is read; without
// that directory it asks each descriptor number up to the limit.
#include "util/fd_budget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace {

// The largest limit the kernel grants a process (fs.nr_open), which an
// unlimited hard limit stands for.
rlim_t kernel_ceiling() {
  long value = 0;
  if (std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re")) {
    if (std::fscanf(file, "%ld", &value) != 1) value = 0;
    std::fclose(file);
  }
  return value > 0 ? static_cast<rlim_t>(value) : 1048576;
}

long as_long(rlim_t value) {
  return value == RLIM_INFINITY || value > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(value);
}

}  // namespace

long Fd_RaiseLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fd_Limit();
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    struct rlimit raised = limit;
    raised.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return Fd_Limit();
}

long Fd_Limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return LONG_MAX;
  return as_long(limit.rlim_cur);
}

long Fd_OpenCount() {
  const long limit = Fd_Limit();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    long count = 0;
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return std::max(0L, count - 1);  // the directory's own descriptor
  }
  if (errno == EMFILE || errno == ENFILE) return limit;
  long count = 0;
  const long last = std::min(limit, 1L << 20);
  for (long fd = 0; fd < last; ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
  return count;
}

long Fd_Spare() {
  const long limit = Fd_Limit();
  if (limit == LONG_MAX) return LONG_MAX;
  return limit - Fd_OpenCount() - kFdReserve;
}
