// Parsed source addresses of the trap receiver.
#include "snmp/trap_sources.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

// Keeps a parsed copy of the configured source addresses, used both to look up a datagram's sender
// and to build the kernel filter of a receive socket. Refresh fills the table that the other
// methods read, so it has to run first, and when it returns true a filter attached earlier is out
// of date. Entries keep their settings position even when the text names no address, so Find
// returns a settings index.
bool TrapSources::Refresh(const AgentSettings& settings) {
  std::size_t count = std::min<std::size_t>(settings.source_count, settings.sources.size());
  // Without filled_, a first call with no sources would count as unchanged.
  bool same = filled_ && count == count_;
  for (std::size_t i = 0; same && i < count; ++i) same = settings.sources[i].ip == texts_[i];
  if (same) return false;
  filled_ = true;
  count_ = count;
  for (std::size_t i = 0; i < count; ++i) {
    texts_[i] = settings.sources[i].ip;
    // inet_pton needs a terminated string; the larger zeroed buffer supplies the zero when a text
    // fills its field.
    char text[64] = {};
    std::memcpy(text, texts_[i].data(), ::strnlen(texts_[i].data(), texts_[i].size()));
    Parsed& p = parsed_[i];
    p = Parsed{};
    if (::inet_pton(AF_INET, text, p.octets.data()) == 1) p.length = 4;
    else if (::inet_pton(AF_INET6, text, p.octets.data()) == 1) p.length = 16;
  }
  return true;
}

int TrapSources::Find(std::span<const std::uint8_t> address) const {
  if (address.size() != 4 && address.size() != 16) return -1;
  for (std::size_t i = 0; i < count_; ++i) {
    const Parsed& p = parsed_[i];
    if (p.length == address.size() && std::memcmp(p.octets.data(), address.data(), address.size()) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

std::size_t TrapSources::Count(std::size_t octets) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_; ++i) n += parsed_[i].length == octets;
  return n;
}

std::span<const std::uint8_t> TrapSources::Address(std::size_t octets, std::size_t nth) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (parsed_[i].length != octets) continue;
    // nth counts down on matching entries only. The span points into parsed_, so the next changing
    // Refresh overwrites what it shows.
    if (nth-- == 0) return std::span(parsed_[i].octets.data(), octets);
  }
  return {};
}

namespace {

// A word of an address as the filter loads it (network order).
std::uint32_t word(std::span<const std::uint8_t> octets, std::size_t at) {
  return std::uint32_t{octets[at]} << 24 | std::uint32_t{octets[at + 1]} << 16 | std::uint32_t{octets[at + 2]} << 8 |
         octets[at + 3];
}

sock_filter load_source_word(std::uint32_t offset) {
  // Offsets from the network header: the socket's data begins after it.
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF) + offset);
}

constexpr std::uint32_t kKeep = 0xFFFFFFFFu;

}  // namespace

std::vector<sock_filter> TrapSources::Filter(int family) const {
  std::vector<sock_filter> program;
  if (family == AF_INET) {
    // ld src; jeq a1 -> keep; ...; ret 0; keep: ret all
    const std::size_t n = Count(4);
    program.push_back(load_source_word(12));
    // Jumps count from the following instruction. With n = 3, ret 0 is at 4 and keep at 5; the
    // compare for i = 1 sits at 2 and skips 2 from 3, reaching 5.
    for (std::size_t i = 0; i < n; ++i)
      program.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, word(Address(4, i), 0), static_cast<std::uint8_t>(n - i), 0));
  } else {
    // Per address four word compares; a mismatch skips to the next address.
    const std::size_t n = Count(16);
    for (std::size_t i = 0; i < n; ++i) {
      std::span<const std::uint8_t> a = Address(16, i);
      for (std::uint32_t w = 0; w < 4; ++w) {
        program.push_back(load_source_word(8 + 4 * w));
        const bool last = w == 3;
        // An address takes 8 instructions. With n = 2, keep is at 17, and address 0's last
        // compare, at 7, skips 9 from 8. The offset has 8 bits: 32 addresses need 249, 33 would
        // not fit.
        const auto to_keep = static_cast<std::uint8_t>(8 * (n - i) - 7);
        const auto to_next = static_cast<std::uint8_t>(6 - 2 * w);
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, word(a, 4 * w), static_cast<std::uint8_t>(last ? to_keep : 0), to_next));
      }
    }
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kKeep));
  return program;
}

bool TrapSources::Attach(int fd, int family) const {
  if (fd < 0) return false;
  std::vector<sock_filter> program = Filter(family);
  // The kernel copies the program during setsockopt, so the local vector may go afterwards.
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) == 0;
}
