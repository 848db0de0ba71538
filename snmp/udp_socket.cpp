// UDP socket steps over the BSD socket calls, shared by the SNMP agent and
// the trap receiver.
#include "snmp/udp_socket.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>

#include "util/socket_status.h"

// Wraps the socket calls so that callers deal with plain descriptors, where a negative value means
// closed. Udp_OpenReported builds on Udp_OpenBound and relies on errno surviving its failure, and
// Udp_Close resets the descriptor so that a later Udp_OpenReported opens it again. Receiving and
// sending restart after a signal, and Udp_PeerAddress turns the sender that Udp_Receive stored
// into bare octets.
int Udp_Open(int family) { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int Udp_OpenBound(int family, std::uint16_t port) {
  int fd = Udp_Open(family);
  if (fd < 0) return kUdpNoSocket;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // IPv6 only: a dual-stack wildcard socket would collide with the IPv4
    // socket on the same port.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // The option above has to be set before bind, because Linux refuses to change it on a bound
    // socket.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // close() may overwrite errno, which Udp_OpenReported still needs to record why bind failed.
    int error = errno;
    ::close(fd);
    errno = error;
    return kUdpNotBound;
  }
  return fd;
}

bool Udp_OpenReported(int& fd, int family, std::uint16_t port, const char* label, SocketSlot slot, std::string& text,
                      std::uint8_t& status, std::uint8_t bit) {
  // An open socket is left alone and adds nothing to text or status, so repeated calls only fill
  // in what is closed.
  if (fd >= 0) return false;
  int opened = Udp_OpenBound(family, port);
  if (opened >= 0) {
    fd = opened;
    text += label;
    text += ": OK";
    status |= bit;
    return SocketStatus_Opened(slot);
  }
  // A host without this family (IPv6 switched off) has nothing to open.
  if (opened == kUdpNoSocket && errno == EAFNOSUPPORT) return false;
  // fd stays negative here, so the next call tries again.
  SocketStatus_Failed(slot, port, errno);
  return false;
}

void Udp_SetReceiveBuffer(int fd, int bytes) {
  if (fd < 0) return;
  // The forced variant needs CAP_NET_ADMIN; without it the plain option below applies, capped by
  // the system limit.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void Udp_Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool Udp_Readable(int fd) {
  // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set.
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval zero{};
  int rc;
  do {
    rc = ::select(fd + 1, &set, nullptr, nullptr, &zero);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

ssize_t Udp_Receive(int fd, std::span<std::uint8_t> buffer, int flags, sockaddr_storage* from,
                    socklen_t* from_length) {
  ssize_t n;
  do {
    n = ::recvfrom(fd, buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(from), from_length);
  } while (n < 0 && errno == EINTR);
  return n;
}

int Udp_ReceiveMany(int fd, std::span<mmsghdr> headers) {
  int n;
  do {
    n = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(headers.size()), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? n : -1;
}

ssize_t Udp_Send(int fd, std::span<const std::uint8_t> datagram, const sockaddr* to, socklen_t to_length) {
  ssize_t n;
  do {
    n = ::sendto(fd, datagram.data(), datagram.size(), 0, to, to_length);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The result points into peer, so it is valid only while peer lives and is unchanged. An empty
// result matches no source in TrapSources::Find.
std::span<const std::uint8_t> Udp_PeerAddress(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    return std::span(reinterpret_cast<const std::uint8_t*>(&a->sin_addr), 4);
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    return std::span(reinterpret_cast<const std::uint8_t*>(&a->sin6_addr), 16);
  }
  return {};
}
