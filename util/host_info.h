// Facts about the host collected once at start: host name, OS description,
// interface addresses, and the agent's uptime in seconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kMaxHostAddresses = 10;

struct HostAddress {
  std::int32_t family;            // 2 IPv4, 10 IPv6
  char address[52];               // text form, at most 45 characters
  std::uint32_t prefix_length;    // leading one bits of the netmask
  std::array<std::uint8_t, 6> hardware;  // MAC address, zero when unknown
};

struct HostInfo {
  char host_name[64];
  wchar_t os_description[129];    // "sysname, release, version, machine"
  std::array<HostAddress, kMaxHostAddresses> addresses;
  std::size_t address_count;
  std::uint32_t seconds;          // SecondTick events since start
};

extern HostInfo g_host;

// Number of leading one bits of a netmask, counted from the most significant
// bit of the first byte and stopping at the first zero bit.
std::uint32_t Agent_PrefixLength(std::span<const std::uint8_t> netmask);

// Fills g_host.addresses from the up, non-loopback IPv4 and IPv6 interfaces
// (at most 10 records, in the order the system lists them).
void Agent_CollectHostAddresses();

// Fills g_host.os_description from uname, converted under the current locale.
void Agent_OsDescription();

// Reads the host name into g_host.host_name.
void Agent_ReadHostName();
