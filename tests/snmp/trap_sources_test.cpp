// The parsed source table and the kernel filter it gives the trap sockets:
// real loopback sockets with the filter attached receive datagrams only from
// the configured addresses, for IPv4 and IPv6, and a changed list moves the
// filter with it.
#include "snmp/trap_sources.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/settings_text.h"

namespace {

// The position of a string in `sources` is the index that Find later reports, also when an earlier
// string does not parse. The settings live on the heap because the structure is large.
std::unique_ptr<AgentSettings> settings_with(const std::vector<std::string>& sources) {
  auto s = std::make_unique<AgentSettings>();
  s->source_count = static_cast<std::uint8_t>(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) Test_SetText(s->sources[i].ip, sources[i]);
  return s;
}

// A datagram socket of the family bound to the loopback address `address`
// (port 0: any), or -1.
int bound(int family, const std::string& address) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed storage leaves the port at 0, so the kernel picks a free one and parallel runs do not
  // collide.
  sockaddr_storage a{};
  socklen_t size;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    size = sizeof *v6;
  }
  // When the socket could not be made, the bind is skipped and the -1 in `fd` is returned as it
  // is.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A receiving socket on a loopback address, and senders bound to other
// loopback addresses.
class FilteredReceiver {
 public:
  // The port was chosen by the kernel at bind, so it has to be read back before senders can aim at
  // it. When binding fails fd() stays -1, which the tests check before they use the receiver.
  FilteredReceiver(int family, const std::string& loopback) : family_(family) {
    fd_ = bound(family, loopback);
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    to_ = a;
    to_size_ = size;
  }
  ~FilteredReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // True when a datagram sent from `from` arrives within 300 ms (loopback
  // delivers at once; the wait only bounds a refused one).
  bool Admits(const std::string& from) {
    // The sender is bound to `from` so that the datagram carries that source address, which is
    // what the filter decides on.
    int sender = bound(family_, from);
    if (sender < 0) return false;
    // Each call sends a new mark, so a datagram left in the queue by an earlier call is not taken
    // for this one.
    const char mark = ++sequence_;
    ::sendto(sender, &mark, 1, 0, reinterpret_cast<sockaddr*>(&to_), to_size_);
    ::close(sender);
    pollfd p{fd_, POLLIN, 0};
    // Datagrams with another mark are read and dropped, and the 300 ms wait starts again after
    // each; a timeout or a poll error ends the loop.
    while (::poll(&p, 1, 300) == 1) {
      char got = 0;
      if (::recv(fd_, &got, 1, MSG_DONTWAIT) == 1 && got == mark) return true;
    }
    return false;
  }

 private:
  int family_;
  int fd_ = -1;
  sockaddr_storage to_{};
  socklen_t to_size_ = 0;
  char sequence_ = 0;
};

TEST(TrapSourcesTest, FindsParsedAddressesAndFollowsAChangedList) {
  TrapSources sources;
  auto settings = settings_with({"127.0.0.3", "not an address", "::1", "10.1.2.3"});
  EXPECT_TRUE(sources.Refresh(*settings));
  // Refresh reports whether the list changed, so the same settings a second time give false.
  EXPECT_FALSE(sources.Refresh(*settings));
  const std::uint8_t card[] = {127, 0, 0, 3};
  const std::uint8_t other[] = {10, 1, 2, 3};
  std::uint8_t loopback6[16] = {};
  loopback6[15] = 1;
  EXPECT_EQ(sources.Find(card), 0);
  EXPECT_EQ(sources.Find(other), 3);
  EXPECT_EQ(sources.Find(loopback6), 2);
  // The length has to match too; the first three octets of a configured address find nothing.
  EXPECT_EQ(sources.Find(std::span<const std::uint8_t>(card, 3)), -1);
  EXPECT_EQ(sources.Count(4), 2u);
  EXPECT_EQ(sources.Count(16), 1u);

  Test_SetText(settings->sources[0].ip, "127.0.0.4");
  EXPECT_TRUE(sources.Refresh(*settings));
  EXPECT_EQ(sources.Find(card), -1);
  // The text of slot 3 is still in the settings, but entries from source_count on no longer count.
  settings->source_count = 1;
  EXPECT_TRUE(sources.Refresh(*settings));
  EXPECT_EQ(sources.Find(other), -1);
}

// Only sources of the socket's own family admit anyone, so an IPv4 socket with just "::1"
// configured refuses everybody, as does an empty list. "::2" shares its first 12 octets with ::1,
// and "::1:0:0:0:1" its last 4, so a filter that compared only part of an IPv6 address would admit
// the wrong sender.
TEST(TrapSourcesTest, TheKernelFilterKeepsExactlyTheConfiguredSenders) {
  struct Case {
    int family;
    std::string receiver;
    std::vector<std::string> sources;
    std::vector<std::pair<std::string, bool>> senders;
  } kCases[] = {
      {AF_INET, "127.0.0.1", {"127.0.0.3", "::1", "127.0.0.1"},
       {{"127.0.0.1", true}, {"127.0.0.2", false}, {"127.0.0.3", true}, {"127.0.0.4", false}}},
      {AF_INET, "127.0.0.1", {"127.0.0.2"}, {{"127.0.0.1", false}, {"127.0.0.2", true}, {"127.0.0.3", false}}},
      {AF_INET, "127.0.0.1", {"::1"}, {{"127.0.0.1", false}}},
      {AF_INET6, "::1", {"127.0.0.1", "fe80::1", "::1"}, {{"::1", true}}},
      {AF_INET6, "::1", {"::2", "127.0.0.1", "::1:0:0:0:1"}, {{"::1", false}}},
      {AF_INET6, "::1", {}, {{"::1", false}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.receiver + " with " + std::to_string(c.sources.size()) + " sources");
    FilteredReceiver receiver(c.family, c.receiver);
    // GTEST_SKIP leaves the whole test, not just this case; the IPv4 cases stand first in the
    // table and have run by then.
    if (c.family == AF_INET6 && receiver.fd() < 0) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_GE(receiver.fd(), 0);
    // This shows that the path works without a filter, so a later refusal of the same sender comes
    // from the filter.
    EXPECT_TRUE(receiver.Admits(c.senders[0].first)) << "no filter yet";
    TrapSources sources;
    // Refresh must come before Attach, which takes no settings and builds the filter from the list
    // held in `sources`.
    sources.Refresh(*settings_with(c.sources));
    ASSERT_TRUE(sources.Attach(receiver.fd(), c.family));
    for (const auto& [sender, kept] : c.senders) EXPECT_EQ(receiver.Admits(sender), kept) << sender;
  }
}

// One socket goes through three lists: its own address, a different one, and its own again.
// Refresh is not given the socket, so each new list needs another Attach; the last step shows that
// a filter that refused the sender can be replaced by one that admits it.
TEST(TrapSourcesTest, ANewListReplacesTheFilter) {
  for (auto [family, address] : {std::pair<int, std::string>{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}) {
    FilteredReceiver receiver(family, address);
    // A family without a loopback address here is passed over, and the other is still tested.
    if (receiver.fd() < 0) continue;
    auto settings = settings_with({address});
    TrapSources sources;
    ASSERT_TRUE(sources.Refresh(*settings));
    ASSERT_TRUE(sources.Attach(receiver.fd(), family));
    EXPECT_TRUE(receiver.Admits(address)) << address;
    Test_SetText(settings->sources[0].ip, family == AF_INET ? "127.0.0.9" : "::9");
    ASSERT_TRUE(sources.Refresh(*settings));
    ASSERT_TRUE(sources.Attach(receiver.fd(), family));
    EXPECT_FALSE(receiver.Admits(address)) << address;
    Test_SetText(settings->sources[0].ip, address);
    ASSERT_TRUE(sources.Refresh(*settings));
    ASSERT_TRUE(sources.Attach(receiver.fd(), family));
    EXPECT_TRUE(receiver.Admits(address)) << address;
  }
}

}  // namespace
