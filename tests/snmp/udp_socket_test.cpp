// The shared UDP steps over a local datagram socket pair (no ports): the
// readable check, receive and send, the peer address octets and the result
// of a socket that cannot be made; the batch receive over loopback sockets
// on ports the system picks. Binding is exercised by the trap
// receiver's and the SNMP agent's socket tests.
#include "snmp/udp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <vector>

namespace {

// A UDP socket on 127.0.0.1 at a port the system picks; its address in *at.
int loopback_socket(sockaddr_in* at) {
  int fd = Udp_Open(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return -1;
  *at = a;
  return fd;
}

void send_bytes(int fd, const sockaddr_in& to, std::size_t length, std::uint8_t fill) {
  const std::vector<std::uint8_t> bytes(length, fill);
  ASSERT_EQ(Udp_Send(fd, bytes, reinterpret_cast<const sockaddr*>(&to), sizeof to), static_cast<ssize_t>(length));
}

std::uint16_t port_of(const sockaddr_storage& peer) { return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port); }

TEST(UdpSocketTest, BatchTakesEveryQueuedDatagramInOneCallWithItsSender) {
  sockaddr_in receiver_at{}, first_at{}, second_at{};
  int receiver = loopback_socket(&receiver_at);
  int first = loopback_socket(&first_at);
  int second = loopback_socket(&second_at);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  send_bytes(first, receiver_at, 3, 0x11);
  send_bytes(second, receiver_at, 5, 0x22);
  send_bytes(first, receiver_at, 7, 0x33);

  UdpBatch<8, 64> batch;
  ASSERT_EQ(batch.Receive(receiver), 3);
  const struct {
    std::size_t length;
    std::uint8_t fill;
    std::uint16_t port;
  } expected[] = {{3, 0x11, ntohs(first_at.sin_port)}, {5, 0x22, ntohs(second_at.sin_port)},
                  {7, 0x33, ntohs(first_at.sin_port)}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::span<std::uint8_t> datagram = batch.Datagram(i);
    EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.end()),
              std::vector<std::uint8_t>(expected[i].length, expected[i].fill));
    EXPECT_EQ(port_of(batch.Sender(i)), expected[i].port);
    EXPECT_FALSE(batch.Truncated(i));
  }
  EXPECT_EQ(batch.Receive(receiver), -1);  // empty: nothing, never blocking
  for (int fd : {receiver, first, second}) ::close(fd);
}

TEST(UdpSocketTest, BatchLargerThanTheRoomIsDrainedAcrossCallsAndLongDatagramsAreMarked) {
  sockaddr_in receiver_at{}, sender_at{};
  int receiver = loopback_socket(&receiver_at);
  int sender = loopback_socket(&sender_at);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  for (std::uint8_t n = 1; n <= 6; ++n) send_bytes(sender, receiver_at, n == 5 ? 40 : 16, n);

  UdpBatch<4, 16> batch;
  ASSERT_EQ(batch.Receive(receiver), 4);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(batch.Datagram(i).size(), 16u);
    EXPECT_EQ(batch.Datagram(i)[0], i + 1);
  }
  ASSERT_EQ(batch.Receive(receiver), 2);
  // The fifth was longer than its room: cut to it and marked.
  EXPECT_EQ(batch.Datagram(0).size(), 16u);
  EXPECT_EQ(batch.Datagram(0)[0], 5);
  EXPECT_TRUE(batch.Truncated(0));
  EXPECT_EQ(batch.Datagram(1)[0], 6);
  EXPECT_FALSE(batch.Truncated(1));
  EXPECT_EQ(batch.Receive(receiver), -1);
  ::close(receiver);
  ::close(sender);
}

TEST(UdpSocketTest, ReadableReceiveAndSendOverASocketPair) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(Udp_Readable(pair[1]));

  const std::array<std::uint8_t, 3> sent = {1, 2, 3};
  EXPECT_EQ(Udp_Send(pair[0], sent, nullptr, 0), 3);
  EXPECT_TRUE(Udp_Readable(pair[1]));
  std::array<std::uint8_t, 8> buffer{};
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  ASSERT_EQ(Udp_Receive(pair[1], buffer, MSG_DONTWAIT, &from, &from_length), 3);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 3), std::vector<std::uint8_t>({1, 2, 3}));
  EXPECT_FALSE(Udp_Readable(pair[1]));
  EXPECT_LT(Udp_Receive(pair[1], buffer, MSG_DONTWAIT, &from, &from_length), 0);

  Udp_Close(pair[0]);
  Udp_Close(pair[1]);
  EXPECT_EQ(pair[0], -1);
  Udp_Close(pair[0]);  // closing a closed descriptor does nothing
  EXPECT_EQ(pair[0], -1);
  EXPECT_FALSE(Udp_Readable(-1));
}

TEST(UdpSocketTest, PeerAddressOctetsByFamily) {
  sockaddr_storage peer{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(0x7F000002);
  std::span<const std::uint8_t> address = Udp_PeerAddress(peer);
  EXPECT_EQ(std::vector<std::uint8_t>(address.begin(), address.end()), std::vector<std::uint8_t>({127, 0, 0, 2}));

  peer = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = in6addr_loopback;
  address = Udp_PeerAddress(peer);
  ASSERT_EQ(address.size(), 16u);
  EXPECT_EQ(address[15], 1);

  peer = {};
  peer.ss_family = AF_UNIX;
  EXPECT_TRUE(Udp_PeerAddress(peer).empty());
}

TEST(UdpSocketTest, FamilyWithoutSocketsIsNoSocket) {
  EXPECT_EQ(Udp_OpenBound(-1, 21170), kUdpNoSocket);
  EXPECT_EQ(Udp_Open(-1), -1);
}

}  // namespace
