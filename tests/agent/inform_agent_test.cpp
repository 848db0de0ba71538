// End to end: SNMPv3 informs from net-snmp's snmpinform to the real agent's
// trap port. An authPriv and an authNoPriv inform from the configured card
// get their Response and are logged as the card's traps would be; a wrong
// password, an unknown user and a stale engine time get nothing and change
// nothing. The discovery probe on the trap port is answered with the
// agent's engine ID, boots and time; the stale inform is built by hand,
// since snmpinform always sends the time it learnt from that probe. A
// captured power failure inform sent again after the restore is answered and
// changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/snmp_client.h"

namespace {

const TestPorts kPorts{28700};
const std::string kTrapTarget = "127.0.0.1:" + std::to_string(kPorts.trap());

const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
const char kPowerRestored[] = "Utility power restored.";
const char kBatteryLow[] = "Battery low.";
const char kAnnounced[] = "Shutdown countdown started:";
const char kEnded[] = "The shutdown countdown ended: the alarm conditions have cleared.";

std::string event_oid(int event) { return "1.3.6.1.4.1.3725.2.4.0." + std::to_string(event) + ".0"; }

// snmpinform with a one-second wait and no retry: status 0 only when the
// Response came.
CommandResult inform(const std::vector<std::string>& security, int event) {
  std::vector<std::string> argv = {"snmpinform", "-m", "", "-Ln", "-v3", "-t", "1", "-r", "0"};
  argv.insert(argv.end(), security.begin(), security.end());
  argv.insert(argv.end(), {kTrapTarget, "", event_oid(event)});
  return Test_Run(argv);
}

const std::vector<std::string> kAuthPriv = {"-l", "authPriv", "-u", "manager", "-a", "MD5", "-A", "authpass123",
                                            "-x", "DES", "-X", "privpass123"};
const std::vector<std::string> kAuthNoPriv = {"-l", "authNoPriv", "-u", "watcher", "-a", "MD5", "-A", "watchpass1"};

class InformAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [](AgentSettings& s) {
      s.source_count = 1;
      Test_SetText(s.sources[0].ip, "127.0.0.1");
      Test_SetText(s.sources[0].community, "upsnet");
      s.usm_count = 2;
      Test_SetText(s.usm_users[0].user, "manager");
      s.usm_users[0].security = 2;
      Test_SetText(s.usm_users[0].auth, "authpass123");
      Test_SetText(s.usm_users[0].priv, "privpass123");
      Test_SetText(s.usm_users[1].user, "watcher");
      s.usm_users[1].security = 1;
      Test_SetText(s.usm_users[1].auth, "watchpass1");
      s.reactions[kReactionPowerFail].delay = 600;
      // The battery low trap marks what was read before it, starting nothing.
      s.reactions[kReactionBatteryLow].enable = 0;
      s.notify_enable = 0;
    }));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK", 1)) << Test_EventLog();
  }

  // A v2c trap of the card: once its line is logged, what was sent before
  // it was read.
  void mark(int event, const char* text, int count) {
    CommandResult r = Test_Run({"snmptrap", "-m", "", "-Ln", "-v2c", "-c", "upsnet", kTrapTarget, "", event_oid(event)});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(Test_WaitForLog(text, count)) << Test_EventLog();
  }

  AgentProcess agent_;
};

TEST_F(InformAgentTest, InformsFromTheCardAreAnsweredAndLogged) {
  CommandResult r = inform(kAuthPriv, 3);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Test_WaitForLog(kPowerFailure, 1)) << Test_EventLog();
  r = inform(kAuthNoPriv, 4);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Test_WaitForLog(kPowerRestored, 1)) << Test_EventLog();
  mark(5, kBatteryLow, 1);
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerRestored), 1) << Test_EventLog();
}

TEST_F(InformAgentTest, RefusedInformsGetNothingAndChangeNothing) {
  // The probe a sender makes first: the Report names the agent's engine.
  SnmpUdpClient client;
  SnmpV3Params probe;
  SnmpAnswer report = Snmp_Parse(client.Exchange(static_cast<std::uint16_t>(kPorts.trap()),
                                                 Snmp_BuildV3(probe, kBerGetRequest, 17, {})));
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(report.pdu, kBerReport);
  EXPECT_EQ(report.request_id, 17);
  ASSERT_EQ(report.vars.size(), 1u);
  EXPECT_EQ(Snmp_OidText(report.vars[0].oid), "1.3.6.1.6.3.15.1.1.4.0");
  ASSERT_EQ(report.engine_id.size(), 11u);

  struct Case {
    const char* what;
    std::vector<std::string> security;
  } cases[] = {
      {"wrong authentication password",
       {"-l", "authPriv", "-u", "manager", "-a", "MD5", "-A", "wrongpass99", "-x", "DES", "-X", "privpass123"}},
      {"wrong privacy password",
       {"-l", "authPriv", "-u", "manager", "-a", "MD5", "-A", "authpass123", "-x", "DES", "-X", "wrongpass99"}},
      {"unknown user", {"-l", "authNoPriv", "-u", "nobody", "-a", "MD5", "-A", "authpass123"}},
  };
  for (const Case& c : cases) {
    CommandResult r = inform(c.security, 3);
    EXPECT_NE(r.status, 0) << c.what << ": answered\n" << r.output;
  }
  // net-snmp takes the agent's time from the probe, so the stale inform is
  // built here: the right user and digest, 400 s ahead of the agent.
  Crypto_Init();
  SnmpV3Params p = Snmp_ParamsFor(report, "watcher", 0x05, "watchpass1");
  p.time = report.time + 400;
  auto watcher_inform = [&] {
    return Snmp_BuildV3(p, kBerInformRequest, 23,
                        {SnmpVar{Snmp_Oid("1.3.6.1.2.1.1.3.0"), kBerTimeTicks, 100, {}, {}},
                         SnmpVar{Snmp_Oid("1.3.6.1.6.3.1.1.4.1.0"), kBerOid, 0, {}, Snmp_Oid(event_oid(3))}});
  };
  EXPECT_TRUE(client.Exchange(static_cast<std::uint16_t>(kPorts.trap()), watcher_inform(), 1000).empty())
      << "the stale inform was answered";

  mark(5, kBatteryLow, 1);
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 0) << Test_EventLog();

  // The same inform at the agent's time is answered and taken.
  p.time = report.time;
  SnmpAnswer response = Snmp_Parse(client.Exchange(static_cast<std::uint16_t>(kPorts.trap()), watcher_inform()), &p.auth);
  EXPECT_TRUE(response.ok);
  EXPECT_TRUE(response.digest_ok);
  EXPECT_EQ(response.pdu, kBerResponse);
  EXPECT_EQ(response.request_id, 23);
  EXPECT_TRUE(Test_WaitForLog(kPowerFailure, 1)) << Test_EventLog();
}

TEST_F(InformAgentTest, AReplayedInformIsAnsweredAndChangesNothing) {
  Crypto_Init();
  SnmpUdpClient client;
  const auto trap_port = static_cast<std::uint16_t>(kPorts.trap());
  SnmpAnswer report = Snmp_Parse(client.Exchange(trap_port, Snmp_BuildV3(SnmpV3Params{}, kBerGetRequest, 17, {})));
  ASSERT_TRUE(report.ok);
  SnmpV3Params p = Snmp_ParamsFor(report, "manager", 0x07, "authpass123", "privpass123");
  p.salt = 0x1234;
  auto inform_of = [&](std::int32_t msg_id, std::int32_t request_id, int event) {
    p.msg_id = msg_id;
    ++p.salt;
    return Snmp_BuildV3(p, kBerInformRequest, request_id,
                        {SnmpVar{Snmp_Oid("1.3.6.1.2.1.1.3.0"), kBerTimeTicks, 100, {}, {}},
                         SnmpVar{Snmp_Oid("1.3.6.1.6.3.1.1.4.1.0"), kBerOid, 0, {}, Snmp_Oid(event_oid(event))}});
  };
  auto answered = [&](const SnmpBytes& message, std::int32_t request_id) {
    SnmpAnswer a = Snmp_Parse(client.Exchange(trap_port, message), &p.auth, &p.priv);
    return a.ok && a.digest_ok && a.pdu == kBerResponse && a.request_id == request_id;
  };

  const SnmpBytes captured = inform_of(901, 51, 3);
  ASSERT_TRUE(answered(captured, 51));
  ASSERT_TRUE(Test_WaitForLog(kAnnounced, 1)) << Test_EventLog();
  // The card's retry after a lost Response: a new msgID, the same request.
  EXPECT_TRUE(answered(inform_of(902, 51, 3), 51));
  ASSERT_TRUE(answered(inform_of(903, 52, 4), 52));
  ASSERT_TRUE(Test_WaitForLog(kEnded, 1)) << Test_EventLog();

  // The captured power failure, sent again well within the time window.
  EXPECT_TRUE(answered(captured, 51)) << "a copy is still answered";
  mark(5, kBatteryLow, 1);
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kAnnounced), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);
}

}  // namespace
