// The engine's steps for SNMPv3 informs on the trap port: the discovery
// probe is answered with this engine's ID, boots and time; an InformRequest
// naming this engine is checked like a request to the agent (user, level,
// digest, time window, DES-CBC) and answered with a Response under the same
// user and keys. The trap decoder calls these steps; everything it does not
// hand here stays a trap of the sender's own engine.
#include <algorithm>
#include <cstring>

#include "config/settings.h"
#include "snmp/engine_boots.h"
#include "snmp/snmp_agent.h"

namespace {

template <std::size_t N>
std::uint8_t keep_octets(const BerElement& element, std::array<std::uint8_t, N>& out) {
  std::size_t n = std::min<std::size_t>(element.length, N);
  if (n) std::memcpy(out.data(), element.content, n);
  return static_cast<std::uint8_t>(n);
}

std::string_view text_of(const char* field, std::size_t capacity) {
  return std::string_view(field, ::strnlen(field, capacity));
}

std::string_view as_text(const BerElement& e) {
  return std::string_view(reinterpret_cast<const char*>(e.content), e.length);
}

// PDUs that ask for an answer (RFC 3412 confirmed class): only these may be
// answered with a report.
bool is_confirmed(std::uint8_t tag) {
  return tag == kBerGetRequest || tag == kBerGetNextRequest || tag == kBerSetRequest || tag == kBerGetBulkRequest ||
         tag == kBerInformRequest;
}

}  // namespace

bool SnmpEngine::ReadV3Header(BerReader& reader, BerElement& engine_id, BerElement& user, BerElement& auth,
                              BerElement& priv) {
  SnmpRequest& req = *request_;
  BerElement global, flags, security, params;
  if (!reader.Take(kBerSequence, global)) return false;
  BerReader g(global.content, global.length);
  if (!g.TakeInteger(req.msg_id) || !g.TakeInteger(req.msg_max_size) || !g.Take(kBerOctetString, flags) ||
      flags.length != 1 || !g.TakeInteger(req.msg_security_model))
    return false;
  req.msg_flags = flags.content[0];
  if (!reader.Take(kBerOctetString, security)) return false;
  BerReader s0(security.content, security.length);
  if (!s0.Take(kBerSequence, params)) return false;
  BerReader s(params.content, params.length);
  if (!s.Take(kBerOctetString, engine_id, true) || !s.TakeInteger(req.engine_boots) ||
      !s.TakeInteger(req.engine_time) || !s.Take(kBerOctetString, user, true) ||
      !s.Take(kBerOctetString, auth, true) || !s.Take(kBerOctetString, priv, true))
    return false;
  if ((auth.length != 0 && auth.length != kUsmAuthParamsSize) ||
      (priv.length != 0 && priv.length != kUsmPrivParamsSize))
    return false;
  req.engine_id_length = keep_octets(engine_id, req.engine_id);
  req.user_name_length = keep_octets(user, req.user_name);
  req.auth_params_length = keep_octets(auth, req.auth_params);
  req.priv_params_length = keep_octets(priv, req.priv_params);
  return true;
}

bool SnmpEngine::InformKey(std::size_t user, bool privacy, UsmKey& key) {
  const UserKeys& cached = keys_[user];
  if (privacy ? cached.has_priv : cached.has_auth) {
    key = privacy ? cached.priv : cached.auth;
    return true;
  }
  const UsmUserEntry& entry = settings_->usm_users[user];
  const auto& password = privacy ? entry.priv : entry.auth;
  return inform_key_cache_.Localize(md5_, password.data(), password.size(), engine_id_.data(), engine_id_.size(),
                                    key) == 1;
}

InformCheck SnmpEngine::CheckInform(std::uint8_t* message, std::size_t size, std::string_view required_user,
                                    BerElement& pdu) {
  SnmpRequest& req = *request_;
  req.Reset();
  if (!settings_) return InformCheck::kOther;
  BerElement whole;
  if (size < 1 || message[0] != kBerSequence || !Ber_ReadElement(message, size, whole) || whole.length == 0)
    return InformCheck::kOther;
  BerReader reader(whole.content, whole.length);
  BerElement engine_id, user, auth, priv;
  if (!reader.TakeInteger(req.version) || req.version != 3 || !ReadV3Header(reader, engine_id, user, auth, priv))
    return InformCheck::kOther;
  const bool with_auth = req.msg_flags & 0x01;
  const bool with_priv = req.msg_flags & 0x02;

  if (engine_id.length != engine_id_.size() || std::memcmp(engine_id.content, engine_id_.data(), engine_id_.size())) {
    // Only an unauthenticated request that asks for a report is a probe;
    // the sender's own traps (and anything enciphered) go on as traps.
    if (with_auth || with_priv || !(req.msg_flags & 0x04)) return InformCheck::kOther;
    BerReader scoped_reader = reader;
    ReadScopedForReport(scoped_reader);
    if (!is_confirmed(req.pdu_type)) return InformCheck::kOther;
    ++counters_[static_cast<std::size_t>(UsmStat::kUnknownEngineIds)];
    report_ = UsmStat::kUnknownEngineIds;
    return InformCheck::kDiscovery;
  }

  // From here the message names this engine: whatever fails is refused.
  if (auth.length) std::memset(auth.content, 0, auth.length);
  std::string_view name = as_text(user);
  if (user.length > req.user_name.size() || (!required_user.empty() && name != required_user))
    return RefuseInform(TrapResult::kBadUser);
  std::size_t count = std::min<std::size_t>(settings_->usm_count, kSnmpUserCapacity);
  std::size_t u = 0;
  while (u < count && (text_of(settings_->usm_users[u].user.data(), settings_->usm_users[u].user.size()).empty() ||
                       text_of(settings_->usm_users[u].user.data(), settings_->usm_users[u].user.size()) != name))
    ++u;
  if (u == count) return RefuseInform(TrapResult::kBadUser);
  req.user_index = static_cast<int>(u);
  if (with_priv && !with_auth) return RefuseInform(TrapResult::kMalformed);
  int level = with_priv ? 2 : with_auth ? 1 : 0;
  if (level < settings_->usm_users[u].security) return RefuseInform(TrapResult::kBadUser);

  if (with_auth) {
    if (auth.length != kUsmAuthParamsSize || !InformKey(u, false, inform_auth_) ||
        !Usm_CheckDigest(md5_, inform_auth_, message, whole.size, req.auth_params.data()))
      return RefuseInform(TrapResult::kBadDigest);
    // Timeliness as the authoritative engine: the same boots, and within
    // 150 s of this engine's time; an engine whose boots reached its limit
    // takes no authenticated message any more.
    std::int64_t skew = static_cast<std::int64_t>(req.engine_time) - time_;
    if (boots_ == kEngineBootsMax || req.engine_boots != boots_ || skew > kSnmpTimeWindow || skew < -kSnmpTimeWindow)
      return RefuseInform(TrapResult::kStale);
  }
  BerReader scoped_reader = reader;
  if (with_priv) {
    BerElement encrypted;
    if (priv.length != kUsmPrivParamsSize || !InformKey(u, true, inform_priv_) ||
        !reader.Take(kBerOctetString, encrypted) ||
        !Usm_DesCbcDecrypt(inform_priv_, req.priv_params.data(), encrypted.content, encrypted.length))
      return RefuseInform(TrapResult::kMalformed);
    scoped_reader = BerReader(encrypted.content, encrypted.length);
  }

  BerElement scoped, context_id, context_name;
  if (!scoped_reader.Take(kBerSequence, scoped)) return RefuseInform(TrapResult::kMalformed);
  BerReader sc(scoped.content, scoped.length);
  if (!sc.Take(kBerOctetString, context_id, true) || !sc.Take(kBerOctetString, context_name, true))
    return RefuseInform(TrapResult::kMalformed);
  // The Response repeats both: an engine ID has at most 32 octets, and a
  // context name longer than any configured one is kept by nobody here.
  if (context_id.length > inform_context_engine_id_.size() || context_name.length > req.context_name.size())
    return RefuseInform(TrapResult::kMalformed);
  req.context_engine_id_length = keep_octets(context_id, req.context_engine_id);
  req.context_name_length = keep_octets(context_name, req.context_name);
  inform_context_engine_id_length_ = keep_octets(context_id, inform_context_engine_id_);
  if (!sc.Take(kBerInformRequest, pdu)) return RefuseInform(TrapResult::kMalformed);
  req.pdu_type = kBerInformRequest;
  return InformCheck::kInform;
}

std::size_t SnmpEngine::EncodeDiscoveryReport(std::span<std::uint8_t> out) {
  // Unauthenticated, as the agent's own port answers a probe.
  report_ = UsmStat::kUnknownEngineIds;
  return EncodeReport(out);
}

std::size_t SnmpEngine::EncodeInformResponse(std::span<const std::uint8_t> request_id,
                                             std::span<const std::uint8_t> bindings, std::span<std::uint8_t> out) {
  const SnmpRequest& req = *request_;
  if (req.user_index < 0 || req.pdu_type != kBerInformRequest) return 0;
  BerWriter w(std::span<std::uint8_t>(scoped_).first(kSnmpAnswerSize));
  std::size_t pdu_mark = w.Mark();
  std::size_t list_mark = w.Mark();
  w.PutRaw(bindings);
  w.Close(list_mark, kBerSequence);
  w.PutInteger(0);
  w.PutInteger(0);
  std::size_t id_mark = w.Mark();
  w.PutRaw(request_id);
  w.Close(id_mark, kBerInteger);
  w.Close(pdu_mark, kBerResponse);
  // An empty contextEngineID is repeated as this engine's ID.
  return WrapV3(w, pdu_mark, out, (req.msg_flags & 0x01) ? &inform_auth_ : nullptr,
                (req.msg_flags & 0x02) ? &inform_priv_ : nullptr,
                std::span<const std::uint8_t>(inform_context_engine_id_).first(inform_context_engine_id_length_));
}
