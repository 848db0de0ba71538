// Collects the host name, OS description and interface address table.
#include "util/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// Fills the one global host record in three independent steps, each of which rewrites its own part
// and may be called again. The address step walks the system's interface list, turns each netmask
// into a prefix length and asks the kernel for the hardware address by interface name. A step that
// fails leaves an empty string or a zero count, not the previous value.
HostInfo g_host{};

std::uint32_t Agent_PrefixLength(std::span<const std::uint8_t> netmask) {
  std::uint32_t bits = 0;
  for (std::uint8_t byte : netmask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(byte & (1u << bit))) return bits;
      ++bits;
    }
  }
  return bits;
}

namespace {

// The socket carries no traffic; it only gives ioctl a descriptor to work on. Any failure leaves
// `out` all zero.
void read_hardware_address(int family, const char* name, std::array<std::uint8_t, 6>& out) {
  out.fill(0);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct ifreq request {};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%.15s", name);
  if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) std::memcpy(out.data(), request.ifr_hwaddr.sa_data, out.size());
  ::close(fd);
}

}  // namespace

void Agent_CollectHostAddresses() {
  g_host.address_count = 0;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (struct ifaddrs* it = list; it && g_host.address_count < kMaxHostAddresses; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (!it->ifa_addr || (it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP)) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // The slot is filled in place but counted only at the end of the pass, so an address that
    // inet_ntop rejects leaves it free for the next interface.
    HostAddress& record = g_host.addresses[g_host.address_count];
    record = HostAddress{};
    record.family = family;
    const void* address;
    const std::uint8_t* mask = nullptr;
    std::size_t mask_length;
    if (family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
      if (it->ifa_netmask) mask = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr);
      mask_length = 4;
    } else {
      address = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (it->ifa_netmask) mask = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask)->sin6_addr);
      mask_length = 16;
    }
    if (!::inet_ntop(family, address, record.address, sizeof record.address)) continue;
    record.prefix_length = mask ? Agent_PrefixLength({mask, mask_length}) : 0;
    read_hardware_address(family, it->ifa_name, record.hardware);
    ++g_host.address_count;
  }
  ::freeifaddrs(list);
}

void Agent_OsDescription() {
  struct utsname names {};
  g_host.os_description[0] = L'\0';
  if (::uname(&names) != 0) return;
  char text[6 * sizeof names.sysname];
  std::snprintf(text, sizeof text, "%s, %s, %s, %s", names.sysname, names.release, names.version, names.machine);
  // When all 128 wide characters are used, mbstowcs adds no terminator; the 129th element is kept
  // for it. Text that is invalid in the current locale returns -1 and ends as an empty
  // description.
  std::size_t n = std::mbstowcs(g_host.os_description, text, 128);
  if (n == static_cast<std::size_t>(-1)) n = 0;
  g_host.os_description[n < 128 ? n : 128] = L'\0';
}

void Agent_ReadHostName() {
  if (::gethostname(g_host.host_name, sizeof g_host.host_name) != 0) g_host.host_name[0] = '\0';
  // gethostname may leave a truncated name unterminated.
  g_host.host_name[sizeof g_host.host_name - 1] = '\0';
}
