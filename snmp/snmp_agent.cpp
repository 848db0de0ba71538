// The SNMP agent engine and its socket shell. A message is parsed into the
// SnmpRequest, authorised (community and address for SNMPv1, USM user, time
// window, HMAC-MD5-96 and DES-CBC for SNMPv3), served binding by binding
// through the MIB handler and answered; USM failures are answered with
// Report PDUs. Answers are built back to front in a 4096-octet buffer.
#include "snmp/snmp_agent.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "eventlog/event_log.h"
#include "snmp/engine_boots.h"
#include "snmp/snmp_counting.h"
#include "snmp/udp_socket.h"
#include "util/host_info.h"
#include "util/socket_status.h"
#include "util/wait_set.h"

namespace {

// The arc at index 9 is only a placeholder: EncodeReport overwrites it with the number of the
// counter being reported. The closing 0 is the instance arc.
constexpr std::uint32_t kUsmStatsArcs[] = {1, 3, 6, 1, 6, 3, 15, 1, 1, 0, 0};
constexpr std::size_t kUsmStatsCount = 11;  // ...15.1.1.<n>.0
// Checked by EncodeAnswer after each binding. The 32 octets held back leave room for the headers
// and integers that are still to be written in front of the bindings.
constexpr std::size_t kMaxBindingsSize = kSnmpAnswerSize - 32;
constexpr char kServiceContext[] = "qx_4862";

bool is_request_pdu(std::uint8_t tag) {
  return tag == kBerGetRequest || tag == kBerGetNextRequest || tag == kBerSetRequest;
}

// Copies at most N octets and returns how many were kept, so a longer element is cut silently.
// Where the full length matters, callers test element.length themselves.
template <std::size_t N>
std::uint8_t keep_octets(const BerElement& element, std::array<std::uint8_t, N>& out) {
  std::size_t n = std::min<std::size_t>(element.length, N);
  if (n) std::memcpy(out.data(), element.content, n);
  return static_cast<std::uint8_t>(n);
}

// Steps back from the content over the tag and length octets: an element of size 6 with length 4
// starts 2 octets before its content.
std::uint8_t* element_start(const BerElement& element) { return element.content - (element.size - element.length); }

// The stored text may fill its field without a terminator, hence strnlen. Lengths are compared
// first so that memcmp never reads past either side; an empty text equals empty data.
bool text_equals(const char* text, std::size_t capacity, const std::uint8_t* data, std::size_t length) {
  std::size_t n = ::strnlen(text, capacity);
  return n == length && std::memcmp(text, data, n) == 0;
}

}  // namespace

void SnmpRequest::Reset() {
  version = 0;
  community_length = 0;
  msg_id = msg_max_size = msg_security_model = 0;
  msg_flags = 0;
  engine_id_length = user_name_length = auth_params_length = priv_params_length = 0;
  context_engine_id_length = context_name_length = 0;
  engine_boots = engine_time = 0;
  user_index = -1;
  peer_family = 0;
  access_index = -1;
  pdu_type = 0;
  request_id = error_status = error_index = received_error_index = 0;
  binding_count = 0;
  set_used = 0;
  for (VarBind& b : bindings) {
    b.name = BerOid{0, b.arcs.data()};
    b.value = BerValue{};
    b.received = nullptr;
    b.received_size = 0;
    b.served = false;
  }
}

SnmpEngine::SnmpEngine() : request_(std::make_unique<SnmpRequest>()) { request_->Reset(); }
SnmpEngine::~SnmpEngine() = default;

// Uses the first host whose hardware address is not all zero, placed after the five fixed octets.
// If there is none, the tail stays zero. The array must have room for five octets plus a hardware
// address.
std::array<std::uint8_t, kSnmpEngineIdSize> SnmpEngine::EngineIdFor(std::span<const HostAddress> hosts) {
  std::array<std::uint8_t, kSnmpEngineIdSize> id{0x80, 0x00, 0x0E, 0x8D, 0x03};
  for (const HostAddress& host : hosts) {
    if (std::any_of(host.hardware.begin(), host.hardware.end(), [](std::uint8_t b) { return b != 0; })) {
      std::copy(host.hardware.begin(), host.hardware.end(), id.begin() + 5);
      break;
    }
  }
  return id;
}

// Keeps a pointer to the settings, so they must outlive the engine; later edits are seen at once,
// except for passwords, which need RefreshKeys. The clock restarts at boots 1, time 0, so a stored
// boots count has to be set after this call.
void SnmpEngine::Start(const AgentSettings& settings, std::span<const HostAddress> hosts, MibHandler handler) {
  settings_ = &settings;
  handler_ = handler;
  boots_ = 1;
  time_ = 0;
  salt_.Seed(0);
  counters_ = {};
  engine_id_ = EngineIdFor(hosts);
  request_->Reset();
  // Must come after engine_id_ is set, because the keys are localized to that engine ID.
  RefreshKeys();
}

// Derives the keys anew from the configured passwords. All old keys are cleared first, so a
// removed user or a failed derivation leaves has_auth and has_priv false. The index of the last
// user is dropped too, as it may now name a different entry.
void SnmpEngine::RefreshKeys() {
  keys_ = {};
  request_->user_index = -1;
  if (!settings_) return;
  std::size_t count = std::min<std::size_t>(settings_->usm_count, kSnmpUserCapacity);
  for (std::size_t i = 0; i < count; ++i) {
    const UsmUserEntry& user = settings_->usm_users[i];
    UserKeys& keys = keys_[i];
    if (user.security == 1 || user.security == 2)
      keys.has_auth = Usm_LocalizeKey(md5_, user.auth.data(), user.auth.size(), engine_id_.data(),
                                      engine_id_.size(), keys.auth) == 1;
    if (user.security == 2)
      keys.has_priv = Usm_LocalizeKey(md5_, user.priv.data(), user.priv.size(), engine_id_.data(),
                                      engine_id_.size(), keys.priv) == 1;
  }
}

// Carries whole periods of engine time into boots. With time_ at kSnmpEngineTimeMax and one second
// added, total equals kPeriod, so time_ becomes 0 and boots rises by 1. The sum is 64 bits wide so
// a large step cannot overflow, and boots sticks at its maximum instead of wrapping.
void SnmpEngine::AdvanceTime(std::uint32_t seconds) {
  constexpr std::uint64_t kPeriod = std::uint64_t{kSnmpEngineTimeMax} + 1;
  std::uint64_t total = std::uint64_t{time_} + seconds;
  time_ = static_cast<std::uint16_t>(total % kPeriod);
  std::uint64_t boots = std::min<std::uint64_t>(boots_ + total / kPeriod, kEngineBootsMax);
  boots_ = static_cast<std::uint16_t>(boots);
}

SnmpStep SnmpEngine::ServeMessage(std::uint8_t* data, std::size_t left, const SnmpPeer& peer,
                                  std::size_t& consumed, std::span<std::uint8_t> answer,
                                  std::size_t& answer_length) {
  consumed = 0;
  answer_length = 0;
  if (!settings_) return SnmpStep::kEndDatagram;
  BerElement message;
  if (left < 1 || data[0] != kBerSequence || !Ber_ReadElement(data, left, message) || message.length == 0)
    return SnmpStep::kEndDatagram;
  consumed = message.size;
  SnmpRequest& req = *request_;
  req.Reset();
  req.peer_family = peer.family;
  req.peer_address = peer.address;
  BerReader reader(message.content, message.length);
  Outcome outcome = Parse(data, message.size, reader);
  switch (outcome) {
    case Outcome::kDrop:
      return SnmpStep::kNext;
    case Outcome::kEndDatagram:
      return SnmpStep::kEndDatagram;
    case Outcome::kEndPoll:
      return SnmpStep::kEndPoll;
    case Outcome::kReport:
      answer_length = EncodeReport(answer);
      return SnmpStep::kNext;
    case Outcome::kServe:
    case Outcome::kErrorAnswer:
      break;
  }

  bool read_only = false;
  if (req.version == 0) {
    int permission = CommunityPermission(peer);
    if (permission != 1 && permission != 2) return SnmpStep::kEndPoll;
    read_only = permission == 1;
  } else {
    std::int64_t skew = static_cast<std::int64_t>(req.engine_time) - time_;
    // An engine whose boots reached its limit serves no v3 request any more.
    if (boots_ == kEngineBootsMax || req.engine_boots != boots_ || skew > kSnmpTimeWindow ||
        skew < -kSnmpTimeWindow) {
      if (Report(UsmStat::kNotInTimeWindows) == Outcome::kReport) answer_length = EncodeReport(answer);
      return SnmpStep::kNext;
    }
    read_only = settings_->usm_users[static_cast<std::size_t>(req.user_index)].permission != 2;
  }

  if (outcome == Outcome::kErrorAnswer) {
    req.error_status = kSnmpErrorAnswer;
    req.error_index = req.received_error_index;
    answer_length = EncodeAnswer(answer, true);
    return SnmpStep::kEndDatagram;
  }
  if (read_only && req.pdu_type == kBerSetRequest) {
    // Not served; v1 says so with genErr, v3 answers the bindings unchanged.
    if (req.version == 0) {
      req.error_status = kSnmpGenErr;
      req.error_index = req.received_error_index;
    }
  } else {
    ServeBindings();
  }
  answer_length = EncodeAnswer(answer, false);
  return SnmpStep::kNext;
}

// Branches on the version field: 0 is SNMPv1 and 3 is SNMPv3. Anything else, including the 1 of
// SNMPv2c, ends the poll.
SnmpEngine::Outcome SnmpEngine::Parse(std::uint8_t* message, std::size_t size, BerReader& reader) {
  SnmpRequest& req = *request_;
  if (!reader.TakeInteger(req.version)) return Outcome::kDrop;
  if (req.version == 0) {
    BerElement community;
    if (!reader.Take(kBerOctetString, community, true)) return Outcome::kDrop;
    if (community.length == 0) return Outcome::kEndDatagram;
    req.community_length = keep_octets(community, req.community);
    return ParsePdu(reader);
  }
  if (req.version == 3) return ParseV3(message, size, reader);
  return Outcome::kEndPoll;
}

// Counts the failure, remembers it for EncodeReport and decides whether a report may go out. The
// counter rises even when nothing is sent. Callers should first fill pdu_type where the PDU is
// readable; it stays 0 for an enciphered one, and then the reportable flag alone decides.
SnmpEngine::Outcome SnmpEngine::Report(UsmStat stat) {
  report_ = stat;
  std::uint16_t& counter = counters_[static_cast<std::size_t>(stat)];
  ++counter;
  // Only a message that asks for reports gets one, and never an answer,
  // trap or report itself: otherwise one forged datagram naming this agent
  // (or another agent) as its sender sets off an endless exchange of reports.
  const SnmpRequest& req = *request_;
  switch (req.pdu_type) {
    case kBerResponse:
    case kBerTrap:
    case kBerSnmpV2Trap:
    case kBerReport:
      return Outcome::kDrop;
    default:
      break;
  }
  if (!(req.msg_flags & 0x04)) return Outcome::kDrop;  // the reportable flag
  return Outcome::kReport;
}

// Returns an index valid for both usm_users and keys_, or -1. Entries without permission or name
// are passed over, so an empty user name never matches; of duplicate names the first usable one
// wins. The caller must rule out a name that was cut to fit.
int SnmpEngine::FindUser() const {
  const SnmpRequest& req = *request_;
  std::size_t count = std::min<std::size_t>(settings_->usm_count, kSnmpUserCapacity);
  for (std::size_t i = 0; i < count; ++i) {
    const UsmUserEntry& user = settings_->usm_users[i];
    if (user.permission == 0 || user.user[0] == '\0') continue;
    if (text_equals(user.user.data(), user.user.size(), req.user_name.data(), req.user_name_length))
      return static_cast<int>(i);
  }
  return -1;
}

// Collects what a report needs from a plaintext scoped PDU: the context name and request ID to
// echo, and the PDU type that Report tests. It gives up quietly at the first malformed part,
// leaving the remaining fields as Reset set them.
void SnmpEngine::ReadScopedForReport(BerReader& reader) {
  SnmpRequest& req = *request_;
  BerElement scoped, context_id, context_name, pdu;
  if (!reader.Take(kBerSequence, scoped)) return;
  BerReader s(scoped.content, scoped.length);
  if (!s.Take(kBerOctetString, context_id, true) || !s.Take(kBerOctetString, context_name, true)) return;
  req.context_engine_id_length = keep_octets(context_id, req.context_engine_id);
  req.context_name_length = keep_octets(context_name, req.context_name);
  if (!s.TakeAny(pdu)) return;
  req.pdu_type = pdu.tag;
  BerReader p(pdu.content, pdu.length);
  std::int32_t id = 0;
  if (p.TakeInteger(id)) req.request_id = id;
}

// The order of checks matters: engine ID, user, security level, digest, deciphering, context, and
// only then the PDU. Nothing in the scoped PDU is acted on before the digest has been verified,
// except to fill in a report.
SnmpEngine::Outcome SnmpEngine::ParseV3(std::uint8_t* message, std::size_t size, BerReader& reader) {
  SnmpRequest& req = *request_;
  BerElement global, flags, security, params, engine_id, user, auth, priv;
  if (!reader.Take(kBerSequence, global)) return Outcome::kDrop;
  BerReader g(global.content, global.length);
  if (!g.TakeInteger(req.msg_id) || !g.TakeInteger(req.msg_max_size) || !g.Take(kBerOctetString, flags) ||
      flags.length != 1 || !g.TakeInteger(req.msg_security_model))
    return Outcome::kDrop;
  req.msg_flags = flags.content[0];

  if (!reader.Take(kBerOctetString, security)) return Outcome::kDrop;
  BerReader s0(security.content, security.length);
  if (!s0.Take(kBerSequence, params)) return Outcome::kDrop;
  BerReader s(params.content, params.length);
  if (!s.Take(kBerOctetString, engine_id, true) || !s.TakeInteger(req.engine_boots) ||
      !s.TakeInteger(req.engine_time) || !s.Take(kBerOctetString, user, true) ||
      !s.Take(kBerOctetString, auth, true) || !s.Take(kBerOctetString, priv, true))
    return Outcome::kDrop;
  // Either absent or of the exact size, so the copies taken below are never cut or partly filled.
  if ((auth.length != 0 && auth.length != kUsmAuthParamsSize) ||
      (priv.length != 0 && priv.length != kUsmPrivParamsSize))
    return Outcome::kDrop;
  req.engine_id_length = keep_octets(engine_id, req.engine_id);
  req.user_name_length = keep_octets(user, req.user_name);
  req.auth_params_length = keep_octets(auth, req.auth_params);
  req.priv_params_length = keep_octets(priv, req.priv_params);
  // The digest is computed over the message with its parameters zeroed.
  if (auth.length) std::memset(auth.content, 0, auth.length);

  const bool with_auth = req.msg_flags & 0x01;
  const bool with_priv = req.msg_flags & 0x02;
  // A manager that does not know this engine yet sends an empty or foreign engine ID and lands
  // here; the report carries the real ID along with boots and time. An enciphered message is
  // dropped instead.
  if (engine_id.length != engine_id_.size() || std::memcmp(engine_id.content, engine_id_.data(), engine_id_.size())) {
    if (with_priv) return Outcome::kDrop;
    ReadScopedForReport(reader);
    return Report(UsmStat::kUnknownEngineIds);
  }
  // A name longer than any configured one is unknown, not its first 16 octets.
  req.user_index = user.length > req.user_name.size() ? -1 : FindUser();
  if (req.user_index < 0) {
    // The scoped PDU of an enciphered message cannot be read at this point, so its report carries
    // request ID 0.
    if (!with_priv) ReadScopedForReport(reader);
    return Report(UsmStat::kUnknownUserNames);
  }
  const UsmUserEntry& entry = settings_->usm_users[static_cast<std::size_t>(req.user_index)];
  const UserKeys& keys = keys_[static_cast<std::size_t>(req.user_index)];
  if (with_priv && !with_auth) return Outcome::kDrop;
  // The level of the message must reach at least that of the user. With entry.security 1, flags 0
  // give level 0 and the message is dropped, while flags 3 give level 2 and it is accepted.
  int level = with_priv ? 2 : with_auth ? 1 : 0;
  if (level < entry.security) return Outcome::kDrop;

  // A user without the key a message needs (empty password) cannot be
  // authenticated: such a message gets the wrong-digest report.
  if (with_auth) {
    // The has_auth test must precede the digest check, which would otherwise run on a cleared key.
    if (req.auth_params_length != kUsmAuthParamsSize || !keys.has_auth ||
        !Usm_CheckDigest(md5_, keys.auth, message, size, req.auth_params.data())) {
      if (!with_priv) ReadScopedForReport(reader);
      return Report(UsmStat::kWrongDigests);
    }
  }
  // For plaintext the scoped PDU follows at the reader's current position. For an enciphered
  // message this copy is replaced below by a reader over the deciphered octets.
  BerReader scoped_reader = reader;
  if (with_priv) {
    if (req.priv_params_length != kUsmPrivParamsSize) return Outcome::kDrop;
    if (!keys.has_priv) return Report(UsmStat::kWrongDigests);
    BerElement encrypted;
    // Deciphers in place, which is why the digest had to be checked first: it covers the
    // enciphered octets. Padding after the scoped sequence is left unread.
    if (!reader.Take(kBerOctetString, encrypted) ||
        !Usm_DesCbcDecrypt(keys.priv, req.priv_params.data(), encrypted.content, encrypted.length))
      return Outcome::kDrop;
    scoped_reader = BerReader(encrypted.content, encrypted.length);
  }

  BerElement scoped, context_id, context_name;
  if (!scoped_reader.Take(kBerSequence, scoped)) return Outcome::kDrop;
  BerReader sc(scoped.content, scoped.length);
  if (!sc.Take(kBerOctetString, context_id, true) || !sc.Take(kBerOctetString, context_name, true))
    return Outcome::kDrop;
  req.context_engine_id_length = keep_octets(context_id, req.context_engine_id);
  req.context_name_length = keep_octets(context_name, req.context_name);
  // Compares the full received name, not the copy in req, which may have been cut. Either the
  // configured context or the built-in one is accepted.
  if (!text_equals(settings_->usm_context.data(), settings_->usm_context.size(), context_name.content,
                   context_name.length) &&
      !text_equals(kServiceContext, sizeof kServiceContext, context_name.content, context_name.length))
    return Outcome::kDrop;
  return ParsePdu(sc);
}

// Until the PDU is known to be a request, a failure drops the message silently. After that,
// malformed content gives kErrorAnswer, so that an authorised sender hears about it.
SnmpEngine::Outcome SnmpEngine::ParsePdu(BerReader& reader) {
  SnmpRequest& req = *request_;
  BerElement pdu;
  if (reader.left() < 1 || !is_request_pdu(reader.pos()[0]) || !reader.TakeAny(pdu)) return Outcome::kDrop;
  req.pdu_type = pdu.tag;

  BerReader p(pdu.content, pdu.length);
  std::int32_t ignored_status = 0;
  if (!p.TakeInteger(req.request_id) || !p.TakeInteger(ignored_status) || !p.TakeInteger(req.received_error_index))
    return Outcome::kErrorAnswer;
  BerElement list;
  if (!p.Take(kBerSequence, list, true)) return Outcome::kErrorAnswer;
  BerReader l(list.content, list.length);
  // An empty list is valid and yields an answer without bindings.
  while (l.left() > 0) {
    // Exactly kSnmpMaxBindings bindings are accepted; one more refuses the whole request.
    if (req.binding_count == kSnmpMaxBindings) return Outcome::kErrorAnswer;
    BerElement binding, name, value;
    if (!l.Take(kBerSequence, binding)) return Outcome::kErrorAnswer;
    BerReader b(binding.content, binding.length);
    if (!b.Take(kBerOid, name) || !b.TakeAny(value)) return Outcome::kErrorAnswer;
    VarBind& vb = req.bindings[req.binding_count];
    if (!Ber_DecodeOid(name.content, vb.name, name.length)) return Outcome::kErrorAnswer;
    vb.value.tag = value.tag;
    // Points into the datagram buffer, or into its deciphered part, at the whole element with its
    // header. The buffer must therefore stay untouched until the answer is encoded.
    vb.received = element_start(value);
    vb.received_size = value.size;
    // Values are decoded for Set requests only; for Get and GetNext just the tag and the raw
    // element are kept.
    if (req.pdu_type == kBerSetRequest) {
      switch (value.tag) {
        case kBerOctetString:
        case kBerIpAddress:
          // Every octet string of the request must fit into the value area,
          // or the request is refused as a whole.
          if (value.length > kSnmpSetValueArea - req.set_used) return Outcome::kErrorAnswer;
          // The string gets the unused rest of the shared area. As set_used never passes
          // kSnmpSetValueArea, the subtraction cannot go below zero: after 10 octets are used, the
          // next string may take up to kSnmpSetValueArea - 10.
          vb.value.octets = BerOctets{req.set_area.data() + req.set_used, 0,
                                      static_cast<std::uint16_t>(kSnmpSetValueArea - req.set_used)};
          req.set_used += value.length;
          break;
        case kBerOid:
          vb.value.oid = BerOid{0, req.set_oid_arcs.data()};
          break;
        case kBerInteger:
        case kBerCounter32:
        case kBerGauge32:
        case kBerTimeTicks:
          if (value.length == 0) return Outcome::kErrorAnswer;
          break;
        default:
          break;
      }
      if (!Ber_DecodeValue(value.content, vb.value, value.length)) return Outcome::kErrorAnswer;
    }
    // Raised only once the binding is complete, so the count never includes a half-parsed one.
    ++req.binding_count;
  }
  return Outcome::kServe;
}

int SnmpEngine::CommunityPermission(const SnmpPeer& peer) const {
  const SnmpRequest& req = *request_;
  std::size_t address_size = peer.family == AF_INET ? 4 : 16;
  std::size_t count = std::min<std::size_t>(settings_->snmp_access_count, settings_->snmp_access.size());
  for (std::size_t i = 0; i < count; ++i) {
    const SnmpAccessEntry& entry = settings_->snmp_access[i];
    if (!text_equals(entry.community.data(), entry.community.size(), req.community.data(), req.community_length))
      continue;
    std::array<std::uint8_t, 16> address{};
    if (::inet_pton(peer.family, entry.ip.data(), address.data()) != 1) continue;
    bool any = std::all_of(address.begin(), address.begin() + address_size, [](std::uint8_t b) { return b == 0; });
    if (any || std::memcmp(address.data(), peer.address.data(), address_size) == 0) {
      request_->access_index = static_cast<int>(i);
      return entry.permission;
    }
  }
  return 0;
}

// Offers the bindings to the handler in order. A positive result means served, 0 means no such
// object, and a negative one is an error status with its sign turned. The first error stops the
// loop, so later bindings are never offered and go back as received.
void SnmpEngine::ServeBindings() {
  SnmpRequest& req = *request_;
  req.error_status = 0;
  req.error_index = 0;
  for (std::size_t i = 0; i < req.binding_count; ++i) {
    VarBind& vb = req.bindings[i];
    int served = handler_ ? handler_(req, vb) : 0;
    if (served > 0) {
      vb.served = true;
      continue;
    }
    if (served < 0) {
      std::int32_t status = -served;
      // SNMPv1 knows few error codes, so an inconsistent value becomes badValue and all other
      // handler errors become genErr.
      if (req.version == 0) status = status == kSnmpInconsistentValue ? kSnmpBadValue : kSnmpGenErr;
      req.error_status = status;
      // Error indexes count from 1: a failure in the first binding, i = 0, is reported as 1.
      req.error_index = static_cast<std::int32_t>(i + 1);
      return;
    }
    if (req.version == 0) {
      req.error_status = kSnmpNoSuchName;
      req.error_index = static_cast<std::int32_t>(i + 1);
      return;
    }
    // In v3 a missing object is no error of the request. This binding alone gets an exception
    // value, replacing whatever a Set had decoded into it, and the loop goes on.
    vb.value = BerValue{};
    vb.value.tag = req.pdu_type == kBerGetNextRequest ? kBerEndOfMibView : kBerNoSuchObject;
    vb.served = true;
  }
}

// Completes the scoped PDU that the caller began in scoped_, enciphers it if priv is given, and
// builds the v3 message around it in out. Fields are written last to first, so the code reads in
// reverse of the message. Returns 0 when the result does not fit.
std::size_t SnmpEngine::WrapV3(BerWriter& scoped_writer, std::size_t scoped_mark, std::span<std::uint8_t> out,
                              const UsmKey* auth, const UsmKey* priv,
                              std::span<const std::uint8_t> context_engine_id) {
  SnmpRequest& req = *request_;
  if (context_engine_id.empty()) context_engine_id = engine_id_;
  scoped_writer.PutOctets(req.context_name.data(), req.context_name_length);
  scoped_writer.PutOctets(context_engine_id.data(), static_cast<std::uint16_t>(context_engine_id.size()));
  scoped_writer.Close(scoped_mark, kBerSequence);
  std::size_t scoped_length = scoped_writer.Finish();
  if (scoped_length == 0) return 0;

  std::array<std::uint8_t, kUsmPrivParamsSize> privacy{};
  std::size_t payload = scoped_length;
  if (priv) {
    // DES-CBC works on blocks of 8 octets, so the length is rounded up: 21 becomes 24, and 24
    // stays 24.
    payload = (scoped_length + 7) / 8 * 8;
    std::fill(scoped_.begin() + static_cast<std::ptrdiff_t>(scoped_length),
              scoped_.begin() + static_cast<std::ptrdiff_t>(payload), 0);
    // A fresh salt is drawn for each enciphered message. It is also sent below as the privacy
    // parameters, since the receiver needs it to decipher.
    privacy = salt_.Next(boots_);
    Usm_DesCbcEncrypt(*priv, privacy.data(), scoped_.data(), payload);
  }

  BerWriter w(out);
  std::size_t message_mark = w.Mark();
  std::size_t payload_mark = w.Mark();
  w.PutRaw(std::span(scoped_).first(payload));
  // Enciphered octets travel inside an octet string; a plaintext scoped PDU is already a complete
  // sequence and goes in bare.
  if (priv) w.Close(payload_mark, kBerOctetString);

  std::size_t security_mark = w.Mark();
  std::size_t params_mark = w.Mark();
  w.PutOctets(privacy.data(), priv ? kUsmPrivParamsSize : 0);
  static constexpr std::array<std::uint8_t, kUsmAuthParamsSize> zeros{};
  w.PutOctets(zeros.data(), auth ? kUsmAuthParamsSize : 0);
  // The digest's place is noted as a distance from the end, because the octets in front of it are
  // not written yet. The 2 skips its tag and length. With a 4096-octet buffer and Mark at 3000,
  // the digest starts 1094 octets from the end; in a finished message of 1200 octets that is
  // offset 106.
  std::size_t digest_from_end = out.size() - (w.Mark() + 2);
  w.PutOctets(req.user_name.data(), req.user_name_length);
  w.PutInteger(time_);
  w.PutInteger(boots_);
  w.PutOctets(engine_id_.data(), static_cast<std::uint16_t>(engine_id_.size()));
  w.Close(params_mark, kBerSequence);
  w.Close(security_mark, kBerOctetString);

  std::size_t global_mark = w.Mark();
  // The reportable flag is never set, so what is sent here does not ask for a report in return.
  std::uint8_t flags = static_cast<std::uint8_t>((auth ? 0x01 : 0) | (priv ? 0x02 : 0));
  w.PutInteger(req.msg_security_model);
  w.PutOctets(&flags, 1);
  w.PutInteger(static_cast<std::int64_t>(kSnmpAnswerSize));
  w.PutInteger(req.msg_id);
  w.Close(global_mark, kBerSequence);
  w.PutInteger(3);
  w.Close(message_mark, kBerSequence);
  std::size_t length = w.Finish();
  // Also respects the largest message size the requester said it can take.
  if (length == 0 || length > kSnmpAnswerSize || static_cast<std::int64_t>(length) > req.msg_max_size) return 0;
  // Signing comes last, since the digest covers the finished message with its own field still
  // zero.
  if (auth) Usm_SignMessage(md5_, *auth, out.data(), length, out.data() + (length - digest_from_end));
  return length;
}

// Builds the response to the current request and returns its length, or 0 if it does not fit. With
// error_answer set the binding list stays empty.
std::size_t SnmpEngine::EncodeAnswer(std::span<std::uint8_t> out, bool error_answer) {
  SnmpRequest& req = *request_;
  // v1 is built straight into out; the v3 scoped PDU first into scoped_, as
  // it may still have to be padded and enciphered.
  std::span<std::uint8_t> target = req.version == 0 ? out : std::span<std::uint8_t>(scoped_).first(kSnmpAnswerSize);
  BerWriter w(target);
  // All three marks are equal, as nothing has been written yet. The nesting comes from the order
  // of the Close calls, innermost first.
  std::size_t message_mark = w.Mark();
  std::size_t pdu_mark = w.Mark();
  std::size_t list_mark = w.Mark();
  if (!error_answer) {
    // Runs from the last binding to the first, since output grows towards the front; within a
    // binding the value precedes the name for the same reason.
    for (std::size_t i = req.binding_count; i-- > 0;) {
      const VarBind& vb = req.bindings[i];
      std::size_t mark = w.Mark();
      if (vb.served)
        w.PutValue(vb.value);
      else
        w.PutRaw(std::span(vb.received, vb.received_size));
      w.PutOid(vb.name);
      w.Close(mark, kBerSequence);
      // Marks shrink as the output grows, so this difference is the size of the bindings so far.
      if (list_mark - w.Mark() > kMaxBindingsSize) return 0;
    }
  }
  w.Close(list_mark, kBerSequence);
  w.PutInteger(req.error_index);
  w.PutInteger(req.error_status);
  w.PutInteger(req.request_id);
  w.Close(pdu_mark, kBerResponse);

  if (req.version == 0) {
    w.PutOctets(req.community.data(), req.community_length);
    w.PutInteger(0);
    w.Close(message_mark, kBerSequence);
    return w.Finish();
  }
  // The request was authenticated and deciphered with these keys.
  const UserKeys& keys = keys_[static_cast<std::size_t>(req.user_index)];
  // For v3 the outermost mark stands for the scoped sequence, which WrapV3 closes after adding the
  // context fields.
  return WrapV3(w, message_mark, out, (req.msg_flags & 0x01) ? &keys.auth : nullptr,
                (req.msg_flags & 0x02) ? &keys.priv : nullptr);
}

// Answers with the counter that Report has just raised, so Report must have run for this message.
// The counter's value and name form the single binding.
std::size_t SnmpEngine::EncodeReport(std::span<std::uint8_t> out) {
  SnmpRequest& req = *request_;
  std::array<std::uint32_t, kBerMaxArcs> arcs{};
  std::copy(std::begin(kUsmStatsArcs), std::end(kUsmStatsArcs), arcs.begin());
  // A statistic with enum value 3, for example, is named by arc 5.
  arcs[9] = 2 + static_cast<std::uint32_t>(report_);
  BerOid name{static_cast<std::uint16_t>(kUsmStatsCount), arcs.data()};

  BerWriter w(std::span<std::uint8_t>(scoped_).first(kSnmpAnswerSize));
  std::size_t pdu_mark = w.Mark();
  std::size_t list_mark = w.Mark();
  std::size_t binding_mark = w.Mark();
  w.PutInteger(counters_[static_cast<std::size_t>(report_)]);
  w.PutOid(name);
  w.Close(binding_mark, kBerSequence);
  w.Close(list_mark, kBerSequence);
  w.PutInteger(0);
  w.PutInteger(0);
  w.PutInteger(req.request_id);
  w.Close(pdu_mark, kBerReport);
  // Only the time-window report is authenticated, and only when the request
  // was (the user's key proved the request genuine).
  bool auth = report_ == UsmStat::kNotInTimeWindows && (req.msg_flags & 0x01) && req.user_index >= 0 &&
              keys_[static_cast<std::size_t>(req.user_index)].has_auth;
  // No privacy key is passed, so a report is never enciphered.
  return WrapV3(w, pdu_mark, out, auth ? &keys_[static_cast<std::size_t>(req.user_index)].auth : nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Registry

namespace {

// Splits a dotted text into at most 20 arcs; 0 when it has no "." or a piece
// is not a decimal number.
std::size_t parse_dotted(const char* text, std::array<std::uint32_t, kMibMaxArcs>& arcs) {
  if (!text || !std::strchr(text, '.')) return 0;
  std::size_t count = 0;
  const char* p = text;
  // Reading stops once the array is full; text after the last arc that fits is not looked at.
  while (count < kMibMaxArcs) {
    // Each piece needs at least one digit, which rejects a leading dot and doubled dots.
    if (*p < '0' || *p > '9') return 0;
    std::uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(*p - '0');
      // Tested after each digit, so the 64-bit value stays far from overflow however long the
      // piece is.
      if (value > 0xFFFFFFFFull) return 0;
      ++p;
    }
    arcs[count++] = static_cast<std::uint32_t>(value);
    if (*p == '\0') break;
    if (*p != '.') return 0;
    ++p;
  }
  return count;
}

}  // namespace

int Oid_Compare(const std::uint32_t* a, std::size_t a_count, const std::uint32_t* b, std::size_t b_count) {
  std::size_t n = std::min(a_count, b_count);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (a_count == b_count) return 0;
  return a_count < b_count ? -1 : 1;
}

// Inserts at the sorted position, which Find and FindNext depend on. Returns 0 for an unusable
// text. An OID that is already present also returns 1, but keeps its first number.
int MibRegistry::Register(const char* text, std::uint16_t number) {
  MibEntry entry;
  entry.count = static_cast<std::uint8_t>(parse_dotted(text, entry.arcs));
  if (entry.count == 0) return 0;
  entry.number = number;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry, [](const MibEntry& a, const MibEntry& b) {
    return Oid_Compare(a.arcs.data(), a.count, b.arcs.data(), b.count) < 0;
  });
  if (it != entries_.end() && Oid_Compare(it->arcs.data(), it->count, entry.arcs.data(), entry.count) == 0) return 1;
  entries_.insert(it, entry);
  return 1;
}

int MibRegistry::Unregister(const char* text) {
  std::array<std::uint32_t, kMibMaxArcs> arcs{};
  std::size_t count = parse_dotted(text, arcs);
  if (count == 0) return 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (Oid_Compare(it->arcs.data(), it->count, arcs.data(), count) == 0) {
      entries_.erase(it);
      return 1;
    }
  }
  return 0;
}

// Exact match only, -1 if absent. The 0 handed to lower_bound is a dummy; the lambda compares with
// the captured arcs.
int MibRegistry::Find(const std::uint32_t* arcs, std::size_t count) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const MibEntry& e, int) {
    return Oid_Compare(e.arcs.data(), e.count, arcs, count) < 0;
  });
  if (it != entries_.end() && Oid_Compare(it->arcs.data(), it->count, arcs, count) == 0) return it->number;
  return -1;
}

int MibRegistry::FindNext(const std::uint32_t* arcs, std::size_t count, std::uint32_t* out,
                          std::size_t* out_count) const {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), 0, [&](int, const MibEntry& e) {
    return Oid_Compare(arcs, count, e.arcs.data(), e.count) < 0;
  });
  if (it == entries_.end()) return -1;
  std::copy(it->arcs.begin(), it->arcs.begin() + it->count, out);
  *out_count = it->count;
  return it->number;
}

// ---------------------------------------------------------------------------
// Socket shell

SnmpAgentOps g_snmp_agent{};

namespace {

// Created on first use, so it does not depend on the order in which globals are initialised.
SnmpEngine& engine() {
  static SnmpEngine instance;
  return instance;
}

MibRegistry g_registry;
int g_socket4 = -1;
int g_socket6 = -1;
// The status of the last reported opening; SnmpAgent_Open compares against it to avoid logging the
// same state again.
std::uint8_t g_bind_status = 0;
SnmpStatusLog g_status_log = nullptr;
// Both buffers are shared by the two sockets. A datagram must be fully served before the next is
// received, because the parsed request points into this one.
std::array<std::uint8_t, kSnmpDatagramSize> g_datagram;
std::array<std::uint8_t, kSnmpAnswerSize> g_answer;
std::string g_boots_path;  // empty: boots is not kept

// Serves one datagram from the socket when one waits (never blocks); false
// when the poll must end.
bool poll_socket(int fd) {
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  ssize_t n = Udp_Receive(fd, g_datagram, MSG_DONTWAIT, &from, &from_length);
  // No datagram, or a failed receive, does not end the poll: the other socket still gets its turn.
  if (n <= 0) return true;
  std::span<const std::uint8_t> address = Udp_PeerAddress(from);
  if (address.empty()) return true;
  SnmpPeer peer;
  peer.family = from.ss_family;
  std::memcpy(peer.address.data(), address.data(), address.size());
  std::size_t offset = 0;
  std::size_t total = static_cast<std::size_t>(n);
  // A datagram may hold several messages back to back, each answered on its own. If the first of
  // 120 octets consumes 70, the second starts at offset 70 with 50 left.
  for (std::size_t m = 0; m < kSnmpMessagesPerDatagram && offset < total; ++m) {
    std::size_t consumed = 0, answer_length = 0;
    // Read before serving, because ServeMessage can raise the report counters.
    const std::uint32_t reports = SnmpCount_Reports(engine());
    SnmpStep step = engine().ServeMessage(g_datagram.data() + offset, total - offset, peer, consumed, g_answer,
                                          answer_length);
    SnmpCount_Message(engine(), step, consumed, answer_length, reports);
    // Sent before the step is looked at, since an error answer comes together with kEndDatagram.
    if (answer_length)
      Udp_Send(fd, std::span(g_answer).first(answer_length), reinterpret_cast<sockaddr*>(&from), from_length);
    if (step == SnmpStep::kEndPoll) return false;
    if (step == SnmpStep::kEndDatagram || consumed == 0) break;
    offset += consumed;
  }
  return true;
}

// Reads the current descriptors on each call, so reopened sockets need no new registration.
void add_wait_descriptors(WaitSet& set) {
  set.Add(g_socket4, POLLIN);
  set.Add(g_socket6, POLLIN);
}

int registry_register(const char* text, std::uint16_t number) { return g_registry.Register(text, number); }
int registry_unregister(const char* text) { return g_registry.Unregister(text); }
int registry_find(const std::uint32_t* arcs, std::size_t count) { return g_registry.Find(arcs, count); }
int registry_find_next(const std::uint32_t* arcs, std::size_t count, std::uint32_t* out, std::size_t* out_count) {
  return g_registry.FindNext(arcs, count, out, out_count);
}

}  // namespace

SnmpEngine& SnmpAgent_Engine() { return engine(); }
MibRegistry& SnmpAgent_Registry() { return g_registry; }
void SnmpAgent_SetStatusLog(SnmpStatusLog log) { g_status_log = log; }

// Restarts the engine with boots 1 and forgets the boots file, so SnmpAgent_KeepBoots has to be
// called after this.
void SnmpAgent_Init(MibHandler handler) {
  g_boots_path.clear();
  engine().Start(g_settings, std::span<const HostAddress>(g_host.addresses.data(), g_host.address_count), handler);
  // The salt count starts at a random point below 2^47: should boots not be
  // kept (its file cannot be written), a restart under the same boots still
  // does not repeat the IVs of the last run, and 2^47 messages remain before
  // the count could come round.
  std::uint64_t seed = 0;
  // If no random octets are to be had without blocking, the count keeps the 0 it was seeded with
  // in Start.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
    engine().salt_counter().Seed(seed >> 17);
  g_snmp_agent = SnmpAgentOps{
      .Close = SnmpAgent_Close,
      .Open = SnmpAgent_Open,
      .Poll = SnmpAgent_Poll,
      .RefreshKeys = SnmpAgent_RefreshKeys,
      .Register = registry_register,
      .Unregister = registry_unregister,
      .Find = registry_find,
      .FindNext = registry_find_next,
  };
  // Registers with the loop once however often Init runs; a failed registration is tried again by
  // the next Init.
  static bool waiting = false;
  if (!waiting) waiting = Loop_AddWaitContributor(add_wait_descriptors) == 1;
}

void SnmpAgent_Open() {
  std::string text;
  std::uint8_t status = g_bind_status;
  bool reopened =
      Udp_OpenReported(g_socket4, AF_INET, g_settings.snmp_port, " IPv4-SNMP", SocketSlot::kSnmp4, text, status, 1);
  // The |= evaluates its right side regardless, so the IPv6 socket is opened even if the IPv4 one
  // has just reported.
  reopened |=
      Udp_OpenReported(g_socket6, AF_INET6, g_settings.snmp_port, " IPv6-SNMP", SocketSlot::kSnmp6, text, status, 2);
  // A failure that repeats with unchanged status and no reopened socket is not logged again.
  if (!text.empty() && (status != g_bind_status || reopened)) {
    g_bind_status = status;
    if (g_status_log) g_status_log(text.c_str());
  }
}

void SnmpAgent_Close() {
  SocketStatus_Closed(SocketSlot::kSnmp4);
  SocketStatus_Closed(SocketSlot::kSnmp6);
  Udp_Close(g_socket4);
  Udp_Close(g_socket6);
}

void SnmpAgent_Poll() {
  // Only a socket the loop's wait found ready is read: a pass woken by
  // anything else costs no system call here.
  constexpr short kReady = POLLIN | POLLERR;
  // When serving the IPv4 socket ends the poll, the IPv6 socket waits for the next pass.
  if (g_socket4 >= 0 && (Loop_Revents(g_socket4) & kReady) && !poll_socket(g_socket4)) return;
  if (g_socket6 >= 0 && (Loop_Revents(g_socket6) & kReady)) poll_socket(g_socket6);
}

// Has to be called after users or passwords change, since the engine works with keys derived
// earlier.
void SnmpAgent_RefreshKeys() { engine().RefreshKeys(); }

namespace {

// Writes the boots count; one that cannot be kept is recorded, since the next
// start would then reuse a count managers have already seen.
void save_boots() {
  if (EngineBoots_Save(g_boots_path.c_str(), engine().boots())) return;
  // Taken at once, before another call can change errno.
  const char* why = std::strerror(errno);
  if (g_eventlog.Add)
    g_eventlog.Add("0.0.0.0", 3, "Can't write %s (%s): the SNMPv3 engine boots count is not kept.",
                   g_boots_path.c_str(), why, nullptr);
}

}  // namespace

// Loads the last count, moves on to the next and stores it straight away, so that even a run that
// ends abruptly has its count on record. The engine time is left as it is.
void SnmpAgent_KeepBoots(const char* path) {
  g_boots_path = path;
  engine().SetClock(EngineBoots_Next(EngineBoots_Load(path)), engine().time());
  save_boots();
}

void SnmpAgent_AdvanceTime(std::uint32_t seconds) {
  std::uint16_t before = engine().boots();
  engine().AdvanceTime(seconds);
  // Writes the file only when engine time has wrapped into a new boots count, not on each tick.
  if (engine().boots() != before && !g_boots_path.empty()) save_boots();
}

void SnmpAgent_SecondTick() { SnmpAgent_AdvanceTime(1); }
