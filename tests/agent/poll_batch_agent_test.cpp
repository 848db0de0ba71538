// End to end: the real agent polls eight stand-in cards that answer at
// once, so their answers wait together on the poll socket and are taken in
// batches. Every answer is acted on (each card's own minutes reach the
// metrics); an answer longer than the poll's datagram room is refused, and
// its card never counts as answering.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/settings_text.h"
#include "tests/support/stand_in_cards.h"
#include "tests/support/trap_agent_test.h"
#include "tests/support/web_login.h"

namespace {

const TestPorts kPorts{31700};
const int kCardPort = kPorts.base + 16;
constexpr int kCards = 8;
constexpr int kOversized = kCards - 1;  // the card whose answers do not fit
const char kToken[] = "poll-batch-test-metrics-token-0123456";

std::string scrape() {
  return Test_CurlHttp(kPorts.http(), "/metrics", {"-H", std::string("Authorization: Bearer ") + kToken});
}

std::string sample(const std::string& family, int card, const std::string& value) {
  return family + "{source=\"" + StandInCards::Address(card) + "\"} " + value + "\n";
}

// Card n's minutes remaining (10 + n) in the metrics' seconds.
std::string minutes_sample(int card) {
  return sample("halvex_source_battery_remaining_seconds", card, std::to_string((10 + card) * 60));
}

class PollBatchAgentTest : public TrapAgentTest {};

TEST_F(PollBatchAgentTest, EveryAnswerOfABatchActsAndAnOversizedOneIsRefused) {
  StandInCards cards;
  ASSERT_TRUE(cards.Start(kCards, static_cast<std::uint16_t>(kCardPort), {}, [](int card) {
    std::vector<SnmpVar> values = {Snmp_Int("1.3.6.1.2.1.33.1.4.1.0", 3), Snmp_Int("1.3.6.1.2.1.33.1.2.1.0", 2),
                                   Snmp_Int("1.3.6.1.2.1.33.1.2.3.0", 10 + card)};
    // A whole Response, but longer than any poll answer may be.
    if (card == kOversized) values.push_back(Snmp_Text("1.3.6.1.2.1.1.1.0", std::string(1600, 'x')));
    return values;
  })) << "cannot bind the stand-in cards to 127.0.1.x:" << kCardPort;
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [](AgentSettings& s) {
    s.source_count = kCards;
    for (int n = 0; n < kCards; ++n) {
      SourceEntry& e = s.sources[static_cast<std::size_t>(n)];
      Test_SetText(e.ip, StandInCards::Address(n).c_str());
      Test_SetText(e.community, "upsnet");
      e.poll = 1;
      e.poll_port = static_cast<std::uint16_t>(kCardPort);
    }
    s.metrics_enable = 1;
    Test_SetText(s.metrics_token, kToken);
  }));
  StartAgent();

  std::string metrics;
  const bool all = Test_WaitFor(
      [&] {
        metrics = scrape();
        for (int n = 0; n < kOversized; ++n)
          if (metrics.find(minutes_sample(n)) == std::string::npos) return false;
        return true;
      },
      20000);
  ASSERT_TRUE(all) << metrics;
  // Every card was asked more than once by now; the oversized one's answers
  // never counted.
  ASSERT_TRUE(Test_WaitFor([&] { return cards.Answered() >= 2 * kCards; }, 10000));
  metrics = scrape();
  for (int n = 0; n < kOversized; ++n) EXPECT_NE(metrics.find(sample("halvex_source_poll_success", n, "1")), std::string::npos) << n;
  EXPECT_NE(metrics.find(sample("halvex_source_poll_success", kOversized, "0")), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find(minutes_sample(kOversized)), std::string::npos) << metrics;
}

}  // namespace
