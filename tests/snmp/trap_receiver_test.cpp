// The trap receiver: the decoder fed with built datagrams (every accept and
// reject rule), the socket shell (bind status texts, polling), and real
// net-snmp snmptrap senders on 127.0.0.1 for v1, v2c, v3 and Ostra traps.
#include "snmp/trap_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "snmp/udp_socket.h"
#include "util/socket_status.h"
#include "tests/support/agent_harness.h"
#include "tests/support/settings_text.h"
#include "tests/support/trap_builder.h"
#include "tests/support/udp_flood.h"

namespace {

using namespace trap_builder;

// Built or real trap messages pass through the decoder, and the notices it hands on are compared
// as one-line texts; a dropped message shows as a missing notice. The first fixture calls the
// decoder directly with its own settings and a chosen sender address. The socket fixture builds on
// it: it swaps the global settings, hooks a collector into the receiver, and moves datagrams
// through UDP ports on the loopback interface by polling. What must hold in both is that a refused
// message leaves the current notice alone, while an accepted one overwrites just the fields it
// carries, so some tests clear the notice between cases.
const Bytes kLoopback = {127, 0, 0, 1};
const Bytes kOther = {127, 0, 0, 2};
const Bytes kStranger = {127, 0, 0, 9};
const Arcs kStatusCode = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 2, 2, 15, 0};
const Arcs kStatusText = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 2, 2, 16, 0};
const Arcs kOstraTrap = {1, 3, 6, 1, 4, 1, 20246, 2, 3, 1, 1, 1, 3, 1, 0};

// Sources: 0 = 127.0.0.1 community "upsnet", 1 = 127.0.0.2 (no community,
// USM user "manager" required), 2 = an IPv6 source. USM: "manager"
// (authPriv), "watcher" (authNoPriv), "open" (noAuthNoPriv).
std::unique_ptr<AgentSettings> make_settings() {
  // The position of a source in this list is the sourceIndex of its notices, and the expected
  // texts are written against it.
  auto s = std::make_unique<AgentSettings>();
  s->source_count = 3;
  Test_SetText(s->sources[0].ip, "127.0.0.1");
  Test_SetText(s->sources[0].community, "upsnet");
  Test_SetText(s->sources[1].ip, "127.0.0.2");
  // No community is set for this source, so v1 and v2c messages from it pass with "any"; the user
  // name binds v3 messages.
  Test_SetText(s->sources[1].usm_user, "manager");
  Test_SetText(s->sources[2].ip, "::1");
  s->usm_count = 3;
  Test_SetText(s->usm_users[0].user, "manager");
  s->usm_users[0].security = 2;
  Test_SetText(s->usm_users[0].auth, "authpass123");
  Test_SetText(s->usm_users[0].priv, "privpass123");
  Test_SetText(s->usm_users[1].user, "watcher");
  s->usm_users[1].security = 1;
  Test_SetText(s->usm_users[1].auth, "watchauth1");
  Test_SetText(s->usm_users[2].user, "open");
  s->usm_users[2].security = 0;
  s->ostra_enable = 1;
  // The texts an Ostra message is compared with, ignoring letter case but otherwise in full.
  Test_SetText(s->ostra_power_fail, "S Mainsfailure");
  Test_SetText(s->ostra_battery_low, "S Ua Low");
  return s;
}

struct Collected {
  std::vector<TrapNotice> notices;
};

// Stores a copy, because the decoder fills the same notice object again for the next accepted
// message.
void collect(const TrapNotice& notice, void* context) { static_cast<Collected*>(context)->notices.push_back(notice); }

class TrapReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Crypto_Init();
    settings_ = make_settings();
  }

  // Decodes a datagram from the sender; returns the notices handed on.
  std::vector<TrapNotice> decode(Bytes datagram, const Bytes& sender = kLoopback) {
    Collected c;
    int n = decoder_.Datagram(datagram.data(), datagram.size(), sender, *settings_, collect, &c);
    EXPECT_EQ(n, static_cast<int>(c.notices.size()));
    return c.notices;
  }

  std::unique_ptr<AgentSettings> settings_;
  TrapNotice current_;
  // Works on current_, which is therefore declared first. No time source is passed here; the
  // timeliness test builds a decoder of its own with a clock it can set.
  TrapDecoder decoder_{current_};
};

// Appends the tail to 1.3.6.1.4.1.3725.2, which has 8 arcs. enterprise({5, 0, 7}) thus has 11, the
// fewest a v2 trap OID may have, and means family 1, event 7.
Arcs enterprise(std::initializer_list<std::uint32_t> tail) {
  Arcs a = {1, 3, 6, 1, 4, 1, 3725, 2};
  a.insert(a.end(), tail);
  return a;
}

// Puts the fields into one string, so a failed comparison shows the whole notice at once. The v3
// fields are left out and checked separately.
std::string describe(const TrapNotice& n) {
  return "source " + std::to_string(n.sourceIndex) + " version " + std::to_string(n.version) + " kind " +
         std::to_string(n.kind) + " family " + std::to_string(n.family) + " event " +
         std::to_string(n.eventNumber) + " arcs " + std::to_string(n.enterpriseArcs[0]) + "." +
         std::to_string(n.enterpriseArcs[1]);
}

TEST_F(TrapReceiverTest, AcceptsAndRejectsByTheRules) {
  // The first arc after 3725.2 selects the family: 4 gives 0, 5 gives 1 and 500 gives 2. In a v1
  // trap the event is the specific-trap number, in a v2 trap OID it is the third arc of the tail,
  // so {5, 0, 7, 0} reads as family 1, arcs 5.0 and event 7.
  struct Case {
    const char* what;
    // The first argument of V2 is the version number in the message, where 1 means v2c. Number 2
    // is accepted with an InformRequest but not with a v2 trap PDU.
    Bytes datagram;
    Bytes sender;
    std::string expected;  // describe() of the notice, or "" when dropped
  } cases[] = {
      {"v1 MIBv4", V1("upsnet", enterprise({4, 0}), kLoopback, 6, 3), kLoopback,
       "source 0 version 0 kind 6 family 0 event 3 arcs 4.0"},
      {"v1 MIBv5", V1("upsnet", enterprise({5, 1}), kLoopback, 6, 9), kLoopback,
       "source 0 version 0 kind 6 family 1 event 9 arcs 5.1"},
      {"v1 sensor", V1("upsnet", enterprise({500, 2}), kLoopback, 6, 12), kLoopback,
       "source 0 version 0 kind 6 family 2 event 12 arcs 500.2"},
      {"v1 from the other source", V1("any", enterprise({4, 0}), kOther, 6, 1), kOther,
       "source 1 version 0 kind 6 family 0 event 1 arcs 4.0"},
      {"v1 from a stranger with a configured agent-addr", V1("any", enterprise({4, 0}), kOther, 6, 1), kStranger, ""},
      {"v1 from one source naming another", V1("upsnet", enterprise({4, 0}), kLoopback, 6, 4), kOther, ""},
      {"v1 short enterprise reads missing arcs as 0", V1("upsnet", enterprise({5}), kLoopback, 6, 2), kLoopback,
       "source 0 version 0 kind 6 family 1 event 2 arcs 5.0"},
      {"v1 agent-addr not configured", V1("upsnet", enterprise({4, 0}), kStranger, 6, 3), kLoopback, ""},
      {"v1 foreign enterprise", V1("upsnet", {1, 3, 6, 1, 4, 1, 9999, 2, 4}, kLoopback, 6, 3), kLoopback, ""},
      {"v1 community in other case", V1("UPSNET", enterprise({4, 0}), kLoopback, 6, 3), kLoopback, ""},
      {"v1 empty community", V1("", enterprise({4, 0}), kLoopback, 6, 3), kLoopback, ""},
      {"v1 community over 32 octets", V1(std::string(33, 'u'), enterprise({4, 0}), kLoopback, 6, 3), kLoopback, ""},
      {"v2c own trap", V2(1, "upsnet", kBerSnmpV2Trap, {UpTime(), TrapOid(enterprise({5, 0, 7, 0}))}), kLoopback,
       "source 0 version 1 kind 6 family 1 event 7 arcs 5.0"},
      {"v2c from the IPv6 source",
       V2(1, "any", kBerSnmpV2Trap, {UpTime(), TrapOid(enterprise({4, 0, 8}))}),
       Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "source 2 version 1 kind 6 family 0 event 8 arcs 4.0"},
      {"v2c cold start", V2(1, "upsnet", kBerSnmpV2Trap, {UpTime(), TrapOid({1, 3, 6, 1, 6, 3, 1, 1, 5, 1})}),
       kLoopback, "source 0 version 1 kind 0 family 0 event 0 arcs 0.0"},
      {"v2c warm start", V2(1, "upsnet", kBerSnmpV2Trap, {TrapOid({1, 3, 6, 1, 6, 3, 1, 1, 5, 2})}), kLoopback,
       "source 0 version 1 kind 1 family 0 event 0 arcs 0.0"},
      {"v2c trap OID of fewer than 11 arcs", V2(1, "upsnet", kBerSnmpV2Trap, {UpTime(), TrapOid(enterprise({4}))}),
       kLoopback, ""},
      {"v2c foreign trap OID", V2(1, "upsnet", kBerSnmpV2Trap, {TrapOid({1, 3, 6, 1, 4, 1, 8072, 2, 3, 0, 1})}),
       kLoopback, ""},
      {"v2c from a stranger", V2(1, "upsnet", kBerSnmpV2Trap, {TrapOid(enterprise({5, 0, 7}))}), kStranger, ""},
      {"v2c wrong community", V2(1, "public", kBerSnmpV2Trap, {TrapOid(enterprise({5, 0, 7}))}), kLoopback, ""},
      {"v2c trap OID as text", V2(1, "upsnet", kBerSnmpV2Trap, {Text({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, "x")}),
       kLoopback, ""},
      {"v2c with Counter32 value", V2(1, "upsnet", kBerSnmpV2Trap, {{{1, 3, 6, 1, 2, 1, 1, 3, 0}, kBerCounter32, 5, {}, {}}}),
       kLoopback, ""},
      {"v2c without trap OID", V2(1, "upsnet", kBerSnmpV2Trap, {UpTime()}), kLoopback, ""},
      {"v2c InformRequest", V2(1, "upsnet", kBerInformRequest, {TrapOid(enterprise({5, 0, 7}))}), kLoopback,
       "source 0 version 1 kind 6 family 1 event 7 arcs 5.0"},
      {"v2c InformRequest from a stranger", V2(1, "upsnet", kBerInformRequest, {TrapOid(enterprise({5, 0, 7}))}),
       kStranger, ""},
      {"v2c InformRequest with a wrong community", V2(1, "public", kBerInformRequest, {TrapOid(enterprise({5, 0, 7}))}),
       kLoopback, ""},
      {"v2c Response", V2(1, "upsnet", kBerResponse, {TrapOid(enterprise({5, 0, 7}))}), kLoopback, ""},
      {"v3 InformRequest", V3(V3Params{}, {TrapOid(enterprise({5, 0, 7}))}, kBerInformRequest), kLoopback, ""},
      {"version 2 InformRequest", V2(2, "upsnet", kBerInformRequest, {TrapOid(enterprise({5, 0, 6}))}), kLoopback,
       "source 0 version 2 kind 6 family 1 event 6 arcs 5.0"},
      {"version 2 with a v2 trap PDU", V2(2, "upsnet", kBerSnmpV2Trap, {TrapOid(enterprise({5, 0, 6}))}), kLoopback,
       ""},
      {"version 4", V2(4, "upsnet", kBerSnmpV2Trap, {TrapOid(enterprise({5, 0, 6}))}), kLoopback, ""},
      {"v1 with a v2 PDU tag", V2(0, "upsnet", kBerSnmpV2Trap, {TrapOid(enterprise({5, 0, 6}))}), kLoopback, ""},
  };
  for (auto& c : cases) {
    // An accepted cold start sets neither family, event nor arcs. Without this reset the cold
    // start row would show event 8 and arcs 4.0 left by the row before it, not zeros.
    current_ = TrapNotice{};
    auto notices = decode(c.datagram, c.sender);
    ASSERT_LE(notices.size(), 1u) << c.what;
    EXPECT_EQ(notices.empty() ? "" : describe(notices[0]), c.expected) << c.what;
  }
}

// Two bindings make up the event: code 3 reports a fault and 1 its end, and the text tells which
// fault. Mains failure gives events 3 and 4, battery low 5 and 6. The code has to come before the
// text, so the same pair in reverse order gives nothing.
TEST_F(TrapReceiverTest, OstraTextFormat) {
  struct Case {
    const char* what;
    std::vector<Binding> bindings;
    int event;  // 0: not accepted
  } cases[] = {
      {"power failure", {UpTime(), TrapOid(kOstraTrap), Integer(kStatusCode, 3), Text(kStatusText, "S Mainsfailure")}, 3},
      {"power restored", {TrapOid(kOstraTrap), Integer(kStatusCode, 1), Text(kStatusText, "S Mainsfailure")}, 4},
      {"battery low", {TrapOid(kOstraTrap), Integer(kStatusCode, 3), Text(kStatusText, "S Ua Low")}, 5},
      {"battery restored", {TrapOid(kOstraTrap), Integer(kStatusCode, 1), Text(kStatusText, "s ua low")}, 6},
      {"other letter case", {TrapOid(kOstraTrap), Integer(kStatusCode, 3), Text(kStatusText, "s MAINSFAILURE")}, 3},
      {"text before code", {TrapOid(kOstraTrap), Text(kStatusText, "S Mainsfailure"), Integer(kStatusCode, 3)}, 0},
      {"code 2", {TrapOid(kOstraTrap), Integer(kStatusCode, 2), Text(kStatusText, "S Mainsfailure")}, 0},
      {"text matching neither", {TrapOid(kOstraTrap), Integer(kStatusCode, 3), Text(kStatusText, "S Overload")}, 0},
      {"text with a trailing space", {TrapOid(kOstraTrap), Integer(kStatusCode, 3), Text(kStatusText, "S Ua Low ")}, 0},
      {"text over 32 octets", {Integer(kStatusCode, 3), Text(kStatusText, std::string(33, 'S'))}, 0},
  };
  for (auto& c : cases) {
    auto notices = decode(V2(1, "upsnet", kBerSnmpV2Trap, c.bindings));
    if (c.event == 0) {
      EXPECT_TRUE(notices.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(notices.size(), 1u) << c.what;
    EXPECT_EQ(notices[0].kind, 6) << c.what;
    // Ostra events use family 0, the same as the 3725.2.4 traps.
    EXPECT_EQ(notices[0].family, 0) << c.what;
    EXPECT_EQ(notices[0].eventNumber, c.event) << c.what;
  }

  // The settings go into each Datagram call, so the switch takes effect at once with the same
  // decoder. The message below is the one accepted as "power failure" above.
  settings_->ostra_enable = 0;
  EXPECT_TRUE(decode(V2(1, "upsnet", kBerSnmpV2Trap,
                        {TrapOid(kOstraTrap), Integer(kStatusCode, 3), Text(kStatusText, "S Mainsfailure")}))
                  .empty());
}

TEST_F(TrapReceiverTest, Version3Security) {
  std::vector<Binding> bindings = {UpTime(), TrapOid(enterprise({4, 0, 3, 0}))};
  // Starts from the builder's default parameters, which the first row shows to be accepted, and
  // applies a change to them. A refused row thus fails for the change it names, not for some other
  // part of the message.
  auto params = [](auto change) {
    V3Params p;
    change(p);
    return p;
  };
  // In the flags 1 means authentication and 2 privacy. A message below its user's level is
  // refused: flags 1 will do for "watcher" but not for "manager". Flags 2 alone, privacy without
  // authentication, is refused as well.
  struct Case {
    const char* what;
    V3Params params;
    Bytes sender;
    bool accepted;
  } cases[] = {
      {"authPriv", V3Params{}, kLoopback, true},
      {"authPriv from the source requiring that user", V3Params{}, kOther, true},
      {"authNoPriv above the user's level", params([](V3Params& p) { p.flags = 1; }), kLoopback, false},
      {"authNoPriv for an authNoPriv user",
       params([](V3Params& p) { p.flags = 1, p.user = "watcher", p.auth_password = "watchauth1"; }), kLoopback, true},
      {"noAuthNoPriv for an authNoPriv user", params([](V3Params& p) { p.flags = 0, p.user = "watcher"; }),
       kLoopback, false},
      {"noAuthNoPriv user", params([](V3Params& p) { p.flags = 0, p.user = "open"; }), kLoopback, true},
      {"user not required by the source", params([](V3Params& p) { p.flags = 0, p.user = "open"; }), kOther, false},
      {"unknown user", params([](V3Params& p) { p.user = "intruder"; }), kLoopback, false},
      {"wrong digest", params([](V3Params& p) { p.corrupt_digest = true; }), kLoopback, false},
      {"wrong auth password", params([](V3Params& p) { p.auth_password = "authpass124"; }), kLoopback, false},
      {"auth flag with empty parameters", params([](V3Params& p) { p.auth_length = 0; }), kLoopback, false},
      {"auth parameters of 11 octets", params([](V3Params& p) { p.auth_length = 11; }), kLoopback, false},
      {"privacy without authentication", params([](V3Params& p) { p.flags = 2; }), kLoopback, false},
      {"wrong priv password", params([](V3Params& p) { p.priv_password = "privpass124"; }), kLoopback, false},
      {"ciphertext not a multiple of 8", params([](V3Params& p) { p.cipher_trim = 4; }), kLoopback, false},
      {"from a stranger", V3Params{}, kStranger, false},
  };
  for (auto& c : cases) {
    auto notices = decode(V3(c.params, bindings), c.sender);
    ASSERT_EQ(notices.size(), c.accepted ? 1u : 0u) << c.what;
    if (!c.accepted) continue;
    const TrapNotice& n = notices[0];
    // Cut off before "version", because the accepted rows come from two senders and so differ in
    // their source index.
    EXPECT_EQ(describe(n).substr(describe(n).find("version")), "version 3 kind 6 family 0 event 3 arcs 4.0") << c.what;
    // The name has no terminator to rely on; its length field bounds it, as it does for the engine
    // ID below.
    EXPECT_EQ(std::string(n.v3.userName.begin(), n.v3.userName.begin() + n.v3.userNameLength), c.params.user);
    EXPECT_EQ(n.v3.msgId, 99);
    // Boots 2 and time 300 are the builder's defaults, as is message ID 99 above. They have to
    // reach the notice unchanged.
    EXPECT_EQ(n.v3.engineBoots, 2);
    EXPECT_EQ(n.v3.engineTime, 300);
    EXPECT_EQ(Bytes(n.v3.engineId.begin(), n.v3.engineId.begin() + n.v3.engineIdLength), c.params.engine_id);
  }
}

// Carries the decoder into the callback, because the answer can be fetched there and no longer
// once Datagram has returned.
struct Answered {
  TrapDecoder* decoder;
  std::vector<Bytes> answers;  // one per notice handed on
};

void collect_answer(const TrapNotice&, void* context) {
  auto* a = static_cast<Answered*>(context);
  // The decoder owns these octets, so they are copied before the callback ends. For a trap the
  // span is empty, and an empty entry is stored so that answers and notices keep the same
  // positions.
  std::span<const std::uint8_t> answer = a->decoder->Answer();
  a->answers.emplace_back(answer.begin(), answer.end());
}

// The expected answer comes from the same builder as the inform, with the same version, community,
// request-id and bindings, and differs in the PDU type alone. Since whole messages are compared,
// any change to the encoding of an answer shows up here.
TEST_F(TrapReceiverTest, AnAcceptedInformIsAnsweredWithItsRequestIdAndBindings) {
  const std::vector<Binding> bindings = {UpTime(77), TrapOid(enterprise({4, 0, 3, 0})),
                                         Text({1, 3, 6, 1, 4, 1, 3725, 2, 9}, "on battery")};
  struct Case {
    const char* what;
    Bytes datagram;
    Bytes answer;  // empty: accepted without an answer
  } cases[] = {
      {"v2c inform", V2(1, "upsnet", kBerInformRequest, bindings), V2(1, "upsnet", kBerResponse, bindings)},
      {"version 2 inform", V2(2, "upsnet", kBerInformRequest, bindings), V2(2, "upsnet", kBerResponse, bindings)},
      {"v2c trap", V2(1, "upsnet", kBerSnmpV2Trap, bindings), {}},
      {"v1 trap", V1("upsnet", enterprise({4, 0}), kLoopback, 6, 3), {}},
  };
  for (auto& c : cases) {
    Answered a{&decoder_, {}};
    ASSERT_EQ(decoder_.Datagram(c.datagram.data(), c.datagram.size(), kLoopback, *settings_, collect_answer, &a), 1)
        << c.what;
    ASSERT_EQ(a.answers.size(), 1u) << c.what;
    EXPECT_EQ(a.answers[0], c.answer) << c.what;
    EXPECT_TRUE(decoder_.Answer().empty()) << c.what << ": the answer lasts only while the notice is handed on";
  }

  // An inform and a trap in one datagram: only the inform is answered, and
  // its request-id (changed from the builder's 4711 to 4712) comes back.
  auto with_request_id_4712 = [](Bytes message) {
    // The request-id as it stands in the message: the INTEGER tag, the length 2 and the octets
    // 0x12 0x67.
    const Bytes id = {kBerInteger, 2, 0x12, 0x67};
    auto at = std::search(message.begin(), message.end(), id.begin(), id.end());
    // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing. The test for
    // end() after it keeps a failed search from writing past the message.
    EXPECT_NE(at, message.end());
    if (at != message.end()) at[3] = 0x68;
    return message;
  };
  Bytes datagram = with_request_id_4712(V2(1, "upsnet", kBerInformRequest, bindings));
  Bytes trap = V2(1, "upsnet", kBerSnmpV2Trap, bindings);
  datagram.insert(datagram.end(), trap.begin(), trap.end());
  Answered a{&decoder_, {}};
  ASSERT_EQ(decoder_.Datagram(datagram.data(), datagram.size(), kLoopback, *settings_, collect_answer, &a), 2);
  ASSERT_EQ(a.answers.size(), 2u);
  EXPECT_EQ(a.answers[0], with_request_id_4712(V2(1, "upsnet", kBerResponse, bindings)));
  // The inform's answer must be gone by the time the trap behind it is handed on, otherwise the
  // trap would seem to have an answer.
  EXPECT_TRUE(a.answers[1].empty());
}

// The clock of the timeliness test. The row's value is stored here before its datagram is decoded.
std::int64_t g_fake_seconds = 0;
std::int64_t fake_seconds() { return g_fake_seconds; }

TEST_F(TrapReceiverTest, AuthenticatedV3TrapsMustBeTimely) {
  // A new decoder knows no card's clock yet, so the first row sets it. It shares current_ with the
  // fixture's decoder.
  TrapDecoder decoder(current_, fake_seconds);
  // Varies the boots and time the sender claims. Flags 0x01 is used for "watcher", whose
  // authentication password differs from the builder's default, hence the switch below.
  auto trap = [](std::int32_t boots, std::int32_t time, std::uint8_t flags = 0x03, const char* user = "manager") {
    V3Params p;
    p.boots = boots;
    p.time = time;
    p.flags = flags;
    p.user = user;
    if (flags == 0x01) p.auth_password = "watchauth1";
    return V3(p, {UpTime(), TrapOid(enterprise({4, 0, 3, 0}))});
  };
  // The rows build on each other and must stay in this order. After the trap stamped 1010 at
  // second 1010, the card's clock reads 1020 at second 1020, so 870 is 150 s behind and passes
  // while 869 does not. That 869 still fails shows that the late but accepted 870 did not set the
  // clock back.
  struct Case {
    const char* what;
    std::int64_t now;
    Bytes datagram;
    Bytes sender;
    bool accepted;
  } cases[] = {
      {"first trap of the card", 1000, trap(5, 1000), kLoopback, true},
      {"captured 300 s earlier", 1000, trap(5, 700), kLoopback, false},
      {"an earlier boot", 1000, trap(4, 5000), kLoopback, false},
      {"the card's next trap", 1010, trap(5, 1010), kLoopback, true},
      {"150 s behind the card's clock", 1020, trap(5, 870), kLoopback, true},
      {"151 s behind it", 1020, trap(5, 869), kLoopback, false},
      {"authNoPriv is checked too", 1020, trap(5, 700, 0x01, "watcher"), kLoopback, false},
      {"noAuthNoPriv has no time to trust", 1020, trap(5, 700, 0x00, "open"), kLoopback, true},
      {"the same engine behind another source", 1020, trap(5, 700), kOther, true},
      {"the card restarted", 1030, trap(6, 3), kLoopback, true},
      {"the old boot after the restart", 1030, trap(5, 1030), kLoopback, false},
  };
  for (auto& c : cases) {
    g_fake_seconds = c.now;
    Collected got;
    decoder.Datagram(c.datagram.data(), c.datagram.size(), c.sender, *settings_, collect, &got);
    EXPECT_EQ(got.notices.size(), c.accepted ? 1u : 0u) << c.what;
  }

  // A message whose digest fails does not move the card's clock.
  g_fake_seconds = 1030;
  V3Params forged;
  // Boots 7 would be newer than the 6 reached above. If the decoder learned it before checking the
  // digest, the card's next trap with boots 6 would count as an earlier boot and be refused.
  forged.boots = 7;
  forged.time = 1;
  forged.corrupt_digest = true;
  Bytes bad = V3(forged, {TrapOid(enterprise({4, 0, 3, 0}))});
  Collected got;
  decoder.Datagram(bad.data(), bad.size(), kLoopback, *settings_, collect, &got);
  // One second past the 6 and 3 of the restart, so it fits the clock the card had before the bad
  // message.
  Bytes next = trap(6, 4);
  decoder.Datagram(next.data(), next.size(), kLoopback, *settings_, collect, &got);
  EXPECT_EQ(got.notices.size(), 1u);
}

TEST_F(TrapReceiverTest, EveryMessageOfADatagramIsHandedOnInOrder) {
  Bytes datagram = V1("upsnet", enterprise({4, 0}), kLoopback, 6, 3);
  Bytes second = V1("upsnet", enterprise({5, 0}), kLoopback, 6, 7);
  // Placed between the two good messages: a refused one must be skipped by its length and not end
  // the reading of the datagram.
  Bytes rejected = V1("wrong", enterprise({4, 0}), kLoopback, 6, 9);
  datagram.insert(datagram.end(), rejected.begin(), rejected.end());
  datagram.insert(datagram.end(), second.begin(), second.end());

  auto notices = decode(datagram);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(describe(notices[0]), "source 0 version 0 kind 6 family 0 event 3 arcs 4.0");
  EXPECT_EQ(describe(notices[1]), "source 0 version 0 kind 6 family 1 event 7 arcs 5.0");
  EXPECT_EQ(describe(current_), describe(notices[1])) << "the last accepted message is the current notice";
}

TEST_F(TrapReceiverTest, AtMostTenMessagesPerDatagram) {
  Bytes datagram;
  for (int i = 1; i <= 11; ++i) {
    // The loop number becomes the event number, so a last event of 10 shows that the first ten
    // were kept and the eleventh was left out.
    Bytes one = V1("upsnet", enterprise({4, 0}), kLoopback, 6, i);
    datagram.insert(datagram.end(), one.begin(), one.end());
  }
  auto notices = decode(datagram);
  ASSERT_EQ(notices.size(), 10u);
  EXPECT_EQ(notices.back().eventNumber, 10);
}

TEST_F(TrapReceiverTest, ARejectedMessageLeavesTheNoticeAndCarriesOverFamilyAndArcs) {
  ASSERT_EQ(decode(V1("upsnet", enterprise({500, 3}), kLoopback, 6, 4)).size(), 1u);
  EXPECT_TRUE(decode(V1("wrong", enterprise({5, 1}), kLoopback, 6, 8)).empty());
  // The wrong community was refused without family 1, event 8 or arcs 5.1 from that message
  // getting into the notice.
  EXPECT_EQ(describe(current_), "source 0 version 0 kind 6 family 2 event 4 arcs 500.3");

  // A cold start sets neither family nor arcs.
  ASSERT_EQ(decode(V2(1, "upsnet", kBerSnmpV2Trap, {TrapOid({1, 3, 6, 1, 6, 3, 1, 1, 5, 1})})).size(), 1u);
  // Version and kind are those of the cold start; family 2, event 4 and arcs 500.3 still come from
  // the v1 trap. The event number therefore means nothing for a notice of kind 0.
  EXPECT_EQ(describe(current_), "source 0 version 1 kind 0 family 2 event 4 arcs 500.3");
}

// The notice keeps the community a v1 or v2c trap carried, for forwarding
// from a source whose community is not checked; a v3 trap carries none.
TEST_F(TrapReceiverTest, TheNoticeKeepsTheCommunityTheTrapCarried) {
  auto community = [](const TrapNotice& n) { return std::string(n.community.data(), n.communityLength); };
  const std::string longest(32, 'c');
  struct Case {
    Bytes datagram;
    Bytes sender;
    std::string kept;
  } cases[] = {
      {V1("upsnet", enterprise({4, 0}), kLoopback, 6, 3), kLoopback, "upsnet"},
      {V2(1, "any-community", kBerSnmpV2Trap, {TrapOid(enterprise({4, 0, 3, 0}))}), kOther, "any-community"},
      {V2(1, longest, kBerSnmpV2Trap, {TrapOid(enterprise({4, 0, 4, 0}))}), kOther, longest},
  };
  Test_SetText(settings_->sources[1].usm_user, "");
  for (const Case& c : cases) {
    std::vector<TrapNotice> taken = decode(c.datagram, c.sender);
    ASSERT_EQ(taken.size(), 1u) << c.kept;
    EXPECT_EQ(community(taken[0]), c.kept);
  }
  V3Params p;
  p.user = "open";
  p.flags = 0;
  ASSERT_EQ(decode(V3(p, {TrapOid(enterprise({4, 0, 3, 0}))}), kOther).size(), 1u);
  EXPECT_EQ(current_.communityLength, 0u);
}

TEST_F(TrapReceiverTest, TruncatedAndCorruptedDatagramsAreDropped) {
  std::vector<Bytes> valid = {
      V1("upsnet", enterprise({4, 0}), kLoopback, 6, 3),
      V2(1, "upsnet", kBerSnmpV2Trap, {UpTime(), TrapOid(enterprise({5, 0, 7, 0}))}),
      V3(V3Params{}, {UpTime(), TrapOid(enterprise({4, 0, 3, 0}))}),
  };
  for (const Bytes& message : valid) {
    // Runs through every shorter length from 0 up, so an empty datagram is among those that must
    // return 0.
    for (std::size_t cut = 0; cut < message.size(); ++cut) {
      // Exact-size copies let the address sanitizer see any read past the end.
      auto part = std::make_unique<std::uint8_t[]>(cut + 1);
      std::memcpy(part.get(), message.data(), cut);
      Collected c;
      EXPECT_EQ(decoder_.Datagram(part.get(), cut, kLoopback, *settings_, collect, &c), 0) << cut;
    }
    for (std::size_t at = 0; at < message.size(); ++at) {
      Bytes flipped = message;
      // Inverts all eight bits of a single octet, so tags, lengths and values are all hit in turn.
      flipped[at] ^= 0xFF;
      decode(flipped);  // must not crash or read out of bounds; may accept
    }
  }
}

// ---- Sockets ----------------------------------------------------------------

std::vector<std::string> g_status_lines;
// The status log takes a plain function without a context, so the texts go into a global that
// SetUp empties.
void record_status(const char* text) { g_status_lines.emplace_back(text); }

// A UDP socket bound to the port on the IPv6 wildcard, keeping it busy.
int occupy_ipv6(std::uint16_t port) {
  // Takes the IPv6 side of the port and leaves IPv4 free, which is what lets the bind test fail
  // for one family alone. The caller has to close the descriptor.
  int fd = Udp_OpenBound(AF_INET6, port);
  EXPECT_GE(fd, 0);
  return fd;
}

class TrapReceiverSocketTest : public TrapReceiverTest {
 protected:
  void SetUp() override {
    // Comes first because it creates settings_, which is copied into the global settings below.
    TrapReceiverTest::SetUp();
    TrapReceiver_Init();
    g_status_lines.clear();
    TrapReceiver_SetStatusLog(record_status);
    // The receiver's calls take no settings and work on g_settings, so the test swaps the global
    // and keeps the old contents for TearDown.
    saved_ = std::make_unique<AgentSettings>(g_settings);
    g_settings = *settings_;
    TrapReceiver_SetNoticeHook(collect, &received_);
  }
  void TearDown() override {
    // Closes the sockets and unhooks both callbacks before the fixture goes away. The notice hook
    // holds the address of received_, which would otherwise point to a destroyed object in the
    // next test.
    TrapReceiver_Close();
    TrapReceiver_SetStatusLog(nullptr);
    TrapReceiver_SetNoticeHook(nullptr, nullptr);
    g_settings = *saved_;
  }

  // Polls every 20 ms until `count` notices arrived or 10 s passed.
  bool poll_until(std::size_t count) {
    sockaddr_storage from{};
    return Test_WaitFor(
        [&] {
          TrapReceiver_Poll(&from);
          return received_.notices.size() >= count;
        },
        10000);
  }

  std::unique_ptr<AgentSettings> saved_;
  Collected received_;
};

TEST_F(TrapReceiverSocketTest, RecordsAFailedBindOnceAndItsOpeningOnceMore) {
  std::vector<std::pair<int, std::string>> failures;
  // The log callback is a plain function pointer, so its lambda can capture nothing and reaches
  // the local list through this static pointer. The log is switched off at the end of the test,
  // before the list is destroyed.
  static std::vector<std::pair<int, std::string>>* g_failures = nullptr;
  g_failures = &failures;
  // Drops the socket states remembered from earlier tests; a failure already known would not be
  // recorded again and the count of 1 below would not be met.
  SocketStatus_Reset();
  SocketStatus_SetLog([](int level, const char* text) { g_failures->emplace_back(level, text); });
  // Taken before the receiver opens, so its IPv6 bind finds the address in use.
  int busy = occupy_ipv6(21170);
  TrapReceiver_Open(21170);
  // The second call tries the blocked family again, and neither list may grow from it.
  TrapReceiver_Open(21170);
  EXPECT_EQ(g_status_lines, std::vector<std::string>{"IPv4-Trap: OK"});
  ASSERT_EQ(failures.size(), 1u) << "a failure is recorded once, not at every check";
  EXPECT_EQ(failures[0].first, 3);
  // rfind with position 0 tests whether the text starts with this wording; whatever follows it is
  // left open.
  EXPECT_EQ(failures[0].second.rfind("IPv6-Trap: NOK -- UDP port 21170 cannot be opened: Address already in use.", 0),
            0u)
      << failures[0].second;
  ASSERT_EQ(SocketStatus_Problems().size(), 1u);
  EXPECT_NE(SocketStatus_Problems()[0].find("trap port (UDP 21170, IPv6)"), std::string::npos);
  EXPECT_GE(TrapReceiver_SendSocket(AF_INET), 0);
  // Sending over IPv6 is possible although the trap port could not be bound for that family.
  EXPECT_GE(TrapReceiver_SendSocket(AF_INET6), 0);

  // The port comes free: the opening is recorded once more, and the problem
  // is gone. A close and reopen that changes nothing records nothing.
  TrapReceiver_Close();
  EXPECT_EQ(TrapReceiver_SendSocket(AF_INET), -1);
  ::close(busy);
  TrapReceiver_Open(21170);
  // With the port free the state has changed, so a second status text is recorded, now naming both
  // families.
  EXPECT_EQ(g_status_lines.back(), "IPv4-Trap: OK IPv6-Trap: OK");
  EXPECT_TRUE(SocketStatus_Problems().empty());
  TrapReceiver_Close();
  TrapReceiver_Open(21170);
  // The last state is remembered across the close. Opening again with the same result therefore
  // adds no third text.
  EXPECT_EQ(g_status_lines.size(), 2u);
  EXPECT_EQ(failures.size(), 1u);
  SocketStatus_SetLog(nullptr);
}

TEST_F(TrapReceiverSocketTest, PollTakesDatagramsFromBothFamilies) {
  TrapReceiver_Open(21171);
  ASSERT_EQ(g_status_lines, std::vector<std::string>{"IPv4-Trap: OK IPv6-Trap: OK"});
  sockaddr_storage from{};
  // With nothing waiting, a poll returns 0 at once and does not block.
  EXPECT_EQ(TrapReceiver_Poll(&from), 0);

  Bytes v4 = V1("upsnet", enterprise({4, 0}), kLoopback, 6, 3);
  // The IPv6 source has no community configured, so "x" is good enough.
  Bytes v6 = V2(1, "x", kBerSnmpV2Trap, {TrapOid(enterprise({5, 0, 9}))});
  int s4 = ::socket(AF_INET, SOCK_DGRAM, 0), s6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_port = htons(21171);
  to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(21171);
  to6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::sendto(s4, v4.data(), v4.size(), 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4),
            static_cast<ssize_t>(v4.size()));
  ASSERT_EQ(::sendto(s6, v6.data(), v6.size(), 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6),
            static_cast<ssize_t>(v6.size()));
  ::close(s4);
  ::close(s6);
  ASSERT_TRUE(poll_until(2));
  EXPECT_EQ(received_.notices[0].sourceIndex, 0);
  EXPECT_EQ(received_.notices[1].sourceIndex, 2);
  EXPECT_EQ(received_.notices[1].eventNumber, 9);
  // The receiver's global notice holds the last accepted message, here the one that came over
  // IPv6.
  EXPECT_EQ(describe(g_trap_notice), describe(received_.notices[1]));
}

TEST_F(TrapReceiverSocketTest, OnePollDrainsTheSocketAndTakesNothingFromStrangers) {
  TrapReceiver_Open(21175);
  int stranger = udp_flood::BoundSocket("127.0.0.3");
  int card = udp_flood::BoundSocket("127.0.0.1");
  ASSERT_GE(stranger, 0);
  ASSERT_GE(card, 0);
  // A burst from an unconfigured address, among them v1 traps that name the
  // configured card in their agent-addr, then the card's own traps.
  Bytes junk = V2(1, "upsnet", kBerSnmpV2Trap, {TrapOid(enterprise({4, 0, 3}))});
  Bytes forged = V1("upsnet", enterprise({4, 0}), kLoopback, 6, 4);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(udp_flood::SendTo(stranger, i % 2 ? junk : forged, 21175));
  // The card's traps go out behind the burst and nothing is polled in between, so they have to
  // survive in the socket until the first poll.
  for (std::uint32_t event = 1; event <= 50; ++event)
    ASSERT_TRUE(udp_flood::SendTo(card, V2(1, "upsnet", kBerSnmpV2Trap, {TrapOid(enterprise({4, 0, event}))}), 21175));
  ::close(stranger);
  ::close(card);

  sockaddr_storage from{};
  // The return value says that something was taken, not how much: it is 1 although 50 notices were
  // handed on.
  EXPECT_EQ(TrapReceiver_Poll(&from), 1);
  ASSERT_EQ(received_.notices.size(), 50u);
  EXPECT_EQ(received_.notices.front().eventNumber, 1);
  EXPECT_EQ(received_.notices.back().eventNumber, 50);
  // The first poll left nothing behind, neither of the card's traps nor of the burst.
  EXPECT_EQ(TrapReceiver_Poll(&from), 0);
}

// ---- Real senders -------------------------------------------------------------

// Runs net-snmp's snmptrap against the receiver on 127.0.0.1:21172.
void snmptrap(std::vector<std::string> args) {
  // The empty MIBS variable and the empty -m keep snmptrap from loading MIB files, so the OIDs
  // passed in must be numeric. -Ln turns its logging off.
  std::vector<std::string> argv = {"env", "MIBS=", "snmptrap", "-m", "", "-Ln"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = Test_Run(argv, 20000);
  // Exit status 0 means the trap was sent, not that it was received; that is for the caller to
  // find out by polling. A failed ASSERT leaves this helper but not the test.
  ASSERT_EQ(r.status, 0) << r.output;
}

// The port has to match the one the test opens; tests that open another port define their own
// target.
const std::string kTarget = "127.0.0.1:21172";

TEST_F(TrapReceiverSocketTest, AcceptsRealTrapsFromSnmptrap) {
  TrapReceiver_Open(21172);
  struct Case {
    const char* what;
    // In the v1 rows enterprise, agent address, generic and specific number follow the target, and
    // the empty string at the end stands for the current uptime. The other rows have the empty
    // uptime first and then the trap OID. The v3 rows state an engine ID with -e, since the sender
    // of a trap is the authoritative engine.
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"v1", {"-v1", "-c", "upsnet", kTarget, "1.3.6.1.4.1.3725.2.4", "127.0.0.1", "6", "3", ""},
       "source 0 version 0 kind 6 family 0 event 3 arcs 4.0"},
      {"v1 MIBv5", {"-v1", "-c", "upsnet", kTarget, "1.3.6.1.4.1.3725.2.5.0", "127.0.0.1", "6", "11", ""},
       "source 0 version 0 kind 6 family 1 event 11 arcs 5.0"},
      {"v2c", {"-v2c", "-c", "upsnet", kTarget, "", "1.3.6.1.4.1.3725.2.5.0.7.0"},
       "source 0 version 1 kind 6 family 1 event 7 arcs 5.0"},
      {"v3 authNoPriv",
       {"-v3", "-e", "0x8000000001020304", "-l", "authNoPriv", "-u", "watcher", "-a", "MD5", "-A", "watchauth1",
        kTarget, "", "1.3.6.1.4.1.3725.2.4.0.3.0"},
       "source 0 version 3 kind 6 family 0 event 3 arcs 4.0"},
      {"v3 authPriv",
       {"-v3", "-e", "0x8000000001020304", "-l", "authPriv", "-u", "manager", "-a", "MD5", "-A", "authpass123", "-x",
        "DES", "-X", "privpass123", kTarget, "", "1.3.6.1.4.1.3725.2.500.0.21.0"},
       "source 0 version 3 kind 6 family 2 event 21 arcs 500.0"},
  };
  std::size_t expected_count = 0;
  for (auto& c : cases) {
    snmptrap(c.args);
    // received_ keeps growing over the cases, so the expected total goes up by one each time.
    // Waiting before the next send makes sure that back() belongs to this case.
    ASSERT_TRUE(poll_until(++expected_count)) << c.what;
    EXPECT_EQ(describe(received_.notices.back()), c.expected) << c.what;
  }
}

TEST_F(TrapReceiverSocketTest, DropsRealTrapsThatFailTheChecks) {
  TrapReceiver_Open(21173);
  const std::string target = "127.0.0.1:21173";
  // In order: a community in other letter case, an agent address that is not the sender's, a wrong
  // authentication password and an unknown user. They carry the events 7 and 3, so none can be
  // mistaken for the closing trap with event 9.
  std::vector<std::vector<std::string>> drops = {
      {"-v2c", "-c", "UpsNet", target, "", "1.3.6.1.4.1.3725.2.5.0.7.0"},
      {"-v1", "-c", "upsnet", target, "1.3.6.1.4.1.3725.2.4", "127.0.0.9", "6", "3", ""},
      {"-v3", "-e", "0x8000000001020304", "-l", "authPriv", "-u", "manager", "-a", "MD5", "-A", "wrongpass123", "-x",
       "DES", "-X", "privpass123", target, "", "1.3.6.1.4.1.3725.2.4.0.3.0"},
      {"-v3", "-e", "0x8000000001020304", "-l", "authNoPriv", "-u", "nobody", "-a", "MD5", "-A", "authpass123",
       target, "", "1.3.6.1.4.1.3725.2.4.0.3.0"},
  };
  for (auto& args : drops) snmptrap(args);
  // A valid trap sent last proves the others were read and dropped.
  snmptrap({"-v2c", "-c", "upsnet", target, "", "1.3.6.1.4.1.3725.2.4.0.9.0"});
  ASSERT_TRUE(poll_until(1));
  sockaddr_storage from{};
  // A few more polls, in case a trap that should have been dropped is handed on after the valid
  // one.
  for (int i = 0; i < 5; ++i) TrapReceiver_Poll(&from);
  ASSERT_EQ(received_.notices.size(), 1u);
  EXPECT_EQ(received_.notices[0].eventNumber, 9);

  // The sender is no configured source at all.
  g_settings.source_count = 0;
  snmptrap({"-v2c", "-c", "upsnet", target, "", "1.3.6.1.4.1.3725.2.4.0.9.0"});
  // A trap that must not arrive cannot be waited for by count, so the test polls for about 0.4 s
  // and then checks that the total has not moved.
  for (int i = 0; i < 20; ++i) {
    TrapReceiver_Poll(&from);
    ::usleep(20000);
  }
  EXPECT_EQ(received_.notices.size(), 1u);
}

TEST_F(TrapReceiverSocketTest, OstraCasesWithRealTraps) {
  TrapReceiver_Open(21174);
  const std::string target = "127.0.0.1:21174";
  // The same three OIDs as kStatusCode, kStatusText and kOstraTrap, in the dotted form snmptrap
  // takes on its command line.
  const std::string code = "1.3.6.1.4.1.20246.2.3.1.1.1.2.2.15.0";
  const std::string text = "1.3.6.1.4.1.20246.2.3.1.1.1.2.2.16.0";
  const std::string trap = "1.3.6.1.4.1.20246.2.3.1.1.1.3.1.0";
  struct Case {
    const char* what;
    // Groups of three arguments for snmptrap: the OID, a type letter (i for an integer, s for a
    // string) and the value. They are sent in this order, which the second case depends on.
    std::vector<std::string> bindings;
    int event;  // 0: dropped
  } cases[] = {
      {"code then text", {code, "i", "3", text, "s", "S Mainsfailure"}, 3},
      {"text before code", {text, "s", "S Mainsfailure", code, "i", "3"}, 0},
      {"code 2", {code, "i", "2", text, "s", "S Mainsfailure"}, 0},
      {"other letter case", {code, "i", "1", text, "s", "s mainsFAILURE"}, 4},
      {"battery low", {code, "i", "3", text, "s", "S UA LOW"}, 5},
      {"neither text", {code, "i", "3", text, "s", "S Bypass"}, 0},
  };
  sockaddr_storage from{};
  for (auto& c : cases) {
    std::vector<std::string> args = {"-v2c", "-c", "upsnet", target, "", trap};
    args.insert(args.end(), c.bindings.begin(), c.bindings.end());
    // The dropped cases add nothing to the total, so each case is measured against the count just
    // before its own trap.
    std::size_t before = received_.notices.size();
    snmptrap(args);
    if (c.event) {
      ASSERT_TRUE(poll_until(before + 1)) << c.what;
      EXPECT_EQ(received_.notices.back().eventNumber, c.event) << c.what;
      EXPECT_EQ(received_.notices.back().family, 0) << c.what;
    } else {
      // Polls for about 0.2 s to give a wrongly accepted trap time to show up before the count is
      // compared.
      for (int i = 0; i < 20; ++i) {
        TrapReceiver_Poll(&from);
        ::usleep(10000);
      }
      EXPECT_EQ(received_.notices.size(), before) << c.what;
    }
  }
}

}  // namespace
