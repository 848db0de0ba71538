#include "core/poll_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One step of a source's poll: an answer (with values) or a silent period,
// the alarm flags the source holds then, and the decisions expected.
struct Step {
  bool answer;
  PollReading reading;
  PollAlarms alarms;
  unsigned expected;
  bool act = true;
};

PollReading values(std::uint32_t uptime, int output, int battery, std::int64_t minutes = 40) {
  PollReading r;
  r.has_uptime = true;
  r.uptime = uptime;
  r.output = output;
  r.battery = battery;
  r.minutes = minutes;
  return r;
}

constexpr PollAlarms kClear{false, false};
constexpr PollAlarms kPowerFail{true, false};
constexpr PollAlarms kBatteryLow{false, true};
constexpr PollAlarms kBoth{true, true};

Step answer(PollReading r, PollAlarms a, unsigned expected, bool act = true) { return {true, r, a, expected, act}; }
Step silence(PollAlarms a, unsigned expected) { return {false, {}, a, expected}; }

TEST(PollStateTest, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"normal answers decide nothing", {answer(values(100, 3, 2), kClear, kPollNone),
                                         answer(values(200, 3, 2), kClear, kPollNone)}},
      {"on battery without the flag", {answer(values(100, 5, 2), kClear, kPollOnBattery)}},
      {"on battery with the flag already set by a trap", {answer(values(100, 5, 2), kPowerFail, kPollNone)}},
      {"battery low without the flag", {answer(values(100, 5, 3), kPowerFail, kPollBatteryLow)}},
      {"battery depleted counts as low", {answer(values(100, 5, 4), kPowerFail, kPollBatteryLow)}},
      {"both learnt at once", {answer(values(100, 5, 3), kClear, kPollOnBattery | kPollBatteryLow)}},
      {"normal clears a power failure", {answer(values(100, 3, 2), kPowerFail, kPollNormal)}},
      {"normal clears a battery low", {answer(values(100, 3, 2), kBatteryLow, kPollNormal)}},
      {"normal output with a low battery clears nothing", {answer(values(100, 3, 3), kBoth, kPollNone)}},
      {"bypass output decides nothing", {answer(values(100, 4, 2), kPowerFail, kPollNone)}},
      {"an answer older than the last trap decides no alarm",
       {answer(values(100, 5, 3), kClear, kPollNone, false), answer(values(200, 3, 2), kPowerFail, kPollNone, false)}},
      {"output out of range is unknown", {answer(values(100, 0, 2), kPowerFail, kPollNone),
                                          answer(values(200, 99, 2), kClear, kPollNone),
                                          answer(values(300, -5, 9), kClear, kPollNone)}},
      {"battery out of range is unknown: normal output alone clears nothing",
       {answer(values(100, 3, 7), kPowerFail, kPollNone)}},
      {"missing values decide nothing", {answer(PollReading{}, kPowerFail, kPollNone)}},
      {"three silent periods lose the card once",
       {silence(kClear, kPollNone), silence(kClear, kPollNone), silence(kClear, kPollLost),
        silence(kClear, kPollNone), silence(kClear, kPollNone)}},
      {"an answer resets the count of silences",
       {silence(kClear, kPollNone), silence(kClear, kPollNone), answer(values(100, 3, 2), kClear, kPollNone),
        silence(kClear, kPollNone), silence(kClear, kPollNone), silence(kClear, kPollLost)}},
      {"the first answer after a loss is back, once",
       {silence(kClear, kPollNone), silence(kClear, kPollNone), silence(kClear, kPollLost),
        answer(values(100, 3, 2), kClear, kPollBack), answer(values(200, 3, 2), kClear, kPollNone)}},
      {"lost while the flag says on battery",
       {silence(kPowerFail, kPollNone), silence(kPowerFail, kPollNone),
        silence(kPowerFail, kPollLost | kPollLostOnBattery)}},
      {"lost after an answer on battery",
       {answer(values(100, 5, 2), kPowerFail, kPollNone), silence(kPowerFail, kPollNone),
        silence(kPowerFail, kPollNone), silence(kClear, kPollLost | kPollLostOnBattery)}},
      {"up time going back is a restart",
       {answer(values(5000, 3, 2), kClear, kPollNone), answer(values(300, 3, 2), kClear, kPollRestarted),
        answer(values(400, 3, 2), kClear, kPollNone)}},
      {"a restart seen on the way back from a loss",
       {answer(values(5000, 3, 2), kClear, kPollNone), silence(kClear, kPollNone), silence(kClear, kPollNone),
        silence(kClear, kPollLost), answer(values(10, 5, 2), kClear, kPollBack | kPollRestarted | kPollOnBattery)}},
      {"an answer without up time keeps the last one",
       {answer(values(5000, 3, 2), kClear, kPollNone), answer(PollReading{}, kClear, kPollNone),
        answer(values(6000, 3, 2), kClear, kPollNone)}},
  };
  for (const Case& c : cases) {
    PollSource source;
    int n = 0;
    for (const Step& step : c.steps) {
      unsigned got = step.answer ? Poll_Answer(source, step.reading, step.alarms, step.act)
                                 : Poll_Timeout(source, step.alarms);
      EXPECT_EQ(got, step.expected) << c.name << ", step " << n;
      ++n;
    }
  }
}

TEST(PollStateTest, CheckedValuesKeepOnlyTheirRanges) {
  struct Case {
    int output, battery;
    std::int64_t minutes;
    int want_output, want_battery;
    std::int64_t want_minutes;
  } cases[] = {
      {1, 1, 0, 1, 1, 0},       {7, 4, 2147483647, 7, 4, 2147483647}, {0, 0, -1, -1, -1, -1},
      {8, 5, 2147483648LL, -1, -1, -1}, {-2147483647, -3, -2147483647, -1, -1, -1},
  };
  for (const Case& c : cases) {
    PollReading raw;
    raw.output = c.output;
    raw.battery = c.battery;
    raw.minutes = c.minutes;
    PollReading r = Poll_Checked(raw);
    EXPECT_EQ(r.output, c.want_output) << c.output;
    EXPECT_EQ(r.battery, c.want_battery) << c.battery;
    EXPECT_EQ(r.minutes, c.want_minutes) << c.minutes;
  }
}

TEST(PollStateTest, ForgetStartsAnew) {
  PollSource source;
  for (int i = 0; i < kPollMissesLost; ++i) Poll_Timeout(source, kClear);
  ASSERT_TRUE(source.lost);
  Poll_Forget(source);
  EXPECT_FALSE(source.lost);
  EXPECT_EQ(Poll_Answer(source, values(1, 3, 2), kClear), kPollNone) << "no back after a forget";
}

}  // namespace
