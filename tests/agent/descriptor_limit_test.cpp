// End to end: the real agent under a low descriptor limit (soft and hard,
// so that it cannot raise it), with idle web connections held open from many
// addresses, still records a power failure whole, keeps its alarm state,
// warns the users and shuts the host down at the end of its delay, and does
// not spin on the connections it cannot take.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/trap_agent_test.h"

namespace {

const TestPorts kPorts{27500};

// The agent's descriptors: enough to start and serve a few web clients,
// far fewer than the idle connections below would take.
constexpr int kLimit = 64;
// Four connections from each address (the most one address may hold).
constexpr int kAddresses = 40;
constexpr int kPerAddress = 4;

const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
const char kAnnounced[] = "Shutdown countdown started:";
const char kShuttingDown[] = "The countdown reached zero: the system is shutting down.";

// A connection to the agent's HTTP port from 127.0.0.<host>, left idle.
int connect_from(int host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(host));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(kPorts.http()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The descriptors the process holds.
int open_descriptors(int pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// The CPU time the process has used (user and system), in clock ticks.
long long cpu_ticks(int pid) {
  std::string stat = Test_ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // Fields after the name, from the state (field 3): utime and stime are
  // fields 14 and 15.
  const char* p = stat.c_str() + name_end + 2;
  long long utime = 0, stime = 0;
  for (int field = 3; field < 14; ++field) p = std::strchr(p, ' ') + 1;
  if (std::sscanf(p, "%lld %lld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

// Connections waiting in the accept queue of the agent's IPv4 HTTP listener
// (a listening socket's receive queue in /proc/net/tcp).
int accept_queue() {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", kPorts.http());
  for (const std::string& line : Test_Lines(Test_ReadFile("/proc/net/tcp"))) {
    char local[64] = {}, remote[64] = {};
    unsigned state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %x:%x", local, remote, &state, &tx, &rx) != 5) continue;
    if (state == 0x0A && std::string(local).ends_with(port)) return static_cast<int>(rx);
  }
  return -1;
}

class DescriptorLimitTest : public TrapAgentTest {
 protected:
  void TearDown() override {
    for (int fd : clients_) ::close(fd);
  }
  std::vector<int> clients_;
};

TEST_F(DescriptorLimitTest, IdleWebConnectionsLeaveThePowerFailureItsDescriptors) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 3, true));
  agent_.launch_command = {"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit),
                           Test_InstallPath("halvex-agent")};
  StartAgent();
  const int pid = agent_.pid();
  ASSERT_NE(Test_ReadFile("/proc/" + std::to_string(pid) + "/limits").find("Max open files            " +
                                                                             std::to_string(kLimit) + " "),
            std::string::npos);

  for (int a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kPerAddress; ++i) {
      int fd = connect_from(2 + a);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      clients_.push_back(fd);
    }
  // The agent takes what it will take: the rest wait in the listener's
  // queue, and what it holds no longer changes.
  int held = -1, same = 0;
  ASSERT_TRUE(Test_WaitFor(
      [&] {
        int now = open_descriptors(pid);
        same = now == held ? same + 1 : 0;
        held = now;
        return accept_queue() > 0 && same >= 25;
      },
      20000))
      << "descriptors " << held << ", queue " << accept_queue();

  const auto before = std::chrono::steady_clock::now();
  const long long cpu_before = cpu_ticks(pid);
  ASSERT_EQ(Test_SendCardTrap(kPorts, 3), "");
  // The shutdown follows its delay of 3 seconds, not a retry 30 seconds on.
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 15000)) << Test_EventLog();
  const long long cpu_used = cpu_ticks(pid) - cpu_before;
  const double wall_ticks = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count() *
                            static_cast<double>(::sysconf(_SC_CLK_TCK));

  std::printf("the agent held %d of its %d descriptors with %d connections queued; %lld of %.0f CPU ticks\n", held,
              kLimit, accept_queue(), cpu_used, wall_ticks);
  const std::string log = Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << log;
  EXPECT_EQ(Test_CountInLog(kAnnounced), 1) << log;
  ASSERT_TRUE(Test_WaitForLog(kShuttingDown)) << log;
  for (const char* failure : {"could not be written", "Can't", "tried again"})
    EXPECT_EQ(Test_CountInLog(failure), 0) << failure << "\n" << log;
  EXPECT_NE(Test_ReadFile(Test_InstallPath("agent.state")).find("127.0.0.1"), std::string::npos);
  const std::string walls = Test_ReadFile(Test_InstallPath("stub-wall-messages.log"));
  EXPECT_NE(walls.find(std::string("<127.0.0.1>: ") + kPowerFailure), std::string::npos) << walls;
  EXPECT_EQ(Test_StubCalls().back(), "command.shutdown");
  EXPECT_GE(Test_CountStubCalls("command.wall"), 1);
  // A pass that found a waiting connection it could not take and went
  // straight round again would keep a CPU busy all the while.
  EXPECT_LT(static_cast<double>(cpu_used), wall_ticks / 4) << cpu_used << " of " << wall_ticks << " ticks";
  EXPECT_TRUE(agent_.Running());
}

}  // namespace
