// The SNMP agent: its own SNMP engine (engine ID, boots, time, localized
// user keys, report counters), the parser of SNMPv1 and SNMPv3 requests into
// one SnmpRequest, authorisation by community and address (v1) or by USM
// user with timeliness, digest and DES-CBC privacy (v3), serving GET,
// GETNEXT and SET bindings through the MIB handler, the error and report
// answers, and the back-to-front encoder of the answer. The engine is pure
// (bytes, settings and state in, answer bytes out) so tests and fuzzers feed
// it datagrams; the UDP sockets and the poll of the main loop are a thin
// shell around it. The registry of served object identifiers lives here too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "snmp/ber.h"
#include "crypto/crypto.h"
#include "snmp/usm.h"
#include "util/counters.h"

struct AgentSettings;
struct HostAddress;

inline constexpr std::size_t kSnmpMaxBindings = 80;
inline constexpr std::size_t kSnmpSetValueArea = 118;
inline constexpr std::size_t kSnmpDatagramSize = 2048;
inline constexpr std::size_t kSnmpAnswerSize = 4096;
inline constexpr std::size_t kSnmpMessagesPerDatagram = 10;
inline constexpr std::size_t kSnmpEngineIdSize = 11;
inline constexpr std::size_t kSnmpUserCapacity = 32;
inline constexpr std::int32_t kSnmpTimeWindow = 150;
inline constexpr std::uint16_t kSnmpEngineTimeMax = 32767;

// Error-status values the agent produces.
inline constexpr std::int32_t kSnmpNoSuchName = 2;
inline constexpr std::int32_t kSnmpBadValue = 3;
inline constexpr std::int32_t kSnmpGenErr = 5;
inline constexpr std::int32_t kSnmpInconsistentValue = 12;
inline constexpr std::int32_t kSnmpCommitFailed = 14;
inline constexpr std::int32_t kSnmpErrorAnswer = 9;

// Report counters, in the order of their objects 1.3.6.1.6.3.15.1.1.2.0 to .6.0.
enum class UsmStat : std::uint8_t {
  kNotInTimeWindows = 0,
  kUnknownUserNames = 1,
  kUnknownEngineIds = 2,
  kWrongDigests = 3,
  kDecryptionErrors = 4,
};
inline constexpr std::size_t kUsmStatCount = 5;

// One variable binding of the request being served. The name's arcs live in
// `arcs`; `received` is the value element (tag, length, content) as it came,
// sent back unchanged unless the binding was served.
struct VarBind {
  BerOid name;
  BerValue value;
  std::array<std::uint32_t, kBerMaxArcs> arcs;
  const std::uint8_t* received = nullptr;
  std::size_t received_size = 0;
  bool served = false;
};

// The message being served; rebuilt for every message.
struct SnmpRequest {
  std::int32_t version = 0;
  std::array<std::uint8_t, 33> community{};
  std::uint8_t community_length = 0;

  std::int32_t msg_id = 0;
  std::int32_t msg_max_size = 0;
  std::uint8_t msg_flags = 0;  // bit 0 authentication, bit 1 privacy, bit 2 reportable
  std::int32_t msg_security_model = 0;
  std::array<std::uint8_t, 16> engine_id{};
  std::uint8_t engine_id_length = 0;
  std::int32_t engine_boots = 0;
  std::int32_t engine_time = 0;
  std::array<std::uint8_t, 16> user_name{};
  std::uint8_t user_name_length = 0;
  std::array<std::uint8_t, kUsmAuthParamsSize> auth_params{};
  std::uint8_t auth_params_length = 0;
  std::array<std::uint8_t, kUsmPrivParamsSize> priv_params{};
  std::uint8_t priv_params_length = 0;
  std::array<std::uint8_t, 16> context_engine_id{};
  std::uint8_t context_engine_id_length = 0;
  std::array<std::uint8_t, 16> context_name{};
  std::uint8_t context_name_length = 0;
  int user_index = -1;
  // The sender (AF_INET: 4 address octets, AF_INET6: 16), and the SNMP
  // access entry whose community admitted an SNMPv1 request (-1: none).
  int peer_family = 0;
  std::array<std::uint8_t, 16> peer_address{};
  int access_index = -1;

  std::uint8_t pdu_type = 0;
  std::int32_t request_id = 0;
  std::int32_t error_status = 0;
  std::int32_t error_index = 0;
  std::int32_t received_error_index = 0;

  std::size_t binding_count = 0;
  std::array<VarBind, kSnmpMaxBindings> bindings;
  // Octet-string values of one SetRequest, one after the other.
  std::array<std::uint8_t, kSnmpSetValueArea> set_area{};
  std::size_t set_used = 0;
  // OBJECT IDENTIFIER values of a SetRequest are checked into this one
  // array (no object accepts one, so none is read afterwards).
  std::array<std::uint32_t, kBerMaxArcs> set_oid_arcs{};

  // Clears every field and points each binding's name at its arcs.
  void Reset();
};

// Serves one binding of the current request: reads the PDU type, finds the
// object, applies a SET and writes the binding's value (octet contents must
// stay valid until the answer is sent). Returns 1 served, 0 no such object,
// or a negative error-status (-kSnmpInconsistentValue, -kSnmpCommitFailed)
// that refuses the SET; SNMPv1 answers those as badValue and genErr.
using MibHandler = int (*)(const SnmpRequest& request, VarBind& binding);

// The sender of a datagram: AF_INET with 4 address octets or AF_INET6 with 16.
struct SnmpPeer {
  int family = 0;
  std::array<std::uint8_t, 16> address{};
};

// What the datagram loop does after one message.
enum class SnmpStep : std::uint8_t {
  kNext,         // go on with the next message of the datagram
  kEndDatagram,  // drop the rest of the datagram
  kEndPoll,      // drop the rest of the datagram and read no other socket in this poll
};

// What a v3 message received on the trap port is to this engine
// (SnmpEngine::CheckInform). A card that sends informs makes this engine the
// authoritative one: it first asks for the engine ID, boots and time, then
// sends InformRequests under them and waits for the Response.
enum class InformCheck : std::uint8_t {
  kOther,      // names another engine and asks nothing: a trap of the sender's own engine
  kDiscovery,  // asks for this engine's ID, boots and time: answer with EncodeDiscoveryReport
  kRefused,    // names this engine but fails a check: no answer, nothing done
  kInform,     // an InformRequest of a known user, authentic, timely and deciphered
};

// The agent's SNMP engine and its request state. The agent uses one
// instance (SnmpAgent_Engine); tests make their own.
class SnmpEngine {
 public:
  // Engine boots 1, time 0, salt 0, counters 0; the engine ID from the first
  // address with a non-zero hardware address; the localized keys of the
  // users of `settings`, which the engine keeps reading while it serves.
  void Start(const AgentSettings& settings, std::span<const HostAddress> hosts, MibHandler handler);

  // Recomputes the localized keys of all users (1 MB of MD5 per password).
  void RefreshKeys();

  // Seconds pass: the engine time counts up; from 32767 it goes back to 0
  // and boots is incremented (held at kEngineBootsMax).
  void AdvanceTime(std::uint32_t seconds);
  // One second of AdvanceTime.
  void SecondTick() { AdvanceTime(1); }

  // Serves the message that starts at data, where `left` octets of the
  // datagram remain (the datagram is changed in place: digest parameters
  // zeroed, encrypted PDUs deciphered). `consumed` receives the message's
  // whole size (0 when no message starts there), `answer_length` the size of
  // the answer written into `answer` (0 for no answer).
  SnmpStep ServeMessage(std::uint8_t* data, std::size_t left, const SnmpPeer& peer, std::size_t& consumed,
                        std::span<std::uint8_t> answer, std::size_t& answer_length);

  // Checks a v3 message received on the trap port from a configured source
  // (message: the whole message, size octets; required_user: the source's
  // "USM User", empty for any user of the table). A message naming another
  // engine is left unchanged for the trap decoder, unless it is a discovery
  // probe (unauthenticated, reportable, a request PDU): that one counts in
  // usmStatsUnknownEngineIDs. A message naming this engine must come from a
  // user of the table (and the required one) at no less than the user's
  // level, carry the right digest, lie within 150 s of this engine's time in
  // the same boots when authenticated, and decipher; it is then changed in
  // place (digest zeroed, PDU deciphered), `pdu` receives its InformRequest
  // PDU and request() its header. Anything else naming this engine is
  // refused, and no report is made for it.
  InformCheck CheckInform(std::uint8_t* message, std::size_t size, std::string_view required_user, BerElement& pdu);
  // Why the last CheckInform refused its message (user, digest, time, or
  // the rest malformed), for the trap counts.
  TrapResult inform_refusal() const { return inform_refusal_; }
  // The answer to the discovery probe last checked: a Report of
  // usmStatsUnknownEngineIDs carrying this engine's ID, boots and time,
  // unauthenticated. Returns its size, 0 when it does not fit.
  std::size_t EncodeDiscoveryReport(std::span<std::uint8_t> out);
  // The Response to the inform last checked: the same user, level and keys,
  // msgID, contextEngineID and context name, with the inform's request-id (the INTEGER's
  // content octets) and variable-bindings (the SEQUENCE's content octets),
  // error-status and error-index 0; enciphered with the next salt. Returns
  // its size, 0 when it does not fit (4096 octets and the inform's
  // msgMaxSize).
  std::size_t EncodeInformResponse(std::span<const std::uint8_t> request_id, std::span<const std::uint8_t> bindings,
                                   std::span<std::uint8_t> out);

  std::span<const std::uint8_t> engine_id() const { return engine_id_; }
  std::uint16_t boots() const { return boots_; }
  std::uint16_t time() const { return time_; }
  std::uint64_t salt() const { return salt_.value(); }
  // The process's one salt counter of enciphered messages (trap forwarding
  // takes its values here too).
  UsmSalt& salt_counter() { return salt_; }
  std::uint16_t counter(UsmStat stat) const { return counters_[static_cast<std::size_t>(stat)]; }
  const SnmpRequest& request() const { return *request_; }
  // Sets boots and time (for tests of the time window and the wrap).
  void SetClock(std::uint16_t boots, std::uint16_t time) {
    boots_ = boots;
    time_ = time;
  }
  // The engine ID computed from a host address table.
  static std::array<std::uint8_t, kSnmpEngineIdSize> EngineIdFor(std::span<const HostAddress> hosts);

  SnmpEngine();
  ~SnmpEngine();

 private:
  enum class Outcome : std::uint8_t { kDrop, kEndDatagram, kEndPoll, kServe, kErrorAnswer, kReport };
  struct UserKeys {
    UsmKey auth{};
    UsmKey priv{};
    bool has_auth = false;
    bool has_priv = false;
  };

  Outcome Parse(std::uint8_t* message, std::size_t size, BerReader& reader);
  Outcome ParseV3(std::uint8_t* message, std::size_t size, BerReader& reader);
  Outcome ParsePdu(BerReader& reader);
  void ReadScopedForReport(BerReader& reader);
  Outcome Report(UsmStat stat);
  int FindUser() const;
  int CommunityPermission(const SnmpPeer& peer) const;
  void ServeBindings();
  std::size_t EncodeAnswer(std::span<std::uint8_t> out, bool error_answer);
  std::size_t EncodeReport(std::span<std::uint8_t> out);
  // Closes the scoped PDU whose PDU was built since scoped_mark and wraps it
  // into the v3 message in out, signed under auth and enciphered under priv
  // when they are given.
  // contextEngineID is this engine's ID unless context_engine_id is given.
  std::size_t WrapV3(BerWriter& scoped, std::size_t scoped_mark, std::span<std::uint8_t> out, const UsmKey* auth,
                     const UsmKey* priv, std::span<const std::uint8_t> context_engine_id = {});
  // Reads the header of a v3 message up to the security parameters into the
  // request, changing nothing in the message; the elements of the engine
  // ID, user name and digest and privacy parameters are handed out. False
  // when it is malformed.
  bool ReadV3Header(BerReader& reader, BerElement& engine_id, BerElement& user, BerElement& auth, BerElement& priv);
  // The key of a user for an inform: the cached one, or localized now when
  // the user's level does not cache it. False when the password is empty.
  bool InformKey(std::size_t user, bool privacy, UsmKey& key);

  const AgentSettings* settings_ = nullptr;
  MibHandler handler_ = nullptr;
  std::array<std::uint8_t, kSnmpEngineIdSize> engine_id_{};
  std::uint16_t boots_ = 1;
  std::uint16_t time_ = 0;
  UsmSalt salt_;
  std::array<std::uint16_t, kUsmStatCount> counters_{};
  std::array<UserKeys, kSnmpUserCapacity> keys_{};
  // Keys of users whose level does not cache them, and the keys of the
  // inform last checked (its Response is signed and enciphered with them).
  UsmKeyCache inform_key_cache_;
  UsmKey inform_auth_{};
  UsmKey inform_priv_{};
  // The whole contextEngineID of the inform last checked, which its
  // Response repeats (the sender matches the Response by it).
  std::array<std::uint8_t, 32> inform_context_engine_id_{};
  std::size_t inform_context_engine_id_length_ = 0;
  TrapResult inform_refusal_ = TrapResult::kMalformed;
  InformCheck RefuseInform(TrapResult why) {
    inform_refusal_ = why;
    return InformCheck::kRefused;
  }
  std::unique_ptr<SnmpRequest> request_;
  UsmStat report_ = UsmStat::kNotInTimeWindows;
  std::array<std::uint8_t, kSnmpAnswerSize + 8> scoped_{};
  Md5Context md5_;
};

// One registered object identifier: up to 20 arcs and its object number.
struct MibEntry {
  std::array<std::uint32_t, 20> arcs{};
  std::uint8_t count = 0;
  std::uint16_t number = 0;
};
inline constexpr std::size_t kMibMaxArcs = 20;

// The registry of served object identifiers, kept in lexicographic order of
// arcs (a prefix sorts before its extensions).
class MibRegistry {
 public:
  // Registers a dotted text (at most 20 arcs taken); 1 when registered or
  // already present, 0 when the text has no "." or a piece is no number.
  int Register(const char* text, std::uint16_t number);
  // 1 when removed, 0 when not present or not usable.
  int Unregister(const char* text);
  // Object number of the exact OID, or -1.
  int Find(const std::uint32_t* arcs, std::size_t count) const;
  // Object number of the first OID after the given one (its arcs copied to
  // out, which has room for 20, and its count to *out_count), or -1.
  int FindNext(const std::uint32_t* arcs, std::size_t count, std::uint32_t* out, std::size_t* out_count) const;
  std::size_t size() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<MibEntry> entries_;
};

// Lexicographic comparison of two arc lists: <0, 0 or >0.
int Oid_Compare(const std::uint32_t* a, std::size_t a_count, const std::uint32_t* b, std::size_t b_count);

// The agent's operations, in the order of their slots.
struct SnmpAgentOps {
  void (*Close)();
  void (*Open)();
  void (*Poll)();
  void (*RefreshKeys)();
  int (*Register)(const char* text, std::uint16_t number);
  int (*Unregister)(const char* text);
  int (*Find)(const std::uint32_t* arcs, std::size_t count);
  int (*FindNext)(const std::uint32_t* arcs, std::size_t count, std::uint32_t* out, std::size_t* out_count);
};

extern SnmpAgentOps g_snmp_agent;

// Starts the agent's engine over g_settings and g_host (boots 1, time 0,
// the salt count at a random point, keys localized, boots not kept in a
// file until SnmpAgent_KeepBoots),
// remembers the MIB handler and fills g_snmp_agent. The
// sockets stay closed until SnmpAgent_Open. Registers the sockets with the
// main loop's wait set.
void SnmpAgent_Init(MibHandler handler);

// Opens what is closed: the IPv4 and IPv6 sockets bound to "Listen Port" of
// section "SNMP Server" on every address. Hands the status text (" IPv4-SNMP:
// OK IPv6-SNMP: NOK" and the like) to the status log when a socket is bound
// that was not bound at the last report.
void SnmpAgent_Open();

// Closes both sockets.
void SnmpAgent_Close();

// Takes at most one datagram from each open socket (never blocks), serves
// up to 10 messages of it and sends each answer to the sender.
void SnmpAgent_Poll();

// Recomputes the cached localized keys after the USM users changed.
void SnmpAgent_RefreshKeys();

// Keeps engine boots in the state file at path from now on: boots becomes
// the stored value + 1 (1 when there is no file) and is written back, here
// and whenever the engine time wraps. Call once after SnmpAgent_Init.
void SnmpAgent_KeepBoots(const char* path);

// Advances the engine time by the seconds that passed (a wrap increments
// boots and rewrites the state file).
void SnmpAgent_AdvanceTime(std::uint32_t seconds);

// The engine time tick of MainEvent::SecondTick: SnmpAgent_AdvanceTime(1).
void SnmpAgent_SecondTick();

// The agent's engine (its ID, boots and time are read by trap forwarding).
SnmpEngine& SnmpAgent_Engine();

// The agent's registry behind the Register/Find slots.
MibRegistry& SnmpAgent_Registry();

// Where the status text of SnmpAgent_Open goes (the event log, source
// "0.0.0.0", level System). Null (the default) prints nothing.
using SnmpStatusLog = void (*)(const char* text);
void SnmpAgent_SetStatusLog(SnmpStatusLog log);
