// The addresses of the configured trap sources, parsed once whenever their
// texts change rather than for every datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <linux/filter.h>

#include "config/settings.h"

class TrapSources {
 public:
  // Parses the sources' "IP" texts again when they (or their count) differ
  // from those of the last refresh. True when the table changed.
  bool Refresh(const AgentSettings& settings);

  // Index of the first source whose address equals `address` (4 octets
  // IPv4, 16 octets IPv6), or -1.
  int Find(std::span<const std::uint8_t> address) const;

  // The parsed addresses of one family (4 or 16 octets each) in source
  // order, and how many there are.
  std::size_t Count(std::size_t octets) const;
  std::span<const std::uint8_t> Address(std::size_t octets, std::size_t nth) const;

  // A classic BPF program for a receive socket of the family (AF_INET or
  // AF_INET6) that keeps only datagrams whose sender is one of the family's
  // addresses and drops the rest in the kernel; with none, it drops all.
  std::vector<sock_filter> Filter(int family) const;

  // Attaches Filter(family) to fd (SO_ATTACH_FILTER), replacing the one
  // before. False when the kernel refused it.
  bool Attach(int fd, int family) const;

 private:
  struct Parsed {
    std::array<std::uint8_t, 16> octets{};
    std::uint8_t length = 0;  // 0 when the text names no address
  };
  std::array<ByteText<51>, kSourceCapacity> texts_{};
  std::size_t count_ = 0;
  bool filled_ = false;
  std::array<Parsed, kSourceCapacity> parsed_{};
};
