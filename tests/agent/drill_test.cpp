// The fire drill of the real binary over the stub installation: its
// timelines for the scenarios that matter, compared where it counts with what
// the real agent does when snmptrap sends the same events, and its preflight.
#include "daemon/drill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/trap_agent_test.h"
#include "util/paths.h"

namespace {

// The settings writers and send_trap share this one port set, so a trap goes to the port that was
// written into the agent's settings. Giving either side its own set would leave the real agent
// waiting for traps that never reach it.
const TestPorts kPorts{23600};

// One timeline entry as run_drill parses it. The time is in seconds from the start of the drill,
// so a delay of 300 in the settings shows up as 300.0 here.
struct Step {
  double at = 0;
  std::string kind;
  std::string text;
};

// The value of a JSON string field of one timeline line ("" when absent).
std::string field(const std::string& line, const std::string& name) {
  // The search pattern holds exactly one space after the colon and an opening quote, so a numeric
  // value or a different spacing counts as absent.
  std::string key = "\"" + name + "\": \"";
  std::size_t at = line.find(key);
  if (at == std::string::npos) return "";
  std::string out;
  for (std::size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
    // A backslash is dropped and the character after it taken as it stands, so an escaped quote
    // does not end the value: a\"b gives a"b. Other escapes are not decoded; \n comes out as the
    // letter n.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  return out;
}

// What one run of the drill gave. The raw output is kept beside the parsed steps because tests
// search it for findings, which are not steps, and print it when an expectation fails.
struct Drill {
  int status = -1;
  std::string output;
  std::vector<Step> steps;

  // Steps of a kind, in order.
  std::vector<Step> Of(const std::string& kind) const {
    std::vector<Step> out;
    std::copy_if(steps.begin(), steps.end(), std::back_inserter(out), [&](const Step& s) { return s.kind == kind; });
    return out;
  }
  // The first step whose text holds the text, or a step with at -1.
  Step Find(const std::string& text) const {
    for (const Step& s : steps)
      if (s.text.find(text) != std::string::npos) return s;
    // The -1 lets a caller test for presence with at >= 0, and makes a time comparison such as
    // EXPECT_NEAR(at, 0.1, 0.05) fail when the step is absent instead of passing on a default of
    // 0.
    return {-1, "", ""};
  }
};

Drill run_drill(std::vector<std::string> args, const std::string& path_env = "") {
  std::vector<std::string> argv;
  // The PATH is changed through env, so it applies to the drill's process alone and the test's own
  // environment stays as it was for the next run.
  if (!path_env.empty()) argv = {"env", "PATH=" + path_env};
  argv.push_back(Test_InstallPath("halvex-agent"));
  argv.push_back("drill");
  argv.push_back("--json");
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = Test_Run(argv);
  Drill d{r.status, r.output, {}};
  for (const std::string& line : Test_Lines(r.output)) {
    // Only lines with an "at" member are steps; the rest of the JSON, such as the findings, is
    // passed over. Each step must therefore stand on one line of the output.
    std::size_t at = line.find("{\"at\": ");
    if (at == std::string::npos) continue;
    // The 7 is the length of the marker just found, so atof begins at the first digit and stops at
    // the comma after the number.
    d.steps.push_back({std::atof(line.c_str() + at + 7), field(line, "kind"), field(line, "text")});
  }
  return d;
}

// Fills a fixed-size wide text field of the settings. Nothing checks the length, so the text must
// have fewer than N characters; that also leaves at least one zero at the end.
template <std::size_t N>
void set_wide(std::array<wchar_t, N>& field, const std::wstring& text) {
  // Clearing the whole array first keeps the tail of a longer earlier value from showing behind a
  // shorter new one.
  field.fill(L'\0');
  std::copy(text.begin(), text.end(), field.begin());
}

const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
const char kRestored[] = "Utility power restored.";
const char kAnnounced[] = "Shutdown countdown started:";
const char kShuttingDown[] = "The countdown reached zero: the system is shutting down.";
const char kEnded[] = "The shutdown countdown ended: the alarm conditions have cleared.";
const char kMinutesLow[] = "Battery low. 12 minutes left, below 15 (learnt by polling the UPS card)";
const char kChargeLow[] = "Battery low. 35 % charge left, below 40 (learnt by polling the UPS card)";

// Every file of the installation and the temporary directory with its size
// and modification time.
std::map<std::string, std::string> installation_state() {
  std::map<std::string, std::string> state;
  for (const std::string& dir : {Test_InstallPath(""), std::string(Path_TmpDir())}) {
    std::error_code error;
    // With the error code, a directory that cannot be opened adds no entries instead of throwing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
      struct stat st {};
      // lstat describes a symbolic link itself and not its target. An entry that vanished since it
      // was listed is skipped.
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      // The time is kept to the nanosecond so that a file rewritten with the same length still
      // changes the state. Subdirectories are entries too, so a file made and removed again inside
      // one shows in that directory's time.
      state[entry.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                     std::to_string(st.st_mtim.tv_nsec);
    }
  }
  return state;
}

class DrillTest : public testing::Test {
 protected:
  // This runs once before each test, not before each case of a table inside a test; those cases
  // depend on writing their settings anew.
  void SetUp() override { Test_ClearRunFiles(); }
};

TEST_F(DrillTest, OneSourcePowerFailureRunsDownToTheShutdown) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 300, true, [](AgentSettings& s) { s.notify_period = 60; }));
  Drill d = run_drill({});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.steps.front().kind, "trap") << d.output;
  EXPECT_NEAR(d.Find(kPowerFailure).at, 0.1, 0.05);
  EXPECT_EQ(d.Find(std::string(kAnnounced) + " 4:59 left.").kind, "log") << d.output;
  EXPECT_NEAR(d.Find(kAnnounced).at, 1.0, 0.05);
  // Repeated every minute while it lasts.
  EXPECT_EQ(d.Of("wall").size(), 5u) << d.output;
  EXPECT_NEAR(d.Find(kShuttingDown).at, 300.0, 0.05) << d.output;
  std::vector<Step> commands = d.Of("command");
  ASSERT_EQ(commands.size(), 1u) << d.output;
  EXPECT_NE(commands[0].text.find("/command/command.shutdown'"), std::string::npos);
  EXPECT_NEAR(commands[0].at, 300.1, 0.05);
  EXPECT_EQ(d.steps.back().text, "the host shuts down");
}

// The countdown reads as minutes and seconds below a minute, at one and
// at an hour, as the log and the pages write it.
TEST_F(DrillTest, TheCountdownReadsAsMinutesAndSeconds) {
  const struct {
    std::uint32_t delay;
    const char* text;
  } cases[] = {{46, " 0:45 left."}, {61, " 1:00 left."}, {3601, " 60:00 left."}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, c.delay, false));
    Drill d = run_drill({});
    EXPECT_EQ(d.Find(std::string(kAnnounced) + c.text).kind, "log") << c.delay << "\n" << d.output;
  }
}

TEST_F(DrillTest, ARestoreInsideTheDelayEndsTheCountdown) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 30, true));
  // The restore comes at 12 s, well before zero at 30 s. The countdown is expected to end one
  // second later, at 13 s, and no command may run.
  Drill d = run_drill({"power-fail", "--restore-after", "12"});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_NEAR(d.Find(kRestored).at, 12.0, 0.05) << d.output;
  EXPECT_NEAR(d.Find(kEnded).at, 13.0, 0.05) << d.output;
  EXPECT_TRUE(d.Of("command").empty()) << d.output;
  EXPECT_EQ(d.steps.back().kind, "end");
  EXPECT_NE(d.steps.back().text.find("no countdown runs"), std::string::npos) << d.output;
}

TEST_F(DrillTest, ALowBatteryDuringAPowerFailureShortensTheCountdown) {
  // The power failure alone would reach zero at 300 s. The low battery at 200 s brings its own 30
  // s, so zero moves forward to about 230 s. The wider tolerance below leaves room for one whole
  // second of the countdown.
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 300, false, [](AgentSettings& s) { s.reactions[kReactionBatteryLow].delay = 30; }));
  Drill d = run_drill({"power-fail", "battery-low@200"});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_NEAR(d.Find("Battery low.").at, 200.0, 0.05) << d.output;
  EXPECT_EQ(d.Of("log").size(), 4u) << d.output;  // power failure, announced once, battery low, zero
  EXPECT_NEAR(d.Find(kShuttingDown).at, 230.0, 1.05) << d.output;
  EXPECT_EQ(d.Of("command").size(), 1u) << d.output;
}

TEST_F(DrillTest, LostTrapsAndALostCardAreLearntByThePoll) {
  const char kLearnt[] = "Power failure: the UPS is running on battery. (learnt by polling the UPS card)";
  const char kLost[] = "Communication with the UPS card was lost.";
  // The first poll is due at 10 s. In the third case the power is back at 1 s, so the failure is
  // never seen and only the lost card is logged. In the last, the failure is learnt at 10 s and
  // the card lost at 15 s, while still on battery. A poll of 0 turns polling off.
  struct Case {
    const char* name;
    std::uint32_t poll;
    bool lost_shutdown;
    std::vector<std::string> args;
    bool learnt, lost, shutdown;
  } cases[] = {
      {"on battery by poll only", 10, false, {"--poll-only"}, true, false, true},
      {"not polled: a lost trap goes unnoticed", 0, false, {"--poll-only"}, false, false, false},
      {"a lost card is recorded once", 10, false, {"--poll-only", "--restore-after", "1", "--lost-card", "5"}, false,
       true, false},
      {"lost on battery shuts down when asked to", 10, true, {"--poll-only", "--lost-card", "15"}, true, true, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, 300, false, [&](AgentSettings& s) {
      s.sources[0].poll = c.poll;
      s.poll_lost_shutdown = c.lost_shutdown ? 1 : 0;
      s.reactions[kReactionBatteryLow].delay = 30;
    }));
    Drill d = run_drill(c.args);
    EXPECT_TRUE(d.Of("trap").empty()) << c.name << "\n" << d.output;
    EXPECT_EQ(d.Find(kLearnt).at >= 0, c.learnt) << c.name << "\n" << d.output;
    if (c.learnt) {
      EXPECT_NEAR(d.Find(kLearnt).at, 10.0, 0.05) << c.name << "\n" << d.output;
    }
    int lost = 0;
    // The whole text is compared, and each match adds one, so a message repeated at every failed
    // poll would be caught as a count above 1.
    for (const Step& step : d.Of("log")) lost += step.text == kLost;
    EXPECT_EQ(lost, c.lost ? 1 : 0) << c.name << "\n" << d.output;
    EXPECT_EQ(d.steps.back().text == "the host shuts down", c.shutdown) << c.name << "\n" << d.output;
  }
}

// The drill's polled card tells the runtime left it is given: below a floor
// the source counts as battery low, with its reason.
TEST_F(DrillTest, TheRuntimeLeftBelowItsFloorIsSimulated) {
  struct Case {
    const char* name;
    std::uint16_t minutes_floor;
    std::uint8_t charge_floor;
    std::vector<std::string> args;
    const char* low;  // the battery low's entry, null when none
    const char* note;  // a note the drill gives, null when none
  } cases[] = {
      {"minutes below the floor", 15, 0, {"--poll-only", "--runtime-left", "12"}, kMinutesLow, nullptr},
      {"charge below the floor", 0, 40, {"--poll-only", "--charge-left", "35"}, kChargeLow, nullptr},
      {"with traps too", 15, 0, {"--runtime-left", "12"}, kMinutesLow, nullptr},
      {"minutes above the floor", 15, 0, {"--poll-only", "--runtime-left", "20"}, nullptr, nullptr},
      {"the floor off", 0, 0, {"--poll-only", "--runtime-left", "12"}, nullptr, "Runtime Low Minutes= is 0"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, 300, false, [&](AgentSettings& s) {
      s.sources[0].poll = 10;
      s.reactions[kReactionBatteryLow].delay = 30;
      s.runtime_low_minutes = c.minutes_floor;
      s.charge_low_percent = c.charge_floor;
    }));
    Drill d = run_drill(c.args);
    EXPECT_EQ(d.steps.back().text, "the host shuts down") << c.name << "\n" << d.output;
    const double end = d.steps.back().at;
    if (c.low) {
      EXPECT_NEAR(d.Find(c.low).at, 10.0, 0.05) << c.name << "\n" << d.output;
      EXPECT_LT(end, 100.0) << c.name << ": the battery low's delay\n" << d.output;
    } else {
      EXPECT_EQ(d.Find("Battery low.").at, -1) << c.name << "\n" << d.output;
      EXPECT_GT(end, 300.0) << c.name << ": the power failure's delay\n" << d.output;
    }
    if (c.note) {
      EXPECT_GE(d.Find(c.note).at, 0) << c.name << "\n" << d.output;
    }
  }
}

TEST_F(DrillTest, SourcesCombineByTheirLogic) {
  struct Case {
    const char* name;
    int logical;
    std::vector<std::string> args;
    bool shuts_down;
  } cases[] = {
      {"AND, one card", 1, {"--source", "127.0.0.2"}, false},
      {"AND, both cards", 1, {}, true},
      {"OR, one card", 0, {"--source", "127.0.0.2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second card is added to the one already in the settings. Naming a source on the command
    // line limits the event to that card, which is enough for a shutdown under OR but not under
    // AND.
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, 5, false, [&](AgentSettings& s) {
      Test_AddSource(s, "127.0.0.2");
      s.logical = static_cast<std::uint8_t>(c.logical);
    }));
    Drill d = run_drill(c.args);
    ASSERT_EQ(d.status, 0) << d.output;
    std::vector<Step> conditions = d.Of("conditions");
    ASSERT_FALSE(conditions.empty()) << d.output;
    // The closing bracket ends the list of single sources, so the match looks at the combined
    // result and not at what one card reports.
    std::string combined = c.shuts_down ? "): power fail" : "): none";
    EXPECT_NE(conditions.back().text.find(combined), std::string::npos) << conditions.back().text;
    EXPECT_EQ(d.Of("command").size(), c.shuts_down ? 1u : 0u) << d.output;
  }
}

TEST_F(DrillTest, NoSourceWithAndNeverCountsDownAndIsReported) {
  // An AND over no sources is true by plain logic, which would mean a power failure with no card
  // to report it. The drill must stay idle and give status 1, the status for a preflight finding.
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [](AgentSettings& s) {
    s.logical = 1;
    s.source_count = 0;
  }));
  Drill d = run_drill({});
  EXPECT_EQ(d.status, 1) << d.output;
  EXPECT_TRUE(d.Of("trap").empty()) << d.output;
  EXPECT_TRUE(d.Of("command").empty()) << d.output;
  EXPECT_NE(d.output.find("No UPS card is configured"), std::string::npos) << d.output;
}

TEST_F(DrillTest, HoldFromTheControlPageStopsTheCountdown) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 20, false));
  // The hold at 5 s is expected to leave 16 of the 20 s, so four seconds have been counted off by
  // then.
  Drill d = run_drill({"--hold-at", "5"});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.Find("the control page holds").kind, "hold") << d.output;
  EXPECT_TRUE(d.Of("command").empty()) << d.output;
  EXPECT_NE(d.steps.back().text.find("held at 16 s"), std::string::npos) << d.output;
}

TEST_F(DrillTest, HoldBeforeAnyCountdownDoesNothing) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 20, false));
  // The hold comes 5 s before the power failure. It must not be remembered: the countdown that
  // starts later has to run through to the shutdown.
  Drill d = run_drill({"power-fail@10", "--hold-at", "5"});
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.Find("the control page's hold does nothing: no countdown runs").kind, "hold") << d.output;
  EXPECT_EQ(d.output.find("put on hold"), std::string::npos) << d.output;
  EXPECT_EQ(d.steps.back().text, "the host shuts down") << d.output;
}

TEST_F(DrillTest, VirtualMachinesGoDownFirstWithTheirFilesShownMasked) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 5, false, [](AgentSettings& s) {
    s.vm_enable = 1;
    s.vm_type = 0;  // ESXi 6.5
    set_wide(s.vm_server, L"esx.example");
    set_wide(s.vm_account, L"root");
    set_wide(s.vm_password, L"esx-secret");
    s.vcenter_count = 2;
    for (int i = 0; i < 2; ++i) {
      auto& v = s.vcenters[static_cast<std::size_t>(i)];
      Test_SetText(v.host, "vc" + std::to_string(i) + ".example");
      Test_SetText(v.account, "admin");
      Test_SetText(v.password, "vc-secret-" + std::to_string(i));
      Test_SetText(v.vm_list, "vm" + std::to_string(i));
    }
  }));
  // The state is taken after the settings are written, since that write changes files itself. Any
  // difference after the drill is then the drill's own doing.
  std::map<std::string, std::string> before = installation_state();
  Drill d = run_drill({});
  ASSERT_EQ(d.status, 0) << d.output;
  std::vector<std::string> order;
  // The text after the last slash is kept. A command such as '/x/command/command.ESX65' gives
  // command.ESX65 with its closing quote; a file step has no slash, so rfind gives npos, adding 1
  // wraps to 0 and the whole text stays.
  for (const Step& s : d.steps)
    if (s.kind == "file" || s.kind == "command") order.push_back(s.kind + " " + s.text.substr(s.text.rfind('/') + 1));
  std::vector<std::string> expected = {"file generate command.VMVCenter0 (not written)",
                                       "command command.VMVCenter0'",
                                       "file generate command.VMVCenter1 (not written)",
                                       "command command.VMVCenter1'",
                                       "file generate command.ESX65 (not written)",
                                       "command command.ESX65'",
                                       "command command.shutdown'"};
  EXPECT_EQ(order, expected) << d.output;
  // All three passwords contain this word, so one search shows that none of them is printed
  // anywhere, findings included.
  EXPECT_EQ(d.output.find("secret"), std::string::npos) << d.output;
  EXPECT_NE(d.output.find("set -- 'root' '********' 'esx.example' 1"), std::string::npos) << d.output;
  EXPECT_NE(d.output.find("'admin' '********' 'vc1.example' 'vm1'"), std::string::npos) << d.output;
  EXPECT_EQ(installation_state(), before);
}

TEST_F(DrillTest, HibernationSavesTheSettingsAndResumes) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 2, false, [](AgentSettings& s) { s.shutdown_type = 2; }));
  std::map<std::string, std::string> before = installation_state();
  Drill d = run_drill({});
  ASSERT_EQ(d.status, 0) << d.output;
  std::vector<std::string> tail;
  // Zero falls at 2 s, so this leaves out the trap and the announcement and keeps the hibernation
  // from the zero message onwards.
  for (const Step& s : d.steps)
    if (s.at >= 2.0) tail.push_back(s.kind);
  EXPECT_EQ(tail, (std::vector<std::string>{"log", "settings", "command", "resume", "log", "log", "end"})) << d.output;
  EXPECT_NE(d.Find("hibernate the host").text.find("command.hibernate"), std::string::npos) << d.output;
  EXPECT_EQ(d.Find("The agent has started.").kind, "log") << d.output;
  // The lasting power failure comes back after the resume, as in the agent.
  EXPECT_EQ(d.Find("The power fail condition of this source was restored from before the hibernation.").kind, "log")
      << d.output;
  EXPECT_EQ(installation_state(), before);
}

// --- the real agent against the drill ---------------------------------------

void send_trap(int event, const std::string& card = "127.0.0.1") {
  // An SNMPv1 trap with generic type 6 is enterprise-specific, and the event number is its
  // specific type: 3 for a power failure, 4 for restored power. The client address makes the
  // packet come from the card's own address. The assertion below leaves only this helper; the
  // calling test goes on.
  CommandResult r = Test_Run({"snmptrap", "-m", "", "-Ln", "--clientaddr=" + card, "-v1", "-c", "upsnet",
                              "127.0.0.1:" + std::to_string(kPorts.trap()), "1.3.6.1.4.1.3725.2.4", card, "6",
                              std::to_string(event), ""});
  ASSERT_EQ(r.status, 0) << r.output;
}

// The messages of the agent's log after its sockets opened, numbers of the
// countdown announcement left out.
std::vector<std::string> agent_messages() {
  std::vector<std::string> out;
  bool started = false;
  for (const std::string& line : Test_Lines(Test_EventLog())) {
    if (line.find("IPv4-Trap: OK") != std::string::npos) {
      started = true;
      continue;
    }
    // Lines about received traps and SNMP belong to the real network side and have no counterpart
    // in the drill's log steps, so they would spoil the comparison.
    if (!started || line.find("-Trap: ") != std::string::npos || line.find("SNMP") != std::string::npos) continue;
    // "source level date time message"
    std::size_t at = 0;
    // Each pass moves to the next space, so after four the message begins: "A B C D Battery low."
    // gives "Battery low.". A line with fewer spaces is kept whole.
    for (int i = 0; i < 4 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
    std::string message = at == std::string::npos ? line : line.substr(at + 1);
    if (message.rfind(kAnnounced, 0) == 0) message = kAnnounced;
    out.push_back(message);
  }
  return out;
}

std::vector<std::string> drill_messages(const Drill& d) {
  std::vector<std::string> out;
  // The announcement is cut just as agent_messages cuts it, because a real clock may log a
  // different remaining time than the simulated one. Both lists can then be compared directly.
  for (const Step& s : d.Of("log")) out.push_back(s.text.rfind(kAnnounced, 0) == 0 ? kAnnounced : s.text);
  return out;
}

std::vector<std::string> stub_names() {
  std::vector<std::string> out;
  // Only the first word of a recorded call is kept; the arguments are left out of the comparison.
  for (const std::string& line : Test_StubCalls())
    out.push_back(line.substr(0, line.find(' ')));
  return out;
}

std::vector<std::string> drill_command_names(const Drill& d) {
  std::vector<std::string> out;
  for (const Step& s : d.steps) {
    // The drill gives wall messages a kind of their own, while the agent runs command.wall for
    // them. Mapping one to the other keeps them in their place among the commands.
    if (s.kind == "wall") out.push_back("command.wall");
    if (s.kind != "command") continue;
    std::string name = s.text.substr(s.text.rfind('/') + 1);
    out.push_back(name.substr(0, name.find('\'')));
  }
  return out;
}

// In these tests the drill runs first and the agent starts afterwards on the same settings, so
// both work from the same configuration.
class DrillAgentTest : public TrapAgentTest {};

TEST_F(DrillAgentTest, TheAgentShutsDownInTheDrillsOrderAndTime) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 6, true, [](AgentSettings& s) {
    s.vm_enable = 1;
    s.vm_type = 4;  // KVM
    set_wide(s.vm_server, L"kvm.example");
    s.vcenter_count = 1;
    Test_SetText(s.vcenters[0].host, "vc.example");
    Test_SetText(s.vcenters[0].account, "admin");
    Test_SetText(s.vcenters[0].password, "secret");
    Test_SetText(s.vcenters[0].vm_list, "vm1");
  }));
  Drill d = run_drill({});
  ASSERT_EQ(d.status, 0) << d.output;
  double drill_shutdown = d.Find("run the host's shutdown command file").at;
  ASSERT_GT(drill_shutdown, 0) << d.output;

  StartAgent();
  // The clock starts before the trap is sent, so the measured time includes running snmptrap and
  // the agent's receipt of the trap.
  auto sent = std::chrono::steady_clock::now();
  send_trap(3);
  // Four calls are awaited: the wall message, the vCenter, the KVM host and the host's own
  // shutdown. The shutdown is the last, so the time taken right after the wait is the time of the
  // shutdown.
  ASSERT_TRUE(Test_WaitFor([] { return stub_names().size() >= 4; }, 20000)) << Test_EventLog();
  double agent_shutdown = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();

  EXPECT_EQ(stub_names(), drill_command_names(d)) << d.output;
  EXPECT_EQ(agent_messages(), drill_messages(d)) << Test_EventLog() << d.output;
  // Same time within the loop's granularity and a loaded machine's delays.
  EXPECT_NEAR(agent_shutdown, drill_shutdown, 2.5) << d.output;
}

TEST_F(DrillAgentTest, TheAgentEndsARestoredCountdownAsTheDrillDoes) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 30, false));
  Drill d = run_drill({"--restore-after", "3"});
  ASSERT_EQ(d.status, 0) << d.output;

  StartAgent();
  send_trap(3);
  ::sleep(3);
  send_trap(4);
  // The second of sleep that follows gives the agent time to log or run something more, which
  // would then fail the comparison.
  ASSERT_TRUE(Test_WaitForLog(kEnded)) << Test_EventLog();
  ::sleep(1);
  EXPECT_EQ(agent_messages(), drill_messages(d)) << Test_EventLog() << d.output;
  EXPECT_TRUE(stub_names().empty());
  EXPECT_TRUE(drill_command_names(d).empty()) << d.output;
}

TEST_F(DrillAgentTest, TheAgentHibernatesAndResumesAsTheDrillDoes) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 2, false, [](AgentSettings& s) { s.shutdown_type = 2; }));
  Drill d = run_drill({});
  ASSERT_EQ(d.status, 0) << d.output;

  StartAgent();
  send_trap(3);
  // The message is awaited twice: the first comes from the normal start, the second from the
  // resume after hibernation.
  ASSERT_TRUE(Test_WaitForLog("The agent has started.", 2, 15000)) << Test_EventLog();
  EXPECT_EQ(stub_names(), drill_command_names(d)) << d.output;
  EXPECT_EQ(agent_messages(), drill_messages(d)) << Test_EventLog() << d.output;
}

// --- preflight ---------------------------------------------------------------

// Moves an installed file aside, or replaces its text, until the end of the
// scope.
class FileChange {
 public:
  // Without a text the file is simply missing for the scope. Only one change per file may be alive
  // at a time, since a second would overwrite the saved original.
  FileChange(const std::string& relative, const std::string* text) : path_(Test_InstallPath(relative)) {
    std::rename(path_.c_str(), (path_ + ".saved").c_str());
    if (text) {
      Test_WriteFile(path_, *text);
      ::chmod(path_.c_str(), 0755);
    }
  }
  // rename replaces whatever is at the path, so the substitute text needs no deletion of its own.
  ~FileChange() { std::rename((path_ + ".saved").c_str(), path_.c_str()); }

 private:
  std::string path_;
};

TEST_F(DrillTest, PreflightReportsWhatTheRunWouldNeed) {
  const std::string bad_template = "#!/bin/sh\nESX_USER='%ls'\nSSHPASS=%ls\nESX_HOST=%ls\nGUEST=%d\n";
  const std::string calls_wall = "#!/bin/sh\nexec wall < \"$1\"\n";
  struct Case {
    const char* name;
    const char* file;         // installed file changed for the case, or null
    const std::string* text;  // its new text, or null to remove it
    std::string path_env;     // PATH of the drill, or "" for the test's own
    void (*change)(AgentSettings&);
    const char* finding;  // "" for a clean run
  } cases[] = {
      {"clean stub installation", nullptr, nullptr, "", [](AgentSettings&) {}, ""},
      {"missing command file", "command/command.shutdown", nullptr, "", [](AgentSettings&) {},
       "command.shutdown is missing"},
      {"template with a bad conversion", "command/command.ESX65.template", &bad_template, "",
       [](AgentSettings& s) {
         s.vm_enable = 1;
         s.vm_type = 0;
         set_wide(s.vm_server, L"esx.example");
       },
       "command.ESX65.template holds conversions its settings do not fit"},
      {"missing tool", "command/command.wall", &calls_wall, "/nonexistent",
       [](AgentSettings& s) { s.notify_enable = 1; }, "calls wall, which is not found on the PATH"},
      {"user command offset longer than the delay", nullptr, nullptr, "",
       [](AgentSettings& s) {
         s.command_enable = 1;
         s.command_before = 120;
         set_wide(s.command_file, L"/bin/true");
         s.reactions[kReactionPowerFail].delay = 60;
         s.reactions[kReactionBatteryLow].enable = 0;
         s.reactions[kReactionSmartShutdown].enable = 0;
       },
       "The user command runs when less than 120 s remain, which is not shorter than the Power failure delay of "
       "60 s"},
      {"event command that is not installed", nullptr, nullptr, "",
       [](AgentSettings& s) { Test_SetText(s.event_command, Test_InstallPath("command/notify.mail")); },
       "is not found or not executable"},
      {"event command example not enabled", nullptr, nullptr, "",
       [](AgentSettings& s) { Test_SetText(s.event_command, Test_InstallPath("command/notify.mail.example")); },
       "notify.mail.example is not found or not executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, 5, false, [&](AgentSettings& s) {
      s.reactions[kReactionOverload].enable = 0;
      c.change(s);
    }));
    std::unique_ptr<FileChange> change;
    if (c.file) change = std::make_unique<FileChange>(c.file, c.text);
    Drill d = run_drill({}, c.path_env);
    if (*c.finding == '\0') {
      EXPECT_EQ(d.status, 0) << d.output;
      EXPECT_NE(d.output.find("\"findings\": []"), std::string::npos) << d.output;
    } else {
      EXPECT_EQ(d.status, 1) << d.output;
      EXPECT_NE(d.output.find(c.finding), std::string::npos) << d.output;
      EXPECT_NE(d.output.find("\"fix\": "), std::string::npos) << d.output;
    }
  }
}

// A damaged agent.ini: the drill runs what the agent would, the last good
// copy, reports the damage and moves or writes nothing.
TEST_F(DrillTest, ADamagedSettingsFileIsReportedAndTheLastGoodCopyRuns) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 7, false));
  const std::string ini = Test_InstallPath("agent.ini");
  // Read before the damage is done, to show afterwards that the drill left the copy untouched.
  const std::string last_good = Test_ReadFile(ini + ".last-good");
  ASSERT_TRUE(Test_WriteFile(ini, "[Format]\nVersion=7\n[Shutdown]\nPower Fail"));
  Drill d = run_drill({});
  EXPECT_EQ(d.status, 1) << d.output;
  EXPECT_NE(d.output.find("is damaged (no [Format] version or no [End])"), std::string::npos) << d.output;
  EXPECT_NE(d.output.find("its last good copy."), std::string::npos) << d.output;
  // The damaged file ends in the middle of a key and holds no delay, so zero at 7 s can only come
  // from the last good copy.
  EXPECT_NEAR(d.Find(kShuttingDown).at, 7.0, 0.05) << d.output;
  EXPECT_EQ(Test_ReadFile(ini), "[Format]\nVersion=7\n[Shutdown]\nPower Fail");
  EXPECT_EQ(Test_ReadFile(ini + ".last-good"), last_good);
}

TEST_F(DrillTest, AChildProcessRunsTheDrillForARunningAgent) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 5, true));
  DrillRequest request;
  // Two seconds fall inside the 5 s delay, so the countdown must end without a shutdown.
  request.restore_after_ms = 2000;
  int status = -1;
  std::string json = Drill_RunInChild(request, true, &status);
  EXPECT_EQ(status, 0) << json;
  EXPECT_NE(json.find(kEnded), std::string::npos) << json;
  // The same request is used again with the JSON flag off, so the result is the readable report.
  std::string text = Drill_RunInChild(request, false, &status);
  EXPECT_NE(text.find("Preflight: no problem found."), std::string::npos) << text;
}

TEST_F(DrillTest, UnknownSourcesEventsAndTimesAreUsageErrors) {
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [](AgentSettings& s) { Test_AddSource(s); }));
  EXPECT_EQ(run_drill({"--source", "127.0.0.9"}).status, 2);
  EXPECT_EQ(run_drill({"brownout"}).status, 2);
  EXPECT_EQ(run_drill({"power-fail@86401"}).status, 2);
  EXPECT_EQ(run_drill({"--restore-after", "-1"}).status, 2);
  EXPECT_EQ(run_drill({"--runtime-left", "-1"}).status, 2);
  EXPECT_EQ(run_drill({"--charge-left", "101"}).status, 2);
}

}  // namespace
