#include "core/alarm_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/alarm_file.h"
#include "core/shutdown.h"
#include "core/timer_queue.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_log.h"
#include "snmp/trap_receiver.h"
#include "tests/support/scratch.h"

namespace {

// The alarm state over the process-wide settings, catalogue and queue; the
// event log is not started, so nothing is written.
class AlarmStateTest : public testing::Test {
 protected:
  void SetUp() override {
    Timer_Init();
    g_timer.ClearOnce();
    g_timer.ClearPeriodic();
    g_settings.source_count = 2;
    g_settings.logical = 0;
    g_settings.notify_enable = 0;
    g_settings.notify_period = 60;
    for (auto& r : g_settings.reactions) r = {1, 100};
    auto v4 = Catalogue_Table(g_catalogue, EventTable::MibV4);
    v4[2].level = 2;  // event 3 power failure
    v4[4].level = 3;  // event 5 battery low
    Source_BuildLevelMap();
    Source_ResetAll();
    Shutdown_Reset();
  }
  void Trap(int source, int kind, int family, int event) {
    g_trap_notice = TrapNotice{};
    g_trap_notice.sourceIndex = source;
    g_trap_notice.kind = kind;
    g_trap_notice.family = family;
    g_trap_notice.eventNumber = event;
    Source_ApplyTrap();
  }
};

TEST_F(AlarmStateTest, FlagsBecomeConditionsSeverityAndRepetitions) {
  Trap(0, 6, kFamilyMibV4, 3);
  Trap(0, 6, kFamilyMibV4, 5);
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 2u);  // one repetition per alarm
  ASSERT_EQ(g_timer.FindCode(static_cast<std::uint8_t>(MainEvent::NotifyMessage)), 1);
  EXPECT_EQ(Timer_Queue().current_context, (TimerContext{0, 3, 0, 0}));
  Source_Scan();
  EXPECT_EQ(g_source_status[1].conditions, (std::array<std::uint8_t, 5>{1, 1, 0, 0, 0}));
  EXPECT_EQ(g_source_status[1].severity, 3);
  EXPECT_EQ(g_source_status[0].severity, 3);
  EXPECT_EQ(g_combined_conditions, (std::array<std::uint8_t, 5>{1, 1, 0, 0, 0}));
  EXPECT_EQ(g_countdown.countdown[0], 100u);

  // Power restored clears both conditions and stops its own repetition.
  Trap(0, 6, kFamilyMibV4, 4);
  Source_Scan();
  EXPECT_EQ(g_combined_conditions, (std::array<std::uint8_t, 5>{}));
  EXPECT_EQ(g_source_status[1].severity, 3);  // battery low is still flagged
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 1u);

  // A cold start of the card clears every flag and repetition.
  Trap(0, 0, 0, 0);
  Source_Scan();
  EXPECT_EQ(g_source_status[1].seen, (std::array<std::uint32_t, 3>{}));
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 0u);
}

TEST_F(AlarmStateTest, LogicalAndNeedsEverySourceInUse) {
  g_settings.logical = 1;
  Trap(0, 6, kFamilyMibV4, 3);
  Source_Scan();
  EXPECT_EQ(g_combined_conditions[0], 0);
  Trap(1, 6, kFamilyMibV5, 3);
  Source_Scan();
  EXPECT_EQ(g_combined_conditions[0], 1);
  g_settings.source_count = 0;  // no source in use raises nothing
  Source_Scan();
  EXPECT_EQ(g_combined_conditions, (std::array<std::uint8_t, 5>{}));
}

TEST_F(AlarmStateTest, PeriodZeroBroadcastsOnceAndResetStopsOnlyThatSource) {
  g_settings.notify_period = 0;
  Trap(0, 6, kFamilyMibV4, 3);
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 0u);
  g_settings.notify_period = 60;
  Trap(0, 6, kFamilyMibV4, 5);
  Trap(1, 6, kFamilyMibV4, 5);
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 2u);
  Source_Scan();
  ASSERT_EQ(g_source_status[1].conditions[0], 1);
  Source_Reset(0);
  EXPECT_EQ(g_source_status[1].conditions, (std::array<std::uint8_t, 5>{}));  // nothing could clear them later
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 1u);
  EXPECT_EQ(g_source_status[1].current, (std::array<std::uint32_t, 3>{}));
  EXPECT_NE(g_source_status[2].current[0], 0u);
}

TEST_F(AlarmStateTest, SmartShutdownClearingEventHoldsTheCountdown) {
  Trap(0, 6, kFamilyMibV4, 45);
  Source_Scan();
  EXPECT_EQ(g_countdown.countdown[4], 100u);
  Trap(0, 6, kFamilyMibV4, 46);
  EXPECT_EQ(g_countdown.hold, 1);
}

TEST_F(AlarmStateTest, ALowBatteryStaysLowThroughABriefPowerRestore) {
  g_settings.reactions[0].delay = 300;
  g_settings.reactions[1].delay = 30;
  const struct {
    int family;
    bool recovered;  // "battery recovered" arrives while the power is back
    std::uint32_t remaining;
  } kCases[] = {{kFamilyMibV4, false, 29}, {kFamilyMibV5, false, 29}, {kFamilyMibV4, true, 299}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << (c.recovered ? ", recovered" : ""));
    Source_ResetAll();
    Shutdown_Reset();
    for (int event : {3, 5}) {
      Trap(0, 6, c.family, event);
      Source_Scan();
    }
    Trap(0, 6, c.family, 4);
    if (c.recovered) Trap(0, 6, c.family, 6);
    Source_Scan();
    Shutdown_Tick(1);
    ASSERT_EQ(g_combined_conditions, (std::array<std::uint8_t, 5>{}));
    ASSERT_EQ(g_countdown.remaining, -1);

    Trap(0, 6, c.family, 3);
    Source_Scan();
    Shutdown_Tick(1);
    EXPECT_EQ(g_combined_conditions[1], c.recovered ? 0 : 1);
    EXPECT_EQ(g_countdown.remaining, static_cast<std::int32_t>(c.remaining));
  }
}

TEST_F(AlarmStateTest, HugeDelaysStillCountDownWithAPositiveRemainingTime) {
  g_settings.reactions[0].delay = 0xFFFFFFFFu;  // "Power Fail Delay=-1" in a hand-edited file
  Trap(0, 6, kFamilyMibV4, 3);
  Source_Scan();
  Shutdown_Tick(1);
  Shutdown_Tick(1);
  EXPECT_EQ(g_countdown.remaining, INT32_MAX - 2);
  EXPECT_EQ(g_countdown.last_announced, INT32_MAX - 1);  // announced once
}

// Source 0's power failure, begun 30 s ago, ended by a trap and raised
// again as continuing from its start: the countdown counts the time passed
// since the combined condition began.
TEST_F(AlarmStateTest, AContinuedConditionCountsFromTheCombinedStart) {
  struct Case {
    const char* name;
    std::uint8_t logical;
    std::int64_t other_ago;  // source 1 on battery since this long, -1 not
    std::uint32_t low, high;  // the countdown then
  } cases[] = {
      {"any source, alone", 0, -1, 69, 70},
      {"any source, the other still on battery: the countdown ran on", 0, 10, 99, 100},
      {"all sources: the latest start", 1, 10, 89, 90},
      {"all sources: the continued one is the latest", 1, 50, 69, 70},
  };
  for (const Case& c : cases) {
    SetUp();
    g_settings.logical = c.logical;
    struct timespec boot {};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const std::int64_t now = boot.tv_sec;
    Trap(0, 6, kFamilyMibV4, 3);
    if (c.other_ago >= 0) Trap(1, 6, kFamilyMibV4, 3);
    Source_Scan();
    g_source_status[1].since_boot[0] = now - 30;
    if (c.other_ago >= 0) g_source_status[2].since_boot[0] = now - c.other_ago;
    EXPECT_EQ(Source_ConditionSince(0, 0), now - 30) << c.name;
    Trap(0, 6, kFamilyMibV4, 4);
    Source_Scan();
    Source_ContinueConditions(0, {now - 30, 0, 0, 0, 0});
    Trap(0, 6, kFamilyMibV4, 3);
    Source_Scan();
    EXPECT_EQ(g_source_status[1].since_boot[0], now - 30) << c.name;
    EXPECT_GE(g_countdown.countdown[0], c.low) << c.name;
    EXPECT_LE(g_countdown.countdown[0], c.high) << c.name;
  }
}

// What the alarm state recorded in the event log, with each entry the state
// file's text at that moment.
struct Logged {
  std::string message;
  std::string state;
};
std::vector<Logged> g_logged;
std::string g_logged_state_path;

void record_log(const char*, int, const char* message, ...) {
  va_list args;
  va_start(args, message);
  const std::string text = Test_FormatLogMessage(message, args);
  va_end(args);
  g_logged.push_back({text, Test_ReadFile(g_logged_state_path)});
}

class AlarmStateFileTest : public AlarmStateTest {
 protected:
  void SetUp() override {
    AlarmStateTest::SetUp();
    dir_ = Test_ScratchDir("alarm-state");
    file_ = dir_ + "/agent.state";
    std::snprintf(g_settings.sources[0].ip.data(), g_settings.sources[0].ip.size(), "127.0.0.1");
    std::snprintf(g_settings.sources[1].ip.data(), g_settings.sources[1].ip.size(), "127.0.0.2");
    g_logged.clear();
    g_logged_state_path = file_;
    g_eventlog.Add = record_log;
    Source_KeepState(file_.c_str());
  }
  void TearDown() override {
    Source_KeepState(nullptr);
    g_eventlog.Add = nullptr;
  }
  // A restart: the state as at start, then the restore.
  int Restart(bool count_passed = true) {
    Source_ResetAll();
    Shutdown_Reset();
    Source_KeepState(file_.c_str());
    return Source_RestoreState(count_passed);
  }
  // The damaged copies the restore moved aside.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string().rfind("agent.state.damaged-", 0) == 0)
        names.push_back(entry.path().filename().string());
    return names;
  }
  bool Logged(const std::string& part) const {
    for (const auto& l : g_logged)
      if (l.message.find(part) != std::string::npos) return true;
    return false;
  }
  std::string dir_, file_;
};

TEST_F(AlarmStateFileTest, KeptConditionsComeBackAfterARestartWithTheirTimePassed) {
  Trap(0, 6, kFamilyMibV4, 3);
  Source_Scan();
  AlarmFile kept;
  ASSERT_TRUE(AlarmFile_Parse(Test_ReadFile(file_), kept)) << Test_ReadFile(file_);
  EXPECT_EQ(kept.boot_id, Test_BootId());
  ASSERT_EQ(kept.sources.size(), 1u);
  EXPECT_EQ(kept.sources[0].address, "127.0.0.1");
  EXPECT_EQ(kept.sources[0].flags, (std::array<std::uint32_t, 3>{0x2, 0, 0}));
  EXPECT_GT(kept.sources[0].since[0], 0);
  EXPECT_GT(kept.sources[0].since_boot[0], 0);

  // A restart 10 seconds later, with the wall clock stepped two hours
  // ahead since: the condition and its flag come back, and the countdown
  // counts the 10 seconds the boot clock saw pass.
  kept.sources[0].since_boot[0] = Test_BootSeconds() - 10;
  kept.sources[0].since[0] = std::time(nullptr) - 7210;
  ASSERT_TRUE(Test_WriteFile(file_, AlarmFile_Format(kept)));
  EXPECT_EQ(Restart(), 1);
  Source_Scan();
  EXPECT_EQ(g_combined_conditions[0], 1);
  EXPECT_GE(g_countdown.countdown[0], 89u);
  EXPECT_LE(g_countdown.countdown[0], 90u);
  EXPECT_TRUE(Logged("The power fail condition of this source was restored from before the restart: it began 1"));

  // The card's restore trap clears it as usual, and the file follows.
  Trap(0, 6, kFamilyMibV4, 4);
  Source_Scan();
  EXPECT_EQ(g_countdown.countdown[0], 0u);
  EXPECT_EQ(Test_ReadFile(file_), "Version=2\nBoot=" + Test_BootId() + "\nEnd\n");

  // After a resume the condition comes back, its countdown anew.
  ASSERT_TRUE(Test_WriteFile(file_, AlarmFile_Format(kept)));
  EXPECT_EQ(Restart(false), 1);
  Source_Scan();
  EXPECT_EQ(g_countdown.countdown[0], 100u);
  EXPECT_TRUE(SetAside().empty());
}

TEST_F(AlarmStateFileTest, ConditionsOfAnotherBootOrAnOlderAgentAreRecordedAndNotRestored) {
  AlarmFile file;
  file.boot_id = Test_BootId();
  AlarmFileSource source;
  source.address = "127.0.0.1";
  source.flags = {0x2, 0, 0};
  source.since = {std::time(nullptr) - 10, 0, 0, 0, 0};
  source.since_boot = {std::max<std::int64_t>(1, Test_BootSeconds() - 10), 0, 0, 0, 0};
  file.sources = {source};
  const struct {
    const char* name;
    std::function<void(AlarmFile&)> change;
    const char* logged;
  } kCases[] = {
      {"another boot", [](AlarmFile& f) { f.boot_id = "00000000-1111-2222-3333-444444444444"; },
       "The power fail condition of this source began before the host's last boot: it is not restored."},
      {"a file without a boot identity", [](AlarmFile& f) { f.version = 1; f.boot_id.clear(); },
       "The power fail condition of this source was kept by an older agent, without the host's boot identity"},
      {"an edited source list", [](AlarmFile& f) { f.sources[0].address = "127.0.0.9"; }, nullptr},
      {"an hour old", [](AlarmFile& f) { f.sources[0].since_boot[0] = std::max<std::int64_t>(1, Test_BootSeconds() - 3600); },
       nullptr},
  };
  for (const auto& c : kCases) {
    if (std::string(c.name) == "an hour old" && Test_BootSeconds() <= 3600) continue;  // the host is younger
    AlarmFile changed = file;
    c.change(changed);
    ASSERT_TRUE(Test_WriteFile(file_, AlarmFile_Format(changed))) << c.name;
    g_logged.clear();
    EXPECT_EQ(Restart(), 0) << c.name;
    Source_Scan();
    EXPECT_EQ(g_combined_conditions[0], 0) << c.name;
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.name;
    }
    EXPECT_FALSE(Logged("was restored")) << c.name;
    EXPECT_TRUE(SetAside().empty()) << c.name;  // not damaged
  }
}

TEST_F(AlarmStateFileTest, ADamagedFileIsSetAsideRecordedAndNotRestored) {
  const std::string kWhole = "Version=2\nBoot=" + Test_BootId() + "\nSource=0 127.0.0.1 2 0 0 1765728000 0 0 0 0 " +
                             std::to_string(Test_BootSeconds() + 100) + " 0 0 0 0\nEnd\n";
  const struct {
    const char* name;
    std::function<bool()> make;
    const char* why;
  } kCases[] = {
      {"cut short", [&] { return Test_WriteFile(file_, "Version=2\nSource=0 127.0.0.1 2 0 0 17"); },
       "not whole, or not in the agent's form"},
      {"a condition begun after now", [&] { return Test_WriteFile(file_, kWhole); },
       "a condition in it began after now"},
      {"larger than any the agent writes",
       [&] { return Test_WriteFile(file_, kWhole + std::string(kAlarmFileMaxSize, '\n')); },
       "larger than any the agent writes"},
      {"huge and sparse",
       [&] { return Test_WriteFile(file_, "") && ::truncate(file_.c_str(), INT64_C(200) << 30) == 0; },
       "larger than any the agent writes"},
      {"a pipe, which would block a read", [&] { return ::mkfifo(file_.c_str(), 0600) == 0; },
       "not a regular file, or not readable"},
  };
  for (const auto& c : kCases) {
    for (const std::string& name : SetAside()) std::filesystem::remove(dir_ + "/" + name);
    ::unlink(file_.c_str());
    ASSERT_TRUE(c.make()) << c.name;
    g_logged.clear();
    EXPECT_EQ(Restart(), 0) << c.name;
    std::vector<std::string> aside = SetAside();
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file_))) << c.name;
    EXPECT_TRUE(Logged("The alarm state file " + file_ + " is damaged (" + c.why + "): it is kept as " + dir_ + "/" +
                       aside[0] + "; no alarm is restored from it."))
        << c.name << ": " << (g_logged.empty() ? "" : g_logged[0].message);
    // The next scan writes the state as it is: none.
    Source_Scan();
    EXPECT_EQ(Test_ReadFile(file_), "Version=2\nBoot=" + Test_BootId() + "\nEnd\n") << c.name;
  }
  for (const std::string& name : SetAside()) std::filesystem::remove(dir_ + "/" + name);
}

TEST_F(AlarmStateFileTest, TheFileHoldsWhatTheLogSaysBeforeTheLogSaysIt) {
  const std::string kEmpty = "Version=2\nBoot=" + Test_BootId() + "\nEnd\n";
  auto holds_power_fail = [](const std::string& text) {
    AlarmFile file;
    return AlarmFile_Parse(text, file) && file.sources.size() == 1 && file.sources[0].since_boot[0] > 0;
  };
  // A failure: in the file when it is logged, with no scan in between.
  Trap(0, 6, kFamilyMibV4, 3);
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_TRUE(holds_power_fail(g_logged[0].state)) << g_logged[0].state;
  // The scan raises the condition with the time the file already holds.
  std::string written = Test_ReadFile(file_);
  Source_Scan();
  EXPECT_EQ(g_source_status[1].conditions[0], 1);
  EXPECT_EQ(Test_ReadFile(file_), written);

  // Its end: gone from the file when it is logged.
  Trap(0, 6, kFamilyMibV4, 4);
  ASSERT_EQ(g_logged.size(), 2u);
  EXPECT_EQ(g_logged[1].state, kEmpty);
  Source_Scan();
  EXPECT_EQ(Test_ReadFile(file_), kEmpty);

  // A failure and its end within one scan: the file follows each, and the
  // scan, which never saw the condition, leaves it empty.
  Trap(0, 6, kFamilyMibV4, 3);
  Trap(0, 6, kFamilyMibV4, 4);
  ASSERT_EQ(g_logged.size(), 4u);
  EXPECT_TRUE(holds_power_fail(g_logged[2].state)) << g_logged[2].state;
  EXPECT_EQ(g_logged[3].state, kEmpty);
  Source_Scan();
  EXPECT_EQ(g_source_status[1].conditions[0], 0);
  EXPECT_EQ(Test_ReadFile(file_), kEmpty);

  // A cold start of the card clears its flags, and the file at once.
  Trap(0, 6, kFamilyMibV4, 3);
  Source_Scan();
  ASSERT_TRUE(holds_power_fail(Test_ReadFile(file_)));
  Trap(0, 0, 0, 0);
  EXPECT_EQ(Test_ReadFile(file_), kEmpty);

  // An event that drives no condition does not touch the file.
  ::unlink(file_.c_str());
  Trap(0, 6, kFamilyMibV4, 9);
  EXPECT_EQ(g_logged.size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
