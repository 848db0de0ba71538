// Builds trap messages (v1, v2c, InformRequest, v3 with HMAC-MD5-96 and
// DES-CBC) with the agent's own BER writer, cipher table and USM steps, so
// that tests, benchmarks and fuzz seeds can make exactly the datagram a case
// needs, including malformed ones. Header-only: benchmarks and fuzz targets
// include it without the test support library. The v3 builder needs
// Crypto_Init.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "snmp/ber.h"
#include "crypto/crypto.h"
#include "snmp/usm.h"

namespace trap_builder {

using Bytes = std::vector<std::uint8_t>;
using Arcs = std::vector<std::uint32_t>;

// One variable binding: a name and a value of the given tag (integer-like
// tags use `integer`, 0x04 uses `text`, 0x06 uses `oid`).
struct Binding {
  Arcs name;
  std::uint8_t tag = kBerInteger;
  std::int64_t integer = 0;
  std::string text;
  Arcs oid;
};

inline Binding UpTime(std::int64_t ticks = 1234) { return {{1, 3, 6, 1, 2, 1, 1, 3, 0}, kBerTimeTicks, ticks, {}, {}}; }
inline Binding TrapOid(Arcs oid) { return {{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, kBerOid, 0, {}, std::move(oid)}; }
inline Binding Integer(Arcs name, std::int64_t v) { return {std::move(name), kBerInteger, v, {}, {}}; }
inline Binding Text(Arcs name, std::string text) { return {std::move(name), kBerOctetString, 0, std::move(text), {}}; }

inline void put_oid(BerWriter& w, const Arcs& arcs) {
  w.PutOid(BerOid{static_cast<std::uint16_t>(arcs.size()), const_cast<std::uint32_t*>(arcs.data())});
}

inline void put_text(BerWriter& w, const std::string& text, std::uint8_t tag = kBerOctetString) {
  w.PutOctets(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint16_t>(text.size()), tag);
}

inline void put_bindings(BerWriter& w, const std::vector<Binding>& bindings) {
  std::size_t list = w.Mark();
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    std::size_t one = w.Mark();
    if (it->tag == kBerOid) put_oid(w, it->oid);
    else if (it->tag == kBerOctetString) put_text(w, it->text);
    else w.PutInteger(it->integer, it->tag);
    put_oid(w, it->name);
    w.Close(one, kBerSequence);
  }
  w.Close(list, kBerSequence);
}

inline Bytes finish(BerWriter& w, std::uint8_t* buffer) {
  std::size_t n = w.Finish();
  return Bytes(buffer, buffer + n);
}

// SNMPv1 Trap-PDU; the agent-addr is 4 (or 16) octets.
inline Bytes V1(const std::string& community, const Arcs& enterprise, const Bytes& agent_addr, int generic,
                int specific) {
  std::uint8_t buffer[2048];
  BerWriter w(buffer);
  std::size_t message = w.Mark();
  std::size_t pdu = w.Mark();
  put_bindings(w, {});
  w.PutInteger(1234, kBerTimeTicks);
  w.PutInteger(specific);
  w.PutInteger(generic);
  w.PutOctets(agent_addr.data(), static_cast<std::uint16_t>(agent_addr.size()), kBerIpAddress);
  put_oid(w, enterprise);
  w.Close(pdu, kBerTrap);
  put_text(w, community);
  w.PutInteger(0);
  w.Close(message, kBerSequence);
  return finish(w, buffer);
}

inline void put_pdu(BerWriter& w, std::uint8_t tag, const std::vector<Binding>& bindings) {
  std::size_t pdu = w.Mark();
  put_bindings(w, bindings);
  w.PutInteger(0);
  w.PutInteger(0);
  w.PutInteger(4711);
  w.Close(pdu, tag);
}

// A community-based message (version 1 = v2c, 2 = InformRequest form).
inline Bytes V2(int version, const std::string& community, std::uint8_t pdu_tag, const std::vector<Binding>& bindings) {
  std::uint8_t buffer[2048];
  BerWriter w(buffer);
  std::size_t message = w.Mark();
  put_pdu(w, pdu_tag, bindings);
  put_text(w, community);
  w.PutInteger(version);
  w.Close(message, kBerSequence);
  return finish(w, buffer);
}

struct V3Params {
  Bytes engine_id = {0x80, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
  std::string user = "manager";
  std::uint8_t flags = 0x03;  // bit 0 authentication, bit 1 privacy
  std::string auth_password = "authpass123";
  std::string priv_password = "privpass123";
  Bytes salt = {0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44};
  std::size_t auth_length = 12;  // octets of msgAuthenticationParameters
  bool corrupt_digest = false;
  std::size_t cipher_trim = 0;  // octets cut from the end of the ciphertext
  std::int32_t boots = 2;       // msgAuthoritativeEngineBoots
  std::int32_t time = 300;      // msgAuthoritativeEngineTime
};

inline UsmKey localized_key(const std::string& password, const Bytes& engine) {
  Md5Context md5;
  UsmKey key{};
  g_crypto.Usm_PasswordToKey(md5, key.data(), password.data(), static_cast<std::uint8_t>(password.size()),
                             engine.data(), engine.size());
  return key;
}

// An SNMPv3 SNMPv2-Trap with the given bindings, authenticated and enciphered
// as the flags say.
inline Bytes V3(const V3Params& p, const std::vector<Binding>& bindings, std::uint8_t pdu_tag = kBerSnmpV2Trap) {
  std::uint8_t scoped_buffer[2048];
  BerWriter s(scoped_buffer);
  std::size_t scoped_mark = s.Mark();
  put_pdu(s, pdu_tag, bindings);
  put_text(s, "");
  s.PutOctets(p.engine_id.data(), static_cast<std::uint16_t>(p.engine_id.size()));
  s.Close(scoped_mark, kBerSequence);
  Bytes scoped = finish(s, scoped_buffer);

  bool privacy = p.flags & 0x02;
  if (privacy) {
    scoped.resize((scoped.size() + 7) / 8 * 8, 0);
    Usm_DesCbcEncrypt(localized_key(p.priv_password, p.engine_id), p.salt.data(), scoped.data(), scoped.size());
    scoped.resize(scoped.size() - p.cipher_trim);
  }

  std::uint8_t buffer[2048];
  BerWriter w(buffer);
  std::size_t message = w.Mark();
  if (privacy) w.PutOctets(scoped.data(), static_cast<std::uint16_t>(scoped.size()));
  else w.PutRaw(scoped);

  std::size_t wrapper = w.Mark();
  std::size_t params = w.Mark();
  Bytes salt = privacy ? p.salt : Bytes{};
  w.PutOctets(salt.data(), static_cast<std::uint16_t>(salt.size()));
  Bytes zeros(p.flags & 0x01 ? p.auth_length : 0, 0);
  w.PutOctets(zeros.data(), static_cast<std::uint16_t>(zeros.size()));
  std::size_t auth_from_end = sizeof buffer - w.Mark();
  put_text(w, p.user);
  w.PutInteger(p.time);
  w.PutInteger(p.boots);
  w.PutOctets(p.engine_id.data(), static_cast<std::uint16_t>(p.engine_id.size()));
  w.Close(params, kBerSequence);
  w.Close(wrapper, kBerOctetString);

  std::size_t global = w.Mark();
  w.PutInteger(3);  // USM
  w.PutOctets(&p.flags, 1);
  w.PutInteger(1472);
  w.PutInteger(99);
  w.Close(global, kBerSequence);
  w.PutInteger(3);
  w.Close(message, kBerSequence);
  Bytes out = finish(w, buffer);

  if ((p.flags & 0x01) && p.auth_length == 12) {
    std::uint8_t* digest = out.data() + out.size() - auth_from_end + 2;
    Md5Context md5;
    Usm_SignMessage(md5, localized_key(p.auth_password, p.engine_id), out.data(), out.size(), digest);
    if (p.corrupt_digest) digest[0] ^= 1;
  }
  return out;
}

}  // namespace trap_builder
