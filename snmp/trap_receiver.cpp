// The trap receiver: the pure decoder of trap datagrams (v1 Trap-PDUs, v2c
// and v3 SNMPv2-Trap-PDUs, v2c and v3 InformRequests and the Ostra text
// format) and the thin socket shell that opens the trap port, drains it
// whenever the loop finds it readable, answers accepted informs (and the
// discovery probes before v3 ones) and hands each accepted notice on. A
// message is accepted only when it comes from a configured source with the
// configured community or USM user, and an authenticated v3 message only
// when it is timely (not replayed); everything else is dropped silently.
#include "snmp/trap_receiver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "snmp/ber.h"
#include "snmp/snmp_agent.h"
#include "snmp/trap_sources.h"
#include "snmp/udp_socket.h"
#include "snmp/usm.h"
#include "util/counters.h"
#include "util/socket_status.h"
#include "util/wait_set.h"

TrapReceiverOps g_trap_receiver;

namespace {

constexpr std::uint32_t kEnterprisePrefix[] = {1, 3, 6, 1, 4, 1, 3725, 2};
constexpr std::uint32_t kColdStart[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
constexpr std::uint32_t kWarmStart[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 2};
constexpr std::uint32_t kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1};
constexpr std::uint32_t kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3};
constexpr std::uint32_t kOstraTrap[] = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 3, 1};
constexpr std::uint32_t kOstraStatusCode[] = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 2, 2, 15};
constexpr std::uint32_t kOstraStatusText[] = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 2, 2, 16};
// Ostra events are read as MIBv4 events (family 0), under its enterprise arcs.
constexpr std::array<std::uint32_t, 2> kOstraEnterpriseArcs = {4, 0};

// Room of the community or Ostra status text of the message being decoded.
constexpr std::size_t kTextSize = 32;

// ---- Settings read by the decoder ----------------------------------------

// A text field up to its terminator, never past the field.
template <std::size_t N>
std::string_view text_of(const std::array<char, N>& field) {
  return std::string_view(field.data(), ::strnlen(field.data(), N));
}

std::string_view source_community(const AgentSettings& s, std::size_t i) { return text_of(s.sources[i].community); }
std::string_view source_user(const AgentSettings& s, std::size_t i) { return text_of(s.sources[i].usm_user); }
std::size_t user_count(const AgentSettings& s) { return std::min<std::size_t>(s.usm_count, s.usm_users.size()); }
std::string_view user_name(const AgentSettings& s, std::size_t i) { return text_of(s.usm_users[i].user); }
int user_security(const AgentSettings& s, std::size_t i) { return s.usm_users[i].security; }
std::string_view user_auth(const AgentSettings& s, std::size_t i) { return text_of(s.usm_users[i].auth); }
std::string_view user_priv(const AgentSettings& s, std::size_t i) { return text_of(s.usm_users[i].priv); }
bool ostra_enabled(const AgentSettings& s) { return s.ostra_enable != 0; }
std::string_view ostra_power_fail(const AgentSettings& s) { return text_of(s.ostra_power_fail); }
std::string_view ostra_battery_low(const AgentSettings& s) { return text_of(s.ostra_battery_low); }

// ---- Decoding --------------------------------------------------------------

std::string_view as_text(const BerElement& e) {
  return std::string_view(reinterpret_cast<const char*>(e.content), e.length);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Keeps the first octets of an OCTET STRING in a fixed field.
template <std::size_t N>
void keep(const BerElement& e, std::array<std::uint8_t, N>& field, std::uint8_t& length) {
  length = static_cast<std::uint8_t>(std::min<std::size_t>(e.length, N));
  std::memcpy(field.data(), e.content, length);
}

int family_of(std::uint32_t arc9) {
  if (arc9 == 5) return 1;
  if (arc9 == 500) return 2;
  return 0;
}

static_assert(kTrapReplaySources >= kSourceCapacity, "the replay table has records for every source");

// State of one message being decoded.
struct Message {
  const AgentSettings& settings;
  const TrapSources& sources;
  TrapNotice notice;
  int source = -1;
  std::string_view community;  // inside the message; at most kTextSize octets
  TrapReplayTable* replay = nullptr;
  std::int64_t now = 0;        // local second for the replay table
  // An InformRequest: the request-id and variable-bindings elements its
  // Response repeats.
  bool inform = false;
  BerElement request_id{};
  BerElement bindings{};
  // The engine that checks v3 informs (null: none are taken); a v3 inform
  // it accepted, or a discovery probe it is to answer.
  SnmpEngine* engine = nullptr;
  bool v3_inform = false;
  bool discovery = false;
  TrapResult result = TrapResult::kMalformed;  // why it was not accepted
};

// Notes why the message is not accepted; false.
bool reject(Message& m, TrapResult result) {
  m.result = result;
  return false;
}

bool community_matches(const Message& m) {
  std::string_view expected = source_community(m.settings, static_cast<std::size_t>(m.source));
  return expected.empty() || m.community == expected;
}

bool v1_body(Message& m, BerReader& pdu) {
  std::uint32_t arcs[kBerMaxArcs];
  BerOid enterprise{0, arcs};
  BerElement e;
  if (!pdu.Take(kBerOid, e) || !Ber_DecodeOid(e.content, enterprise, e.length)) return false;
  if (!Oid_PrefixEquals(enterprise, 8, kEnterprisePrefix)) return false;
  // A shorter enterprise leaves the missing arcs at 0.
  m.notice.enterpriseArcs[0] = enterprise.count > 8 ? arcs[8] : 0;
  m.notice.enterpriseArcs[1] = enterprise.count > 9 ? arcs[9] : 0;
  m.notice.family = family_of(m.notice.enterpriseArcs[0]);

  // The agent-addr names the card, but anyone can write it: the trap counts
  // only when it also came from that card's address.
  if (!pdu.Take(kBerIpAddress, e)) return false;
  int named = m.sources.Find(std::span<const std::uint8_t>(e.content, e.length));
  if (named < 0 || named != m.source) return reject(m, TrapResult::kUnknownSource);

  std::int32_t generic = 0, specific = 0;
  if (!pdu.TakeInteger(generic) || !pdu.TakeInteger(specific)) return false;
  m.notice.kind = generic;
  m.notice.eventNumber = specific;
  return community_matches(m) || reject(m, TrapResult::kBadCommunity);
}

enum class Decision { Next, Accept, Reject };

Decision trap_identifier(Message& m, const BerOid& oid) {
  if (Oid_PrefixEquals(oid, 15, kOstraTrap)) return Decision::Next;
  if (Oid_PrefixEquals(oid, 8, kEnterprisePrefix) && oid.count >= 11) {
    m.notice.kind = 6;
    m.notice.eventNumber = static_cast<int>(oid.arcs[10]);
    m.notice.enterpriseArcs = {oid.arcs[8], oid.arcs[9]};
    m.notice.family = family_of(oid.arcs[8]);
    return Decision::Accept;
  }
  if (Oid_PrefixEquals(oid, 10, kColdStart)) {
    m.notice.kind = 0;
    return Decision::Accept;
  }
  if (Oid_PrefixEquals(oid, 10, kWarmStart)) {
    m.notice.kind = 1;
    return Decision::Accept;
  }
  return Decision::Reject;
}

Decision ostra_text(Message& m, std::string_view text, std::int32_t code) {
  int event = 0;
  if (equal_ignoring_case(text, ostra_power_fail(m.settings))) {
    if (code == 3) event = 3;
    else if (code == 1) event = 4;
    else return Decision::Reject;
  } else if (equal_ignoring_case(text, ostra_battery_low(m.settings))) {
    if (code == 3) event = 5;
    else if (code == 1) event = 6;
    else return Decision::Reject;
  } else {
    return Decision::Next;
  }
  m.notice.kind = 6;
  m.notice.family = 0;
  m.notice.enterpriseArcs = kOstraEnterpriseArcs;
  m.notice.eventNumber = event;
  return Decision::Accept;
}

bool v2_body(Message& m, BerReader& pdu) {
  if (m.notice.version != 3 && !community_matches(m)) return reject(m, TrapResult::kBadCommunity);
  std::int32_t unused;
  if (!pdu.Take(kBerInteger, m.request_id)) return false;
  for (int i = 0; i < 2; ++i)
    if (!pdu.TakeInteger(unused)) return false;

  BerElement list;
  if (!pdu.Take(kBerSequence, list)) return false;
  m.bindings = list;
  BerReader bindings(list.content, list.length);
  bool ostra = ostra_enabled(m.settings);
  std::int32_t status_code = 0;
  std::uint32_t name_arcs[kBerMaxArcs];
  std::uint32_t value_arcs[kBerMaxArcs];
  while (bindings.left() > 0) {
    BerElement binding, name, value;
    if (!bindings.Take(kBerSequence, binding)) return false;
    BerReader inside(binding.content, binding.length);
    BerOid oid{0, name_arcs};
    if (!inside.Take(kBerOid, name) || !Ber_DecodeOid(name.content, oid, name.length)) return false;

    int cls = 0;
    if (Oid_PrefixEquals(oid, 9, kSysUpTime)) cls = 1;
    else if (Oid_PrefixEquals(oid, 11, kSnmpTrapOid)) cls = 2;
    else if (ostra && Oid_PrefixEquals(oid, 16, kOstraStatusCode)) cls = 3;
    else if (ostra && Oid_PrefixEquals(oid, 16, kOstraStatusText)) cls = 4;

    if (!inside.TakeAny(value) || value.length == 0) return false;
    BerOid value_oid{0, value_arcs};
    std::int32_t integer = 0;
    switch (value.tag) {
      case kBerInteger:
      case kBerGauge32:
      case kBerTimeTicks:
        integer = Ber_DecodeInteger(value.content, value.length);
        break;
      case kBerOid:
        if (!Ber_DecodeOid(value.content, value_oid, value.length)) return false;
        break;
      case kBerOctetString:
        break;
      default:
        return false;
    }

    Decision decision = Decision::Next;
    switch (cls) {
      case 2:
        if (value.tag != kBerOid) return false;
        decision = trap_identifier(m, value_oid);
        break;
      case 3:
        if (value.tag != kBerOid && value.tag != kBerOctetString) status_code = integer;
        break;
      case 4:
        // A status text longer than the text buffer can match no setting.
        if (value.tag == kBerOctetString && value.length > kTextSize) return false;
        if (value.tag == kBerOctetString) decision = ostra_text(m, as_text(value), status_code);
        break;
      default:
        break;
    }
    if (decision == Decision::Accept) return true;
    if (decision == Decision::Reject) return false;
  }
  return false;
}

// The USM header up to and including the ScopedPDU header; leaves `body` on
// the PDU.
bool usm_header(Message& m, Md5Context& md5, UsmKeyCache& keys, std::uint8_t* message, std::size_t message_size, BerReader& rest,
                BerReader& body) {
  TrapV3Header& h = m.notice.v3;
  BerElement global, flags;
  if (!rest.Take(kBerSequence, global)) return false;
  BerReader g(global.content, global.length);
  if (!g.TakeInteger(h.msgId) || !g.TakeInteger(h.msgMaxSize)) return false;
  if (!g.Take(kBerOctetString, flags) || flags.length != 1) return false;
  h.msgFlags = flags.content[0];
  if (!g.TakeInteger(h.msgSecurityModel)) return false;

  BerElement wrapper, params, engine, user, auth, priv;
  if (!rest.Take(kBerOctetString, wrapper)) return false;
  BerReader w(wrapper.content, wrapper.length);
  if (!w.Take(kBerSequence, params)) return false;
  BerReader p(params.content, params.length);
  if (!p.Take(kBerOctetString, engine, true)) return false;
  keep(engine, h.engineId, h.engineIdLength);
  if (!p.TakeInteger(h.engineBoots) || !p.TakeInteger(h.engineTime)) return false;
  if (!p.Take(kBerOctetString, user, true)) return false;
  keep(user, h.userName, h.userNameLength);
  if (!p.Take(kBerOctetString, auth, true) || (auth.length != 0 && auth.length != kUsmAuthParamsSize)) return false;
  keep(auth, h.authParameters, h.authParametersLength);
  std::memset(auth.content, 0, auth.length);
  if (!p.Take(kBerOctetString, priv, true) || (priv.length != 0 && priv.length != kUsmPrivParamsSize)) return false;
  keep(priv, h.privParameters, h.privParametersLength);

  std::string_view name = as_text(user);
  std::string_view required = source_user(m.settings, static_cast<std::size_t>(m.source));
  if (!required.empty() && name != required) return reject(m, TrapResult::kBadUser);
  std::size_t u = 0, users = user_count(m.settings);
  while (u < users && (user_name(m.settings, u).empty() || user_name(m.settings, u) != name)) ++u;
  if (u == users) return reject(m, TrapResult::kBadUser);

  bool authenticated = h.msgFlags & 0x01;
  bool private_ = h.msgFlags & 0x02;
  if (private_ && !authenticated) return false;
  int level = private_ ? 2 : authenticated ? 1 : 0;
  if (level < user_security(m.settings, u)) return reject(m, TrapResult::kBadUser);

  // Without the cipher table (Crypto_Init not run) nothing can be verified.
  if (authenticated && (!g_crypto.Usm_PasswordToKey || !g_crypto.Usm_AuthDigest || !g_crypto.Des_DecryptBlock))
    return false;
  // Keys are localized for the engine ID the message names (recent ones come
  // from the cache); a user without a password has no key and nothing of that
  // level passes.
  UsmKey key;
  if (authenticated) {
    std::string_view password = user_auth(m.settings, u);
    if (auth.length != kUsmAuthParamsSize ||
        !keys.Localize(md5, password.data(), password.size(), engine.content, engine.length, key) ||
        !Usm_CheckDigest(md5, key, message, message_size, h.authParameters.data()))
      return reject(m, TrapResult::kBadDigest);
    // Only an authentic message may move the sender's clock here, so the
    // timeliness check comes after the digest.
    if (!m.replay->Accept(m.source, std::span<const std::uint8_t>(engine.content, engine.length), h.engineBoots,
                          h.engineTime, m.now))
      return reject(m, TrapResult::kStale);
  }

  BerElement scoped;
  if (private_) {
    std::string_view password = user_priv(m.settings, u);
    if (priv.length != kUsmPrivParamsSize ||
        !keys.Localize(md5, password.data(), password.size(), engine.content, engine.length, key))
      return false;
    BerElement encrypted;
    if (!rest.Take(kBerOctetString, encrypted, true) ||
        !Usm_DesCbcDecrypt(key, priv.content, encrypted.content, encrypted.length))
      return false;
    BerReader plaintext(encrypted.content, encrypted.length);
    if (!plaintext.Take(kBerSequence, scoped)) return false;
  } else if (!rest.Take(kBerSequence, scoped)) {
    return false;
  }

  BerReader s(scoped.content, scoped.length);
  BerElement context_engine, context_name;
  if (!s.Take(kBerOctetString, context_engine, true) || !s.Take(kBerOctetString, context_name, true)) return false;
  keep(context_engine, h.contextEngineId, h.contextEngineIdLength);
  keep(context_name, h.contextName, h.contextNameLength);
  body = s;
  return true;
}

// The v3 header copy of an inform, from the engine that checked it.
void copy_header(const SnmpRequest& r, TrapV3Header& h) {
  h.msgId = r.msg_id;
  h.msgMaxSize = r.msg_max_size;
  h.msgFlags = r.msg_flags;
  h.msgSecurityModel = r.msg_security_model;
  h.engineId = r.engine_id;
  h.engineIdLength = r.engine_id_length;
  h.engineBoots = r.engine_boots;
  h.engineTime = r.engine_time;
  h.userName = r.user_name;
  h.userNameLength = r.user_name_length;
  h.authParameters = r.auth_params;
  h.authParametersLength = r.auth_params_length;
  h.privParameters = r.priv_params;
  h.privParametersLength = r.priv_params_length;
  h.contextEngineId = r.context_engine_id;
  h.contextEngineIdLength = r.context_engine_id_length;
  h.contextName = r.context_name;
  h.contextNameLength = r.context_name_length;
}

// Decodes the message `whole` that starts at `message` (its SEQUENCE
// already checked against the datagram by the caller). True when it is
// accepted; m.notice then holds the new notice.
bool decode_message(Message& m, Md5Context& md5, UsmKeyCache& keys, std::uint8_t* message, const BerElement& whole) {
  BerReader rest(whole.content, whole.length);
  std::int32_t version = 0;
  if (!rest.TakeInteger(version)) return false;
  m.notice.version = version;
  if (version != 0 && m.source < 0) return reject(m, TrapResult::kUnknownSource);

  BerReader body(nullptr, 0);
  m.notice.communityLength = 0;
  if (version == 3) {
    // A message naming this agent's engine is an inform (or the probe that
    // asks for the engine); the engine checks it. Anything else is a trap
    // of the card's own engine.
    BerElement pdu;
    InformCheck check = InformCheck::kOther;
    if (m.engine)
      check = m.engine->CheckInform(message, whole.size, source_user(m.settings, static_cast<std::size_t>(m.source)),
                                    pdu);
    switch (check) {
      case InformCheck::kDiscovery:
        m.discovery = true;
        return false;
      case InformCheck::kRefused:
        return reject(m, m.engine->inform_refusal());
      case InformCheck::kInform: {
        copy_header(m.engine->request(), m.notice.v3);
        m.inform = m.v3_inform = true;
        BerReader inside(pdu.content, pdu.length);
        return v2_body(m, inside);
      }
      case InformCheck::kOther:
        break;
    }
    if (!usm_header(m, md5, keys, message, whole.size, rest, body)) return false;
  } else {
    BerElement community;
    if (!rest.Take(kBerOctetString, community) || community.length > kTextSize) return false;
    m.community = as_text(community);
    static_assert(sizeof m.notice.community >= kTextSize, "the notice keeps every community taken");
    std::memcpy(m.notice.community.data(), community.content, community.length);
    m.notice.communityLength = static_cast<std::uint8_t>(community.length);
    body = rest;
  }

  // v2c takes notifications as traps and as informs; the version 2 form is
  // an inform only. A v3 inform names this agent's engine and was taken
  // above; here v3 carries traps only.
  BerElement pdu;
  switch (version) {
    case 0:
      if (!body.Take(kBerTrap, pdu)) return false;
      break;
    case 1:
      if (!body.Take(kBerSnmpV2Trap, pdu) && !body.Take(kBerInformRequest, pdu)) return false;
      break;
    case 2:
      if (!body.Take(kBerInformRequest, pdu)) return false;
      break;
    case 3:
      if (!body.Take(kBerSnmpV2Trap, pdu)) return false;
      break;
    default:
      return false;
  }
  m.inform = pdu.tag == kBerInformRequest;
  BerReader inside(pdu.content, pdu.length);
  return version == 0 ? v1_body(m, inside) : v2_body(m, inside);
}

// The Response to an accepted InformRequest: the same version, community,
// request-id and bindings, error-status and error-index 0. Returns its size,
// 0 when it does not fit.
std::size_t encode_response(const Message& m, std::span<std::uint8_t> out) {
  BerWriter w(out);
  std::size_t message = w.Mark();
  std::size_t pdu = w.Mark();
  std::size_t list = w.Mark();
  w.PutRaw(std::span<const std::uint8_t>(m.bindings.content, m.bindings.length));
  w.Close(list, kBerSequence);
  w.PutInteger(0);
  w.PutInteger(0);
  std::size_t request_id = w.Mark();
  w.PutRaw(std::span<const std::uint8_t>(m.request_id.content, m.request_id.length));
  w.Close(request_id, kBerInteger);
  w.Close(pdu, kBerResponse);
  w.PutOctets(reinterpret_cast<const std::uint8_t*>(m.community.data()), static_cast<std::uint16_t>(m.community.size()));
  w.PutInteger(m.notice.version);
  w.Close(message, kBerSequence);
  return w.Finish();
}

}  // namespace

std::int64_t TrapReceiver_Seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

InformSeen TrapDecoder::SeenInform(const TrapNotice& notice, std::int32_t request_id, bool authenticated,
                                   std::int64_t now) {
  const InformKey key{notice.version, request_id,          notice.kind,
                      notice.family,  notice.eventNumber, notice.enterpriseArcs};
  // An authenticated inform is taken while its engine time lies within the
  // window around this engine's: up to the window past the later of the two
  // clocks. It is remembered that long, and a second more for the rounding
  // of the two clocks' seconds.
  std::int64_t until = now + kTrapInformRepeatSeconds;
  if (authenticated && engine_) {
    const std::int64_t ahead = std::int64_t{notice.v3.engineTime} - engine_->time();
    until = now + kSnmpTimeWindow + std::max<std::int64_t>(0, ahead) + 1;
  }
  return informs_.Check(notice.sourceIndex, key, now, until);
}

int TrapDecoder::Datagram(std::uint8_t* data, std::size_t length, std::span<const std::uint8_t> sender,
                          const AgentSettings& settings, TrapNoticeSink sink, void* context, TrapAnswerSink answer) {
  int accepted = 0;
  std::size_t offset = 0;
  const std::int64_t now = clock_();
  sources_.Refresh(settings);
  const int source = sources_.Find(sender);
  for (int n = 0; n < kTrapMessagesPerDatagram && offset < length; ++n) {
    std::size_t left = length - offset;
    std::uint8_t* at = data + offset;
    std::uint16_t count = 0;
    std::uint16_t content = at[0] == kBerSequence && left >= 2 ? Ber_DecodeLength(at + 1, left - 1, &count) : 0;
    if (count == 0 || content == 0) {
      if (n == 0) Counters_AddTrap(TrapResult::kMalformed);
      break;
    }
    std::size_t total = 1 + std::size_t{count} + content;

    Message m{settings, sources_, current_, source, {}};
    m.replay = &replay_;
    m.now = now;
    m.engine = engine_;
    answer_length_ = 0;
    BerElement whole;
    bool taken = Ber_ReadElement(at, left, whole) && decode_message(m, md5_, keys_, at, whole);
    m.notice.sourceIndex = m.source;
    InformSeen seen = InformSeen::kNew;
    if (taken && m.inform) {
      const bool authenticated = m.v3_inform && (m.notice.v3.msgFlags & 0x01);
      seen = SeenInform(m.notice, Ber_DecodeInteger(m.request_id.content, m.request_id.length), authenticated, now);
      // Never acted on, so that a copy of it later is not acted on either;
      // the sender's retry finds room once older informs leave their window.
      if (seen == InformSeen::kFull) taken = reject(m, TrapResult::kStale);
    }
    // A discovery probe is no trap: it is answered, not counted.
    if (!m.discovery) Counters_AddTrap(taken ? TrapResult::kAccepted : m.result);
    if (taken) {
      if (m.inform) {
        if (m.v3_inform)
          answer_length_ = engine_->EncodeInformResponse(
              std::span<const std::uint8_t>(m.request_id.content, m.request_id.length),
              std::span<const std::uint8_t>(m.bindings.content, m.bindings.length), answer_);
        else
          answer_length_ = encode_response(m, answer_);
      }
      if (answer_length_ && answer) answer(Answer(), context);
      if (seen == InformSeen::kNew) {
        current_ = m.notice;
        ++accepted;
        if (sink) sink(current_, context);
      }
      answer_length_ = 0;
    } else if (m.discovery) {
      answer_length_ = engine_->EncodeDiscoveryReport(answer_);
      if (answer_length_ && answer) answer(Answer(), context);
      answer_length_ = 0;
    }
    if (total > left) break;
    offset += total;
  }
  return accepted;
}

// ---- Sockets ---------------------------------------------------------------

namespace {

int g_receive4 = -1;
int g_receive6 = -1;
int g_send4 = -1;
int g_send6 = -1;
std::uint8_t g_bind_status = 0;
TrapDecoder g_decoder(g_trap_notice);
TrapSources g_sources;
// The receive sockets the current sources' filter is attached to.
int g_filtered4 = -1;
int g_filtered6 = -1;
TrapStatusLog g_status_log = nullptr;
TrapNoticeSink g_notice_hook = nullptr;
void* g_notice_context = nullptr;

// One batch of datagrams taken by a single recvmmsg.
UdpBatch<kTrapDatagramsPerRead, kTrapDatagramSize> g_batch;

void forward_none(const sockaddr_storage*) {}

struct PollContext {
  const sockaddr_storage* sender;
};

void send_answer(std::span<const std::uint8_t> answer, void* context) {
  // The receive socket of the sender's family is bound to the trap port, so
  // an answer goes out from the port the inform or probe was sent to.
  const sockaddr_storage* sender = static_cast<PollContext*>(context)->sender;
  int fd = sender->ss_family == AF_INET ? g_receive4 : g_receive6;
  if (fd >= 0)
    Udp_Send(fd, answer, reinterpret_cast<const sockaddr*>(sender),
             sender->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

void hand_on(const TrapNotice& notice, void* context) {
  const sockaddr_storage* sender = static_cast<PollContext*>(context)->sender;
  if (g_trap_receiver.ForwardSend) g_trap_receiver.ForwardSend(sender);
  if (g_notice_hook) g_notice_hook(notice, g_notice_context);
}

std::int64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Takes one batch of datagrams from fd and decodes those whose sender is a
// configured source; anything else is dropped before decoding, so a flood
// from strangers costs a share of one system call each. Returns the number
// of datagrams taken (-1 when the socket is empty or failing) and adds the
// accepted traps to *accepted; *sender holds the last datagram's sender.
int take_batch(int fd, sockaddr_storage* sender, int* accepted) {
  const int n = g_batch.Receive(fd);
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    std::span<const std::uint8_t> from = Udp_PeerAddress(g_batch.Sender(k));
    const std::span<std::uint8_t> datagram = g_batch.Datagram(k);
    *sender = g_batch.Sender(k);
    if (datagram.empty()) continue;
    if (g_sources.Find(from) < 0) {
      Counters_AddTrap(TrapResult::kUnknownSource);
      continue;
    }
    PollContext context{sender};
    *accepted += g_decoder.Datagram(datagram.data(), datagram.size(), from, g_settings, hand_on, &context, send_answer);
  }
  return n;
}

// Newly bound receive sockets get room for the datagrams of a burst (or a
// flood) that arrive while the loop serves something else.
void enlarge_receive_buffer(int fd, bool was_closed) {
  if (was_closed && fd >= 0) Udp_SetReceiveBuffer(fd, kTrapReceiveBuffer);
}

// Parses the sources again when they changed and gives the kernel the
// filter of the current list: a socket that no longer admits a new source
// would never become readable for it, so this runs before every wait and
// not only when a socket is read.
void follow_sources() {
  bool changed = g_sources.Refresh(g_settings);
  if (g_receive4 >= 0 && (changed || g_filtered4 != g_receive4) && g_sources.Attach(g_receive4, AF_INET))
    g_filtered4 = g_receive4;
  if (g_receive6 >= 0 && (changed || g_filtered6 != g_receive6) && g_sources.Attach(g_receive6, AF_INET6))
    g_filtered6 = g_receive6;
}

void add_wait_descriptors(WaitSet& set) {
  follow_sources();
  set.Add(g_receive4, POLLIN);
  set.Add(g_receive6, POLLIN);
}

}  // namespace

void TrapReceiver_Open(std::uint16_t port) {
  std::string text;
  std::uint8_t status = g_bind_status;
  bool closed4 = g_receive4 < 0, closed6 = g_receive6 < 0;
  bool reopened = Udp_OpenReported(g_receive4, AF_INET, port, "IPv4-Trap", SocketSlot::kTrap4, text, status, 1);
  reopened |= Udp_OpenReported(g_receive6, AF_INET6, port, " IPv6-Trap", SocketSlot::kTrap6, text, status, 2);
  enlarge_receive_buffer(g_receive4, closed4);
  enlarge_receive_buffer(g_receive6, closed6);
  if (!text.empty() && (status != g_bind_status || reopened)) {
    g_bind_status = status;
    if (g_status_log) g_status_log(text.c_str());
  }
  if (g_send4 < 0) g_send4 = Udp_Open(AF_INET);
  if (g_send6 < 0) g_send6 = Udp_Open(AF_INET6);
  follow_sources();
}

void TrapReceiver_Close() {
  SocketStatus_Closed(SocketSlot::kTrap4);
  SocketStatus_Closed(SocketSlot::kTrap6);
  Udp_Close(g_receive4);
  Udp_Close(g_receive6);
  g_filtered4 = g_filtered6 = -1;
  Udp_Close(g_send4);
  Udp_Close(g_send6);
}

bool TrapReceiver_Ready() {
  // A pending socket error also ends the wait; the read takes it away.
  constexpr short kReady = POLLIN | POLLERR;
  return (g_receive4 >= 0 && (Loop_Revents(g_receive4) & kReady)) ||
         (g_receive6 >= 0 && (Loop_Revents(g_receive6) & kReady));
}

int TrapReceiver_Poll(sockaddr_storage* sender) {
  follow_sources();
  // Both sockets are read in turns, one batch each, until they are empty or
  // the poll used up its time; what remains keeps the sockets readable, so
  // the next pass comes back at once.
  std::array<int, 2> fds = {g_receive4, g_receive6};
  const std::int64_t deadline = monotonic_us() + kTrapPollBudgetMs * 1000;
  int accepted = 0;
  for (bool busy = true; busy;) {
    busy = false;
    for (int& fd : fds) {
      if (fd < 0) continue;
      if (take_batch(fd, sender, &accepted) < 0) {
        fd = -1;
        continue;
      }
      busy = true;
    }
    if (busy && monotonic_us() >= deadline) break;
  }
  return accepted > 0 ? 1 : 0;
}

void TrapReceiver_SetStatusLog(TrapStatusLog log) { g_status_log = log; }

void TrapReceiver_SetNoticeHook(TrapNoticeSink hook, void* context) {
  g_notice_hook = hook;
  g_notice_context = context;
}

int TrapReceiver_SendSocket(int family) {
  if (family == AF_INET) return g_send4;
  if (family == AF_INET6) return g_send6;
  return -1;
}

void TrapReceiver_Init() {
  g_trap_receiver = TrapReceiverOps{
      .Close = TrapReceiver_Close,
      .Open = TrapReceiver_Open,
      .Poll = TrapReceiver_Poll,
      .ForwardSend = forward_none,
  };
  g_trap_notice.v3 = TrapV3Header{};
  g_bind_status = 0;
  g_decoder.UseEngine(&SnmpAgent_Engine());
  static bool waiting = false;
  if (!waiting) waiting = Loop_AddWaitContributor(add_wait_descriptors) == 1;
}
