// End to end: the event command of the real agent. Real traps from
// net-snmp's snmptrap make entries; a stub event command records the
// environment it was started with. One that hangs never holds the shutdown
// and is ended after "Command Timeout".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/command_runner.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/trap_agent_test.h"
#include "tests/support/web_login.h"

namespace {

const TestPorts kPorts{30700};
const char kToken[] = "event-command-token-0123456789abc";
const char kPowerFail[] = "Power failure: the UPS is running on battery.";
const char kZero[] = "The countdown reached zero: the system is shutting down.";

// One run of the recording stub: "argc|id|level|source|time|host|text".
struct StubRun {
  std::string argc, id, level, source, time, host, text;
};

class EventCommandAgentTest : public TrapAgentTest {
 protected:
  void SetUp() override {
    TrapAgentTest::SetUp();
    dir_ = Test_ScratchDir("event_command_agent");
    record_ = dir_ + "/runs";
    ::unlink(record_.c_str());
    ::unlink((dir_ + "/hung").c_str());
    ::unlink((dir_ + "/group").c_str());
  }
  void TearDown() override {
    if (agent_.Running()) {
      agent_.Signal(SIGTERM);
      agent_.WaitEnded();
    }
  }

  // Writes the stub at dir_/name: it records its environment, one line a
  // run; with `hang` its first run records its process group and then
  // hangs, ignoring SIGTERM as a stuck mail transfer might.
  std::string WriteStub(const std::string& name, bool hang) {
    const std::string path = dir_ + "/" + name;
    std::string script = "#!/bin/sh\n";
    if (hang)
      script += "if [ ! -e '" + dir_ + "/hung' ]; then\n  : > '" + dir_ + "/hung'\n  echo $$ > '" + dir_ +
                "/group'\n  trap '' TERM\n  while :; do sleep 1; done\nfi\n";
    script += "printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$#\" \"$HALVEX_EVENT_ID\" \"$HALVEX_EVENT_LEVEL\" "
              "\"$HALVEX_EVENT_SOURCE\" \"$HALVEX_EVENT_TIME\" \"$HALVEX_HOST\" \"$HALVEX_EVENT_TEXT\" >> '" +
              record_ + "'\n";
    EXPECT_TRUE(Test_WriteFile(path, script));
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  }

  std::vector<StubRun> Runs() const {
    std::vector<StubRun> runs;
    for (const std::string& line : Test_Lines(Test_ReadFile(record_))) {
      StubRun r;
      std::string* fields[] = {&r.argc, &r.id, &r.level, &r.source, &r.time, &r.host, &r.text};
      std::size_t from = 0;
      for (std::size_t i = 0; i < std::size(fields); ++i) {
        const std::size_t bar = i + 1 < std::size(fields) ? line.find('|', from) : std::string::npos;
        *fields[i] = line.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        from = bar == std::string::npos ? line.size() : bar + 1;
      }
      runs.push_back(r);
    }
    return runs;
  }

  int CountRuns(const std::string& text) const {
    int n = 0;
    for (const StubRun& r : Runs()) n += r.text == text;
    return n;
  }

  std::string dir_, record_;
};

TEST_F(EventCommandAgentTest, EntriesAtOrAboveTheLevelReachTheCommandWithTheirEnvironment) {
  const std::string stub = WriteStub("record-event", false);
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 600, false, [&](AgentSettings& s) {
    Test_SetText(s.event_command, stub);
    s.event_level = 2;
    s.metrics_enable = 1;
    Test_SetText(s.metrics_token, kToken);
  }));
  StartAgent();
  ASSERT_EQ(Test_SendCardTrap(kPorts, 3), "");  // level 2
  ASSERT_TRUE(Test_WaitForLog("Shutdown countdown started: ")) << Test_EventLog();
  ASSERT_EQ(Test_SendCardTrap(kPorts, 4), "");  // the restore, level 1
  ASSERT_TRUE(Test_WaitForLog("The shutdown countdown ended")) << Test_EventLog();  // level 1
  // The second power failure comes after every entry above in the queue.
  ASSERT_EQ(Test_SendCardTrap(kPorts, 3), "");
  ASSERT_TRUE(Test_WaitFor([&] { return CountRuns(kPowerFail) == 2; }, 15000)) << Test_ReadFile(record_);

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::regex iso_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  // The runs are the log's entries at or above the level, in their order.
  std::vector<std::string> logged;
  for (const std::string& line : Test_Lines(Test_EventLog())) {
    std::size_t at = 0;
    std::vector<std::string> f;
    for (int k = 0; k < 4; ++k) {
      const std::size_t space = line.find(' ', at + (k == 0));
      f.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (f[1] >= "2") logged.push_back(f[0] + " " + f[1] + " " + line.substr(at));
  }
  const std::vector<StubRun> runs = Runs();
  ASSERT_GE(runs.size(), 3u);
  ASSERT_LE(runs.size(), logged.size());
  long long last_id = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const StubRun& r = runs[i];
    const std::string label = r.id + " " + r.text;
    EXPECT_EQ(r.source + " " + r.level + " " + r.text, logged[i]) << label;
    EXPECT_EQ(r.argc, "0") << label;
    EXPECT_TRUE(std::regex_match(r.time, iso_time)) << label << " " << r.time;
    EXPECT_EQ(r.host, host) << label;
    ASSERT_FALSE(r.id.empty()) << label;
    EXPECT_GT(std::stoll(r.id), last_id) << "in the order recorded: " << label;
    last_id = std::stoll(r.id);
  }
  EXPECT_EQ(runs[0].source + " " + runs[0].level + " " + runs[0].text, std::string("127.0.0.1 2 ") + kPowerFail);
  EXPECT_EQ(runs[1].text.rfind("Shutdown countdown started: ", 0), 0u) << runs[1].text;
  for (const char* below : {"Utility power restored.", "The shutdown countdown ended", "The agent has started."})
    for (const StubRun& r : runs) EXPECT_EQ(r.text.find(below), std::string::npos) << r.text;

  const std::string metrics = Test_CurlHttp(kPorts.http(), "/metrics", {"-H", "Authorization: Bearer " + std::string(kToken)});
  EXPECT_TRUE(std::regex_search(metrics, std::regex(R"(halvex_commands_total\{command="event_command",outcome="ok"\} [1-9])")))
      << metrics;
}

TEST_F(EventCommandAgentTest, AHungEventCommandNeverHoldsTheShutdownAndIsEndedAfterTheTimeout) {
  const int kTimeout = 12;
  const std::string stub = WriteStub("hang-event", true);
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 2, false, [&](AgentSettings& s) {
    Test_SetText(s.event_command, stub);
    s.event_level = 2;
    s.command_timeout = kTimeout;
  }));
  StartAgent();
  ASSERT_EQ(Test_SendCardTrap(kPorts, 3), "");
  ASSERT_TRUE(Test_WaitFor([&] { return !Test_ReadFile(dir_ + "/group").empty(); }, 10000)) << Test_EventLog();
  const int group = std::stoi(Test_ReadFile(dir_ + "/group"));
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 60000)) << Test_EventLog();

  const std::string kTimedOut =
      "The command hang-event did not end within " + std::to_string(kTimeout) + " seconds: it is ended.";
  ASSERT_TRUE(Test_WaitForLog(kTimedOut, 1, 60000)) << Test_EventLog();
  // The shutdown went ahead while the hung command still ran: its end is
  // recorded after the countdown's.
  const std::string log = Test_EventLog();
  const std::size_t zero = log.find(kZero);
  ASSERT_NE(zero, std::string::npos) << log;
  EXPECT_LT(zero, log.find(kTimedOut)) << log;
  // It ignores SIGTERM: SIGKILL ends its group after the grace.
  const auto group_gone = [group] {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    return ::kill(-group, 0) != 0 && errno == ESRCH;
  };
  EXPECT_TRUE(Test_WaitFor(group_gone, (kCommandKillGrace + 10) * 1000)) << "the hung event command still runs";
  // The entries queued meanwhile run next; its own records do not.
  EXPECT_TRUE(Test_WaitFor([&] { return CountRuns(kZero) == 1; }, 15000))
      << Test_ReadFile(record_);
  for (const StubRun& r : Runs()) EXPECT_EQ(r.text.find("hang-event"), std::string::npos) << r.text;
}

}  // namespace
