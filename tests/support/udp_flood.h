// Datagram senders for load tests and benchmarks: a socket bound to a chosen
// loopback address (so that a datagram seems to come from another host),
// and a flooder thread that sends prepared datagrams from such sockets at a
// steady rate (in sendmmsg batches), bounded in count and time.
// Header-only: benchmarks use it without the test support library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace udp_flood {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket bound to the IPv4 address (any port), or -1.
inline int BoundSocket(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the datagram to 127.0.0.1:port; true when it was sent whole.
inline bool SendTo(int fd, const Bytes& datagram, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(datagram.size());
}

// One kind of flood datagram and the address it is sent from.
struct Source {
  std::string address;
  Bytes datagram;
};

// Sends the sources' datagrams in turn to 127.0.0.1:port at `rate` per
// second, until Stop, `max_count` datagrams or `max_ms` milliseconds.
class Flooder {
 public:
  Flooder(std::uint16_t port, std::vector<Source> sources, int rate, long max_count, int max_ms)
      : port_(port), sources_(std::move(sources)), rate_(rate), max_count_(max_count), max_ms_(max_ms) {}
  ~Flooder() { Stop(); }

  // False when a sender socket could not be bound.
  bool Start() {
    if (sources_.empty()) return false;
    for (const Source& s : sources_) {
      int fd = BoundSocket(s.address);
      if (fd < 0) return false;
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  long sent() const { return sent_.load(); }
  // Datagrams per second actually sent while the flood ran.
  double RateReached() const {
    double seconds = static_cast<double>(elapsed_us_.load()) / 1e6;
    return seconds > 0 ? static_cast<double>(sent_.load()) / seconds : 0.0;
  }

 private:
  void Run() {
    auto start = std::chrono::steady_clock::now();
    std::size_t next = 0;
    while (!stop_) {
      auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      elapsed_us_ = elapsed.count();
      if (elapsed.count() >= static_cast<long long>(max_ms_) * 1000 || sent_ >= max_count_) break;
      long due = static_cast<long>(static_cast<long long>(rate_) * elapsed.count() / 1000000);
      // Up to a batch of one source's datagram per system call, the sources
      // in turn.
      while (sent_ < due && sent_ < max_count_) {
        long batch = std::min<long>({due - sent_, max_count_ - sent_, kBatch});
        SendBatch(fds_[next], sources_[next].datagram, static_cast<unsigned>(batch));
        next = (next + 1) % fds_.size();
        sent_ += batch;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  static constexpr long kBatch = 32;

  // Sends the datagram `count` times with sendmmsg (count <= kBatch).
  void SendBatch(int fd, const Bytes& datagram, unsigned count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iovec vector{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    mmsghdr headers[kBatch] = {};
    for (unsigned i = 0; i < count; ++i) {
      headers[i].msg_hdr.msg_name = &to;
      headers[i].msg_hdr.msg_namelen = sizeof to;
      headers[i].msg_hdr.msg_iov = &vector;
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (unsigned done = 0; done < count;) {
      int n = ::sendmmsg(fd, headers + done, count - done, 0);
      if (n <= 0) break;
      done += static_cast<unsigned>(n);
    }
  }

  std::uint16_t port_;
  std::vector<Source> sources_;
  int rate_;
  long max_count_;
  int max_ms_;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::atomic<long long> elapsed_us_{0};
};

}  // namespace udp_flood
