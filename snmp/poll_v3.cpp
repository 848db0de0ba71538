// The v3 GET, built back to front like every message of the agent, and the
// checks of the card's answer: header, security parameters, digest,
// deciphering, then the PDU as for v1 and v2c.
#include "snmp/poll_v3.h"

#include <algorithm>
#include <cstring>

#include "snmp/ber.h"

namespace {

// Builds and opens the v3 envelope around the PDU that v1 and v2c also use. Encoding makes the
// scoped PDU in a buffer of its own, enciphers it at level 2, puts the security parameters and
// header in front, and signs the finished message last. Decoding works inside the caller's buffer
// in the opposite order: the digest is checked over the octets as received before they are
// deciphered.
constexpr std::uint8_t kFlagAuth = 0x01;
constexpr std::uint8_t kFlagPriv = 0x02;
constexpr std::uint8_t kFlagReportable = 0x04;
constexpr std::int32_t kUsmModel = 3;

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

std::size_t PollV3_EncodeGet(Md5Context& md5, const PollV3Request& r, std::span<std::uint8_t> out) {
  // Keys are localized for an engine ID, so without one the request drops to level 0 whatever the
  // caller asked, and user, context, boots and time go out empty or zero.
  const bool discovery = r.engine_id.empty();
  const int level = discovery ? 0 : r.level;
  const bool auth = level >= 1, priv = level >= 2;
  if ((auth && (!r.auth || !g_crypto.Usm_AuthDigest)) || (priv && (!r.priv || !g_crypto.Des_EncryptBlock)) || r.engine_id.size() > kPollEngineIdSize || r.user.size() > 32 ||
      r.context.size() > 32)
    return 0;

  // The scoped PDU first, on its own: it may have to be enciphered.
  std::array<std::uint8_t, kPollDatagramSize> scoped{};
  // Eight octets stay free for the padding: at most 1492 are written, and rounding up gives at
  // most 1496 of the 1500.
  BerWriter w(std::span<std::uint8_t>(scoped).first(kPollDatagramSize - 8));
  const std::size_t end = w.Mark();
  PollMessage_PutGetPdu(w, r.request_id);
  w.PutOctets(bytes(r.context), static_cast<std::uint16_t>(discovery ? 0 : r.context.size()));
  w.PutOctets(r.engine_id.data(), static_cast<std::uint16_t>(r.engine_id.size()));
  w.Close(end, kBerSequence);
  const std::size_t scoped_length = w.Finish();
  if (scoped_length == 0) return 0;
  std::size_t payload = scoped_length;
  std::array<std::uint8_t, kUsmPrivParamsSize> privacy{};
  if (priv) {
    // DES-CBC takes whole blocks of 8: a scoped PDU of 61 octets gives 68 / 8 * 8 = 64, and one of
    // 64 stays 64.
    payload = (scoped_length + 7) / 8 * 8;
    std::fill(scoped.begin() + static_cast<std::ptrdiff_t>(scoped_length),
              scoped.begin() + static_cast<std::ptrdiff_t>(payload), 0);
    privacy = Usm_PrivacyParameters(static_cast<std::uint16_t>(r.boots), r.salt);
    if (!Usm_DesCbcEncrypt(*r.priv, privacy.data(), scoped.data(), payload)) return 0;
  }

  BerWriter m(out);
  const std::size_t message = m.Mark();
  const std::size_t wrapped = m.Mark();
  m.PutRaw(std::span(scoped).first(payload));
  if (priv) m.Close(wrapped, kBerOctetString);
  const std::size_t security = m.Mark();
  const std::size_t params = m.Mark();
  static constexpr std::array<std::uint8_t, kUsmAuthParamsSize> zeros{};
  m.PutOctets(privacy.data(), priv ? kUsmPrivParamsSize : 0);
  m.PutOctets(zeros.data(), auth ? kUsmAuthParamsSize : 0);
  // The message length is unknown until Finish, so the digest's place is kept as a distance from
  // the end, past its 2 octets of tag and length. With a buffer of 1500 and a mark of 1400 that is
  // 98; in a finished message of 150 octets the digest begins at 52.
  const std::size_t digest_from_end = out.size() - (m.Mark() + 2);
  m.PutOctets(bytes(r.user), static_cast<std::uint16_t>(discovery ? 0 : r.user.size()));
  m.PutInteger(discovery ? 0 : r.time);
  m.PutInteger(discovery ? 0 : r.boots);
  m.PutOctets(r.engine_id.data(), static_cast<std::uint16_t>(r.engine_id.size()));
  m.Close(params, kBerSequence);
  m.Close(security, kBerOctetString);
  const std::size_t global = m.Mark();
  // Reportable is set at each level, so that the card may answer a request it refuses with a
  // Report.
  const std::uint8_t flags =
      static_cast<std::uint8_t>((auth ? kFlagAuth : 0) | (priv ? kFlagPriv : 0) | kFlagReportable);
  m.PutInteger(kUsmModel);
  m.PutOctets(&flags, 1);
  m.PutInteger(static_cast<std::int64_t>(kPollDatagramSize));
  m.PutInteger(r.msg_id);
  m.Close(global, kBerSequence);
  m.PutInteger(3);
  m.Close(message, kBerSequence);
  const std::size_t length = m.Finish();
  // Signing comes last because the digest covers the whole message, with zeros in its own field.
  if (length && auth) Usm_SignMessage(md5, *r.auth, out.data(), length, out.data() + (length - digest_from_end));
  return length;
}

bool PollV3_DecodeAnswer(Md5Context& md5, std::uint8_t* data, std::size_t length, const PollV3Keys& keys,
                         PollV3Answer& out) {
  out = PollV3Answer{};
  if (!data || length == 0 || length > kPollDatagramSize) return false;
  BerReader top(data, length);
  BerElement message;
  if (!top.Take(kBerSequence, message)) return false;
  BerReader m(message.content, message.length);
  std::int32_t version = 0, max_size = 0, model = 0;
  BerElement global, flags, security;
  if (!m.TakeInteger(version) || version != 3 || !m.Take(kBerSequence, global)) return false;
  BerReader g(global.content, global.length);
  if (!g.TakeInteger(out.msg_id) || !g.TakeInteger(max_size) || !g.Take(kBerOctetString, flags) ||
      flags.length != 1 || !g.TakeInteger(model) || model != kUsmModel)
    return false;
  out.flags = flags.content[0];
  const bool auth = out.flags & kFlagAuth, priv = out.flags & kFlagPriv;
  // USM has no level with privacy alone, so such flags are refused before a key is used.
  if (priv && !auth) return false;

  if (!m.Take(kBerOctetString, security)) return false;
  BerReader sp(security.content, security.length);
  BerElement params, engine, user, digest, privacy;
  if (!sp.Take(kBerSequence, params)) return false;
  BerReader p(params.content, params.length);
  if (!p.Take(kBerOctetString, engine, true) || engine.length > kPollEngineIdSize) return false;
  if (!p.TakeInteger(out.boots) || !p.TakeInteger(out.time)) return false;
  if (!p.Take(kBerOctetString, user, true) || !p.Take(kBerOctetString, digest, true) ||
      !p.Take(kBerOctetString, privacy, true))
    return false;
  // The length was bounded above to fit this array. These fields are filled before the digest
  // check, so they count only after a true result.
  std::memcpy(out.engine_id.data(), engine.content, engine.length);
  out.engine_id_length = engine.length;

  if (auth) {
    // Only the card whose keys these are, with the digest they give.
    if (!keys.auth || digest.length != kUsmAuthParamsSize || !g_crypto.Usm_AuthDigest ||
        keys.engine_id.size() != engine.length ||
        !std::equal(keys.engine_id.begin(), keys.engine_id.end(), engine.content))
      return false;
    std::array<std::uint8_t, kUsmAuthParamsSize> received{};
    std::memcpy(received.data(), digest.content, kUsmAuthParamsSize);
    // The element points into data, so this restores the zeros the digest was computed over. The
    // received digest has to be saved first.
    std::memset(digest.content, 0, kUsmAuthParamsSize);
    if (!Usm_CheckDigest(md5, *keys.auth, data, length, received.data())) return false;
  }

  BerElement scoped;
  if (priv) {
    BerElement encrypted;
    if (!keys.priv || !g_crypto.Des_DecryptBlock || privacy.length != kUsmPrivParamsSize || !m.Take(kBerOctetString, encrypted, true) ||
        !Usm_DesCbcDecrypt(*keys.priv, privacy.content, encrypted.content, encrypted.length))
      return false;
    // Padding left after the sequence is ignored: the reader need not be used up.
    BerReader plain(encrypted.content, encrypted.length);
    if (!plain.Take(kBerSequence, scoped)) return false;
  } else if (!m.Take(kBerSequence, scoped)) {
    return false;
  }
  BerReader s(scoped.content, scoped.length);
  BerElement context_engine, context_name, pdu;
  if (!s.Take(kBerOctetString, context_engine, true) || !s.Take(kBerOctetString, context_name, true)) return false;
  // Trying Report next relies on a failed Take leaving the reader where it was.
  if (s.Take(kBerResponse, pdu)) {
    out.report = false;
  } else if (s.Take(kBerReport, pdu)) {
    out.report = true;
  } else {
    return false;
  }
  return PollMessage_DecodePdu(pdu, out.pdu);
}
