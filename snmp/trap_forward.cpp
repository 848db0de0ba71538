// Trap forwarding: the agent-address choice by prefix, the rebuilt trap
// (v1 Trap-PDU, v2c trap, InformRequest as received, v3 trap under the
// agent's engine with the user's level) built back to front into 1024
// octets, and the send to every target.
#include "snmp/trap_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "config/settings.h"
#include "snmp/ber.h"
#include "snmp/snmp_agent.h"
#include "snmp/trap_receiver.h"
#include "snmp/udp_socket.h"
#include "snmp/usm.h"
#include "util/counters.h"
#include "util/host_info.h"

namespace {

// Lives as long as the process, because its key cache and MD5 context serve trap after trap. Build
// uses both as scratch state, so one forwarder must not run two builds at once.
TrapForwarder g_forwarder;

// The first IPv4 interface whose network holds the sender (any IPv4
// interface when sender is null).
bool matching_ipv4(std::span<const HostAddress> hosts, const std::uint8_t* sender, ForwardAddress& found) {
  for (const HostAddress& host : hosts) {
    std::array<std::uint8_t, 16> address{};
    // IPv6 entries do not parse as AF_INET and are skipped here.
    if (::inet_pton(AF_INET, host.address, address.data()) != 1) continue;
    // The cap keeps the comparison inside the 4 octets of an IPv4 address. A prefix length of 0
    // matches every sender.
    std::uint32_t bits = std::min<std::uint32_t>(host.prefix_length, 32);
    if (!sender || TrapForward_PrefixEquals(address.data(), sender, bits)) {
      found.octets = address;
      found.length = 4;
      return true;
    }
  }
  return false;
}

// True when the address is one of the host's IPv4 interface addresses.
bool is_host_ipv4(std::span<const HostAddress> hosts, const ForwardAddress& address) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const HostAddress& host) {
    std::array<std::uint8_t, 4> octets{};
    return ::inet_pton(AF_INET, host.address, octets.data()) == 1 &&
           std::memcmp(octets.data(), address.octets.data(), octets.size()) == 0;
  });
}

// Copies the arcs because BerOid is handed a mutable pointer and the callers pass constant tables.
// count must not exceed kBerMaxArcs; the longest list in this file has 12 arcs.
void put_arcs(BerWriter& w, const std::uint32_t* arcs, std::size_t count) {
  std::array<std::uint32_t, kBerMaxArcs> copy{};
  std::copy(arcs, arcs + count, copy.begin());
  w.PutOid(BerOid{static_cast<std::uint16_t>(count), copy.data()});
}

}  // namespace

bool TrapForward_PrefixEquals(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bits) {
  std::uint32_t whole = bits / 8;
  if (whole && std::memcmp(a, b, whole) != 0) return false;
  std::uint32_t rest = bits % 8;
  // Returning here also keeps a 32-bit prefix from reading a fifth octet of an IPv4 address.
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Length 0 means there is no host address at all, and TrapForward_Forward then sends nothing.
// Otherwise the result is the interface on the sender's network, or failing that the first IPv4
// interface.
ForwardAddress TrapForward_AgentAddress(std::span<const HostAddress> hosts, const sockaddr_storage* sender) {
  ForwardAddress found;
  if (hosts.empty()) return found;
  // An SNMPv1 agent-addr is an IpAddress of 4 octets: managers cannot read
  // an IPv6 address there, so a host without IPv4 sends 0.0.0.0.
  found.length = 4;
  if (sender && sender->ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sender);
    if (matching_ipv4(hosts, reinterpret_cast<const std::uint8_t*>(&in->sin_addr), found)) return found;
  }
  matching_ipv4(hosts, nullptr, found);
  return found;
}

std::size_t TrapForwarder::Build(const TrapNotice& notice, const AgentSettings& settings, const ForwardEngine& engine,
                                 const ForwardAddress& agent_address, std::uint32_t uptime_seconds,
                                 std::span<std::uint8_t> out) {
  const int version = notice.version;
  if (version < 0 || version > 3) return 0;
  if (notice.sourceIndex < 0 || static_cast<std::size_t>(notice.sourceIndex) >= settings.sources.size()) return 0;

  const UsmUserEntry* user = nullptr;
  UsmKey auth{}, priv{};
  bool with_auth = false, with_priv = false;
  if (version == 3) {
    std::size_t count = std::min<std::size_t>(settings.usm_count, settings.usm_users.size());
    for (std::size_t i = 0; i < count && !user; ++i) {
      const UsmUserEntry& u = settings.usm_users[i];
      std::size_t n = ::strnlen(u.user.data(), u.user.size());
      if (n == notice.v3.userNameLength && std::memcmp(u.user.data(), notice.v3.userName.data(), n) == 0) user = &u;
    }
    if (!user) return 0;
    with_auth = user->security == 1 || user->security == 2;
    with_priv = user->security == 2;
    // A user without the key its level needs gets no forwarded trap rather
    // than one at a lower level than configured.
    // The keys come from the cache after the first trap of a user: a
    // megabyte of MD5 per key and trap would hold the loop up.
    if (with_auth && !keys_.Localize(md5_, user->auth.data(), user->auth.size(), engine.engine_id.data(),
                                     engine.engine_id.size(), auth))
      return 0;
    // Enciphered traps take their salt from the engine's one counter.
    if (with_priv && (!engine.salt || !keys_.Localize(md5_, user->priv.data(), user->priv.size(),
                                                      engine.engine_id.data(), engine.engine_id.size(), priv)))
      return 0;
  }

  const std::uint32_t ticks = static_cast<std::uint32_t>(static_cast<std::uint64_t>(uptime_seconds) * 100 % 0x100000000ull);
  const std::uint32_t a = notice.enterpriseArcs[0], b = notice.enterpriseArcs[1];
  std::array<std::uint8_t, kForwardBufferSize + 8> scoped_buffer{};
  // v3 builds its PDU apart first: it may still be padded and enciphered.
  BerWriter w(version == 3 ? std::span<std::uint8_t>(scoped_buffer).first(kForwardBufferSize) : out.first(kForwardBufferSize));
  const std::size_t end = w.Mark();
  if (version == 0) {
    const std::uint32_t enterprise[] = {1, 3, 6, 1, 4, 1, 3725, 2, a, b};
    w.Close(w.Mark(), kBerSequence);  // empty binding list
    w.PutInteger(ticks, kBerTimeTicks);
    w.PutInteger(notice.eventNumber);
    w.PutInteger(notice.kind);
    w.PutOctets(agent_address.octets.data(), static_cast<std::uint16_t>(agent_address.length), kBerIpAddress);
    put_arcs(w, enterprise, std::size(enterprise));
    w.Close(end, kBerTrap);
  } else {
    static constexpr std::uint32_t kTrapOidName[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    static constexpr std::uint32_t kUpTimeName[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    static constexpr std::uint32_t kColdStart[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
    static constexpr std::uint32_t kWarmStart[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 2};
    const std::uint32_t enterprise_trap[] = {1, 3, 6, 1, 4, 1, 3725, 2, a, b, static_cast<std::uint32_t>(notice.eventNumber), 0};
    std::size_t list = w.Mark();
    std::size_t binding = w.Mark();
    if (notice.kind == 0)
      put_arcs(w, kColdStart, std::size(kColdStart));
    else if (notice.kind == 1)
      put_arcs(w, kWarmStart, std::size(kWarmStart));
    else
      put_arcs(w, enterprise_trap, std::size(enterprise_trap));
    put_arcs(w, kTrapOidName, std::size(kTrapOidName));
    w.Close(binding, kBerSequence);
    binding = w.Mark();
    w.PutInteger(ticks, kBerTimeTicks);
    put_arcs(w, kUpTimeName, std::size(kUpTimeName));
    w.Close(binding, kBerSequence);
    w.Close(list, kBerSequence);
    w.PutInteger(0);
    w.PutInteger(0);
    std::int32_t request_id = kForwardRequestId;
    if (version == 2) {
      request_id = inform_request_id_;
      inform_request_id_ = inform_request_id_ == std::numeric_limits<std::int32_t>::max() ? 1 : inform_request_id_ + 1;
    }
    w.PutInteger(request_id);
    w.Close(end, version == 2 ? kBerInformRequest : kBerSnmpV2Trap);
  }

  if (version != 3) {
    // A source whose community is not checked takes any: the next agent
    // (or manager) then needs the one the card sent, not an empty one.
    const SourceEntry& source = settings.sources[static_cast<std::size_t>(notice.sourceIndex)];
    const char* community = source.community.data();
    std::size_t community_length = ::strnlen(community, source.community.size());
    if (community_length == 0) {
      community = notice.community.data();
      community_length = std::min<std::size_t>(notice.communityLength, notice.community.size());
    }
    w.PutOctets(reinterpret_cast<const std::uint8_t*>(community), static_cast<std::uint16_t>(community_length));
    w.PutInteger(version);
    w.Close(end, kBerSequence);
    return w.Finish();
  }

  w.PutOctets(reinterpret_cast<const std::uint8_t*>(settings.usm_context.data()),
              static_cast<std::uint16_t>(::strnlen(settings.usm_context.data(), settings.usm_context.size())));
  w.PutOctets(engine.engine_id.data(), static_cast<std::uint16_t>(engine.engine_id.size()));
  w.Close(end, kBerSequence);
  std::size_t scoped_length = w.Finish();
  if (scoped_length == 0) return 0;
  std::size_t payload = scoped_length;
  std::array<std::uint8_t, kUsmPrivParamsSize> privacy{};
  if (with_priv) {
    payload = (scoped_length + 7) / 8 * 8;
    if (payload > kForwardBufferSize) return 0;
    std::fill(scoped_buffer.begin() + static_cast<std::ptrdiff_t>(scoped_length),
              scoped_buffer.begin() + static_cast<std::ptrdiff_t>(payload), 0);
    privacy = engine.salt->Next(engine.boots);
    Usm_DesCbcEncrypt(priv, privacy.data(), scoped_buffer.data(), payload);
  }

  std::span<std::uint8_t> target = out.first(kForwardBufferSize);
  BerWriter m(target);
  const std::size_t message = m.Mark();
  const std::size_t wrapped = m.Mark();
  m.PutRaw(std::span(scoped_buffer).first(payload));
  if (with_priv) m.Close(wrapped, kBerOctetString);
  const std::size_t security = m.Mark();
  const std::size_t params = m.Mark();
  static constexpr std::array<std::uint8_t, kUsmAuthParamsSize> zeros{};
  m.PutOctets(privacy.data(), with_priv ? kUsmPrivParamsSize : 0);
  m.PutOctets(zeros.data(), with_auth ? kUsmAuthParamsSize : 0);
  const std::size_t digest_from_end = target.size() - (m.Mark() + 2);
  m.PutOctets(reinterpret_cast<const std::uint8_t*>(user->user.data()),
              static_cast<std::uint16_t>(::strnlen(user->user.data(), user->user.size())));
  m.PutInteger(engine.time);
  m.PutInteger(engine.boots);
  m.PutOctets(engine.engine_id.data(), static_cast<std::uint16_t>(engine.engine_id.size()));
  m.Close(params, kBerSequence);
  m.Close(security, kBerOctetString);
  const std::size_t global = m.Mark();
  const std::uint8_t flags = static_cast<std::uint8_t>((with_auth ? 0x01 : 0) | (with_priv ? 0x02 : 0));
  m.PutInteger(3);
  m.PutOctets(&flags, 1);
  m.PutInteger(static_cast<std::int64_t>(kForwardBufferSize));
  m.PutInteger(notice.v3.msgId);
  m.Close(global, kBerSequence);
  m.PutInteger(3);
  m.Close(message, kBerSequence);
  std::size_t length = m.Finish();
  if (length && with_auth) Usm_SignMessage(md5_, auth, target.data(), length, target.data() + (length - digest_from_end));
  return length;
}

void TrapForward_Forward(TrapForwarder& forwarder, const TrapNotice& notice, const AgentSettings& settings,
                         std::span<const HostAddress> hosts, const sockaddr_storage* sender, const ForwardEngine& engine,
                         std::uint32_t uptime_seconds, ForwardSink sink, void* context, ForwardRoute route) {
  if (settings.forward_count == 0 || notice.sourceIndex < 0) return;
  const ForwardAddress chosen = TrapForward_AgentAddress(hosts, sender);
  if (chosen.length == 0) return;
  std::array<std::uint8_t, kForwardBufferSize> trap;
  ForwardAddress built = chosen;
  std::size_t length = forwarder.Build(notice, settings, engine, built, uptime_seconds, trap);
  if (length == 0) return;
  // Only a v1 trap names an address, so only a v1 trap is built again when
  // a target receives it from another one.
  auto build_for = [&](const ForwardAddress& address) {
    if (std::memcmp(address.octets.data(), built.octets.data(), built.octets.size()) == 0) return length != 0;
    built = address;
    length = forwarder.Build(notice, settings, engine, built, uptime_seconds, trap);
    return length != 0;
  };
  std::size_t count = std::min<std::size_t>(settings.forward_count, settings.forwards.size());
  for (std::size_t i = 0; i < count; ++i) {
    const ForwardEntry& target = settings.forwards[i];
    sockaddr_in to4{};
    sockaddr_in6 to6{};
    if (::inet_pton(AF_INET, target.ip.data(), &to4.sin_addr) == 1) {
      to4.sin_family = AF_INET;
      to4.sin_port = htons(target.port);
      // The kernel's choice counts only when it is an interface address:
      // the loopback, which the table leaves out, is no name for the host.
      ForwardAddress local = chosen;
      if (notice.version != 0 || !route || !route(to4, local, context) || local.length != 4 ||
          !is_host_ipv4(hosts, local))
        local = chosen;
      if (build_for(local))
        sink(AF_INET, reinterpret_cast<sockaddr*>(&to4), sizeof to4, std::span(trap).first(length), context);
    } else if (::inet_pton(AF_INET6, target.ip.data(), &to6.sin6_addr) == 1) {
      to6.sin6_family = AF_INET6;
      to6.sin6_port = htons(target.port);
      if (build_for(chosen))
        sink(AF_INET6, reinterpret_cast<sockaddr*>(&to6), sizeof to6, std::span(trap).first(length), context);
    }
  }
}

namespace {

// Sends through the trap receiver's socket of the target's family. Without such a socket the
// target is passed over, and only a send that reports octets is counted.
void send_datagram(int family, const sockaddr* to, socklen_t to_length, std::span<const std::uint8_t> trap, void*) {
  int fd = TrapReceiver_SendSocket(family);
  if (fd < 0) return;
  if (Udp_Send(fd, trap, to, to_length) > 0) Counters_AddForwarded();
}

// Asks the kernel which address it sends from to the target: a connected
// UDP socket is bound to it, and connecting sends nothing.
bool route_of(const sockaddr_in& to, ForwardAddress& local, void*) {
  int fd = Udp_Open(AF_INET);
  if (fd < 0) return false;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  bool found = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.sin_family == AF_INET &&
               bound.sin_addr.s_addr != htonl(INADDR_ANY);
  Udp_Close(fd);
  if (!found) return false;
  std::memcpy(local.octets.data(), &bound.sin_addr, 4);
  local.length = 4;
  return true;
}

}  // namespace

void TrapForward_Send(const sockaddr_storage* sender) {
  SnmpEngine& agent = SnmpAgent_Engine();
  ForwardEngine engine{agent.engine_id(), agent.boots(), agent.time(), &agent.salt_counter()};
  TrapForward_Forward(g_forwarder, g_trap_notice, g_settings,
                      std::span<const HostAddress>(g_host.addresses.data(), g_host.address_count), sender, engine,
                      g_host.seconds, send_datagram, nullptr, route_of);
}

void TrapForwarder::SeedInformRequestId(std::uint32_t seed) {
  inform_request_id_ = static_cast<std::int32_t>(seed % std::uint32_t{std::numeric_limits<std::int32_t>::max()}) + 1;
}

void TrapForward_Init() {
  g_trap_receiver.ForwardSend = TrapForward_Send;
  g_forwarder.SeedInformRequestId(static_cast<std::uint32_t>(std::time(nullptr)));
}
