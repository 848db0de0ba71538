// SNMPv3 informs on the trap port: the agent's engine answers the discovery
// probe, checks informs addressed to it (user, level, digest, time window,
// DES) and answers them as the same user; the trap decoder takes an accepted
// inform as a trap, refuses the others silently and takes a repeated one only
// once. Every enciphered message of the process (agent answers, inform
// Responses, forwarded traps) draws its salt from the engine's one counter.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "snmp/snmp_agent.h"
#include "snmp/trap_forward.h"
#include "snmp/trap_receiver.h"
#include "tests/support/settings_text.h"
#include "tests/support/snmp_client.h"

namespace {

// Hand-built datagrams go into a TrapDecoder tied to a running SnmpEngine, and two callbacks copy
// the notices and answers that come out into a Seen for the test to compare. The fixture starts
// the engine first, because the engine ID it then reads is part of both localized keys, of the
// test messages and of the expected answers. inform() yields parameters that pass the checks for a
// matching user and level, so a test spoils a field to provoke a refusal. Two clocks are at work:
// the engine's boots and time, set with SetClock, decide whether an inform is timely, while g_now
// is the decoder's own seconds counter and ages the memory of repeated informs.
const std::vector<std::uint8_t> kCard = {127, 0, 0, 1};
const std::vector<std::uint8_t> kManagersCard = {127, 0, 0, 2};  // requires the user "manager"
const std::vector<std::uint8_t> kStranger = {127, 0, 0, 9};
constexpr char kPowerFailure[] = "1.3.6.1.4.1.3725.2.4.0.3.0";
constexpr char kUnknownEngineIds[] = "1.3.6.1.6.3.15.1.1.4.0";

std::int64_t g_now = 1000;
std::int64_t fake_seconds() { return g_now; }

// What a single Datagram call handed out. Both callbacks get its address as their context, so
// notices and answers of the same datagram end up together.
struct Seen {
  std::vector<TrapNotice> notices;
  std::vector<SnmpBytes> answers;
};
void collect_notice(const TrapNotice& n, void* context) { static_cast<Seen*>(context)->notices.push_back(n); }
// The span does not own its octets, so they are copied here and can still be parsed after Datagram
// has returned.
void collect_answer(std::span<const std::uint8_t> answer, void* context) {
  static_cast<Seen*>(context)->answers.emplace_back(answer.begin(), answer.end());
}

std::vector<SnmpVar> power_failure_bindings() {
  return {SnmpVar{Snmp_Oid("1.3.6.1.2.1.1.3.0"), kBerTimeTicks, 4242, {}, {}},
          SnmpVar{Snmp_Oid("1.3.6.1.6.3.1.1.4.1.0"), kBerOid, 0, {}, Snmp_Oid(kPowerFailure)}};
}

class TrapInformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Crypto_Init();
    // The repeat test moves this global, so it is put back before each test.
    g_now = 1000;
    settings_ = std::make_unique<AgentSettings>();
    AgentSettings& s = *settings_;
    s.source_count = 2;
    Test_SetText(s.sources[0].ip, "127.0.0.1");
    Test_SetText(s.sources[0].community, "upsnet");
    Test_SetText(s.sources[1].ip, "127.0.0.2");
    // The second source demands the user "manager", while the first names no user and so takes
    // informs of all three.
    Test_SetText(s.sources[1].usm_user, "manager");
    s.usm_count = 3;
    const char* names[] = {"manager", "watcher", "open"};
    for (int i = 0; i < 3; ++i) {
      Test_SetText(s.usm_users[i].user, names[i]);
      // Gives manager level 2 (authPriv), watcher 1 (authNoPriv) and open 0 (noAuthNoPriv). The
      // refusal table depends on these levels.
      s.usm_users[i].security = static_cast<std::uint8_t>(2 - i);
      Test_SetText(s.usm_users[i].auth, "authpass123");
      Test_SetText(s.usm_users[i].priv, "privpass123");
      s.usm_users[i].permission = 2;
    }
    // The engine has to be started before its ID is copied below: keys localized with another ID
    // would make the digests of the test messages fail.
    engine_.Start(s, {}, nullptr);
    // Boots 3 and time 500 are the reference for the time window: informs stamped from 350 to 650
    // with boots 3 are timely.
    engine_.SetClock(3, 500);
    engine_id_.assign(engine_.engine_id().begin(), engine_.engine_id().end());
    Md5Context md5;
    Usm_LocalizeKey(md5, "authpass123", 16, engine_id_.data(), engine_id_.size(), auth_);
    Usm_LocalizeKey(md5, "privpass123", 16, engine_id_.data(), engine_id_.size(), priv_);
    // Without this call the decoder refuses v3 informs, as the end of the refusal test shows.
    decoder_.UseEngine(&engine_);
    current_ = TrapNotice{};
    current_.eventNumber = 99;  // a marker no refused message may change
  }

  // An inform to this engine, as net-snmp sends it once it knows the
  // engine's ID, boots and time.
  SnmpV3Params inform(const char* user, std::uint8_t flags, std::int32_t time = 510) {
    SnmpV3Params p;
    p.engine_id = engine_id_;
    p.boots = 3;
    p.time = time;
    p.user = user;
    p.flags = flags;
    p.auth = auth_;
    p.priv = priv_;
    // A fixed salt for the messages the test itself enciphers. It does not come from the engine's
    // counter, so incoming messages do not disturb the count checked in the salt test.
    p.salt = 0x55;
    p.msg_id = 812;
    return p;
  }

  // Starts with an empty Seen on each call, so the counts belong to this datagram alone, and
  // checks in passing that the returned number equals the notices handed on.
  Seen decode(SnmpBytes datagram, const std::vector<std::uint8_t>& sender = kCard) {
    Seen seen;
    int n = decoder_.Datagram(datagram.data(), datagram.size(), sender, *settings_, collect_notice, &seen,
                              collect_answer);
    EXPECT_EQ(n, static_cast<int>(seen.notices.size()));
    return seen;
  }

  std::unique_ptr<AgentSettings> settings_;
  SnmpEngine engine_;
  std::vector<std::uint8_t> engine_id_;
  UsmKey auth_{}, priv_{};
  TrapNotice current_;
  // Declared after current_ and engine_ on purpose: members are built in this order and destroyed
  // in reverse, so the notice and the engine the decoder refers to exist for as long as it does.
  TrapDecoder decoder_{current_, fake_seconds};
};

TEST_F(TrapInformTest, TheDiscoveryProbeGetsTheEnginesIdBootsAndTime) {
  // Values other than the 3 and 500 of SetUp, so the Report has to carry the engine's present
  // clock to pass.
  engine_.SetClock(7, 1234);
  SnmpV3Params probe;  // empty engine ID and user, noAuthNoPriv, reportable
  Seen seen = decode(Snmp_BuildV3(probe, kBerGetRequest, 99, {}));
  EXPECT_TRUE(seen.notices.empty());
  ASSERT_EQ(seen.answers.size(), 1u);
  SnmpAnswer a = Snmp_Parse(seen.answers[0]);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.pdu, kBerReport);
  EXPECT_EQ(a.flags, 0x00) << "unauthenticated";
  EXPECT_EQ(a.engine_id, engine_id_);
  EXPECT_EQ(a.boots, 7);
  EXPECT_EQ(a.time, 1234);
  EXPECT_EQ(a.request_id, 99);
  ASSERT_EQ(a.vars.size(), 1u);
  EXPECT_EQ(Snmp_OidText(a.vars[0].oid), kUnknownEngineIds);
  // The Report carries the counter after this probe was counted, hence 1 and not 0.
  EXPECT_EQ(a.vars[0].integer, 1);
  EXPECT_EQ(engine_.counter(UsmStat::kUnknownEngineIds), 1);

  // No answer to a stranger, to a probe that asks for no report, or to a
  // trap of the card's own engine.
  EXPECT_TRUE(decode(Snmp_BuildV3(probe, kBerGetRequest, 99, {}), kStranger).answers.empty());
  SnmpV3Params quiet = probe;
  // Clears the reportable bit and leaves the rest of the probe as it was, so that bit alone makes
  // the difference between a Report and silence.
  quiet.flags = 0x00;
  EXPECT_TRUE(decode(Snmp_BuildV3(quiet, kBerGetRequest, 99, {})).answers.empty());
  SnmpV3Params trap;
  // A foreign engine ID is normal in a trap, where the sender is the authoritative engine. The
  // decoder must therefore not treat it like a discovery probe.
  trap.engine_id = {0x80, 0, 0, 0, 1, 2, 3, 4};
  trap.user = "open";
  Seen taken = decode(Snmp_BuildV3(trap, kBerSnmpV2Trap, 5, power_failure_bindings()));
  EXPECT_TRUE(taken.answers.empty());
  EXPECT_EQ(taken.notices.size(), 1u) << "still a trap";
  // Still 1 from the first probe: the stranger's probe, the quiet one and the trap were not
  // counted either.
  EXPECT_EQ(engine_.counter(UsmStat::kUnknownEngineIds), 1);
}

TEST_F(TrapInformTest, AnInformIsTakenAsATrapAndAnsweredAsTheSameUser) {
  // The sender's own engine ID as contextEngineID (17 octets, as net-snmp
  // sends it), which the Response must repeat for the sender to match it.
  const SnmpBytes kSendersEngine = {0x80, 0x00, 0x1F, 0x88, 0x80, 0xC6, 0x04, 0xDB, 0x51,
                                    0x57, 0x57, 0x20, 0x6B, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* user;
    std::uint8_t flags;
    std::int32_t time;
    SnmpBytes context_engine_id;  // empty: this engine's ID
    std::string context;
  } cases[] = {
      {"manager", 0x07, 510, kSendersEngine, ""},  // authPriv
      {"watcher", 0x05, 350, {}, "ups"},           // authNoPriv, 150 s behind this engine
      {"open", 0x04, 0, kSendersEngine, ""},       // noAuthNoPriv: no clock to check
      {"manager", 0x07, 650, {}, ""},              // 150 s ahead
  };
  // Counts up so that each case has its own request-id, 301 to 304. The first and the last case
  // share user and event, and with equal request-ids the last would pass for a repeat and give no
  // notice.
  std::int32_t request_id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " at time " + std::to_string(c.time));
    SnmpV3Params p = inform(c.user, c.flags, c.time);
    p.context_engine_id = c.context_engine_id;
    p.context = c.context;
    Seen seen = decode(Snmp_BuildV3(p, kBerInformRequest, ++request_id, power_failure_bindings()));
    ASSERT_EQ(seen.notices.size(), 1u);
    const TrapNotice& n = seen.notices[0];
    EXPECT_EQ(n.version, 3);
    EXPECT_EQ(n.kind, 6);
    EXPECT_EQ(n.family, 0);
    EXPECT_EQ(n.eventNumber, 3);
    EXPECT_EQ(n.sourceIndex, 0);
    EXPECT_EQ(std::string(n.v3.userName.begin(), n.v3.userName.begin() + n.v3.userNameLength), c.user);
    EXPECT_EQ(n.v3.msgId, 812);
    EXPECT_EQ(current_.eventNumber, 3);

    ASSERT_EQ(seen.answers.size(), 1u);
    // The keys are handed over for every level. For "open" there is no digest to verify, so
    // digest_ok has to be false there.
    SnmpAnswer a = Snmp_Parse(seen.answers[0], &auth_, &priv_);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.digest_ok, (c.flags & 1) != 0);
    // The mask drops the reportable bit and keeps the level: 0x07 becomes 0x03, 0x05 becomes 0x01
    // and 0x04 becomes 0x00.
    EXPECT_EQ(a.flags, c.flags & 0x03) << "the inform's level, not reportable";
    EXPECT_EQ(a.priv_params.size(), (c.flags & 2) ? 8u : 0u);
    EXPECT_EQ(a.pdu, kBerResponse);
    EXPECT_EQ(a.msg_id, 812);
    EXPECT_EQ(a.request_id, request_id);
    EXPECT_EQ(a.error_status, 0);
    EXPECT_EQ(a.error_index, 0);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.engine_id, engine_id_);
    EXPECT_EQ(a.boots, 3);
    // The engine's own time, not the one in the inform: the case sent with 350 is answered with
    // 500 as well.
    EXPECT_EQ(a.time, 500);
    EXPECT_EQ(a.context_engine_id, c.context_engine_id.empty() ? engine_id_ : c.context_engine_id);
    EXPECT_EQ(a.context, c.context);
    ASSERT_EQ(a.vars.size(), 2u);
    EXPECT_EQ(a.vars[0].integer, 4242);
    EXPECT_EQ(Snmp_OidText(a.vars[1].oid_value), kPowerFailure);
  }
  for (int stat = 0; stat < static_cast<int>(kUsmStatCount); ++stat)
    EXPECT_EQ(engine_.counter(static_cast<UsmStat>(stat)), 0) << "no report counted, stat " << stat;
}

TEST_F(TrapInformTest, AnInformFailingAnyCheckGetsNothingAndChangesNothing) {
  Md5Context md5;
  UsmKey wrong{};
  // Localized with the right engine ID, so the password is the one thing wrong with this key.
  Usm_LocalizeKey(md5, "wrongpass99", 16, engine_id_.data(), engine_id_.size(), wrong);
  // The engine stands at 500, so 349 and 651 are both 151 s away, one second more than the 350 and
  // 650 that the test before accepts.
  struct Case {
    const char* what;
    SnmpV3Params params;
    std::vector<std::uint8_t> sender;
  } cases[] = {
      {"wrong authentication password", inform("manager", 0x07), kCard},
      {"wrong privacy password", inform("manager", 0x07), kCard},
      {"unknown user", inform("nobody", 0x04), kCard},
      {"unknown user, authenticated", inform("nobody", 0x05), kCard},
      {"151 s behind", inform("watcher", 0x05, 349), kCard},
      {"151 s ahead", inform("manager", 0x07, 651), kCard},
      {"another boots", inform("manager", 0x07), kCard},
      {"below the user's level", inform("manager", 0x05), kCard},
      {"privacy without authentication", inform("manager", 0x06), kCard},
      {"not the source's user", inform("watcher", 0x05), kManagersCard},
      {"unconfigured source", inform("manager", 0x07), kStranger},
  };
  // These three rows are picked by position: 0 and 1 get a wrong key, 6 gets boots 2 instead of 3.
  // A row inserted above them shifts the numbers, and the changes would land on other cases.
  cases[0].params.auth = wrong;
  cases[1].params.priv = wrong;
  cases[6].params.boots = 2;
  for (Case& c : cases) {
    SnmpBytes datagram = Snmp_BuildV3(c.params, kBerInformRequest, 77, power_failure_bindings());
    Seen seen = decode(datagram, c.sender);
    EXPECT_TRUE(seen.notices.empty()) << c.what;
    EXPECT_TRUE(seen.answers.empty()) << c.what;
    EXPECT_EQ(current_.eventNumber, 99) << c.what;
  }
  // The silence covers the statistics too: wrong digests, unknown users and late messages leave
  // the engine's counters at 0.
  for (int stat = 0; stat < static_cast<int>(kUsmStatCount); ++stat)
    EXPECT_EQ(engine_.counter(static_cast<UsmStat>(stat)), 0) << "no report counted, stat " << stat;

  // A v3 inform is refused by a receiver without the agent's engine.
  TrapNotice other;
  TrapDecoder without(other, fake_seconds);
  SnmpBytes datagram = Snmp_BuildV3(inform("manager", 0x07), kBerInformRequest, 77, power_failure_bindings());
  // The same inform from the same sender is accepted by the fixture's decoder; this one differs in
  // having had no UseEngine call. With no callbacks given, the return value is the evidence.
  EXPECT_EQ(without.Datagram(datagram.data(), datagram.size(), kCard, *settings_, nullptr, nullptr), 0);
}

TEST_F(TrapInformTest, ARepeatedInformIsAnsweredAgainButTakenOnce) {
  auto send = [&](std::int32_t request_id, const char* event) {
    std::vector<SnmpVar> bindings = power_failure_bindings();
    bindings[1].oid_value = Snmp_Oid(event);
    return decode(Snmp_BuildV3(inform("manager", 0x07), kBerInformRequest, request_id, bindings));
  };
  const char kRestored[] = "1.3.6.1.4.1.3725.2.4.0.4.0";
  struct Step {
    const char* what;
    std::int64_t after;  // seconds since the previous step
    std::int32_t request_id;
    const char* event;
    bool taken;
  } steps[] = {
      {"the inform", 0, 41, kPowerFailure, true},
      {"sent again", 2, 41, kPowerFailure, false},
      {"and again", 5, 41, kPowerFailure, false},
      {"the next inform", 1, 42, kRestored, true},
      {"the same request-id for another event", 1, 42, kPowerFailure, true},
      {"the first one again after the next", 1, 41, kPowerFailure, false},
      {"the earlier event's request-id again", 1, 42, kRestored, false},
      {"the same one a minute later", 61, 42, kRestored, false},
      // The informs are 10 s ahead of the engine: taken for 160 s from then.
      {"the same one within its time window", 90, 42, kRestored, false},
      {"the same one past its time window", 11, 42, kRestored, true},
  };
  for (const Step& s : steps) {
    g_now += s.after;
    Seen seen = send(s.request_id, s.event);
    EXPECT_EQ(seen.answers.size(), 1u) << s.what;
    EXPECT_EQ(seen.notices.size(), s.taken ? 1u : 0u) << s.what;
  }

  // v2c informs carry no time: each is remembered for a minute.
  g_now += 200;
  SnmpVar up = power_failure_bindings()[0], oid = power_failure_bindings()[1];
  for (std::int64_t after : {0, 30, 31}) {
    g_now += after;
    Seen seen = decode(Snmp_BuildCommunity(1, "upsnet", kBerInformRequest, 9, {up, oid}));
    EXPECT_EQ(seen.answers.size(), 1u) << after;
    EXPECT_EQ(seen.notices.size(), after == 0 || after == 31 ? 1u : 0u) << after;
  }

  // A source whose records are all within their window gets neither an
  // answer nor an action for a new inform, until the oldest leaves its window.
  g_now += 1000;
  for (std::size_t i = 0; i < kInformRecordsPerSource; ++i)
    ASSERT_EQ(send(static_cast<std::int32_t>(1000 + i), kPowerFailure).notices.size(), 1u) << i;
  Seen refused = send(5000, kPowerFailure);
  EXPECT_TRUE(refused.answers.empty());
  EXPECT_TRUE(refused.notices.empty());
  EXPECT_TRUE(send(1000, kPowerFailure).notices.empty()) << "the remembered ones are still known";
  g_now += kSnmpTimeWindow + 12;
  EXPECT_EQ(send(5000, kPowerFailure).notices.size(), 1u);
}

TEST_F(TrapInformTest, EveryEncipheredMessageTakesTheEnginesOneSaltCounter) {
  // The agent's answers, the inform Responses and the forwarded traps all
  // draw on one counter: no two carry the same privacy parameters.
  TrapForwarder forwarder;
  TrapNotice notice;
  notice.sourceIndex = 0;
  notice.version = 3;
  notice.kind = 6;
  notice.eventNumber = 3;
  // The name is stored without a terminator, so its length must be set along with it. "manager" is
  // an authPriv user, which makes the forwarded trap an enciphered one.
  notice.v3.userNameLength = 7;
  std::memcpy(notice.v3.userName.data(), "manager", 7);
  ForwardAddress address;
  address.octets = {127, 0, 0, 1};
  address.length = 4;

  // Equal privacy parameters collapse into a single entry, so a set smaller than the message count
  // means a salt was used twice.
  std::set<SnmpBytes> seen;
  std::size_t messages = 0;
  // A failed ASSERT leaves just this lambda, not the test. Such a message is then not counted, and
  // the total of 36 below fails as well.
  auto keep = [&](const SnmpBytes& message) {
    SnmpAnswer a = Snmp_Parse(message, &auth_, &priv_);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(a.digest_ok);
    ASSERT_EQ(a.priv_params.size(), 8u);
    seen.insert(a.priv_params);
    ++messages;
  };
  // Start just below the 16-bit boundary: the count goes on past it.
  engine_.salt_counter().Seed(0xFFF0);
  // Twelve rounds of three messages: an inform Response, an answer to a GET and a forwarded trap.
  // The request-ids rise with the round, so no inform counts as a repeat.
  for (int round = 0; round < 12; ++round) {
    Seen informed = decode(Snmp_BuildV3(inform("manager", 0x07), kBerInformRequest, 500 + round,
                                        power_failure_bindings()));
    ASSERT_EQ(informed.answers.size(), 1u);
    keep(informed.answers[0]);

    SnmpBytes get = Snmp_BuildV3(inform("manager", 0x07), kBerGetRequest, 600 + round, {Snmp_Null("1.3.6.1.2.1.1.5.0")});
    std::array<std::uint8_t, kSnmpAnswerSize> answer{};
    std::size_t consumed = 0, length = 0;
    SnmpPeer peer;
    peer.family = AF_INET;
    engine_.ServeMessage(get.data(), get.size(), peer, consumed, answer, length);
    ASSERT_NE(length, 0u);
    keep(SnmpBytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(length)));

    // Passes the address of the engine's counter, not a copy of its value, so the salt the
    // forwarder draws is gone for the engine's next answer too.
    ForwardEngine forward{engine_.engine_id(), engine_.boots(), engine_.time(), &engine_.salt_counter()};
    std::array<std::uint8_t, kForwardBufferSize> trap{};
    std::size_t trap_length = forwarder.Build(notice, *settings_, forward, address, 42, trap);
    ASSERT_NE(trap_length, 0u);
    keep(SnmpBytes(trap.begin(), trap.begin() + static_cast<std::ptrdiff_t>(trap_length)));
  }
  EXPECT_EQ(messages, 36u);
  EXPECT_EQ(seen.size(), messages) << "a privacy parameter (and so a DES IV) came twice";
  // One salt per message and none skipped: 0xFFF0 + 36 is 0x10014, past the 16-bit boundary.
  EXPECT_EQ(engine_.salt(), 0xFFF0u + 36);
  // The first number fills two octets and the count six, both with the lowest octet first. The
  // count 0x10000 thus puts its 1 into the fifth octet, where a count cut to 16 bits would leave a
  // 0.
  EXPECT_EQ(Usm_PrivacyParameters(1, 0x10000), (std::array<std::uint8_t, 8>{1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Usm_PrivacyParameters(0x0102, 0x060504030201),
            (std::array<std::uint8_t, 8>{2, 1, 1, 2, 3, 4, 5, 6}));

  // Without the engine's counter a forwarder builds no enciphered trap.
  ForwardEngine no_salt{engine_.engine_id(), engine_.boots(), engine_.time(), nullptr};
  std::array<std::uint8_t, kForwardBufferSize> trap{};
  EXPECT_EQ(forwarder.Build(notice, *settings_, no_salt, address, 42, trap), 0u);
}

}  // namespace
