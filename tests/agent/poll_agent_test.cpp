// End to end: the real agent polls a stand-in UPS card, net-snmp's snmpd on
// a loopback port whose pass script serves the UPS-MIB objects from a file
// the test writes. No trap is sent: what the agent does, it learnt by
// polling. A forged answer from the card's address that guesses the next
// request-id from one seen changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/snmp_client.h"
#include "tests/support/stand_in_card.h"
#include "tests/support/trap_agent_test.h"
#include "tests/support/web_login.h"
#include "web/session.h"

namespace {

const TestPorts kPorts{28700};
const int kCardPort = kPorts.base + 16;
constexpr std::uint32_t kPeriod = 2;  // seconds between two polls

const char kPowerFailure[] = "Power failure: the UPS is running on battery. (learnt by polling the UPS card)";
const char kRestored[] = "Utility power restored. (learnt by polling the UPS card)";
const char kAnnounced[] = "Shutdown countdown started:";
const char kEnded[] = "The shutdown countdown ended: the alarm conditions have cleared.";
const char kLost[] = "Communication with the UPS card was lost.";
const char kBack[] = "Communication with the UPS card is back.";
const char kToken[] = "poll-test-metrics-token-0123456789";
const char kContradicted[] =
    "The UPS card still reports battery power: the power restore trap is contradicted and the power failure continues.";
const char kAssumedLow[] = "Battery low. (learnt by polling the UPS card)";
const char kLowWithdrawn[] = "Battery no longer low. (learnt by polling the UPS card)";
constexpr int kRestoreTrap = 4;  // MIBv4 "Utility power restored."

// The agent's metrics as a scraper sees them.
std::string scrape() {
  return Test_CurlHttp(kPorts.http(), "/metrics", {"-H", std::string("Authorization: Bearer ") + kToken});
}

// The seconds left of the countdown as the metrics show them; -1 unreadable.
int countdown_left() {
  const std::string text = scrape();
  const std::string name = "\nhalvex_countdown_seconds ";
  const std::size_t at = text.find(name);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

// Logs in as the administrator and presses the countdown's hold button.
void hold_countdown() {
  auto curl = [](const std::string& path, const std::vector<std::string>& extra) {
    return Test_CurlHttp(kPorts.http(), path, extra);
  };
  const std::string challenge = Test_FieldAfter(curl("/login.asp", {}), "challenge=");
  ASSERT_EQ(challenge.size(), kChallengeLength);
  const std::string id =
      Test_FieldAfter(curl("/tarvo/login", {"--data", Test_LoginFields("admin", challenge)}), "Corvane=");
  ASSERT_EQ(id.size(), 24u);
  const std::string cookie = "Cookie: Corvane=" + id;
  const std::string token = Test_FieldAfter(curl("/home.asp", {"-H", cookie}), "token=");
  ASSERT_EQ(token.size(), 24u);
  curl("/en/dev_control", {"--data", "SHUT_CANCEL=1&SYS_UCTOKEN=" + token, "-H", cookie});
}

class PollAgentTest : public TrapAgentTest {
 protected:
  // The agent with the stand-in card as its source, polled every `period`
  // seconds, a power failure delay of `delay` seconds, then the test's own
  // changes.
  void StartPolling(std::uint32_t delay, std::uint32_t period = kPeriod,
                    const std::function<void(AgentSettings&)>& change = {}) {
    ASSERT_TRUE(card_.Start()) << "snmpd did not answer on port " << kCardPort;
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, delay, false, [&](AgentSettings& s) {
      s.sources[0].poll = period;
      s.sources[0].poll_port = static_cast<std::uint16_t>(kCardPort);
      s.metrics_enable = 1;
      Test_SetText(s.metrics_token, kToken);
      if (change) change(s);
    }));
    StartAgent();
  }
  StandInCard card_{kCardPort};
};

TEST_F(PollAgentTest, OnBatteryLearntByPollingShutsTheHostDown) {
  StartPolling(2);
  card_.Set("5 2 30");
  // The countdown starts within one period and a second of the change.
  ASSERT_TRUE(Test_WaitForLog(kAnnounced, 1, (kPeriod + 1) * 1000)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 20000)) << Test_EventLog();
}

// One answer that says battery and battery low starts one countdown, and
// announces it once, in minutes and seconds.
TEST_F(PollAgentTest, PowerFailureAndBatteryLowInOneAnswerAnnounceOneCountdown) {
  StartPolling(600, kPeriod, [](AgentSettings& s) { s.reactions[kReactionBatteryLow].delay = 45; });
  card_.Set("5 3 30");
  ASSERT_TRUE(Test_WaitForLog(kAssumedLow, 1, (kPeriod + 1) * 1000)) << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog(kAnnounced)) << Test_EventLog();
  // Two more answers of the card, and still one announcement.
  const int gets = card_.Gets();
  ASSERT_TRUE(Test_WaitFor([&] { return card_.Gets() >= gets + 2; }, (3 * kPeriod + 2) * 1000));
  EXPECT_EQ(Test_CountInLog(kAnnounced), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("Shutdown countdown started: 0:4"), 1) << Test_EventLog();
}

TEST_F(PollAgentTest, NormalAgainEndsTheCountdownAndASilentCardIsLostOnce) {
  StartPolling(600);
  card_.Set("5 2 30");
  ASSERT_TRUE(Test_WaitForLog(kAnnounced, 1, (kPeriod + 1) * 1000)) << Test_EventLog();

  // The metrics show what the poll found.
  const std::string on_battery = scrape();
  EXPECT_NE(on_battery.find("halvex_source_output_source{source=\"127.0.0.1\"} 5\n"), std::string::npos) << on_battery;
  EXPECT_NE(on_battery.find("halvex_source_battery_remaining_seconds{source=\"127.0.0.1\"} 1800\n"), std::string::npos)
      << on_battery;
  // A scrape with a polled card's values passes promtool's checks.
  const std::string file = Test_ScratchDir("poll-scrape") + "/scrape.txt";
  ASSERT_TRUE(Test_WriteFile(file, on_battery.substr(on_battery.find("\r\n\r\n") + 4)));
  const CommandResult check = Test_Run({"sh", "-c", "promtool check metrics < \"$0\"", file});
  EXPECT_EQ(check.status, 0) << check.output << on_battery;

  card_.Set("3 2 40");
  ASSERT_TRUE(Test_WaitForLog(kEnded)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kRestored), 1) << Test_EventLog();
  EXPECT_NE(scrape().find("halvex_source_poll_success{source=\"127.0.0.1\"} 1\n"), std::string::npos);

  card_.Stop();
  ASSERT_TRUE(Test_WaitForLog(kLost)) << Test_EventLog();
  const std::string lost = scrape();
  EXPECT_NE(lost.find("halvex_source_poll_success{source=\"127.0.0.1\"} 0\n"), std::string::npos) << lost;
  EXPECT_NE(lost.find("halvex_source_severity{source=\"127.0.0.1\"} 3\n"), std::string::npos) << "a lost card is not normal";
  ASSERT_TRUE(card_.Start());
  ASSERT_TRUE(Test_WaitForLog(kBack)) << Test_EventLog();

  // Later answers of the card still act, and neither change was recorded
  // again meanwhile.
  card_.Set("5 2 30");
  ASSERT_TRUE(Test_WaitForLog(kAnnounced, 2)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kLost), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kBack), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);
}

// A restore trap (forged here) while the card still answers "battery": the
// card's word wins, and the power failure keeps its start, so each restore
// leaves the countdown no longer than it was, and the shutdown comes when the
// first failure's delay ends.
TEST_F(PollAgentTest, ARestoreTrapTheCardContradictsKeepsTheCountdownsEnd) {
  StartPolling(30);
  card_.Set("5 2 30");
  ASSERT_TRUE(Test_WaitForLog(kAnnounced)) << Test_EventLog();
  // Some of the delay has passed before the first restore.
  int left = -1;
  ASSERT_TRUE(Test_WaitFor([&] { return (left = countdown_left()) > 0 && left <= 24; }, 20000)) << left;
  for (int round = 1; round <= 2; ++round) {
    const int before = countdown_left();
    ASSERT_GT(before, 0) << "round " << round << "\n" << Test_EventLog();
    ASSERT_EQ(Test_SendCardTrap(kPorts, kRestoreTrap), "");
    ASSERT_TRUE(Test_WaitForLog(kContradicted, round)) << Test_EventLog();
    const int after = countdown_left();
    EXPECT_GT(after, 0) << "round " << round << ": the countdown runs on\n" << Test_EventLog();
    EXPECT_LE(after, before) << "round " << round << ": it did not start anew\n" << Test_EventLog();
  }
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 30000)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 3) << Test_EventLog();
}

// A countdown the user held stays held when the card contradicts the
// restore trap that ended it.
TEST_F(PollAgentTest, AHeldCountdownStaysHeldThroughAContradictedRestore) {
  ASSERT_TRUE(Test_WriteLoginPages());
  StartPolling(600);
  card_.Set("5 2 30");
  ASSERT_TRUE(Test_WaitForLog(kAnnounced)) << Test_EventLog();
  hold_countdown();
  ASSERT_TRUE(Test_WaitForLog("The shutdown countdown was put on hold by")) << Test_EventLog();
  ASSERT_EQ(Test_SendCardTrap(kPorts, kRestoreTrap), "");
  ASSERT_TRUE(Test_WaitForLog(kContradicted)) << Test_EventLog();
  const std::string held = scrape();
  EXPECT_NE(held.find("\nhalvex_countdown_held 1\n"), std::string::npos) << held;
  EXPECT_GT(countdown_left(), 0) << held;
}

// A card that takes more than half the period over each GET: it is asked
// once a period, is never lost, and what it answers acts.
TEST_F(PollAgentTest, ASlowCardIsNeverLostAndItsAnswersAct) {
  constexpr std::uint32_t kSlowPeriod = 3;
  StartPolling(600, kSlowPeriod);
  card_.SetDelay("0.45");  // 1.8 s per GET of four UPS-MIB objects
  // Periods enough for repeated requests to pile up at the card.
  ASSERT_TRUE(Test_WaitFor([this] { return card_.Gets() >= 12; }, 90000)) << card_.Gets();
  card_.Set("5 2 30");
  ASSERT_TRUE(Test_WaitForLog(kAnnounced, 1, 30000)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kLost), 0) << Test_EventLog();
}

// With "Lost On Battery Shutdown" a card lost on battery counts as battery
// low; its first answer with a normal battery withdraws that again, and the
// power failure's countdown is what is left.
TEST_F(PollAgentTest, TheBatteryLowAssumedForALostCardIsWithdrawnWhenItAnswers) {
  StartPolling(600, kPeriod, [](AgentSettings& s) {
    s.poll_lost_shutdown = 1;
    s.reactions[kReactionBatteryLow].enable = 1;
    s.reactions[kReactionBatteryLow].delay = 120;
  });
  card_.Set("5 2 40");
  ASSERT_TRUE(Test_WaitForLog(kAnnounced)) << Test_EventLog();
  card_.Stop();
  ASSERT_TRUE(Test_WaitForLog(kAssumedLow)) << Test_EventLog();
  EXPECT_NE(scrape().find("halvex_condition{condition=\"battery_low\"} 1\n"), std::string::npos);

  ASSERT_TRUE(card_.Start());
  ASSERT_TRUE(Test_WaitForLog(kLowWithdrawn)) << Test_EventLog();
  const std::string back = scrape();
  EXPECT_NE(back.find("halvex_condition{condition=\"battery_low\"} 0\n"), std::string::npos) << back;
  EXPECT_NE(back.find("halvex_condition{condition=\"power_fail\"} 1\n"), std::string::npos) << back;
  EXPECT_GT(countdown_left(), 120) << "the power failure's countdown, not the battery low's";
  EXPECT_EQ(Test_CountInLog(kBack), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);
}

// The card's address and port held by the test itself: it answers the first
// GET as the card would, then, as an attacker who saw that request, answers
// the next one with the request-id that follows the one seen, saying the UPS
// runs on battery, before the card's own answer.
TEST_F(PollAgentTest, AForgedAnswerWithAGuessedRequestIdChangesNothing) {
  SnmpUdpClient socket;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(kCardPort));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 600, false, [](AgentSettings& s) {
    s.sources[0].poll = kPeriod;
    s.sources[0].poll_port = static_cast<std::uint16_t>(kCardPort);
    s.metrics_enable = 1;
    Test_SetText(s.metrics_token, kToken);
  }));
  StartAgent();

  // The agent's latest GET (those sent before are answered in vain), and
  // where it came from; waits up to `wait_ms` for the first.
  sockaddr_in agent{};
  auto latest_get = [&](int wait_ms) {
    SnmpAnswer latest;
    for (int timeout = wait_ms;; timeout = 0) {
      pollfd p{socket.fd(), POLLIN, 0};
      if (::poll(&p, 1, timeout) <= 0) return latest;
      SnmpBytes buffer(2048);
      socklen_t length = sizeof agent;
      ssize_t n =
          ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&agent), &length);
      buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      latest = Snmp_Parse(buffer);
    }
  };
  auto answer = [&](std::int32_t request_id, int output, int minutes) {
    SnmpBytes response = Snmp_BuildCommunity(1, "upsnet", kBerResponse, request_id,
                                             {SnmpVar{Snmp_Oid("1.3.6.1.2.1.1.3.0"), kBerTimeTicks, 5000, {}, {}},
                                              Snmp_Int("1.3.6.1.2.1.33.1.4.1.0", output),
                                              Snmp_Int("1.3.6.1.2.1.33.1.2.1.0", 2),
                                              Snmp_Int("1.3.6.1.2.1.33.1.2.3.0", minutes)});
    ASSERT_EQ(::sendto(socket.fd(), response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&agent),
                       sizeof agent),
              static_cast<ssize_t>(response.size()));
  };
  auto minutes_shown = [](int minutes, int timeout_ms) {
    return Test_WaitFor(
        [&] {
          return scrape().find("halvex_source_battery_remaining_seconds{source=\"127.0.0.1\"} " +
                               std::to_string(minutes * 60) + "\n") != std::string::npos;
        },
        timeout_ms);
  };

  // The card answers; an attacker sees that request.
  SnmpAnswer seen;
  ASSERT_TRUE(Test_WaitFor(
      [&] {
        seen = latest_get(5000);
        if (!seen.ok || seen.pdu != kBerGetRequest) return false;
        answer(seen.request_id, 3, 40);
        return minutes_shown(40, 1000);
      },
      20000))
      << scrape();

  // The next request: the forged answer guesses its id from the one seen.
  const SnmpAnswer asked = latest_get(5000);
  ASSERT_TRUE(asked.ok);
  answer(static_cast<std::int32_t>((static_cast<std::uint32_t>(seen.request_id) + 1) & 0x7FFFFFFF), 5, 3);
  answer(asked.request_id, 3, 41);
  // The card's own answer came after the forged one and is what counts.
  ASSERT_TRUE(minutes_shown(41, 10000)) << scrape();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 0) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kAnnounced), 0) << Test_EventLog();
  EXPECT_NE(scrape().find("halvex_source_output_source{source=\"127.0.0.1\"} 3\n"), std::string::npos);
}

// The card knows the agent only as an SNMPv3 user with authentication and
// privacy: the agent discovers the card's engine and polls with the user's
// localized keys.
class PollV3AgentTest : public TrapAgentTest {
 protected:
  StandInCard card_{kCardPort, "createUser upsuser MD5 upsauth123 DES upspriv123\nrouser upsuser priv\n"};
};

TEST_F(PollV3AgentTest, AnSnmpV3CardIsPolledWithItsUser) {
  ASSERT_TRUE(card_.Start()) << "snmpd did not answer on port " << kCardPort;
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 600, false, [](AgentSettings& s) {
    s.sources[0].community[0] = '\0';
    Test_SetText(s.sources[0].usm_user, "upsuser");
    s.sources[0].poll = kPeriod;
    s.sources[0].poll_port = static_cast<std::uint16_t>(kCardPort);
    s.usm_count = 2;
    Test_SetText(s.usm_users[1].user, "upsuser");
    Test_SetText(s.usm_users[1].auth, "upsauth123");
    Test_SetText(s.usm_users[1].priv, "upspriv123");
    s.usm_users[1].security = 2;
    s.usm_users[1].permission = 0;
  }));
  StartAgent();
  card_.Set("5 2 30");
  ASSERT_TRUE(Test_WaitForLog(kAnnounced)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kLost), 0) << Test_EventLog();
}

}  // namespace
