// The descriptor limit, count and spare room. Limits are changed in forked
// children only, so the test process keeps its own.
#include "util/fd_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace {

// Runs the check in a child; its exit code is the number of the first
// failed step (0: all held).
int in_child(const std::function<int()>& check) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(check());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FdBudgetTest, TheCountFollowsTheDescriptorsOpened) {
  const long before = Fd_OpenCount();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(Fd_OpenCount(), before + 2);
  EXPECT_EQ(Fd_Spare(), Fd_Limit() - (before + 2) - kFdReserve);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(Fd_OpenCount(), before);
}

TEST(FdBudgetTest, TheSoftLimitIsRaisedToTheHardOne) {
  EXPECT_EQ(in_child([] {
              struct rlimit low {64, 200};
              if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
              if (Fd_Limit() != 64) return 2;
              if (Fd_RaiseLimit() != 200) return 3;
              struct rlimit now {};
              ::getrlimit(RLIMIT_NOFILE, &now);
              return now.rlim_cur == 200 && now.rlim_max == 200 ? 0 : 4;
            }),
            0);
}

// Out of descriptors, not even the count's own can be opened: the count is
// the limit, and nothing is spare.
TEST(FdBudgetTest, WithEveryDescriptorTakenNothingIsSpare) {
  EXPECT_EQ(in_child([] {
              const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
              if (null_fd < 0) return 5;
              const long open = Fd_OpenCount();
              struct rlimit low {static_cast<rlim_t>(open + 8), static_cast<rlim_t>(open + 8)};
              if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
              if (Fd_Spare() != 8 - kFdReserve) return 2;
              std::vector<int> taken;
              for (int fd; (fd = ::dup(null_fd)) >= 0;) taken.push_back(fd);
              if (Fd_OpenCount() != open + 8) return 3;
              return Fd_Spare() == -kFdReserve ? 0 : 4;
            }),
            0);
}

}  // namespace
