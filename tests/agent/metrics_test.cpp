// The monitoring endpoints of the real agent: a scrape of /metrics that
// promtool accepts, refused scrapes that carry no data, /api/status, the
// limit on wrong tokens and their summary in the log, and a
// real Prometheus server that scrapes the agent with its bearer token while
// a power failure comes and goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/background_process.h"
#include "tests/support/scratch.h"
#include "tests/support/trap_agent_test.h"
#include "tests/support/web_login.h"

namespace {

// These constants stand at namespace scope so that the lambdas without captures handed to
// Test_WaitFor can read them. Prometheus gets a port 90 above the agent's base port.
const TestPorts kPorts{28700};
const int kPrometheusPort = 28790;
const char kToken[] = "metrics-test-token-0123456789abcd";

// The card at 127.0.0.1 with a long power-failure delay (the countdown
// runs while the test looks at it), the metrics on with the token.
bool write_settings() {
  // The 600 seconds must outlast every wait that follows a power failure trap: at most 15 seconds
  // in the first test and 30 plus 30 in the second. A much shorter delay could end the countdown
  // while it is being checked.
  return Test_WriteCardSettings(kPorts, 600, false, [](AgentSettings& s) {
    s.metrics_enable = 1;
    Test_SetText(s.metrics_token, kToken);
  });
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// Without a line end, find() gives npos and substr() returns the whole response, so a failed
// comparison shows what came instead.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The 4 skips the blank line's two CRLF pairs: in "A\r\n\r\nB" the match is at 1 and the body
// starts at 5. A response with no blank line gives an empty body.
std::string body_of(const std::string& response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class MetricsTest : public TrapAgentTest {};

TEST_F(MetricsTest, AScrapePassesPromtoolAndRefusedOnesCarryNoData) {
  // The settings have to be on disk before the agent starts, and the log line has to appear before
  // the first request or trap is sent.
  ASSERT_TRUE(write_settings());
  StartAgent();
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  ASSERT_EQ(Test_SendCardTrap(kPorts, 3), "");
  // Sending the trap does not mean the agent has handled it, so the scrape is repeated for up to
  // 15 seconds.
  ASSERT_TRUE(Test_WaitFor(
      [] {
        const std::string r = Test_CurlHttp(kPorts.http(), "/metrics", {"-H", bearer(kToken)});
        // The closing newline pins the whole value: without it, a value such as 10 would match as
        // well.
        return r.find("halvex_source_condition{source=\"127.0.0.1\",condition=\"power_fail\"} 1\n") != std::string::npos;
      },
      15000))
      << Test_CurlHttp(kPorts.http(), "/metrics", {"-H", bearer(kToken)});

  // One response serves the status, header and body checks, so they all describe the same moment.
  const std::string scrape = Test_CurlHttp(kPorts.http(), "/metrics", {"-H", bearer(kToken)});
  EXPECT_EQ(status_line(scrape), "HTTP/1.1 200 OK");
  EXPECT_EQ(Test_HeaderLine(scrape, "Content-Type"), "Content-Type: text/plain; version=0.0.4; charset=utf-8");
  const std::string body = body_of(scrape);
  // Exactly 1, as this test has sent a single trap; another trap sent before this point would
  // change the number.
  EXPECT_NE(body.find("halvex_traps_received_total{result=\"accepted\"} 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("halvex_socket_open{socket=\"trap_ipv4\"} 1\n"), std::string::npos) << body;
  // The timestamp differs on each run, so the text stops at the space before it.
  EXPECT_NE(body.find("halvex_source_last_trap_timestamp_seconds{source=\"127.0.0.1\"} "), std::string::npos) << body;
  const std::string file = Test_ScratchDir("metrics-scrape") + "/scrape.txt";
  ASSERT_TRUE(Test_WriteFile(file, body));
  // The path travels as $0, so the shell never parses it as code. If promtool is missing, the
  // shell's non-zero status fails the test instead of skipping it.
  const CommandResult check = Test_Run({"sh", "-c", "promtool check metrics < \"$0\"", file});
  EXPECT_EQ(check.status, 0) << check.output << body;

  // Refused scrapes: the status and nothing of the state.
  struct Refusal {
    const char* label;
    std::vector<std::string> extra;
    const char* status;
  } refusals[] = {
      {"no token", {}, "HTTP/1.1 401 Unauthorized"},
      {"wrong token", {"-H", bearer("metrics-test-token-0123456789abce")}, "HTTP/1.1 401 Unauthorized"},
      {"basic", {"-u", std::string("x:") + kToken}, "HTTP/1.1 401 Unauthorized"},
  };
  for (const Refusal& r : refusals) {
    const std::string response = Test_CurlHttp(kPorts.http(), "/metrics", r.extra);
    EXPECT_EQ(status_line(response), r.status) << r.label;
    EXPECT_EQ(Test_HeaderLine(response, "WWW-Authenticate"), "WWW-Authenticate: Bearer realm=\"halvex\"") << r.label;
    // The search covers the headers too. The realm does not trip it, because there a quote follows
    // the name, not an underscore.
    EXPECT_EQ(response.find("halvex_"), std::string::npos) << r.label << response;
  }

  // /api/status: the token, or a session; the same countdown as /metrics.
  EXPECT_EQ(status_line(Test_CurlHttp(kPorts.http(), "/api/status")), "HTTP/1.1 401 Unauthorized");
  // The power failure from the trap above is still active here, which is why a running countdown
  // is expected.
  const std::string status = Test_CurlHttp(kPorts.http(), "/api/status", {"-H", bearer(kToken)});
  EXPECT_EQ(status_line(status), "HTTP/1.1 200 OK");
  EXPECT_EQ(Test_HeaderLine(status, "Content-Type"), "Content-Type: application/json");
  EXPECT_NE(status.find("\"countdown\": {\"running\": true, \"seconds\": "), std::string::npos) << status;
  EXPECT_NE(status.find("\"condition\": \"power_fail\", \"reaction\": \"shutdown\"}"), std::string::npos) << status;
  EXPECT_NE(status.find("{\"address\": \"127.0.0.1\", \"conditions\": {\"power_fail\": true,"), std::string::npos)
      << status;
}

// Wrong tokens from one address: beyond a few a second they are answered
// 429 without being compared, another address still scrapes with the right
// token, and the log holds the first failure and, once its minute is over,
// one summary of the others.
TEST_F(MetricsTest, WrongTokensAreLimitedPerAddressAndSummedUp) {
  ASSERT_TRUE(write_settings());
  StartAgent();
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  constexpr int kTries = 40;
  std::vector<std::string> argv = {"curl", "-s", "--interface", "127.0.0.9", "--max-time", "60", "-o", "/dev/null",
                                   "-w", "%{http_code} ", "-H", bearer("metrics-test-token-0123456789abce")};
  for (int i = 0; i < kTries; ++i) argv.push_back("http://127.0.0.1:" + std::to_string(kPorts.http()) + "/metrics");
  const CommandResult guesses = Test_Run(argv, 90000);
  int unauthorized = 0, limited = 0;
  for (std::size_t at = 0; (at = guesses.output.find("401 ", at)) != std::string::npos; at += 4) ++unauthorized;
  for (std::size_t at = 0; (at = guesses.output.find("429 ", at)) != std::string::npos; at += 4) ++limited;
  EXPECT_EQ(unauthorized + limited, kTries) << guesses.output;
  EXPECT_GT(limited, 0) << guesses.output;
  const CommandResult other = Test_Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface",
                                        "127.0.0.10", "--max-time", "10", "-H", bearer(kToken),
                                        "http://127.0.0.1:" + std::to_string(kPorts.http()) + "/metrics"});
  EXPECT_EQ(other.output, "200");
  EXPECT_EQ(Test_CountInLog("Status request with a wrong token from 127.0.0.9."), 1) << Test_EventLog();
  EXPECT_TRUE(Test_WaitForLog(std::to_string(kTries - 1) +
                                  " more status requests with a wrong token from 127.0.0.9 within one minute.",
                              1, 90000))
      << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("127.0.0.9"), 2) << Test_EventLog();
}

// The value of the single series of an instant query, or "" when the
// answer has none (yet).
std::string query_value(const std::string& query) {
  // PromQL braces and quotes are not valid in a URL as they stand, so curl encodes them and -G
  // moves them into the query string. When curl fails there is no match, and the caller gets "".
  const CommandResult r =
      Test_Run({"curl", "-s", "--max-time", "5", "-G", "--data-urlencode", "query=" + query,
                "http://127.0.0.1:" + std::to_string(kPrometheusPort) + "/api/v1/query"});
  // A sample is a pair of time and quoted value: from "value":[1700.5,"2"] the group takes 2. Only
  // the first series found counts, so queries should select one. Being static, the pattern is
  // compiled once for the many repeated calls.
  static const std::regex kValue("\"value\":\\[[0-9.e+]+,\"([^\"]+)\"\\]");
  std::smatch m;
  return std::regex_search(r.output, m, kValue) ? m[1].str() : std::string();
}

TEST_F(MetricsTest, PrometheusSeesAPowerFailureComeAndGo) {
  if (::access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "Debian's prometheus is not installed";
  ASSERT_TRUE(write_settings());
  StartAgent();
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();

  const std::string scratch = Test_ScratchDir("metrics-prometheus");
  ASSERT_TRUE(Test_WriteFile(scratch + "/token", kToken));
  // Scraping each second lets the waits below see a change soon. Prometheus rejects a timeout
  // longer than the interval, so both are set.
  ASSERT_TRUE(Test_WriteFile(scratch + "/prom.yml",
                             "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "scrape_configs:\n"
                             "  - job_name: halvex\n"
                             "    authorization:\n"
                             "      credentials_file: " + scratch + "/token\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:" + std::to_string(kPorts.http()) + "']\n"));
  BackgroundProcess prometheus;
  const std::string output = scratch + "/prometheus.log";
  ASSERT_TRUE(prometheus.Start({"/usr/bin/prometheus", "--config.file=" + scratch + "/prom.yml",
                                "--storage.tsdb.path=" + scratch + "/data",
                                "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
                               output));
  // Scraped with the token: the agent is up for Prometheus.
  ASSERT_TRUE(Test_WaitFor([] { return query_value("up{job=\"halvex\"}") == "1"; }, 60000))
      << Test_ReadFile(output);
  // The up series is stored along with the samples of the same scrape, so no further wait is
  // needed. "0" also proves that the idle countdown is exported, since a missing series would give
  // "".
  EXPECT_EQ(query_value("halvex_countdown_seconds"), "0");

  ASSERT_EQ(Test_SendCardTrap(kPorts, 3), "");
  ASSERT_TRUE(Test_WaitFor(
      [] {
        // The two queries may fall on different scrapes, so both conditions are retried together.
        // The seconds left keep falling, hence a test for above zero and not for a fixed number.
        const std::string left = query_value("halvex_countdown_seconds");
        return !left.empty() && std::atof(left.c_str()) > 0 &&
               query_value("halvex_source_condition{condition=\"power_fail\"}") == "1";
      },
      30000))
      << query_value("halvex_countdown_seconds") << " " << Test_EventLog();

  ASSERT_EQ(Test_SendCardTrap(kPorts, 4), "");
  ASSERT_TRUE(Test_WaitFor(
      [] {
        // Comparing with "0" as text keeps a missing series, which reads as "", from passing for a
        // cleared state.
        return query_value("halvex_countdown_seconds") == "0" &&
               query_value("halvex_source_condition{condition=\"power_fail\"}") == "0";
      },
      30000))
      << query_value("halvex_countdown_seconds") << " " << Test_EventLog();
  // One failure trap and one restore trap make 2. The wait above has already seen the effect of
  // the second, so the counter includes it.
  EXPECT_EQ(query_value("halvex_traps_received_total{result=\"accepted\"}"), "2");

  // A scrape with a wrong token is refused.
  EXPECT_EQ(status_line(Test_CurlHttp(kPorts.http(), "/metrics", {"-H", bearer("wrong")})),
            "HTTP/1.1 401 Unauthorized");
  prometheus.Stop();
}

}  // namespace
