// The SNMP agent of the real agent binary against net-snmp's snmpget,
// snmpgetnext, snmpwalk and snmpset: SNMPv1 by community, SNMPv3 at all
// three security levels with discovery, SETs that rewrite agent.ini, and the
// requests that must stay unanswered. All ports lie in 22160-22181.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/snmp_client.h"

namespace {

// Drives one running agent from outside, through net-snmp's command-line tools and, for the digest
// counter, through a hand-built UDP request. The fixture writes a known agent.ini, starts the
// agent and waits until it answers; the tests then judge exit codes, printed text and the
// rewritten file. All tests share that agent and its file, so a value that one test SETs is still
// there for the next. Each SET test therefore uses an object of its own.
constexpr std::uint16_t kSnmpPort = 22161;
const std::string kTarget = "127.0.0.1:22161";
// Starts with a dot because -On prints OIDs that way, and ends with one so that group, object and
// instance can be appended: "2.5.0" gives .1.3.6.1.4.1.3725.2.200.2.5.0.
const std::string kPrefix = ".1.3.6.1.4.1.3725.2.200.";

// The settings of the interop tests: two communities, four USM users, two
// UPS sources (never sending).
std::string interop_ini() {
  auto s = std::make_unique<AgentSettings>();
  Settings_Defaults(*s, std::time(nullptr));
  s->snmp_port = kSnmpPort;
  s->trap_port = 22162;
  s->http_port = 22180;
  s->https_port = 22181;
  s->snmp_access_count = 2;
  s->snmp_access[0] = {{"0.0.0.0"}, {"public"}, 1};
  s->snmp_access[1] = {{"127.0.0.1"}, {"private"}, 2};
  s->usm_count = 4;
  s->usm_users[0] = {{"manager"}, 2, {"authpass123"}, {"privpass123"}, 2};
  s->usm_users[1] = {{"signer"}, 1, {"authpass123"}, {""}, 2};
  s->usm_users[2] = {{"plain"}, 0, {""}, {""}, 2};
  s->usm_users[3] = {{"reader"}, 2, {"authpass123"}, {"privpass123"}, 1};
  Test_AddSource(*s, "192.0.2.1");
  Test_AddSource(*s, "192.0.2.2");
  return Settings_Format(*s);
}

CommandResult net_snmp(const std::string& tool, std::vector<std::string> args) {
  // No MIB files are loaded and OIDs print as numbers, so the output can be compared as text on
  // any host. One retry after a one-second timeout means an unanswered request is sent twice.
  std::vector<std::string> argv = {"env", "MIBS=", tool, "-m", "", "-On", "-t", "1", "-r", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Test_Run(argv, 20000);
}

std::vector<std::string> v3_args(const std::string& level, const std::string& user,
                                 const std::string& auth = "authpass123", const std::string& priv = "privpass123") {
  // Keys are added only as far as the level uses them. The default passwords are those in
  // interop_ini(); a test passes another to provoke a failure.
  std::vector<std::string> a = {"-v3", "-l", level, "-u", user, "-n", "cn1027"};
  if (level != "noAuthNoPriv") a.insert(a.end(), {"-a", "MD5", "-A", auth});
  if (level == "authPriv") a.insert(a.end(), {"-x", "DES", "-X", priv});
  return a;
}

std::vector<std::string> with(std::vector<std::string> a, std::vector<std::string> more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

class SnmpAgentInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Crypto_Init();
    // Must be read before the next line overwrites the file; the tear-down puts this text back.
    saved_ini_ = Test_ReadFile(Test_InstallPath("agent.ini"));
    ASSERT_TRUE(Test_WriteFile(Test_InstallPath("agent.ini"), interop_ini()));
    agent_ = new AgentProcess;
    ASSERT_TRUE(agent_->Start()) << agent_->last_error;
    // The sockets open with the first socket check, 5 s after start.
    ASSERT_TRUE(Test_WaitFor(
        [] {
          return net_snmp("snmpget", {"-v1", "-c", "public", kTarget, "1.3.6.1.2.1.1.1.0"}).status == 0;
        },
        15000));
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    // An empty text stands for a file that was not there, so the test's own file is removed rather
    // than replaced by an empty one.
    if (saved_ini_.empty())
      ::unlink(Test_InstallPath("agent.ini").c_str());
    else
      Test_WriteFile(Test_InstallPath("agent.ini"), saved_ini_);
  }
  // Static because the suite's set-up and tear-down run without a test object. The pointer owns
  // the agent between the two.
  static AgentProcess* agent_;
  static std::string saved_ini_;
};
AgentProcess* SnmpAgentInteropTest::agent_ = nullptr;
std::string SnmpAgentInteropTest::saved_ini_;

TEST_F(SnmpAgentInteropTest, V1WalkReturnsTheObjectsInOrder) {
  CommandResult r = net_snmp("snmpwalk", {"-v1", "-c", "public", kTarget, ".1.3.6.1"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> names;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == '.') names.push_back(line.substr(0, line.find(' ')));
  std::vector<std::string> expected;
  for (int i = 1; i <= 7; ++i) expected.push_back(".1.3.6.1.2.1.1." + std::to_string(i) + ".0");
  for (int i = 1; i <= 6; ++i) expected.push_back(kPrefix + "1." + std::to_string(i) + ".0");
  for (int i = 1; i <= 11; ++i) expected.push_back(kPrefix + "2." + std::to_string(i) + ".0");
  expected.push_back(kPrefix + "3.1.0");
  // Then the poll state of each configured source, and nothing for the
  // slots no source takes.
  for (int i = 1; i <= 2; ++i) expected.push_back(kPrefix + "4.1.1.2." + std::to_string(i));
  EXPECT_EQ(names, expected) << r.output;
  EXPECT_NE(r.output.find(".1.3.6.1.2.1.1.1.0 = STRING: \"Corvane\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(kPrefix + "1.2.0 = STRING: \"03.00.26\""), std::string::npos) << r.output;
}

TEST_F(SnmpAgentInteropTest, V1GetNextAndNoSuchName) {
  // The OID asked for is the group itself, which has no value, so the answer must be the first
  // object below it.
  CommandResult r = net_snmp("snmpgetnext", {"-v1", "-c", "public", kTarget, "1.3.6.1.2.1.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find(".1.3.6.1.2.1.1.1.0 = STRING: \"Corvane\""), std::string::npos) << r.output;
  r = net_snmp("snmpget", {"-v1", "-c", "public", kTarget, "1.3.6.1.4.1.9.9.0"});
  EXPECT_NE(r.output.find("noSuchName"), std::string::npos) << r.output;
}

TEST_F(SnmpAgentInteropTest, V1SetNeedsAReadWriteCommunity) {
  std::string oid = kPrefix + "2.5.0";
  CommandResult r = net_snmp("snmpset", {"-v1", "-c", "public", kTarget, oid, "i", "44"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("genError"), std::string::npos) << r.output;
  EXPECT_NE(Test_ReadFile(Test_InstallPath("agent.ini")).find("Battery Low Delay=30\n"), std::string::npos);

  r = net_snmp("snmpset", {"-v1", "-c", "private", kTarget, oid, "i", "44"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(oid + " = INTEGER: 44"), std::string::npos) << r.output;
  // The file is read right after the answer, so the agent must have rewritten it by the time it
  // replies.
  EXPECT_NE(Test_ReadFile(Test_InstallPath("agent.ini")).find("Battery Low Delay=44\n"), std::string::npos);
}

TEST_F(SnmpAgentInteropTest, V3AtEverySecurityLevelWithDiscovery) {
  struct Case {
    const char* level;
    const char* user;
  } cases[] = {{"noAuthNoPriv", "plain"}, {"authNoPriv", "signer"}, {"authPriv", "manager"}, {"authPriv", "reader"}};
  for (const auto& c : cases) {
    // Two objects in one request, so the answer must carry both values at each level.
    CommandResult r = net_snmp("snmpget", with(v3_args(c.level, c.user), {kTarget, "1.3.6.1.2.1.1.1.0", kPrefix + "2.1.0"}));
    EXPECT_EQ(r.status, 0) << c.level << " " << c.user << ": " << r.output;
    EXPECT_NE(r.output.find("STRING: \"Corvane\""), std::string::npos) << c.level << ": " << r.output;
    EXPECT_NE(r.output.find(kPrefix + "2.1.0 = INTEGER: 1"), std::string::npos) << c.level << ": " << r.output;
  }
  CommandResult walk = net_snmp("snmpwalk", with(v3_args("authPriv", "manager"), {kTarget, ".1.3.6.1"}));
  EXPECT_EQ(walk.status, 0) << walk.output;
  EXPECT_NE(walk.output.find(kPrefix + "3.1.0 = INTEGER: 2"), std::string::npos) << walk.output;
}

TEST_F(SnmpAgentInteropTest, V3SetOfThePowerFailDelayRewritesAgentIni) {
  std::string oid = kPrefix + "2.3.0";
  CommandResult r = net_snmp("snmpset", with(v3_args("authPriv", "manager"), {kTarget, oid, "i", "240"}));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(oid + " = INTEGER: 240"), std::string::npos) << r.output;
  EXPECT_NE(Test_ReadFile(Test_InstallPath("agent.ini")).find("Power Fail Delay=240\n"), std::string::npos);

  // A read-only user's SET is answered unchanged and changes nothing.
  r = net_snmp("snmpset", with(v3_args("authPriv", "reader"), {kTarget, oid, "i", "120"}));
  EXPECT_NE(Test_ReadFile(Test_InstallPath("agent.ini")).find("Power Fail Delay=240\n"), std::string::npos);
  // Asks the running agent as well, since the file alone would not show a value changed only in
  // memory.
  r = net_snmp("snmpget", with(v3_args("authPriv", "manager"), {kTarget, oid}));
  EXPECT_NE(r.output.find(oid + " = INTEGER: 240"), std::string::npos) << r.output;
}

// An out-of-range value is refused with the error at its binding (SNMPv1
// badValue, SNMPv3 wrongValue); the SET changes nothing, also its other
// bindings, and agent.ini stays as it was.
TEST_F(SnmpAgentInteropTest, OutOfRangeSetsAreRefusedAndChangeNothing) {
  const std::string delay = kPrefix + "2.3.0", type = kPrefix + "2.1.0";
  const std::vector<std::string> v1 = {"-v1", "-c", "private"};
  const std::vector<std::string> v3 = v3_args("authPriv", "manager");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* error;
    std::string failed;
  } cases[] = {
      {"v1 delay 999999", with(v1, {kTarget, delay, "i", "999999"}), "badValue", delay},
      {"v1 type 7", with(v1, {kTarget, type, "i", "7"}), "badValue", type},
      {"v3 delay 999999", with(v3, {kTarget, delay, "i", "999999"}), "wrongValue", delay},
      {"v3 type 7", with(v3, {kTarget, type, "i", "7"}), "wrongValue", type},
      {"v3 good delay, then type 7", with(v3, {kTarget, delay, "i", "120", type, "i", "7"}), "wrongValue", type},
      {"v1 good delay, then delay 999999", with(v1, {kTarget, delay, "i", "120", delay, "i", "999999"}), "badValue",
       delay},
  };
  const std::string before = Test_ReadFile(Test_InstallPath("agent.ini"));
  ASSERT_NE(before.find("Power Fail Delay="), std::string::npos);
  for (const Case& c : cases) {
    CommandResult r = net_snmp("snmpset", c.args);
    EXPECT_NE(r.status, 0) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.error), std::string::npos) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find("Failed object: " + c.failed), std::string::npos) << c.what << ": " << r.output;
    EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.ini")), before) << c.what;
  }
  CommandResult r = net_snmp("snmpget", with(v3, {kTarget, delay, type}));
  EXPECT_EQ(r.output.find("INTEGER: 120"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("INTEGER: 7"), std::string::npos) << r.output;
}

TEST_F(SnmpAgentInteropTest, ControlCharactersSetInSysLocationReadBackAsSpaces) {
  const std::string oid = ".1.3.6.1.2.1.1.6.0";
  // The literal is split after \x7f because a following 6 would be read as another hex digit. Each
  // control character becomes one space, so \r\n leaves two and the length stays the same.
  CommandResult r = net_snmp("snmpset", {"-v1", "-c", "private", kTarget, oid, "s", "Room\x1b[2J\v4\f5\x7f" "6\r\n7"});
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string stored = "Room [2J 4 5 6  7";
  EXPECT_NE(r.output.find(oid + " = STRING: \"" + stored + "\""), std::string::npos) << r.output;
  r = net_snmp("snmpget", {"-v1", "-c", "public", kTarget, oid});
  EXPECT_NE(r.output.find(oid + " = STRING: \"" + stored + "\""), std::string::npos) << r.output;
  // A line break kept in the value would split this entry over two lines of agent.ini.
  EXPECT_NE(Test_ReadFile(Test_InstallPath("agent.ini")).find("\nLocation=" + stored + "\n"), std::string::npos);
}

// The wrong-digest report of a request from this client, and its counter.
std::int64_t wrong_digest_count() {
  SnmpUdpClient client;
  SnmpV3Params discovery;
  SnmpAnswer report = Snmp_Parse(client.Exchange(kSnmpPort, Snmp_BuildV3(discovery, kBerGetRequest, 1, {})));
  if (!report.ok) return -1;
  SnmpV3Params p = Snmp_ParamsFor(report, "signer", 0x05, "not-the-password");
  p.context = "cn1027";
  SnmpAnswer a = Snmp_Parse(client.Exchange(kSnmpPort, Snmp_BuildV3(p, kBerGetRequest, 2, {Snmp_Null("1.3.6.1.2.1.1.1.0")})));
  if (!a.ok || a.pdu != kBerReport || a.vars.size() != 1 ||
      Snmp_OidText(a.vars[0].oid) != "1.3.6.1.6.3.15.1.1.5.0")
    return -1;
  return a.vars[0].integer;
}

TEST_F(SnmpAgentInteropTest, WrongPasswordGetsNoAnswerAndRaisesTheReportCounter) {
  std::int64_t before = wrong_digest_count();
  ASSERT_GE(before, 1);
  for (const char* level : {"authNoPriv", "authPriv"}) {
    // Compared as std::string because == on two char pointers would compare addresses.
    const char* user = level == std::string("authPriv") ? "manager" : "signer";
    CommandResult r = net_snmp("snmpget", with(v3_args(level, user, "wrongpass123"), {kTarget, "1.3.6.1.2.1.1.1.0"}));
    EXPECT_NE(r.status, 0) << level;
    EXPECT_EQ(r.output.find("Corvane"), std::string::npos) << level << ": " << r.output;
  }
  // Two snmpgets and this call's own bad request make 3: from 1 the counter must reach at least 4.
  // Retries may raise it further, hence no exact match.
  EXPECT_GE(wrong_digest_count(), before + 3) << "each snmpget and this client's request counted";
}

TEST_F(SnmpAgentInteropTest, V2cAndUnknownCommunitiesGetNoAnswer) {
  // The first case has a valid community but the wrong version, the second differs from "public"
  // only in case. The vector type is spelled out because the loop cannot deduce it from nested
  // braces.
  for (std::vector<std::string> args : {std::vector<std::string>{"-v2c", "-c", "public"},
                                        std::vector<std::string>{"-v1", "-c", "PUBLIC"}}) {
    CommandResult r = net_snmp("snmpget", with(args, {kTarget, "1.3.6.1.2.1.1.1.0"}));
    EXPECT_NE(r.status, 0);
    // The tool's timeout message tells silence apart from an error answer, which would also give a
    // non-zero status.
    EXPECT_NE(r.output.find("Timeout"), std::string::npos) << r.output;
  }
}

}  // namespace
