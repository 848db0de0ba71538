// Trap forwarding: every accepted trap (and every power event the web page
// simulates) is rebuilt from the TrapNotice and sent to the targets of
// section "Forward Trap", in the SNMP version it was received in, with the
// agent itself as the sender: its IPv4 interface address (the one each
// target receives from, else chosen by prefix to match the card's network)
// as the v1 agent-addr, its own SNMP engine and the user's security level
// for v3. Choosing the address and building the trap are pure;
// TrapForward_Send is the shell over the trap receiver's send sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/crypto.h"
#include "snmp/usm.h"

struct AgentSettings;
struct HostAddress;
struct TrapNotice;

inline constexpr std::size_t kForwardBufferSize = 1024;
// The request-id of forwarded traps. Forwarded InformRequests number
// their own from a seed instead: a receiver takes an inform with the
// request-id and event of one it took within the last minute as that one
// sent again, and a failure after a brief restore must not be taken so.
inline constexpr std::int32_t kForwardRequestId = 1005;

// The agent's address for the v1 agent-addr: `length` octets (always 4),
// 0 when the host has no interface address at all.
struct ForwardAddress {
  std::array<std::uint8_t, 16> octets{};
  std::size_t length = 0;
};

// Chooses the v1 agent-addr where the target's own view of the sender is
// not known: the first IPv4 interface whose network (by its prefix length)
// holds an IPv4 sender; else the first IPv4 interface; else 0.0.0.0 (an
// IpAddress has room for IPv4 only). Length 0 when the table is empty.
ForwardAddress TrapForward_AgentAddress(std::span<const HostAddress> hosts, const sockaddr_storage* sender);

// True when the first `bits` bits of a and b are equal (whole octets first,
// then the high bits of the next octet).
bool TrapForward_PrefixEquals(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bits);

// The agent's own engine as forwarded v3 traps carry it, with the engine's
// salt counter (the one of every message enciphered under its keys).
struct ForwardEngine {
  std::span<const std::uint8_t> engine_id;
  std::uint16_t boots = 0;
  std::uint16_t time = 0;
  UsmSalt* salt = nullptr;
};

// Builds forwarded traps; keeps the MD5 context of their keys and the last
// localized keys (by password and engine ID, so a changed password is
// localized anew).
class TrapForwarder {
 public:
  // The request-id of the next forwarded InformRequest (kForwardRequestId
  // until seeded); each one takes the next, wrapping within 1 to 2^31-1.
  void SeedInformRequestId(std::uint32_t seed);

  // Builds the trap of the notice into out (kForwardBufferSize octets).
  // Returns its length, or 0 when nothing is to be forwarded: no such v3
  // user, a v3 user without the key its level needs, an authPriv trap
  // without the engine's salt counter, or a trap that does not fit.
  std::size_t Build(const TrapNotice& notice, const AgentSettings& settings, const ForwardEngine& engine,
                    const ForwardAddress& agent_address, std::uint32_t uptime_seconds, std::span<std::uint8_t> out);

 private:
  Md5Context md5_;
  UsmKeyCache keys_;
  std::int32_t inform_request_id_ = kForwardRequestId;
};

// Sends one datagram to a target (family AF_INET or AF_INET6).
using ForwardSink = void (*)(int family, const sockaddr* to, socklen_t to_length, std::span<const std::uint8_t> trap,
                             void* context);

// The IPv4 address this host sends from to an IPv4 target (the one the
// target sees as the sender); false when there is none. It gets the
// sink's context.
using ForwardRoute = bool (*)(const sockaddr_in& to, ForwardAddress& local, void* context);

// Forwards the notice to every target whose "IP" converts: nothing when
// there are no targets, no source, no interface address, or the trap cannot
// be built. Targets whose address does not convert are skipped. With a
// route, a v1 trap to an IPv4 target names as agent-addr the address the
// target receives it from when that is an interface address of the host,
// so that a receiver that checks the agent-addr against the sender (the
// next agent of a chain) takes it; other targets get the address chosen
// by the sender.
void TrapForward_Forward(TrapForwarder& forwarder, const TrapNotice& notice, const AgentSettings& settings,
                         std::span<const HostAddress> hosts, const sockaddr_storage* sender, const ForwardEngine& engine,
                         std::uint32_t uptime_seconds, ForwardSink sink, void* context, ForwardRoute route = nullptr);

// Forwards the current TrapNotice from the trap receiver's send sockets
// (sender: the trap's UDP sender, or null for a simulated trap). Send errors
// are ignored.
void TrapForward_Send(const sockaddr_storage* sender);

// Puts TrapForward_Send into the trap receiver's forwarding slot and seeds
// the request-ids of forwarded informs from the clock (an agent started
// again does not repeat the last ones); call after TrapReceiver_Init.
void TrapForward_Init();
