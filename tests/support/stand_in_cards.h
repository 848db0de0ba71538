// Stand-in UPS cards for the poll: one UDP socket per card address
// (127.0.1.1, 127.0.1.2, ...) on one port, all served by one thread that
// answers every poll GET after the card's delay. Header-only so that
// benchmark programs can use them too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/snmp_client.h"

class StandInCards {
 public:
  // The bindings card n answers a GET with after sysUpTime.0; the default
  // is a UPS on utility power with a normal battery and 60 minutes left.
  using Values = std::function<std::vector<SnmpVar>(int card)>;

  static std::string Address(int n) { return "127.0.1." + std::to_string(n + 1); }

  ~StandInCards() { Stop(); }

  // Binds the cards and starts answering: card n after n x `step`. False
  // when a card's socket cannot be bound.
  bool Start(int count, std::uint16_t port, std::chrono::microseconds step = {}, Values values = {}) {
    step_ = step;
    values_ = values ? std::move(values) : [](int) {
      return std::vector<SnmpVar>{Snmp_Int("1.3.6.1.2.1.33.1.4.1.0", 3), Snmp_Int("1.3.6.1.2.1.33.1.2.1.0", 2),
                                  Snmp_Int("1.3.6.1.2.1.33.1.2.3.0", 60)};
    };
    for (int n = 0; n < count; ++n) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      ::inet_pton(AF_INET, Address(n).c_str(), &at.sin_addr);
      if (fd >= 0) fds_.push_back(pollfd{fd, POLLIN, 0});
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const pollfd& p : fds_) ::close(p.fd);
    fds_.clear();
  }

  // Answers sent so far.
  long Answered() const { return answered_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  // An answer on its way: sent from `fd` to `to` at `due`.
  struct Pending {
    Clock::time_point due;
    int fd;
    sockaddr_storage to;
    socklen_t to_length;
    SnmpBytes answer;
  };

  void Run() {
    const auto start = Clock::now();
    std::vector<Pending> pending;
    while (!stop_) {
      // Sleeps until the next answer is due or a request comes (100 ms at most).
      auto wake = Clock::now() + std::chrono::milliseconds(100);
      for (const Pending& p : pending) wake = std::min(wake, p.due);
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wake - Clock::now(), Clock::duration::zero()))
              .count();
      const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      if (::ppoll(fds_.data(), fds_.size(), &timeout, nullptr) > 0)
        for (std::size_t n = 0; n < fds_.size(); ++n)
          if (fds_[n].revents & POLLIN) Take(static_cast<int>(n), start, pending);
      const auto now = Clock::now();
      for (auto p = pending.begin(); p != pending.end();) {
        if (p->due > now) {
          ++p;
          continue;
        }
        if (::sendto(p->fd, p->answer.data(), p->answer.size(), 0, reinterpret_cast<sockaddr*>(&p->to),
                     p->to_length) > 0)
          ++answered_;
        p = pending.erase(p);
      }
    }
  }

  // Reads a GET for card n and queues its answer.
  void Take(int n, Clock::time_point start, std::vector<Pending>& pending) {
    SnmpBytes request(1500);
    Pending p{};
    p.fd = fds_[static_cast<std::size_t>(n)].fd;
    p.to_length = sizeof p.to;
    const ssize_t length = ::recvfrom(p.fd, request.data(), request.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&p.to), &p.to_length);
    if (length <= 0) return;
    request.resize(static_cast<std::size_t>(length));
    const SnmpAnswer get = Snmp_Parse(request);
    if (!get.ok || get.pdu != kBerGetRequest) return;
    const auto now = Clock::now();
    SnmpVar uptime =
        Snmp_Int("1.3.6.1.2.1.1.3.0", 100000 + std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() / 10);
    uptime.tag = kBerTimeTicks;
    std::vector<SnmpVar> vars = {uptime};
    for (SnmpVar& v : values_(n)) vars.push_back(std::move(v));
    p.answer = Snmp_BuildCommunity(get.version, get.community, kBerResponse, get.request_id, vars);
    p.due = now + step_ * n;
    pending.push_back(std::move(p));
  }

  std::vector<pollfd> fds_;
  std::thread thread_;
  std::chrono::microseconds step_{};
  Values values_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
};
