// The shipped Prometheus alert rules: promtool accepts them and passes
// their unit tests (tests/prometheus/halvex-alerts.test.yml), and every
// metric and label value they match on is one the agent exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "web/status_render.h"

namespace {

const std::string kRules = std::string(HALVEX_SOURCE_DIR) + "/install/prometheus/halvex-alerts.yml";
const std::string kRuleTests = std::string(HALVEX_SOURCE_DIR) + "/tests/prometheus/halvex-alerts.test.yml";

bool have_promtool() { return Test_Run({"sh", "-c", "command -v promtool"}).status == 0; }

TEST(AlertRulesTest, PromtoolChecksTheRulesAndPassesTheirTests) {
  if (!have_promtool()) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  const CommandResult check = Test_Run({"promtool", "check", "rules", kRules});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("SUCCESS: 8 rules found"), std::string::npos) << check.output;
  const CommandResult tests = Test_Run({"promtool", "test", "rules", kRuleTests}, 60000);
  EXPECT_EQ(tests.status, 0) << tests.output;
}

// A snapshot with every family the rules use: a polled card and a command
// that has run.
StatusSnapshot exporting_everything() {
  StatusSnapshot s;
  SourceSnapshot card;
  card.address = "192.168.1.20";
  card.poll.polled = true;
  s.sources = {card};
  s.counters.commands.push_back({"command.wall", {1, 0, 0}});
  return s;
}

TEST(AlertRulesTest, TheRulesMatchOnlyWhatTheAgentExports) {
  const std::string rules = Test_ReadFile(kRules);
  ASSERT_FALSE(rules.empty()) << kRules;
  const std::string metrics = Status_Prometheus(exporting_everything());
  static const std::regex kMetric("halvex_[a-z_]+");
  std::set<std::string> used;
  for (std::sregex_iterator it(rules.begin(), rules.end(), kMetric), end; it != end; ++it) used.insert(it->str());
  EXPECT_GE(used.size(), 5u);
  for (const std::string& name : used)
    EXPECT_NE(metrics.find("# TYPE " + name + " "), std::string::npos) << name << " is no metric of the agent";
  // Label values in the matchers: label="value" and label!="value".
  static const std::regex kMatcher("([a-z_]+)!?=\"([a-z_]+)\"");
  int matchers = 0;
  for (std::sregex_iterator it(rules.begin(), rules.end(), kMatcher), end; it != end; ++it) {
    const std::string label = (*it)[1], value = (*it)[2];
    if (label == "job") continue;  // the scrape configuration's
    ++matchers;
    EXPECT_NE(metrics.find(label + "=\"" + value + "\""), std::string::npos) << label << "=\"" << value << "\"";
  }
  EXPECT_GE(matchers, 3);
}

}  // namespace
