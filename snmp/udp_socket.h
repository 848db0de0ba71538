// The UDP socket steps the SNMP agent and the trap receiver share: opening
// a socket bound to a port on every address of a family, checking for a
// waiting datagram without blocking, receiving one datagram or all that
// wait together (recvmmsg), and sending, with retry on EINTR. Descriptors
// are close-on-exec because the agent forks shells.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/socket_status.h"

// Udp_OpenBound results other than a descriptor.
inline constexpr int kUdpNotBound = -1;  // the socket was made but bind failed
inline constexpr int kUdpNoSocket = -2;  // the family has no socket here

// An unbound datagram socket of the family (AF_INET or AF_INET6), or -1.
int Udp_Open(int family);

// A datagram socket bound to the port on the family's wildcard address; an
// IPv6 socket is IPv6-only so both families can hold the same port. Returns
// the descriptor, kUdpNoSocket when socket() fails or kUdpNotBound when
// bind() fails.
int Udp_OpenBound(int family, std::uint16_t port);

// Opens fd when it is closed (Udp_OpenBound) and reports the result: when
// bound, "<label>: OK" is appended to text and `bit` set in status; a
// failure goes to the socket status of `slot` (recorded there at level 3),
// except a family the host does not have. Returns true when the socket
// opened after a recorded failure, so that the opening is recorded too.
bool Udp_OpenReported(int& fd, int family, std::uint16_t port, const char* label, SocketSlot slot, std::string& text,
                      std::uint8_t& status, std::uint8_t bit);

// Asks for a receive buffer of `bytes` on fd, beyond the system's usual
// limit where the process may (SO_RCVBUFFORCE), else up to that limit
// (SO_RCVBUF). Best effort: failures are ignored.
void Udp_SetReceiveBuffer(int fd, int bytes);

// Closes fd when it is open and sets it to -1.
void Udp_Close(int& fd);

// True when a datagram waits on fd; never blocks. False for a descriptor
// select() cannot watch (negative or at least FD_SETSIZE).
bool Udp_Readable(int fd);

// recvfrom() retried on EINTR: the datagram's length, or -1 / 0 as
// recvfrom() returns them. *from_length is the room of *from on entry.
ssize_t Udp_Receive(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr_storage* from,
                    socklen_t* from_length);

// recvmmsg() without blocking, retried on EINTR: the number of datagrams
// taken into the headers' room, or -1 when none waits or the call failed.
int Udp_ReceiveMany(int fd, std::span<mmsghdr> headers);

// Room for the datagrams that wait together on a socket, taken by one
// system call: up to Count datagrams of up to Size octets each. A datagram
// longer than its room arrives cut to Size and is marked truncated.
template <std::size_t Count, std::size_t Size>
class UdpBatch {
 public:
  // Takes what waits on fd (Udp_ReceiveMany); the datagrams are valid until
  // the next call.
  int Receive(int fd) {
    for (std::size_t i = 0; i < Count; ++i) {
      vectors_[i] = iovec{data_[i].data(), Size};
      headers_[i] = mmsghdr{};
      headers_[i].msg_hdr.msg_name = &from_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof from_[i];
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
    return Udp_ReceiveMany(fd, headers_);
  }

  static constexpr std::size_t kCount = Count;

  // The i-th datagram taken by the last Receive (i below its result).
  std::span<std::uint8_t> Datagram(std::size_t i) { return {data_[i].data(), headers_[i].msg_len}; }
  const sockaddr_storage& Sender(std::size_t i) const { return from_[i]; }
  bool Truncated(std::size_t i) const { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

 private:
  std::array<std::array<std::uint8_t, Size>, Count> data_;
  std::array<sockaddr_storage, Count> from_;
  std::array<iovec, Count> vectors_;
  std::array<mmsghdr, Count> headers_;
};

// sendto() retried on EINTR; returns what sendto() returned last.
ssize_t Udp_Send(int fd, std::span<const std::uint8_t> datagram, const sockaddr* to, socklen_t to_length);

// The address octets of an IPv4 (4 octets) or IPv6 (16 octets) peer inside
// *peer; empty for any other family.
std::span<const std::uint8_t> Udp_PeerAddress(const sockaddr_storage& peer);
