// The trap receiver: UDP sockets on the trap port (IPv4 and IPv6, plus the
// two unbound send sockets that trap forwarding uses), the poll that drains
// them when the loop finds them readable, and the decoder that checks each
// message against the configured sources (address, community or SNMPv3 user with
// HMAC-MD5-96 and DES-CBC) and turns what happened into a TrapNotice. For
// SNMPv3 informs the agent's engine is the authoritative one: it checks them
// and makes their Responses. The decoder is pure (bytes and settings in,
// notices out) so tests and fuzzers feed it datagrams without sockets.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/trap_notice.h"
#include "crypto/crypto.h"
#include "snmp/trap_replay.h"
#include "snmp/trap_sources.h"
#include "snmp/usm.h"

struct AgentSettings;
class SnmpEngine;

// Receives each accepted notice, in the order of the messages.
using TrapNoticeSink = void (*)(const TrapNotice& notice, void* context);
// Receives each answer to send back to the sender: the Response to an
// accepted inform (also to a repeated one) and the Report to a discovery
// probe.
using TrapAnswerSink = void (*)(std::span<const std::uint8_t> answer, void* context);

// Maximum messages taken from one datagram, and the receive buffer size.
inline constexpr int kTrapMessagesPerDatagram = 10;
inline constexpr std::size_t kTrapDatagramSize = 2048;

// Datagrams taken by one read (recvmmsg), and the time one poll may spend
// reading: the sockets are read until they are empty or this time is used
// up, so that under a flood the second tick, the SNMP agent and the web
// server still get their turns; the rest waits for the next pass.
inline constexpr std::size_t kTrapDatagramsPerRead = 64;
inline constexpr std::int64_t kTrapPollBudgetMs = 20;
// Socket receive buffer asked for the trap sockets (octets): room for the
// datagrams of a flood that arrive while the loop is busy elsewhere.
inline constexpr int kTrapReceiveBuffer = 16 * 1024 * 1024;

// Seconds of a local clock that never goes back (the replay table's clock).
using TrapClock = std::int64_t (*)();

// Seconds since boot, counting time spent suspended (CLOCK_BOOTTIME).
std::int64_t TrapReceiver_Seconds();

// Seconds during which an inform without authentication (v2c, or SNMPv3
// at noAuthNoPriv) is remembered once accepted: one with the same request-id
// and event is that one sent again. An authenticated SNMPv3 inform is
// remembered for as long as the engine's time window would take it.
inline constexpr std::int64_t kTrapInformRepeatSeconds = 60;

// The receiver's decoding state: the notice it updates, the MD5 context of
// its key and digest computations, its cache of localized keys, the latest
// engine boots and time of the senders of authenticated traps, the informs
// accepted from each source within their windows, and the Response that
// acknowledges an accepted InformRequest.
class TrapDecoder {
 public:
  explicit TrapDecoder(TrapNotice& current, TrapClock clock = TrapReceiver_Seconds)
      : current_(current), clock_(clock) {}
  // The engine that answers SNMPv3 informs and discovery probes as the
  // authoritative engine (the agent's own); null (the default) takes v3
  // traps only.
  void UseEngine(SnmpEngine* engine) { engine_ = engine; }
  // Decodes up to 10 messages of one datagram sent from `sender` (4 or 16
  // address octets). The datagram is changed in place (digest parameters
  // zeroed, encrypted PDUs deciphered). Every answer goes to `answer` first;
  // every accepted message then becomes the current notice and is handed to
  // `sink` before the next message is decoded. An inform seen within its
  // window (our Response was lost, or a copy is sent again) is answered
  // again but not handed on; one that the table has no room to remember is
  // neither answered nor handed on. Returns the number of accepted messages
  // handed on.
  int Datagram(std::uint8_t* data, std::size_t length, std::span<const std::uint8_t> sender,
               const AgentSettings& settings, TrapNoticeSink sink, void* context, TrapAnswerSink answer = nullptr);

  // While `answer` or `sink` runs: the Response message to send back to the
  // sender of the message being handed on when it is an InformRequest (same
  // version, community or user, request-id and bindings), or the Report to
  // a discovery probe; empty otherwise.
  std::span<const std::uint8_t> Answer() const { return std::span(answer_).first(answer_length_); }

 private:
  // Looks the accepted inform up in the table of its source (and remembers
  // it when it is new).
  InformSeen SeenInform(const TrapNotice& notice, std::int32_t request_id, bool authenticated, std::int64_t now);

  TrapNotice& current_;
  TrapClock clock_;
  SnmpEngine* engine_ = nullptr;
  Md5Context md5_;
  UsmKeyCache keys_;
  TrapReplayTable replay_;
  TrapSources sources_;
  InformReplayTable informs_;
  // Room for a v3 Response (padding and this engine's header may make it
  // longer than the inform).
  std::array<std::uint8_t, 4096> answer_{};
  std::size_t answer_length_ = 0;
};

// The receiver's operations, in the order of their slots.
struct TrapReceiverOps {
  void (*Close)();
  void (*Open)(std::uint16_t port);
  int (*Poll)(sockaddr_storage* sender);
  // Forwards the current notice (trap forwarding fills this slot; until
  // then it does nothing). sender is null for a simulated trap.
  void (*ForwardSend)(const sockaddr_storage* sender);
};

extern TrapReceiverOps g_trap_receiver;

// Fills g_trap_receiver, clears the v3 header copy of the notice and the
// bind report state. Called once at start, before the first Open.
void TrapReceiver_Init();

// Opens what is closed: the IPv4 and IPv6 receive sockets bound to the port
// on every address, then the two send sockets. Each receive socket carries a
// kernel filter that drops datagrams from senders that are no configured
// source; it follows every change of the sources before the loop's next
// wait (the receiver still checks every sender itself). Hands the status text
// ("IPv4-Trap: OK IPv6-Trap: NOK" and the like) to the status log when a
// receive socket is bound that was not bound at the last report.
void TrapReceiver_Open(std::uint16_t port);

// Closes the four sockets. The bind report state is kept.
void TrapReceiver_Close();

// True when the loop's last wait found a receive socket readable (or with
// an error to take).
bool TrapReceiver_Ready();

// Reads both receive sockets in turns, a batch at a time, until they are
// empty or the time bound above is used up (never blocks). A datagram whose sender is not a configured
// source is dropped unread; the others are decoded, every accepted
// InformRequest (and every v3 discovery probe) is answered from the trap
// port, and every accepted notice
// goes to ForwardSend and then to the notice hook. *sender holds the sender
// of the last datagram read. Returns 1 when at least one trap was accepted,
// else 0.
int TrapReceiver_Poll(sockaddr_storage* sender);

// Where the status text of TrapReceiver_Open goes (source "0.0.0.0", level
// System in the event log). Null (the default) prints nothing.
using TrapStatusLog = void (*)(const char* text);
void TrapReceiver_SetStatusLog(TrapStatusLog log);

// Receives every notice TrapReceiver_Poll accepts, in order; null (the
// default) drops them. The alarm state folds each one in.
void TrapReceiver_SetNoticeHook(TrapNoticeSink hook, void* context);

// The unbound send socket of a family (AF_INET or AF_INET6) for trap
// forwarding, or -1 when closed.
int TrapReceiver_SendSocket(int family);

