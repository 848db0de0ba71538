// The SNMP agent engine: request parsing, v1 and v3 authorisation, reports,
// serving through the handler, the error answer, answer encoding, the
// engine clock and the OID registry. Messages are built and parsed by the
// test client; the handler is a small fake over a registry of three objects.
#include "snmp/snmp_agent.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ctime>
#include <memory>

#include "config/settings.h"
#include "tests/support/snmp_client.h"
#include "util/host_info.h"

namespace {

// The three names differ in one arc, 1 to 3, which gives GETNEXT a fixed walk: text, number, last,
// then nothing.
constexpr char kGood[] = "1.3.6.1.4.1.99.1.0";
constexpr char kNumber[] = "1.3.6.1.4.1.99.2.0";
constexpr char kLast[] = "1.3.6.1.4.1.99.3.0";

// The engine calls the handler as a plain function without a context argument, so registry, number
// and call count are globals. The fixture resets them for each test.
MibRegistry g_fake_registry;
int g_fake_number = 7;
// Lets a test show that a dropped or reported request did not reach the handler at all.
int g_handler_calls = 0;

// Serves three objects: 1 a text, 2 a settable integer, 3 an integer.
int fake_handler(const SnmpRequest& request, VarBind& binding) {
  ++g_handler_calls;
  int n = -1;
  if (request.pdu_type == kBerGetNextRequest) {
    std::array<std::uint32_t, kMibMaxArcs> out{};
    std::size_t count = 0;
    n = g_fake_registry.FindNext(binding.name.arcs, binding.name.count, out.data(), &count);
    if (n >= 0) {
      std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count), binding.name.arcs);
      binding.name.count = static_cast<std::uint16_t>(count);
    }
  } else {
    n = g_fake_registry.Find(binding.name.arcs, binding.name.count);
  }
  if (n < 0) return 0;
  // A negative value asks the handler to refuse the SET with that status.
  if (request.pdu_type == kBerSetRequest && n == 2 && binding.value.tag == kBerInteger && binding.value.integer < 0)
    return static_cast<int>(binding.value.integer);
  if (request.set_checking) return 1;
  if (request.pdu_type == kBerSetRequest && n == 2 && binding.value.tag == kBerInteger)
    g_fake_number = binding.value.integer;
  static std::uint8_t text[] = "hello";
  binding.value = BerValue{};
  if (n == 1) {
    binding.value.tag = kBerOctetString;
    binding.value.octets = BerOctets{text, 5, 5};
  } else {
    binding.value.tag = kBerInteger;
    binding.value.integer = n == 2 ? g_fake_number : 33;
  }
  return 1;
}

// Runs a real SnmpEngine from request octets to answer octets, with no socket. The test sets the
// sender's address in peer_, and the handler above stands behind the engine.
class SnmpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Crypto_Init();
    g_fake_registry.Clear();
    g_fake_registry.Register(kGood, 1);
    g_fake_registry.Register(kNumber, 2);
    g_fake_registry.Register(kLast, 3);
    g_fake_number = 7;
    g_handler_calls = 0;
    settings_ = std::make_unique<AgentSettings>();
    AgentSettings& s = *settings_;
    Settings_Defaults(s, std::time(nullptr));
    s.snmp_access_count = 3;
    s.snmp_access[0] = {{"0.0.0.0"}, {"public"}, 1};
    s.snmp_access[1] = {{"127.0.0.1"}, {"private"}, 2};
    s.snmp_access[2] = {{"10.1.1.1"}, {"remote"}, 2};
    s.usm_count = 7;
    // Name, security level, authentication password, privacy password and permission. Level 0 is
    // neither, 1 is authentication, 2 adds privacy. Permission 0 makes the user unknown, 1 reads,
    // 2 also writes. Some users lack a password that their level needs, for the report tests.
    s.usm_users[0] = {{"manager"}, 2, {"authpass123"}, {"privpass123"}, 2};
    s.usm_users[1] = {{"plain"}, 0, {""}, {""}, 2};
    s.usm_users[2] = {{"reader"}, 1, {"authpass123"}, {""}, 1};
    s.usm_users[3] = {{"nokey"}, 1, {""}, {""}, 2};
    s.usm_users[4] = {{"gone"}, 0, {""}, {""}, 0};
    s.usm_users[5] = {{"nopriv"}, 2, {"authpass123"}, {""}, 2};
    s.usm_users[6] = {{"sixteen-octets!!"}, 0, {""}, {""}, 2};
    // The first host has a hardware address of zeros, so the engine ID has to come from the second
    // one.
    hosts_[0] = HostAddress{2, "192.168.1.2", 24, {0, 0, 0, 0, 0, 0}};
    hosts_[1] = HostAddress{2, "10.0.0.2", 8, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    engine_ = std::make_unique<SnmpEngine>();
    engine_->Start(s, hosts_, fake_handler);
    Md5Context md5;
    auto id = engine_->engine_id();
    // A localised key depends on the engine ID, so this can happen only after Start. The passwords
    // are those of "manager"; "reader" shares the authentication password.
    Usm_LocalizeKey(md5, "authpass123", 16, id.data(), id.size(), auth_);
    Usm_LocalizeKey(md5, "privpass123", 16, id.data(), id.size(), priv_);
    peer_.family = AF_INET;
    peer_.address = {127, 0, 0, 1};
  }

  // Returns parameters the engine accepts for a matching user: its own ID, its current clock and
  // the right keys. A test then spoils the one field it is about. In the flags, 1 is
  // authentication, 2 privacy and 4 a wish for reports, so 0x07 sets all three. The clock is
  // copied at the time of the call, so advance the engine first.
  SnmpV3Params v3(const std::string& user, std::uint8_t flags) {
    SnmpV3Params p;
    auto id = engine_->engine_id();
    p.engine_id.assign(id.begin(), id.end());
    p.boots = engine_->boots();
    p.time = engine_->time();
    p.user = user;
    p.flags = flags;
    p.context = "cn1027";
    p.auth = auth_;
    p.priv = priv_;
    p.salt = 99;
    return p;
  }

  // Serves one datagram; returns the answers and the step of the last message.
  std::vector<SnmpBytes> serve(SnmpBytes datagram, SnmpStep* last = nullptr) {
    std::vector<SnmpBytes> answers;
    std::size_t offset = 0;
    // Walks the messages of one datagram by the octets that the engine says it consumed. It stops
    // when the engine ends the datagram, when nothing was consumed, which would repeat the same
    // message, or after ten messages.
    for (int m = 0; m < 10 && offset < datagram.size(); ++m) {
      std::array<std::uint8_t, kSnmpAnswerSize> out{};
      std::size_t consumed = 0, length = 0;
      SnmpStep step = engine_->ServeMessage(datagram.data() + offset, datagram.size() - offset, peer_, consumed, out,
                                            length);
      // Length 0 means that the engine has no answer to send; the step still tells whether to go
      // on.
      if (length) answers.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
      if (last) *last = step;
      if (step != SnmpStep::kNext || consumed == 0) break;
      offset += consumed;
    }
    return answers;
  }

  // Gives a default SnmpAnswer unless exactly one answer came back. The keys are needed where the
  // answer is signed or encrypted.
  SnmpAnswer one(const SnmpBytes& request, bool keys = false) {
    auto answers = serve(request);
    if (answers.size() != 1) return SnmpAnswer{};
    return Snmp_Parse(answers[0], keys ? &auth_ : nullptr, keys ? &priv_ : nullptr);
  }

  // The engine goes on using these settings after Start, so they are declared before it and
  // destroyed after it.
  std::unique_ptr<AgentSettings> settings_;
  std::array<HostAddress, 2> hosts_{};
  std::unique_ptr<SnmpEngine> engine_;
  UsmKey auth_{}, priv_{};
  SnmpPeer peer_;
};

TEST_F(SnmpAgentTest, EngineIdTakesTheFirstNonZeroHardwareAddress) {
  auto id = engine_->engine_id();
  // The last six octets are the hardware address of hosts_[1]. With no hosts at all, the ID still
  // has its eleven octets and the last is 0.
  EXPECT_EQ(SnmpBytes(id.begin(), id.end()),
            (SnmpBytes{0x80, 0x00, 0x0E, 0x8D, 0x03, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(SnmpEngine::EngineIdFor({})[10], 0);
  EXPECT_EQ(engine_->boots(), 1);
  EXPECT_EQ(engine_->time(), 0);
}

TEST_F(SnmpAgentTest, EngineTimeWrapsAt32767AndCountsABoot) {
  // The time runs from 0 to 32767, so 32767 ticks reach the top without a wrap and one more counts
  // a boot.
  for (int i = 0; i < 32767; ++i) engine_->SecondTick();
  EXPECT_EQ(engine_->time(), 32767);
  EXPECT_EQ(engine_->boots(), 1);
  engine_->SecondTick();
  EXPECT_EQ(engine_->time(), 0);
  EXPECT_EQ(engine_->boots(), 2);
}

TEST_F(SnmpAgentTest, EngineTimeAdvancesBySeveralSecondsAtOnce) {
  engine_->AdvanceTime(10);
  EXPECT_EQ(engine_->time(), 10);
  // 10 + 65536 + 5 seconds are two full cycles of 32768 and a rest of 15, so boots goes from 1 to
  // 3.
  engine_->AdvanceTime(2 * 32768 + 5);
  EXPECT_EQ(engine_->time(), 15);
  EXPECT_EQ(engine_->boots(), 3) << "two wraps, two boots";
  engine_->AdvanceTime(0);
  EXPECT_EQ(engine_->time(), 15);

  // Boots stops at its limit, and the engine then serves no v3 request.
  engine_->SetClock(65534, 32000);
  engine_->AdvanceTime(5 * 32768);
  EXPECT_EQ(engine_->boots(), 65535);
  EXPECT_EQ(engine_->time(), 32000);
  g_fake_number = 7;
  // The request has the right keys and the engine's own clock, so the limit of boots alone is the
  // cause of the time window report. The number stays 7, so the SET was not applied.
  SnmpAnswer a = one(Snmp_BuildV3(v3("manager", 0x07), kBerSetRequest, 8, {Snmp_Int(kNumber, 1234)}), true);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.pdu, kBerReport);
  EXPECT_EQ(Snmp_OidText(a.vars[0].oid), "1.3.6.1.6.3.15.1.1.2.0");
  EXPECT_EQ(g_fake_number, 7);
}

// A community counts only together with the sender's address, and an unauthorised request gets
// silence, not an error. A SET with a read-only community does get an answer, with status 5.
TEST_F(SnmpAgentTest, V1CommunityAuthorisation) {
  struct Case {
    const char* community;
    std::array<std::uint8_t, 4> from;
    std::uint8_t pdu;
    bool answered;
    std::int32_t status;
  } cases[] = {
      {"public", {192, 0, 2, 9}, kBerGetRequest, true, 0},    // 0.0.0.0 admits any address
      {"public", {127, 0, 0, 1}, kBerSetRequest, true, 5},    // read-only: genErr
      {"Public", {127, 0, 0, 1}, kBerGetRequest, false, 0},   // case matters
      {"private", {127, 0, 0, 1}, kBerSetRequest, true, 0},
      {"private", {127, 0, 0, 2}, kBerGetRequest, false, 0},  // wrong address
      {"remote", {127, 0, 0, 1}, kBerGetRequest, false, 0},
      {"nobody", {127, 0, 0, 1}, kBerGetRequest, false, 0},
  };
  for (const auto& c : cases) {
    std::copy(c.from.begin(), c.from.end(), peer_.address.begin());
    g_fake_number = 7;
    // Version 0 is SNMPv1. The value 9 is sent with a GET too, and the expected 7 shows that a GET
    // ignores it.
    SnmpBytes request = Snmp_BuildCommunity(0, c.community, c.pdu, 42, {Snmp_Int(kNumber, 9)});
    auto answers = serve(request);
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u) << c.community;
    if (!c.answered) continue;
    SnmpAnswer a = Snmp_Parse(answers[0]);
    ASSERT_TRUE(a.ok) << c.community;
    EXPECT_EQ(a.pdu, kBerResponse);
    EXPECT_EQ(a.request_id, 42);
    EXPECT_EQ(a.community, c.community);
    EXPECT_EQ(a.error_status, c.status) << c.community;
    ASSERT_EQ(a.vars.size(), 1u);
    // genErr returns the binding unchanged; a served SET answers the new value.
    EXPECT_EQ(a.vars[0].integer, c.pdu == kBerSetRequest ? 9 : 7) << c.community;
    EXPECT_EQ(g_fake_number, c.pdu == kBerSetRequest && c.status == 0 ? 9 : 7) << c.community;
  }
}

TEST_F(SnmpAgentTest, V1NoSuchNameStopsAtTheFirstUnknownBinding) {
  // The bindings are served one by one, and the error index counts from 1, so the unknown second
  // name gives index 2. The first binding already has its value, while the third is not served.
  SnmpAnswer a = one(Snmp_BuildCommunity(0, "public", kBerGetRequest, 5,
                                         {Snmp_Null(kGood), Snmp_Null("1.3.6.1.9"), Snmp_Null(kLast)}));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.error_status, 2);
  EXPECT_EQ(a.error_index, 2);
  ASSERT_EQ(a.vars.size(), 3u);
  EXPECT_EQ(a.vars[0].text, "hello");
  EXPECT_EQ(a.vars[1].tag, kBerNull);
  EXPECT_EQ(a.vars[2].tag, kBerNull) << "bindings after the failing one are returned as received";

  // SNMPv1 has no end-of-view mark, so a walk past the last object also ends in noSuchName.
  a = one(Snmp_BuildCommunity(0, "public", kBerGetNextRequest, 6, {Snmp_Null(kLast)}));
  EXPECT_EQ(a.error_status, 2);
  EXPECT_EQ(a.error_index, 1);
}

// A SET the handler refuses: SNMPv1 answers the value errors as badValue
// and a failed commit as genErr, v3 with the error itself, at the refused
// binding; a SET with one refused value applies none of its values.
TEST_F(SnmpAgentTest, SetRefusedByTheHandlerNamesItsBindingAndAppliesNone) {
  const struct {
    std::int64_t refusal;
    std::int32_t v1_status;
  } cases[] = {{-kSnmpWrongType, 3}, {-kSnmpWrongValue, 3}, {-kSnmpInconsistentValue, 3}, {-kSnmpCommitFailed, 5}};
  for (const auto& c : cases) {
    g_fake_number = 7;
    SnmpAnswer a = one(Snmp_BuildCommunity(0, "private", kBerSetRequest, 8,
                                           {Snmp_Int(kNumber, 9), Snmp_Int(kNumber, c.refusal)}));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.error_status, c.v1_status) << c.refusal;
    EXPECT_EQ(a.error_index, 2) << c.refusal;
    ASSERT_EQ(a.vars.size(), 2u);
    EXPECT_EQ(a.vars[0].integer, 9) << "the bindings as received";
    EXPECT_EQ(g_fake_number, 7) << c.refusal;

    SnmpAnswer v3 = one(Snmp_BuildV3(this->v3("plain", 0x04), kBerSetRequest, 8,
                                     {Snmp_Int(kNumber, 9), Snmp_Int(kNumber, c.refusal)}));
    ASSERT_TRUE(v3.ok) << c.refusal;
    EXPECT_EQ(v3.error_status, -c.refusal);
    EXPECT_EQ(v3.error_index, 2);
    EXPECT_EQ(g_fake_number, 7) << c.refusal;
  }
}

TEST_F(SnmpAgentTest, GetNextWalksTheRegistry) {
  // The name asked for is no object itself; GETNEXT takes any starting point and gives the first
  // name after it.
  SnmpAnswer a = one(Snmp_BuildCommunity(0, "public", kBerGetNextRequest, 1, {Snmp_Null("1.3.6.1.4.1.99")}));
  ASSERT_EQ(a.vars.size(), 1u);
  EXPECT_EQ(Snmp_OidText(a.vars[0].oid), kGood);
  a = one(Snmp_BuildCommunity(0, "public", kBerGetNextRequest, 1, {Snmp_Null(kGood)}));
  EXPECT_EQ(Snmp_OidText(a.vars[0].oid), kNumber);
}

// 80 bindings are served in full. With 81 the whole request gets status 9 and an empty list, but
// keeps its request-id so that the client can match it.
TEST_F(SnmpAgentTest, MoreThan80BindingsGetTheErrorAnswer) {
  for (std::size_t n : {80u, 81u}) {
    std::vector<SnmpVar> vars(n, Snmp_Null(kGood));
    SnmpAnswer a = one(Snmp_BuildCommunity(0, "public", kBerGetRequest, 77, vars));
    ASSERT_TRUE(a.ok) << n;
    EXPECT_EQ(a.error_status, n == 80 ? 0 : 9) << n;
    EXPECT_EQ(a.vars.size(), n == 80 ? 80u : 0u) << n;
    EXPECT_EQ(a.request_id, 77);
  }
}

// The texts of all bindings in a SET share one area of 118 octets. The number comes first in the
// request, yet it must stay 7 when a later text does not fit: the request is decoded as a whole
// before the handler applies anything.
TEST_F(SnmpAgentTest, SetOverflowingTheValueAreaIsRefusedAndChangesNothing) {
  std::string sixty(60, 'x');
  auto request = [&](std::size_t second) {
    return Snmp_BuildCommunity(0, "private", kBerSetRequest, 3,
                               {Snmp_Int(kNumber, 11), Snmp_Text(kGood, sixty), Snmp_Text(kGood, std::string(second, 'y'))});
  };
  SnmpAnswer a = one(request(58));  // 60 + 58 = 118 fits
  EXPECT_EQ(a.error_status, 0);
  EXPECT_EQ(g_fake_number, 11);
  g_fake_number = 7;
  a = one(request(59));  // 119 does not
  EXPECT_EQ(a.error_status, 9);
  EXPECT_TRUE(a.vars.empty());
  EXPECT_EQ(g_fake_number, 7);
}

// Whether a bad request is answered depends on how far it decodes. The truncated one announces 32
// octets and has 3, so it is dropped. The last one gives request-id 5 and then has an OCTET STRING
// in place of the error-status, so the engine has an id to answer with and sends status 9.
TEST_F(SnmpAgentTest, MalformedRequestsAreDroppedOrAnsweredWithTheErrorAnswer) {
  struct Case {
    const char* what;
    SnmpBytes bytes;
    std::size_t answers;
  } cases[] = {
      {"empty community", {0x30, 0x0B, 0x02, 0x01, 0x00, 0x04, 0x00, 0xA0, 0x04, 0x02, 0x01, 0x01, 0x30}, 0},
      {"v2c", Snmp_BuildCommunity(1, "public", kBerGetRequest, 1, {Snmp_Null(kGood)}), 0},
      {"GetBulk", Snmp_BuildCommunity(0, "public", kBerGetBulkRequest, 1, {Snmp_Null(kGood)}), 0},
      {"truncated", {0x30, 0x20, 0x02, 0x01, 0x00}, 0},
      // Bad error-status after a good request-id: error answer.
      {"bad error-status", {0x30, 0x14, 0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c',
                            0xA0, 0x07, 0x02, 0x01, 0x05, 0x04, 0x00, 0x30, 0x00}, 1},
  };
  for (const auto& c : cases) {
    auto answers = serve(c.bytes);
    EXPECT_EQ(answers.size(), c.answers) << c.what;
    if (!answers.empty()) {
      SnmpAnswer a = Snmp_Parse(answers[0]);
      EXPECT_EQ(a.error_status, 9) << c.what;
      EXPECT_EQ(a.request_id, 5) << c.what;
    }
  }
}

TEST_F(SnmpAgentTest, DatagramOfSeveralMessagesIsServedInOrder) {
  SnmpBytes d = Snmp_BuildCommunity(0, "public", kBerGetRequest, 1, {Snmp_Null(kGood)});
  SnmpBytes second = Snmp_BuildCommunity(0, "public", kBerGetRequest, 2, {Snmp_Null(kLast)});
  d.insert(d.end(), second.begin(), second.end());
  auto answers = serve(d);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(Snmp_Parse(answers[1]).request_id, 2);

  // An unauthorised message ends the datagram.
  SnmpBytes bad = Snmp_BuildCommunity(0, "nobody", kBerGetRequest, 3, {Snmp_Null(kGood)});
  bad.insert(bad.end(), second.begin(), second.end());
  SnmpStep step;
  EXPECT_TRUE(serve(bad, &step).empty());
  EXPECT_EQ(step, SnmpStep::kEndPoll);
}

// A client that does not know the engine yet sends no engine ID and no user. The report brings
// what it needs for a signed request: engine ID, boots and time. It is neither signed nor
// encrypted, and its binding carries the new value of the counter.
TEST_F(SnmpAgentTest, DiscoveryGetsTheUnknownEngineIdReport) {
  SnmpV3Params p;
  p.flags = 0x04;
  p.msg_id = 900;
  SnmpAnswer a = one(Snmp_BuildV3(p, kBerGetRequest, 12, {}));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.pdu, kBerReport);
  EXPECT_EQ(a.msg_id, 900);
  EXPECT_EQ(a.request_id, 12);
  auto id = engine_->engine_id();
  EXPECT_EQ(a.engine_id, SnmpBytes(id.begin(), id.end()));
  EXPECT_EQ(a.boots, 1);
  EXPECT_EQ(a.time, 0);
  EXPECT_EQ(a.flags, 0);
  ASSERT_EQ(a.vars.size(), 1u);
  EXPECT_EQ(Snmp_OidText(a.vars[0].oid), "1.3.6.1.6.3.15.1.1.4.0");
  EXPECT_EQ(a.vars[0].tag, kBerInteger);
  EXPECT_EQ(a.vars[0].integer, 1);
  EXPECT_EQ(engine_->counter(UsmStat::kUnknownEngineIds), 1);
}

// Failures that get a report are told apart by the counter OID, and a missing key counts as a
// wrong digest. A level below the user's own, or privacy without authentication, is dropped
// silently. The 19-octet name must not match the configured user whose 16 octets it starts with.
TEST_F(SnmpAgentTest, V3ReportsAndDrops) {
  struct Case {
    const char* what;
    const char* user;
    std::uint8_t flags;
    int password;  // 0 right keys, 1 wrong auth key
    const char* report;  // counter OID, or null for no answer
  } cases[] = {
      {"unknown user", "nobody", 0x04, 0, "1.3.6.1.6.3.15.1.1.3.0"},
      {"a configured 16-octet name plus more", "sixteen-octets!!XYZ", 0x04, 0, "1.3.6.1.6.3.15.1.1.3.0"},
      {"permission 0 user does not exist", "gone", 0x04, 0, "1.3.6.1.6.3.15.1.1.3.0"},
      {"wrong digest", "manager", 0x07, 1, "1.3.6.1.6.3.15.1.1.5.0"},
      {"user without key", "nokey", 0x05, 0, "1.3.6.1.6.3.15.1.1.5.0"},
      {"user without privacy key", "nopriv", 0x07, 0, "1.3.6.1.6.3.15.1.1.5.0"},
      {"level below the user's", "manager", 0x05, 0, nullptr},
      {"privacy without authentication", "plain", 0x06, 0, nullptr},
  };
  for (const auto& c : cases) {
    SnmpV3Params p = v3(c.user, c.flags);
    // One flipped bit in the client's copy of the key makes the digest wrong; the engine's own key
    // is untouched.
    if (c.password == 1) p.auth[0] ^= 1;
    // The counters keep growing from row to row, so the test compares with the sum before the
    // request. One failure must raise exactly one of the two.
    std::uint16_t before = engine_->counter(UsmStat::kWrongDigests) + engine_->counter(UsmStat::kUnknownUserNames);
    auto answers = serve(Snmp_BuildV3(p, kBerGetRequest, 4, {Snmp_Null(kGood)}));
    if (!c.report) {
      EXPECT_TRUE(answers.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << c.what;
    // Parsed without keys, because these reports go out with flags 0.
    SnmpAnswer a = Snmp_Parse(answers[0]);
    EXPECT_EQ(a.pdu, kBerReport) << c.what;
    EXPECT_EQ(a.flags, 0) << c.what << ": sent without authentication";
    ASSERT_EQ(a.vars.size(), 1u) << c.what;
    EXPECT_EQ(Snmp_OidText(a.vars[0].oid), c.report) << c.what;
    EXPECT_EQ(engine_->counter(UsmStat::kWrongDigests) + engine_->counter(UsmStat::kUnknownUserNames), before + 1)
        << c.what;
  }
  EXPECT_EQ(g_handler_calls, 0);
}

// A report answers only a request that asks for one: a forged report or
// answer naming this agent (or another agent) as its sender must not start
// an endless exchange of reports.
TEST_F(SnmpAgentTest, ReportsGoOnlyToRequestsThatAskForThem) {
  struct Case {
    const char* what;
    bool own_engine;
    const char* user;
    std::uint8_t flags;
    std::uint8_t pdu;
    bool wrong_key;
    int skew;
  } cases[] = {
      {"unknown engine, not reportable", false, "manager", 0x00, kBerGetRequest, false, 0},
      {"unknown engine, a report", false, "x", 0x04, kBerReport, false, 0},
      {"unknown user, an answer", true, "x", 0x04, kBerResponse, false, 0},
      {"unknown user, a trap", true, "x", 0x04, kBerSnmpV2Trap, false, 0},
      {"wrong digest, not reportable", true, "manager", 0x03, kBerGetRequest, true, 0},
      {"outside the window, not reportable", true, "manager", 0x03, kBerGetRequest, false, 1000},
  };
  for (const auto& c : cases) {
    SnmpV3Params p = v3(c.user, c.flags);
    if (!c.own_engine) p.engine_id.clear();
    if (c.wrong_key) p.auth[0] ^= 1;
    // The time is skewed by 1000 seconds, far beyond the 150 that the window allows.
    p.time += c.skew;
    EXPECT_TRUE(serve(Snmp_BuildV3(p, c.pdu, 4, {Snmp_Null(kGood)})).empty()) << c.what;
  }
  // The failures are counted even though no report goes out: of the six rows, two have an unknown
  // engine, two an unknown user, one a wrong digest and one a wrong time.
  EXPECT_EQ(engine_->counter(UsmStat::kUnknownEngineIds), 2);
  EXPECT_EQ(engine_->counter(UsmStat::kUnknownUserNames), 2);
  EXPECT_EQ(engine_->counter(UsmStat::kWrongDigests), 1);
  EXPECT_EQ(engine_->counter(UsmStat::kNotInTimeWindows), 1);
  EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(SnmpAgentTest, OutsideTheTimeWindowGetsAnAuthenticatedReportAndIsNotServed) {
  // At time 200 the window reaches from 50 to 350, both included, so 49 and 351 fail. A different
  // boots value fails even when the time is exact.
  for (int i = 0; i < 200; ++i) engine_->SecondTick();
  struct Case {
    std::int32_t boots, time;
    bool served;
  } cases[] = {{1, 200 - 150, true}, {1, 200 + 150, true}, {1, 200 - 151, false}, {1, 200 + 151, false}, {2, 200, false}};
  for (const auto& c : cases) {
    SnmpV3Params p = v3("manager", 0x07);
    p.boots = c.boots;
    p.time = c.time;
    g_fake_number = 7;
    // Parsed with the keys, as both outcomes are signed: the answer also encrypted, the report
    // signed alone. The digest lets the client check the clock values it has to adopt from the
    // report.
    SnmpAnswer a = one(Snmp_BuildV3(p, kBerSetRequest, 8, {Snmp_Int(kNumber, 1234)}), true);
    ASSERT_TRUE(a.ok) << c.time;
    EXPECT_TRUE(a.digest_ok) << c.time;
    if (c.served) {
      EXPECT_EQ(a.pdu, kBerResponse) << c.time;
      EXPECT_EQ(a.flags, 0x03) << c.time;
      EXPECT_EQ(g_fake_number, 1234) << c.time;
    } else {
      EXPECT_EQ(a.pdu, kBerReport) << c.time;
      EXPECT_EQ(a.flags, 0x01) << c.time << ": authenticated, not encrypted";
      EXPECT_EQ(Snmp_OidText(a.vars[0].oid), "1.3.6.1.6.3.15.1.1.2.0");
      EXPECT_EQ(a.boots, 1);
      EXPECT_EQ(a.time, 200);
      EXPECT_EQ(g_fake_number, 7) << c.time << ": the SET is not applied";
    }
  }
}

TEST_F(SnmpAgentTest, AuthPrivAnswerCarriesBootsAndSaltAsPrivacyParameters) {
  // The octets of boots and salt alternate, low ones first: boots 0x0102 and salt 0x0304 give 2,
  // 4, 1, 3, then four zeros.
  EXPECT_EQ(Usm_PrivacyParameters(1, 1), (std::array<std::uint8_t, 8>{1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Usm_PrivacyParameters(0x0102, 0x0304), (std::array<std::uint8_t, 8>{2, 4, 1, 3, 0, 0, 0, 0}));
  SnmpAnswer a = one(Snmp_BuildV3(v3("manager", 0x07), kBerGetRequest, 21, {Snmp_Null(kGood)}), true);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.digest_ok);
  EXPECT_EQ(a.flags, 0x03);
  // The engine is at boots 1 and this is its first encrypted answer, so salt 1 gives 1, 1 and
  // zeros. The client needs these octets to decrypt the answer.
  EXPECT_EQ(a.priv_params, (SnmpBytes{1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(a.max_size, 4096);
  EXPECT_EQ(a.user, "manager");
  EXPECT_EQ(a.request_id, 21);
  ASSERT_EQ(a.vars.size(), 1u);
  EXPECT_EQ(a.vars[0].text, "hello");
  EXPECT_EQ(engine_->salt(), 1);
}

// In v3 a missing object is marked in its binding, with error status 0, where v1 answers
// noSuchName. A SET by a read-only user also has status 0 and returns its binding unapplied, where
// v1 gives status 5. Two context names are served, and a request for another one is dropped.
TEST_F(SnmpAgentTest, V3ServingLevelsContextsAndExceptions) {
  struct Case {
    const char* what;
    const char* user;
    std::uint8_t flags;
    const char* context;
    std::uint8_t pdu;
    SnmpVar var;
    bool answered;
    std::uint8_t tag;  // of the answered binding
  } cases[] = {
      {"noAuthNoPriv", "plain", 0x04, "cn1027", kBerGetRequest, Snmp_Null(kGood), true, kBerOctetString},
      {"authNoPriv", "reader", 0x05, "cn1027", kBerGetRequest, Snmp_Null(kGood), true, kBerOctetString},
      {"service context", "plain", 0x04, "qx_4862", kBerGetRequest, Snmp_Null(kGood), true, kBerOctetString},
      {"other context", "plain", 0x04, "other", kBerGetRequest, Snmp_Null(kGood), false, 0},
      {"GET of nothing", "plain", 0x04, "cn1027", kBerGetRequest, Snmp_Null("1.3.6.1.9"), true, kBerNoSuchObject},
      {"GETNEXT past the end", "plain", 0x04, "cn1027", kBerGetNextRequest, Snmp_Null(kLast), true, kBerEndOfMibView},
      {"read-only SET", "reader", 0x05, "cn1027", kBerSetRequest, Snmp_Int(kNumber, 55), true, kBerInteger},
  };
  for (const auto& c : cases) {
    g_fake_number = 7;
    SnmpV3Params p = v3(c.user, c.flags);
    p.context = c.context;
    // The request names a foreign context engine and is served all the same; the answer carries
    // the agent's own engine ID.
    p.context_engine_id = {1, 2, 3};
    auto answers = serve(Snmp_BuildV3(p, c.pdu, 30, {c.var}));
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u) << c.what;
    if (!c.answered) continue;
    SnmpAnswer a = Snmp_Parse(answers[0], &auth_, &priv_);
    ASSERT_TRUE(a.ok) << c.what;
    EXPECT_EQ(a.pdu, kBerResponse) << c.what;
    EXPECT_EQ(a.error_status, 0) << c.what;
    EXPECT_EQ(a.context, c.context) << c.what;
    auto id = engine_->engine_id();
    EXPECT_EQ(a.context_engine_id, SnmpBytes(id.begin(), id.end())) << c.what;
    if (c.flags & 1) {
      EXPECT_TRUE(a.digest_ok) << c.what;
    }
    ASSERT_EQ(a.vars.size(), 1u) << c.what;
    EXPECT_EQ(a.vars[0].tag, c.tag) << c.what;
    if (c.pdu == kBerSetRequest) {
      // The 55 is an echo of the request, so the client cannot tell from this answer that the
      // number is still 7.
      EXPECT_EQ(a.vars[0].integer, 55) << c.what << ": returned unchanged";
      EXPECT_EQ(g_fake_number, 7) << c.what << ": not applied";
    }
  }
}

TEST_F(SnmpAgentTest, EncryptedMessageToAnotherEngineGetsNoAnswer) {
  SnmpV3Params p = v3("manager", 0x07);
  // The flags ask for reports, but unlike the plain discovery request an encrypted one with a
  // foreign engine ID gets none.
  p.engine_id = {0x80, 0, 0, 0, 1};
  EXPECT_TRUE(serve(Snmp_BuildV3(p, kBerGetRequest, 1, {Snmp_Null(kGood)})).empty());
}

TEST_F(SnmpAgentTest, AnswerLongerThanTheRequestsMaxSizeIsNotSent) {
  SnmpV3Params p = v3("plain", 0x04);
  // An answer that does not fit in the 60 octets the client accepts is dropped, not shortened. 484
  // is the smallest maximum size that SNMPv3 allows, and this answer fits in it.
  p.max_size = 60;
  EXPECT_TRUE(serve(Snmp_BuildV3(p, kBerGetRequest, 1, {Snmp_Null(kGood)})).empty());
  p.max_size = 484;
  EXPECT_EQ(serve(Snmp_BuildV3(p, kBerGetRequest, 1, {Snmp_Null(kGood)})).size(), 1u);
}

// The engine derives its keys from the passwords, so a changed password takes effect with
// RefreshKeys. The client still signs with the old key and now gets a report.
TEST_F(SnmpAgentTest, RefreshKeysFollowsAChangedPassword) {
  std::strcpy(settings_->usm_users[0].auth.data(), "another123");
  engine_->RefreshKeys();
  SnmpAnswer a = one(Snmp_BuildV3(v3("manager", 0x07), kBerGetRequest, 1, {Snmp_Null(kGood)}));
  EXPECT_EQ(a.pdu, kBerReport);
}

// Register takes names in any order and returns 1 for a name already present, which keeps its
// first number: 19 is found later, not 99.
TEST(MibRegistryTest, KeepsLexicographicOrderAndFindsNext) {
  MibRegistry r;
  EXPECT_EQ(r.Register("1.3.6.1.4.1.3725.2.200.1.1.0", 1), 1);
  EXPECT_EQ(r.Register("1.3.6.1.2.1.1.7.0", 25), 1);
  EXPECT_EQ(r.Register("1.3.6.1.2.1.1.1.0", 19), 1);
  EXPECT_EQ(r.Register("1.3.6.1.2.1.1.1.0", 99), 1) << "already present";
  EXPECT_EQ(r.Register("1.3.6.1.4.1.3725.2.200.2.10.0", 16), 1);
  EXPECT_EQ(r.Register("1.3.6.1.4.1.3725.2.200.2.2.0", 8), 1);
  EXPECT_EQ(r.size(), 5u);
  // Refused are an empty text, a single arc, an empty arc in the middle or at the end, a letter,
  // and an arc above 4,294,967,295, the largest 32-bit value.
  for (const char* bad : {"", "1", "1..2", "1.a", "1.2.", "99999999999.1"}) EXPECT_EQ(r.Register(bad, 5), 0) << bad;

  // Puts number and name into one text for comparison. When nothing follows, it is "-1" without a
  // name, as the output array is not meaningful then.
  auto next = [&](const std::string& oid) {
    auto arcs = Snmp_Oid(oid);
    std::array<std::uint32_t, kMibMaxArcs> out{};
    std::size_t n = 0;
    int number = r.FindNext(arcs.data(), arcs.size(), out.data(), &n);
    return std::to_string(number) + (number >= 0 ? " " + Snmp_OidText({out.begin(), out.begin() + n}) : "");
  };
  EXPECT_EQ(next("1.3.6.1.2.1.1"), "19 1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(next("1.3.6.1.2.1.1.1.0"), "25 1.3.6.1.2.1.1.7.0");
  EXPECT_EQ(next("1.3.6.1.2.1.1.7.0"), "1 1.3.6.1.4.1.3725.2.200.1.1.0");
  // Text order would put 2.10 before 2.2. It was also registered first, so the order cannot come
  // from registration either.
  EXPECT_EQ(next("1.3.6.1.4.1.3725.2.200.2.2.0"), "16 1.3.6.1.4.1.3725.2.200.2.10.0") << "arcs compare as numbers";
  EXPECT_EQ(next("1.3.6.1.4.1.3725.2.200.2.10.0"), "-1");
  // The start need not be a registered name; a value below all of them gives the first object.
  EXPECT_EQ(next("0"), "19 1.3.6.1.2.1.1.1.0");

  auto arcs = Snmp_Oid("1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(r.Find(arcs.data(), arcs.size()), 19);
  // Without its last arc the name is just a prefix, and Find matches complete names.
  EXPECT_EQ(r.Find(arcs.data(), arcs.size() - 1), -1);
  EXPECT_EQ(r.Unregister("1.3.6.1.2.1.1.1.0"), 1);
  // Removing a name that is no longer there returns 0 and does no harm to the others.
  EXPECT_EQ(r.Unregister("1.3.6.1.2.1.1.1.0"), 0);
  EXPECT_EQ(r.Find(arcs.data(), arcs.size()), -1);
}

}  // namespace
