// A small SNMP client for tests and benchmarks: builds SNMPv1/v2c and SNMPv3
// (HMAC-MD5-96, DES-CBC) messages, parses answers and traps, and exchanges
// datagrams over UDP on the loopback. Header-only so that benchmark
// programs, which link only the agent library, can use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "snmp/ber.h"
#include "snmp/usm.h"

using SnmpBytes = std::vector<std::uint8_t>;

// One binding: name, and a value by tag (integer tags, octet strings, OIDs).
struct SnmpVar {
  std::vector<std::uint32_t> oid;
  // The tag decides which value field counts: integer for the number types, text for octet strings
  // and addresses, oid_value for OIDs. Null, the default, uses none of them, as a request needs.
  std::uint8_t tag = kBerNull;
  // 64 bits wide so that an unsigned 32-bit counter such as 4294967295 stays positive.
  std::int64_t integer = 0;
  std::string text;
  std::vector<std::uint32_t> oid_value;
};

inline std::vector<std::uint32_t> Snmp_Oid(const std::string& dotted) {
  std::vector<std::uint32_t> arcs;
  std::size_t pos = 0;
  while (pos <= dotted.size()) {
    std::size_t dot = dotted.find('.', pos);
    if (dot == std::string::npos) dot = dotted.size();
    // Empty parts are skipped, so ".1.3.6" and "1.3.6" both give {1, 3, 6} and "" gives no arcs. A
    // part that does not begin with a number makes std::stoul throw.
    if (dot > pos) arcs.push_back(static_cast<std::uint32_t>(std::stoul(dotted.substr(pos, dot - pos))));
    pos = dot + 1;
  }
  return arcs;
}

inline std::string Snmp_OidText(const std::vector<std::uint32_t>& arcs) {
  std::string s;
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(arcs[i]);
  }
  return s;
}

inline SnmpVar Snmp_Null(const std::string& oid) { return SnmpVar{Snmp_Oid(oid), kBerNull, 0, {}, {}}; }
inline SnmpVar Snmp_Int(const std::string& oid, std::int64_t v) { return SnmpVar{Snmp_Oid(oid), kBerInteger, v, {}, {}}; }
inline SnmpVar Snmp_Text(const std::string& oid, const std::string& t) {
  return SnmpVar{Snmp_Oid(oid), kBerOctetString, 0, t, {}};
}

// The security of a v3 message. flags: bit 0 authentication, bit 1 privacy,
// bit 2 reportable.
struct SnmpV3Params {
  SnmpBytes engine_id;
  std::int32_t boots = 0;
  std::int32_t time = 0;
  std::string user;
  std::uint8_t flags = 0x04;
  std::string context;
  // When empty, Snmp_BuildV3Raw sends engine_id in its place.
  SnmpBytes context_engine_id;
  UsmKey auth{};
  UsmKey priv{};
  // Becomes the last four bytes of the privacy parameters. The builders take the parameters as
  // const and do not advance it, so a caller who wants a new salt for each message must change it.
  std::uint32_t salt = 0;
  std::int32_t msg_id = 1;
  // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
  std::int32_t max_size = 65507;
};

namespace snmp_client_detail {

inline void put_vars(BerWriter& w, const std::vector<SnmpVar>& vars) {
  std::size_t list = w.Mark();
  // BerWriter fills its buffer from the end towards the front, so whatever comes last on the wire
  // is written first: the last binding before the first, and in each binding the value before the
  // name. Close then puts the tag and length in front of all that was written since the matching
  // Mark.
  for (std::size_t i = vars.size(); i-- > 0;) {
    const SnmpVar& v = vars[i];
    std::size_t mark = w.Mark();
    std::vector<std::uint32_t> value_arcs(v.oid_value);
    // BerOid is a count and a pointer. The padding up to kBerMaxArcs is not encoded, because the
    // count is taken from the unpadded vector.
    value_arcs.resize(kBerMaxArcs);
    BerValue value;
    value.tag = v.tag;
    value.integer = static_cast<std::int32_t>(v.integer);
    value.octets = BerOctets{reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.text.data())),
                             static_cast<std::uint16_t>(v.text.size()), static_cast<std::uint16_t>(v.text.size())};
    value.oid = BerOid{static_cast<std::uint16_t>(v.oid_value.size()), value_arcs.data()};
    // The number types bypass BerValue, whose integer was narrowed to a signed 32-bit value above.
    // A Counter32 of 4294967295 would be -1 there; the unsigned cast here keeps it positive, while
    // a plain INTEGER keeps its sign.
    if (v.tag == kBerInteger || v.tag == kBerTimeTicks || v.tag == kBerCounter32 || v.tag == kBerGauge32)
      w.PutInteger(v.tag == kBerInteger ? v.integer : static_cast<std::uint32_t>(v.integer), v.tag);
    else
      w.PutValue(value);
    std::vector<std::uint32_t> name(v.oid);
    name.resize(kBerMaxArcs);
    w.PutOid(BerOid{static_cast<std::uint16_t>(v.oid.size()), name.data()});
    w.Close(mark, kBerSequence);
  }
  w.Close(list, kBerSequence);
}

inline void put_pdu(BerWriter& w, std::uint8_t pdu, std::int32_t request_id, const std::vector<SnmpVar>& vars,
                    std::int32_t error_status = 0, std::int32_t error_index = 0) {
  // On the wire the order is request id, error status, error index, bindings, hence the reverse
  // here. A GetBulk request uses the two error fields as non-repeaters and max-repetitions; the
  // message builders below leave both 0.
  std::size_t mark = w.Mark();
  put_vars(w, vars);
  w.PutInteger(error_index);
  w.PutInteger(error_status);
  w.PutInteger(request_id);
  w.Close(mark, pdu);
}

inline void put_text(BerWriter& w, const std::string& s) {
  w.PutOctets(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<std::uint16_t>(s.size()));
}

inline SnmpBytes finish(BerWriter& w, std::vector<std::uint8_t>& buffer) {
  std::size_t n = w.Finish();
  // This shrinks the caller's buffer as well as the returned copy, so an offset that depends on
  // the full buffer size must be worked out before finish is called.
  buffer.resize(n);
  return buffer;
}

}  // namespace snmp_client_detail

// A v1 (version 0) or v2c (version 1) message.
inline SnmpBytes Snmp_BuildCommunity(int version, const std::string& community, std::uint8_t pdu,
                                     std::int32_t request_id, const std::vector<SnmpVar>& vars) {
  using namespace snmp_client_detail;
  SnmpBytes buffer(65536);
  BerWriter w(buffer);
  std::size_t mark = w.Mark();
  // Backwards again: the wire order is version, community, PDU.
  put_pdu(w, pdu, request_id, vars);
  put_text(w, community);
  w.PutInteger(version);
  w.Close(mark, kBerSequence);
  return finish(w, buffer);
}

// A v3 message around an already encoded PDU (tag, length, content).
inline SnmpBytes Snmp_BuildV3Raw(const SnmpV3Params& p, const SnmpBytes& pdu) {
  using namespace snmp_client_detail;
  // The scoped PDU gets a buffer of its own because it must be complete, padded and enciphered
  // before the outer message can enclose it.
  SnmpBytes scoped_buffer(65536);
  BerWriter s(scoped_buffer);
  std::size_t scoped_mark = s.Mark();
  s.PutRaw(pdu);
  put_text(s, p.context);
  s.PutOctets(p.context_engine_id.empty() ? p.engine_id.data() : p.context_engine_id.data(),
              static_cast<std::uint16_t>(p.context_engine_id.empty() ? p.engine_id.size() : p.context_engine_id.size()));
  s.Close(scoped_mark, kBerSequence);
  SnmpBytes scoped = finish(s, scoped_buffer);

  const bool auth = p.flags & 1, priv = p.flags & 2;
  std::array<std::uint8_t, 8> privacy{};
  if (priv) {
    // DES-CBC needs whole 8-byte blocks: 45 bytes grow to 48. The added zeros lie behind the end
    // of the scoped PDU's own sequence, so a reader that goes by its length passes over them.
    scoped.resize((scoped.size() + 7) / 8 * 8, 0);
    // The privacy parameters are boots, then salt, both with the high byte first: boots 1 and salt
    // 0x01020304 give 00 00 00 01 01 02 03 04. The same eight bytes go out in the message, as the
    // receiver needs them to decipher.
    for (int i = 0; i < 4; ++i) privacy[4 + i] = static_cast<std::uint8_t>(p.salt >> (24 - 8 * i));
    privacy[0] = static_cast<std::uint8_t>(p.boots >> 24);
    privacy[1] = static_cast<std::uint8_t>(p.boots >> 16);
    privacy[2] = static_cast<std::uint8_t>(p.boots >> 8);
    privacy[3] = static_cast<std::uint8_t>(p.boots);
    Usm_DesCbcEncrypt(p.priv, privacy.data(), scoped.data(), scoped.size());
  }
  SnmpBytes buffer(65536);
  BerWriter w(buffer);
  std::size_t message = w.Mark();
  std::size_t payload = w.Mark();
  w.PutRaw(scoped);
  // Only an enciphered payload is wrapped in an octet string; a plain one stands in the message as
  // the sequence it already is.
  if (priv) w.Close(payload, kBerOctetString);
  // Two marks at the same place: the parameters form a sequence, and that sequence is the content
  // of an octet string. The inner mark must be closed first.
  std::size_t sec = w.Mark();
  std::size_t params = w.Mark();
  w.PutOctets(privacy.data(), priv ? 8 : 0);
  // The digest is computed over the whole message with its own 12 bytes set to zero, so zeros hold
  // the place until the message is finished.
  static const std::array<std::uint8_t, 12> zeros{};
  w.PutOctets(zeros.data(), auth ? 12 : 0);
  // The octet string just written starts at Mark with its tag and length byte, so the digest
  // starts two bytes further on. Its distance from the end is kept because what is still to come
  // goes in front and does not change it. With a start at 65400 the distance is 65536 - 65402 =
  // 134; in a finished message of 300 bytes the digest is then at offset 166.
  std::size_t digest_from_end = buffer.size() - (w.Mark() + 2);
  put_text(w, p.user);
  w.PutInteger(p.time);
  w.PutInteger(p.boots);
  w.PutOctets(p.engine_id.data(), static_cast<std::uint16_t>(p.engine_id.size()));
  w.Close(params, kBerSequence);
  w.Close(sec, kBerOctetString);
  std::size_t global = w.Mark();
  // This 3 is the security model (USM); the one written after the header is closed is the message
  // version.
  w.PutInteger(3);
  w.PutOctets(&p.flags, 1);
  w.PutInteger(p.max_size);
  w.PutInteger(p.msg_id);
  w.Close(global, kBerSequence);
  w.PutInteger(3);
  w.Close(message, kBerSequence);
  SnmpBytes out = finish(w, buffer);
  if (auth) {
    Md5Context md5;
    // Signing has to be the last step, since a later change to any byte would invalidate the
    // digest.
    Usm_SignMessage(md5, p.auth, out.data(), out.size(), out.data() + (out.size() - digest_from_end));
  }
  return out;
}

inline SnmpBytes Snmp_BuildV3(const SnmpV3Params& p, std::uint8_t pdu, std::int32_t request_id,
                              const std::vector<SnmpVar>& vars) {
  using namespace snmp_client_detail;
  SnmpBytes buffer(65536);
  BerWriter w(buffer);
  put_pdu(w, pdu, request_id, vars);
  return Snmp_BuildV3Raw(p, finish(w, buffer));
}

// A parsed message (answer, report or trap).
struct SnmpAnswer {
  // Set only at the very end of Snmp_Parse. After an early return it is false, yet the fields read
  // up to then are filled, so the engine id, boots and time of an enciphered answer can be read
  // without the key.
  bool ok = false;
  std::int32_t version = -1;
  std::string community;
  std::uint8_t flags = 0;
  std::int32_t msg_id = 0;
  std::int32_t max_size = 0;
  SnmpBytes engine_id;
  std::int32_t boots = 0;
  std::int32_t time = 0;
  std::string user;
  SnmpBytes auth_params;
  SnmpBytes priv_params;
  // Separate from ok: a message with a wrong digest is still parsed. It stays false when no
  // authentication key was given or the field is not 12 bytes long.
  bool digest_ok = false;
  SnmpBytes context_engine_id;
  std::string context;
  std::uint8_t pdu = 0;
  std::int32_t request_id = 0;
  std::int32_t error_status = 0;
  std::int32_t error_index = 0;
  std::vector<SnmpVar> vars;
  // v1 Trap-PDU fields.
  std::vector<std::uint32_t> enterprise;
  SnmpBytes agent_addr;
  std::int32_t generic = 0;
  std::int32_t specific = 0;
  std::int64_t timestamp = 0;
};

// Parses a message; with keys it checks the digest and deciphers.
inline SnmpAnswer Snmp_Parse(SnmpBytes message, const UsmKey* auth = nullptr, const UsmKey* priv = nullptr) {
  SnmpAnswer a;
  BerElement e, x;
  BerReader top(message.data(), message.size());
  if (!top.Take(kBerSequence, e)) return a;
  BerReader r(e.content, e.length);
  if (!r.TakeInteger(a.version)) return a;
  // Both helpers copy, because an element points into message or plain, and those are gone when
  // the function returns.
  auto text = [](const BerElement& el) { return std::string(reinterpret_cast<char*>(el.content), el.length); };
  auto bytes = [](const BerElement& el) { return SnmpBytes(el.content, el.content + el.length); };
  BerReader pdu_reader = r;
  // Declared outside the v3 branch because pdu_reader still points into it after that branch has
  // ended.
  SnmpBytes plain;
  if (a.version != 3) {
    if (!r.Take(kBerOctetString, x, true)) return a;
    a.community = text(x);
    pdu_reader = r;
  } else {
    BerElement g, flags, sp, seq, eid, user, ap, pp;
    if (!r.Take(kBerSequence, g)) return a;
    BerReader gr(g.content, g.length);
    if (!gr.TakeInteger(a.msg_id) || !gr.TakeInteger(a.max_size) || !gr.Take(kBerOctetString, flags)) return a;
    a.flags = flags.content[0];
    if (!r.Take(kBerOctetString, sp)) return a;
    BerReader s0(sp.content, sp.length);
    if (!s0.Take(kBerSequence, seq)) return a;
    BerReader s(seq.content, seq.length);
    if (!s.Take(kBerOctetString, eid, true) || !s.TakeInteger(a.boots) || !s.TakeInteger(a.time) ||
        !s.Take(kBerOctetString, user, true) || !s.Take(kBerOctetString, ap, true) || !s.Take(kBerOctetString, pp, true))
      return a;
    a.engine_id = bytes(eid);
    a.user = text(user);
    // The received digest must be copied before the check below overwrites it with zeros in the
    // message.
    a.auth_params = bytes(ap);
    a.priv_params = bytes(pp);
    if (auth && ap.length == 12) {
      // Restores the zeros the sender signed over. message is a by-value parameter, so the
      // caller's bytes stay as they were.
      std::memset(ap.content, 0, 12);
      Md5Context md5;
      a.digest_ok = Usm_CheckDigest(md5, *auth, message.data(), e.size, a.auth_params.data());
    }
    BerReader sr = r;
    if (a.flags & 2) {
      BerElement enc;
      if (!priv || pp.length != 8 || !r.Take(kBerOctetString, enc)) return a;
      plain.assign(enc.content, enc.content + enc.length);
      if (!Usm_DesCbcDecrypt(*priv, a.priv_params.data(), plain.data(), plain.size())) return a;
      sr = BerReader(plain.data(), plain.size());
    }
    BerElement scoped, cid, cname;
    if (!sr.Take(kBerSequence, scoped)) return a;
    BerReader sc(scoped.content, scoped.length);
    if (!sc.Take(kBerOctetString, cid, true) || !sc.Take(kBerOctetString, cname, true)) return a;
    a.context_engine_id = bytes(cid);
    a.context = text(cname);
    pdu_reader = sc;
  }
  BerElement pdu;
  if (!pdu_reader.TakeAny(pdu)) return a;
  a.pdu = pdu.tag;
  BerReader p(pdu.content, pdu.length);
  // A v1 trap has no request id or error fields; enterprise, agent address, trap numbers and
  // timestamp take their place. The binding list that follows is read alike for both.
  if (a.pdu == kBerTrap) {
    BerElement ent, addr, ts;
    std::array<std::uint32_t, kBerMaxArcs> arcs{};
    BerOid oid{0, arcs.data()};
    if (!p.Take(kBerOid, ent) || !Ber_DecodeOid(ent.content, oid, ent.length)) return a;
    a.enterprise.assign(arcs.begin(), arcs.begin() + oid.count);
    if (!p.Take(kBerIpAddress, addr, true)) return a;
    a.agent_addr = bytes(addr);
    if (!p.TakeInteger(a.generic) || !p.TakeInteger(a.specific) || !p.Take(kBerTimeTicks, ts)) return a;
    // The cast reads the 32 bits as unsigned, so a value past 2147483647 does not turn negative.
    a.timestamp = static_cast<std::uint32_t>(Ber_DecodeInteger(ts.content, ts.length));
  } else if (!p.TakeInteger(a.request_id) || !p.TakeInteger(a.error_status) || !p.TakeInteger(a.error_index)) {
    return a;
  }
  BerElement list;
  if (!p.Take(kBerSequence, list, true)) return a;
  BerReader l(list.content, list.length);
  // An empty list is valid and leaves vars empty. A malformed binding ends the parse with ok
  // false, but the bindings before it remain in vars.
  while (l.left() > 0) {
    BerElement vb, name, value;
    if (!l.Take(kBerSequence, vb)) return a;
    BerReader b(vb.content, vb.length);
    std::array<std::uint32_t, kBerMaxArcs> arcs{};
    BerOid oid{0, arcs.data()};
    if (!b.Take(kBerOid, name) || !Ber_DecodeOid(name.content, oid, name.length) || !b.TakeAny(value)) return a;
    SnmpVar v;
    v.oid.assign(arcs.begin(), arcs.begin() + oid.count);
    // For a tag not handled below, such as a v2c exception like noSuchObject, the tag alone tells
    // the result and the value fields keep their defaults.
    v.tag = value.tag;
    if (value.tag == kBerInteger) v.integer = Ber_DecodeInteger(value.content, value.length);
    if (value.tag == kBerTimeTicks || value.tag == kBerCounter32 || value.tag == kBerGauge32)
      v.integer = static_cast<std::uint32_t>(Ber_DecodeInteger(value.content, value.length));
    // An IpAddress is stored as its raw bytes, not as dotted text.
    if (value.tag == kBerOctetString || value.tag == kBerIpAddress) v.text = text(value);
    if (value.tag == kBerOid) {
      std::array<std::uint32_t, kBerMaxArcs> varcs{};
      BerOid vo{0, varcs.data()};
      // An OID value that cannot be decoded leaves oid_value empty, but the binding is kept and
      // the parse goes on.
      if (Ber_DecodeOid(value.content, vo, value.length)) v.oid_value.assign(varcs.begin(), varcs.begin() + vo.count);
    }
    a.vars.push_back(v);
  }
  a.ok = true;
  return a;
}

// The security of a message to the engine a discovery Report named: its
// engine ID, boots and time, the user and flags, and the user's keys
// localized for that engine (an empty password gives no key).
inline SnmpV3Params Snmp_ParamsFor(const SnmpAnswer& report, const std::string& user, std::uint8_t flags,
                                   const std::string& auth = "", const std::string& priv = "") {
  SnmpV3Params p;
  p.engine_id = report.engine_id;
  p.boots = report.boots;
  p.time = report.time;
  p.user = user;
  p.flags = flags;
  Md5Context md5;
  Usm_LocalizeKey(md5, auth.c_str(), auth.size(), p.engine_id.data(), p.engine_id.size(), p.auth);
  Usm_LocalizeKey(md5, priv.c_str(), priv.size(), p.engine_id.data(), p.engine_id.size(), p.priv);
  return p;
}

// A UDP socket on the loopback for talking to an agent.
class SnmpUdpClient {
 public:
  // If no socket can be made, fd_ is -1: Send then returns false, and Receive comes back empty
  // after its timeout because poll ignores negative descriptors.
  SnmpUdpClient() { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  ~SnmpUdpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  SnmpUdpClient(const SnmpUdpClient&) = delete;
  SnmpUdpClient& operator=(const SnmpUdpClient&) = delete;
  int fd() const { return fd_; }

  bool Send(std::uint16_t port, const SnmpBytes& message) {
    // The socket is not connected, so one client can send to several ports, and Receive takes the
    // next datagram whoever sent it.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(message.size());
  }
  // The next datagram within timeout_ms, or empty.
  SnmpBytes Receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    // Larger than a UDP payload can be, so recv does not cut a datagram short.
    SnmpBytes buffer(65536);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  SnmpBytes Exchange(std::uint16_t port, const SnmpBytes& message, int timeout_ms = 2000) {
    // Sends once, without a retry. A late answer to an earlier request may still be queued and
    // would be returned first; comparing request_id or msg_id tells them apart.
    if (!Send(port, message)) return {};
    return Receive(timeout_ms);
  }

 private:
  int fd_ = -1;
};
