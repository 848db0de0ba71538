// Trap forwarding: the agent-address choice over an injected interface
// table, the rebuilt trap of each version (parsed back with the test
// client, v3 deciphered and its digest checked) and the targets it goes to.
#include "snmp/trap_forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "snmp/trap_receiver.h"
#include "tests/support/settings_text.h"
#include "tests/support/snmp_client.h"
#include "tests/support/trap_builder.h"
#include "util/host_info.h"

namespace {

// A colon in the text marks it as IPv6. The numbers 10 and 2 are the Linux values of AF_INET6 and
// AF_INET. The text must fit h.address with its terminating null, since strcpy checks no length.
HostAddress host(const char* address, std::uint32_t prefix) {
  HostAddress h{};
  h.family = std::strchr(address, ':') ? 10 : 2;
  std::strcpy(h.address, address);
  h.prefix_length = prefix;
  return h;
}

// Returns the whole sockaddr_storage, which is large enough for either family, so callers can pass
// its address without knowing which one it holds. The port stays 0.
sockaddr_storage sender(const char* address) {
  sockaddr_storage s{};
  if (std::strchr(address, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
  }
  return s;
}

std::string text_of(const ForwardAddress& a) {
  char text[INET6_ADDRSTRLEN] = "";
  // Length 0 means no address and gives an empty text. Length 4 is read as IPv4, any other length
  // as the 16 octets of an IPv6 address.
  if (a.length) ::inet_ntop(a.length == 4 ? AF_INET : AF_INET6, a.octets.data(), text, sizeof text);
  return text;
}

TEST(TrapForwardTest, AgentAddressIsChosenByPrefix) {
  std::vector<HostAddress> two = {host("192.168.1.2", 24), host("10.0.0.2", 8), host("fe80::2", 64),
                                  host("2001:db8::2", 48)};
  std::vector<HostAddress> v6_only = {host("2001:db8::7", 64)};
  // The first /26 spans .128 to .191 and the second .64 to .127. Sender .65 must therefore pick
  // the second entry, while .200 lies in neither and falls back to the first.
  std::vector<HostAddress> narrow = {host("192.168.1.130", 26), host("192.168.1.70", 26)};
  struct Case {
    const std::vector<HostAddress>* hosts;
    const char* from;  // null: no sender
    const char* chosen;
  } cases[] = {
      {&two, "10.0.0.5", "10.0.0.2"},
      {&two, nullptr, "192.168.1.2"},
      {&two, "172.16.0.1", "192.168.1.2"},  // no network holds it: first IPv4
      // A v1 agent-addr holds 4 octets: IPv6 senders get the first IPv4
      // interface, a host without IPv4 sends 0.0.0.0.
      {&two, "2001:db8:0:ffff::1", "192.168.1.2"},
      {&two, "2001:db9::1", "192.168.1.2"},
      {&v6_only, nullptr, "0.0.0.0"},
      {&v6_only, "10.0.0.5", "0.0.0.0"},
      {&v6_only, "2001:db8::9", "0.0.0.0"},
      {&narrow, "192.168.1.65", "192.168.1.70"},  // the /26 holds .64 to .127
      {&narrow, "192.168.1.200", "192.168.1.130"},
  };
  for (const auto& c : cases) {
    sockaddr_storage s = c.from ? sender(c.from) : sockaddr_storage{};
    // The zeroed storage of a case without sender is never handed over; a null pointer is what
    // says that there is none.
    ForwardAddress a = TrapForward_AgentAddress(*c.hosts, c.from ? &s : nullptr);
    EXPECT_EQ(a.length, 4u) << (c.from ? c.from : "no sender");
    EXPECT_EQ(text_of(a), c.chosen) << (c.from ? c.from : "no sender");
  }
  EXPECT_EQ(TrapForward_AgentAddress({}, nullptr).length, 0u);

  // The last octets are 01000001, 01111111 and 10000001 in binary. Prefix 26 compares their top
  // two bits, 01 against 01 for a and b; prefix 25 compares one bit, 0 against 1 for a and c.
  // Prefix 24 leaves the last octet out, and prefix 0 compares nothing, so it matches any pair.
  const std::uint8_t a[] = {0xC0, 0xA8, 0x01, 0x41}, b[] = {0xC0, 0xA8, 0x01, 0x7F}, c[] = {0xC0, 0xA8, 0x01, 0x81};
  EXPECT_TRUE(TrapForward_PrefixEquals(a, b, 26));
  EXPECT_FALSE(TrapForward_PrefixEquals(a, c, 25));
  EXPECT_TRUE(TrapForward_PrefixEquals(a, c, 24));
  EXPECT_TRUE(TrapForward_PrefixEquals(a, c, 0));
}

// One datagram as handed to the send callback, with the port in host byte order. The trap octets
// are copied, so they stay valid after the callback returns.
struct Sent {
  int family;
  std::string to;
  std::uint16_t port;
  SnmpBytes trap;
};

// Stands in for the socket: the context pointer must be the std::vector<Sent> that gathers the
// datagrams. Any family other than AF_INET is read as IPv6.
void collect(int family, const sockaddr* to, socklen_t, std::span<const std::uint8_t> trap, void* context) {
  char text[INET6_ADDRSTRLEN];
  std::uint16_t port;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(to);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(to);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  static_cast<std::vector<Sent>*>(context)->push_back({family, text, port, SnmpBytes(trap.begin(), trap.end())});
}

// This host sends to 192.0.2.10 from 192.168.1.2, to 127.0.0.1 from the
// loopback, and knows no route to anything else; counts its calls.
int g_route_calls = 0;
bool route_by_table(const sockaddr_in& to, ForwardAddress& local, void*) {
  ++g_route_calls;
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
  if (std::string(text) == "192.0.2.10")
    local.octets = {192, 168, 1, 2};
  else if (std::string(text) == "127.0.0.1")
    local.octets = {127, 0, 0, 1};
  else
    return false;
  local.length = 4;
  return true;
}

class TrapForwardSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Crypto_Init();
    settings_ = std::make_unique<AgentSettings>();
    Settings_Defaults(*settings_, std::time(nullptr));
    AgentSettings& s = *settings_;
    s.source_count = 1;
    s.sources[0] = {{"10.0.0.5"}, {"upsnet"}, {""}, 0, kPollPortDefault};
    // Three targets are configured but the third does not parse as an address, which is why the
    // tests expect two datagrams for each forwarded trap.
    s.forward_count = 3;
    s.forwards[0] = {{"192.0.2.10"}, 162};
    s.forwards[1] = {{"2001:db8::10"}, 1162};
    s.forwards[2] = {{"not an address"}, 162};
    s.usm_count = 3;
    s.usm_users[0] = {{"manager"}, 2, {"authpass123"}, {"privpass123"}, 2};
    s.usm_users[1] = {{"plain"}, 0, {""}, {""}, 0};
    // Differs from the first user in its name and its empty privacy password; the v3 test expects
    // no trap at all for it.
    s.usm_users[2] = {{"nopriv"}, 2, {"authpass123"}, {""}, 2};
    notice_.sourceIndex = 0;
    notice_.kind = 6;
    notice_.eventNumber = 3;
    // These two arcs and the event number form the end of the trap OID: 4, 0 and event 3 give
    // 1.3.6.1.4.1.3725.2.4.0.3.0 in a v2 or v3 trap.
    notice_.enterpriseArcs = {4, 0};
    engine_id_ = {0x80, 0x00, 0x0E, 0x8D, 0x03, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    hosts_ = {host("192.168.1.2", 24), host("10.0.0.2", 8)};
    from_ = sender("10.0.0.5");
  }

  std::vector<Sent> forward(std::uint32_t uptime = 42, ForwardRoute route = nullptr) {
    std::vector<Sent> sent;
    ForwardEngine engine{engine_id_, 1, 77, &salt_};
    TrapForward_Forward(forwarder_, notice_, *settings_, hosts_, &from_, engine, uptime, collect, &sent, route);
    return sent;
  }

  // Turns the notice into a v3 one for this user. The name is stored by length without a
  // terminator, so going from "manager" to "plain" leaves "er" behind in the array, beyond
  // userNameLength.
  void v3_user(const char* name) {
    notice_.version = 3;
    notice_.v3.userNameLength = static_cast<std::uint8_t>(std::strlen(name));
    std::memcpy(notice_.v3.userName.data(), name, notice_.v3.userNameLength);
    notice_.v3.msgId = 4711;
  }

  std::unique_ptr<AgentSettings> settings_;
  TrapNotice notice_;
  TrapForwarder forwarder_;
  UsmSalt salt_;
  std::vector<std::uint8_t> engine_id_;
  std::vector<HostAddress> hosts_;
  sockaddr_storage from_;
};

TEST_F(TrapForwardSendTest, V1TrapCarriesTheAgentAddressAndTheTrapNumbers) {
  notice_.version = 0;
  std::vector<Sent> sent = forward();
  ASSERT_EQ(sent.size(), 2u) << "the target that is no address is skipped";
  EXPECT_EQ(sent[0].to, "192.0.2.10");
  EXPECT_EQ(sent[0].port, 162);
  EXPECT_EQ(sent[1].family, AF_INET6);
  EXPECT_EQ(sent[1].to, "2001:db8::10");
  EXPECT_EQ(sent[1].port, 1162);
  // The agent address follows from the sender and the interfaces, not from the target, so both
  // targets get identical octets.
  EXPECT_EQ(sent[0].trap, sent[1].trap);
  SnmpAnswer t = Snmp_Parse(sent[0].trap);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.version, 0);
  EXPECT_EQ(t.community, "upsnet");
  EXPECT_EQ(t.pdu, kBerTrap);
  EXPECT_EQ(Snmp_OidText(t.enterprise), "1.3.6.1.4.1.3725.2.4.0");
  EXPECT_EQ(t.agent_addr, (SnmpBytes{10, 0, 0, 2}));
  // Generic trap 6 is enterpriseSpecific in SNMPv1; only with it does the specific number, here
  // the event number 3, tell the event.
  EXPECT_EQ(t.generic, 6);
  EXPECT_EQ(t.specific, 3);
  // Uptime is passed in seconds and sent in hundredths: 42 becomes 4200.
  EXPECT_EQ(t.timestamp, 4200);
  EXPECT_TRUE(t.vars.empty());

  // A simulated trap has no sender: the first IPv4 interface.
  std::vector<Sent> simulated;
  ForwardEngine engine{engine_id_, 1, 0, &salt_};
  // Called directly because forward() always passes from_, and this case needs a null sender.
  TrapForward_Forward(forwarder_, notice_, *settings_, hosts_, nullptr, engine, 0, collect, &simulated);
  ASSERT_EQ(simulated.size(), 2u);
  EXPECT_EQ(Snmp_Parse(simulated[0].trap).agent_addr, (SnmpBytes{192, 168, 1, 2}));

  // A host with IPv6 addresses only, and a card in its network.
  hosts_ = {host("fe80::2", 64), host("2001:db8::2", 64)};
  settings_->sources[0] = {{"2001:db8::5"}, {"upsnet"}, {""}, 0, kPollPortDefault};
  from_ = sender("2001:db8::5");
  sent = forward();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Snmp_Parse(sent[0].trap).agent_addr, (SnmpBytes{0, 0, 0, 0}));
}

// With a route, each IPv4 target gets the v1 agent-addr it receives the
// trap from when that is an interface address; an IPv6 target, one without
// a route and one reached over the loopback get the address chosen by the
// card's network. Other versions name no address and ask no route.
TEST_F(TrapForwardSendTest, V1AgentAddressIsTheAddressEachTargetReceivesFrom) {
  settings_->forward_count = 5;
  settings_->forwards[3] = {{"198.51.100.7"}, 162};
  settings_->forwards[4] = {{"127.0.0.1"}, 162};
  notice_.version = 0;
  g_route_calls = 0;
  std::vector<Sent> sent = forward(42, route_by_table);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(g_route_calls, 3);
  struct Expected {
    const char* to;
    SnmpBytes agent_addr;
  } expected[] = {{"192.0.2.10", {192, 168, 1, 2}},
                  {"2001:db8::10", {10, 0, 0, 2}},
                  {"198.51.100.7", {10, 0, 0, 2}},
                  {"127.0.0.1", {10, 0, 0, 2}}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].to, expected[i].to);
    SnmpAnswer t = Snmp_Parse(sent[i].trap);
    ASSERT_TRUE(t.ok) << expected[i].to;
    EXPECT_EQ(t.agent_addr, expected[i].agent_addr) << expected[i].to;
    EXPECT_EQ(t.specific, 3) << expected[i].to;
  }

  notice_.version = 1;
  g_route_calls = 0;
  sent = forward(42, route_by_table);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(g_route_calls, 0);
  EXPECT_EQ(sent[0].trap, sent[2].trap);
}

TEST_F(TrapForwardSendTest, V2TrapsAndInformsKeepTheirKind) {
  struct Case {
    int version;
    int kind;
    std::uint8_t pdu;
    const char* trap_oid;
  } cases[] = {
      {1, 6, kBerSnmpV2Trap, "1.3.6.1.4.1.3725.2.5.0.7.0"},
      {2, 6, kBerInformRequest, "1.3.6.1.4.1.3725.2.5.0.7.0"},
      {1, 0, kBerSnmpV2Trap, "1.3.6.1.6.3.1.1.5.1"},
      {1, 1, kBerSnmpV2Trap, "1.3.6.1.6.3.1.1.5.2"},
  };
  notice_.enterpriseArcs = {5, 0};
  notice_.eventNumber = 7;
  for (const auto& c : cases) {
    notice_.version = c.version;
    notice_.kind = c.kind;
    std::vector<Sent> sent = forward(25u * 86400u);
    ASSERT_EQ(sent.size(), 2u);
    SnmpAnswer t = Snmp_Parse(sent[0].trap);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.version, c.version);
    EXPECT_EQ(t.community, "upsnet");
    EXPECT_EQ(t.pdu, c.pdu);
    // Forwarded informs number their own request-ids.
    if (c.version == 2)
      EXPECT_NE(t.request_id, 0);
    else
      EXPECT_EQ(t.request_id, 1005);
    ASSERT_EQ(t.vars.size(), 2u);
    EXPECT_EQ(Snmp_OidText(t.vars[0].oid), "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(t.vars[0].tag, kBerTimeTicks);
    EXPECT_EQ(t.vars[0].integer, 25ll * 86400 * 100) << "no sign change past 24.8 days";
    EXPECT_EQ(Snmp_OidText(t.vars[1].oid), "1.3.6.1.6.3.1.1.4.1.0");
    EXPECT_EQ(Snmp_OidText(t.vars[1].oid_value), c.trap_oid);
  }
}

TEST_F(TrapForwardSendTest, V3TrapUsesTheAgentsEngineAndTheUsersLevel) {
  Md5Context md5;
  UsmKey auth{}, priv{};
  // A localized key depends on both the password and the engine id. Deriving the keys from
  // engine_id_ makes the digest check fail if the trap was built under another engine's key.
  Usm_LocalizeKey(md5, "authpass123", 16, engine_id_.data(), engine_id_.size(), auth);
  Usm_LocalizeKey(md5, "privpass123", 16, engine_id_.data(), engine_id_.size(), priv);

  v3_user("manager");
  std::vector<Sent> sent = forward();
  ASSERT_EQ(sent.size(), 2u);
  SnmpAnswer t = Snmp_Parse(sent[0].trap, &auth, &priv);
  ASSERT_TRUE(t.ok);
  EXPECT_TRUE(t.digest_ok);
  // The two low bits stand for authentication and privacy. The reportable bit, 0x04, stays clear
  // because a trap expects no report back.
  EXPECT_EQ(t.flags, 0x03);
  EXPECT_EQ(t.msg_id, 4711);
  EXPECT_EQ(t.max_size, 1024);
  EXPECT_EQ(t.engine_id, engine_id_);
  // Boots 1 and time 77 are the values forward() puts into the engine.
  EXPECT_EQ(t.boots, 1);
  EXPECT_EQ(t.time, 77);
  EXPECT_EQ(t.user, "manager");
  // These octets depend on salt_, which starts anew with each test, so this must stay the first
  // enciphered trap of the test.
  EXPECT_EQ(t.priv_params, (SnmpBytes{1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t.context, "cn1027");
  EXPECT_EQ(t.context_engine_id, engine_id_);
  EXPECT_EQ(t.pdu, kBerSnmpV2Trap);
  ASSERT_EQ(t.vars.size(), 2u);
  EXPECT_EQ(Snmp_OidText(t.vars[1].oid_value), "1.3.6.1.4.1.3725.2.4.0.3.0");

  v3_user("plain");
  sent = forward();
  ASSERT_EQ(sent.size(), 2u);
  t = Snmp_Parse(sent[0].trap);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.flags, 0x00);
  EXPECT_TRUE(t.auth_params.empty());

  // An unknown user, one without a privacy password and a name differing only in case must each
  // suppress the trap; it is not sent at a lower security level instead.
  for (const char* nothing : {"nobody", "nopriv", "Manager"}) {
    v3_user(nothing);
    EXPECT_TRUE(forward().empty()) << nothing;
  }
}

// Counts the password-to-key computations made through the cipher table.
int g_localizations = 0;
decltype(CryptoOps::Usm_PasswordToKey) g_real_password_to_key = nullptr;
// Counts and then calls the real function, so the keys stay correct and the traps can still be
// verified while the hook is in place.
void counting_password_to_key(Md5Context& md5, std::uint8_t* key, const char* password, std::uint8_t length,
                              const std::uint8_t* engine_id, std::size_t engine_id_length) {
  ++g_localizations;
  g_real_password_to_key(md5, key, password, length, engine_id, engine_id_length);
}

TEST_F(TrapForwardSendTest, V3KeysAreLocalizedOncePerPasswordAndEngine) {
  auto keys_for = [](const char* password, const std::vector<std::uint8_t>& engine) {
    Md5Context md5;
    UsmKey key{};
    Usm_LocalizeKey(md5, password, 16, engine.data(), engine.size(), key);
    return key;
  };
  std::vector<std::uint8_t> other_engine = engine_id_;
  other_engine[10] ^= 0x01;
  // The expected keys are computed before the hook is installed, so they do not add to the count.
  const UsmKey auth = keys_for("authpass123", engine_id_), priv = keys_for("privpass123", engine_id_);
  const UsmKey other_auth = keys_for("authpass123", other_engine), other_priv = keys_for("privpass123", other_engine);
  const UsmKey new_auth = keys_for("newauth456", other_engine);

  // Puts the cipher table back even when a failed ASSERT leaves the test early; otherwise the
  // counting hook would stay active for later tests.
  struct Restore {
    CryptoOps saved = g_crypto;
    ~Restore() { g_crypto = saved; }
  } restore;
  // Must be saved before the table entry is replaced, or the counting function would end up
  // calling itself without end.
  g_real_password_to_key = g_crypto.Usm_PasswordToKey;
  g_crypto.Usm_PasswordToKey = counting_password_to_key;
  g_localizations = 0;

  v3_user("manager");
  for (int i = 0; i < 3; ++i) {
    std::vector<Sent> sent = forward();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(Snmp_Parse(sent[0].trap, &auth, &priv).digest_ok) << "trap " << i;
  }
  // Three traps to two targets make six datagrams, yet each of the two passwords is localized
  // once.
  EXPECT_EQ(g_localizations, 2) << "one authentication and one privacy key for three traps";

  engine_id_ = other_engine;
  std::vector<Sent> sent = forward();
  ASSERT_EQ(sent.size(), 2u);
  SnmpAnswer t = Snmp_Parse(sent[0].trap, &other_auth, &other_priv);
  EXPECT_TRUE(t.digest_ok);
  EXPECT_EQ(t.pdu, kBerSnmpV2Trap) << "deciphered under the other engine's key";
  // A new engine id invalidates both keys, so the count goes from 2 to 4.
  EXPECT_EQ(g_localizations, 4);

  Test_SetText(settings_->usm_users[0].auth, "newauth456");
  sent = forward();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(Snmp_Parse(sent[0].trap, &new_auth, &other_priv).digest_ok) << "a changed password is localized anew";
  // Only the authentication password changed, so one more computation is expected; the privacy key
  // for this engine is kept.
  EXPECT_EQ(g_localizations, 5);
}

TEST_F(TrapForwardSendTest, OstraTrapIsForwardedUnderItsOwnFamily) {
  using namespace trap_builder;
  settings_->ostra_enable = 1;
  const Arcs status_code = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 2, 2, 15, 0};
  const Arcs status_text = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 2, 2, 16, 0};
  const Arcs ostra_trap = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 3, 1, 0};
  Bytes mibv5 = V2(1, "upsnet", kBerSnmpV2Trap, {UpTime(), TrapOid({1, 3, 6, 1, 4, 1, 3725, 2, 5, 0, 7, 0})});
  Bytes ostra = V2(1, "upsnet", kBerSnmpV2Trap,
                   {UpTime(), TrapOid(ostra_trap), Integer(status_code, 3), Text(status_text, "S Mainsfailure")});
  const Bytes card = {10, 0, 0, 5};
  TrapNotice current;
  TrapDecoder decoder(current);
  // The trap with arcs 5, 0 is decoded first into the same notice, so that arcs left over from it
  // would show after the second trap.
  ASSERT_EQ(decoder.Datagram(mibv5.data(), mibv5.size(), card, *settings_, nullptr, nullptr), 1);
  ASSERT_EQ(decoder.Datagram(ostra.data(), ostra.size(), card, *settings_, nullptr, nullptr), 1);
  EXPECT_EQ(current.family, 0);
  EXPECT_EQ(current.enterpriseArcs, (std::array<std::uint32_t, 2>{4, 0}));

  // The decoded notice replaces the fixture's one entirely, so version, source and event number
  // now come from the decoder.
  notice_ = current;
  std::vector<Sent> sent = forward();
  ASSERT_EQ(sent.size(), 2u);
  SnmpAnswer t = Snmp_Parse(sent[0].trap);
  ASSERT_TRUE(t.ok);
  ASSERT_EQ(t.vars.size(), 2u);
  EXPECT_EQ(Snmp_OidText(t.vars[1].oid_value), "1.3.6.1.4.1.3725.2.4.0.3.0") << "a MIBv4 power failure";
}

// Each forwarded inform takes the next request-id from the seed, wrapping
// past 2^31-1 to 1; traps keep theirs and take none.
TEST_F(TrapForwardSendTest, ForwardedInformsNumberTheirRequestIdsFromTheSeed) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  forwarder_.SeedInformRequestId(static_cast<std::uint32_t>(kMax) - 2);
  struct Step {
    int version;
    std::int32_t request_id;
  } steps[] = {{2, kMax - 1}, {1, 1005}, {2, kMax}, {2, 1}, {2, 2}};
  for (const Step& step : steps) {
    notice_.version = step.version;
    std::vector<Sent> sent = forward();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Snmp_Parse(sent[0].trap).request_id, step.request_id) << "version " << step.version;
    EXPECT_EQ(Snmp_Parse(sent[1].trap).request_id, step.request_id) << "the same inform to every target";
  }
  forwarder_.SeedInformRequestId(0);
  notice_.version = 2;
  EXPECT_EQ(Snmp_Parse(forward()[0].trap).request_id, 1);
}

// The next agent of a chain (192.0.2.10) takes this agent, at the address
// it receives from (192.168.1.2), as its source, with the community or the
// user of the card. It takes every
// forwarded event of a power that fails, comes back and fails again within
// a minute: the same events twice, none dropped as sent again.
TEST_F(TrapForwardSendTest, TheNextAgentTakesEveryEventOfAFlappingPower) {
  auto next = std::make_unique<AgentSettings>(*settings_);
  Test_SetText(next->sources[0].ip, "192.168.1.2");
  const SnmpBytes from_this_agent = {192, 168, 1, 2};
  struct Case {
    const char* name;
    int version;
    const char* source_community;  // this agent's setting for the card
  } cases[] = {
      {"v1", 0, "upsnet"},
      {"v2c", 1, "upsnet"},
      {"inform", 2, "upsnet"},
      {"v2c from a card whose community is not checked", 1, ""},
      {"v3 authPriv", 3, "upsnet"},
  };
  for (const Case& c : cases) {
    Test_SetText(settings_->sources[0].community, c.source_community);
    notice_.version = c.version;
    if (c.version == 3) v3_user("manager");
    const std::string card_community = "upsnet";
    std::memcpy(notice_.community.data(), card_community.data(), card_community.size());
    notice_.communityLength = static_cast<std::uint8_t>(card_community.size());
    TrapNotice taken;
    TrapDecoder decoder(taken, [] { return std::int64_t{1000}; });
    for (int event : {3, 4, 3, 4}) {
      notice_.eventNumber = event;
      std::vector<Sent> sent = forward(42, route_by_table);
      ASSERT_EQ(sent.size(), 2u) << c.name;
      SnmpBytes& trap = sent[0].trap;
      ASSERT_EQ(decoder.Datagram(trap.data(), trap.size(), from_this_agent, *next, nullptr, nullptr), 1)
          << c.name << ", event " << event;
      EXPECT_EQ(taken.sourceIndex, 0) << c.name;
      EXPECT_EQ(taken.eventNumber, event) << c.name;
    }
  }
}

// Each condition is restored before the next is tried, so every empty result has a single cause:
// no targets, no source (index -1) or no interfaces.
TEST_F(TrapForwardSendTest, NothingIsSentWithoutTargetsSourceOrInterface) {
  notice_.version = 1;
  settings_->forward_count = 0;
  EXPECT_TRUE(forward().empty());
  settings_->forward_count = 3;
  notice_.sourceIndex = -1;
  EXPECT_TRUE(forward().empty());
  notice_.sourceIndex = 0;
  hosts_.clear();
  EXPECT_TRUE(forward().empty());
}

}  // namespace
