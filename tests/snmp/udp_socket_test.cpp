// The shared UDP steps over a local datagram socket pair (no ports): the
// readable check, receive and send, the peer address octets and the result
// of a socket that cannot be made. Binding is exercised by the trap
// receiver's and the SNMP agent's socket tests.
#include "snmp/udp_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <vector>

namespace {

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
