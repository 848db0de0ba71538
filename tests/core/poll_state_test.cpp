#include "core/poll_state.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

// One step of a source's poll: an answer (with values) or a silent period,
// the alarm flags the source holds then, and the decisions expected.
struct Step {
  // True sends the step to Poll_Answer, false to Poll_Timeout, which takes no reading.
  bool answer;
  PollReading reading;
  PollAlarms alarms;
  // The exact set of decision bits: the comparison is for equality, so an extra bit fails as well
  // as a missing one.
  unsigned expected;
  // False stands for an answer older than the last trap, which must not decide about alarms.
  bool act = true;
};

PollReading values(std::uint32_t uptime, int output, int battery, std::int64_t minutes = 40,
                   std::int64_t charge = -1) {
  PollReading r;
  r.has_uptime = true;
  r.uptime = uptime;
  r.output = output;
  r.battery = battery;
  r.minutes = minutes;
  r.charge = charge;
  return r;
}

// The first flag is the power failure, the second the battery low.
constexpr PollAlarms kClear{false, false};
constexpr PollAlarms kPowerFail{true, false};
constexpr PollAlarms kBatteryLow{false, true};
constexpr PollAlarms kBoth{true, true};

Step answer(PollReading r, PollAlarms a, unsigned expected, bool act = true) { return {true, r, a, expected, act}; }
Step silence(PollAlarms a, unsigned expected) { return {false, {}, a, expected}; }

// An alarm is decided only where reading and flag disagree: output 5 with the flag clear gives
// kPollOnBattery, and with the flag set nothing. Clearing needs both values good, so output 3 with
// battery 3 or an unknown battery leaves the flags alone. In the case lost after an answer on
// battery, the flag is already clear at the third silence and kPollLostOnBattery is still
// expected, so the source must remember earlier steps. Up time falling from 5000 to 300 is a
// restart, while a reading without up time leaves the 5000 in place for the next comparison.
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
    // A new source for each case, so that silences, losses and up times do not carry over; within
    // a case they must.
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
    std::int64_t minutes, charge;
    int want_output, want_battery;
    std::int64_t want_minutes, want_charge;
  } cases[] = {
      {1, 1, 0, 0, 1, 1, 0, 0},
      {7, 4, 2147483647, 100, 7, 4, 2147483647, 100},
      {0, 0, -1, -1, -1, -1, -1, -1},
      {8, 5, 2147483648LL, 101, -1, -1, -1, -1},
      {-2147483647, -3, -2147483647, -2147483647, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    PollReading raw;
    raw.output = c.output;
    raw.battery = c.battery;
    raw.minutes = c.minutes;
    raw.charge = c.charge;
    PollReading r = Poll_Checked(raw);
    EXPECT_EQ(r.output, c.want_output) << c.output;
    EXPECT_EQ(r.battery, c.want_battery) << c.battery;
    EXPECT_EQ(r.minutes, c.want_minutes) << c.minutes;
    EXPECT_EQ(r.charge, c.want_charge) << c.charge;
  }
}

TEST(PollStateTest, RuntimeVerdictTable) {
  using V = PollRuntimeVerdict;
  struct Case {
    const char* name;
    bool on_battery;
    std::int64_t minutes, charge;
    PollFloors floors;
    V verdict;
    bool by_charge;
    std::int64_t value;
    int floor;
  } cases[] = {
      {"minutes below the floor", true, 12, -1, {15, 0}, V::kLow, false, 12, 15},
      {"minutes at the floor", true, 15, -1, {15, 0}, V::kNoDecision, false, -1, 0},
      {"minutes above the floor", true, 16, -1, {15, 0}, V::kClear, false, -1, 0},
      {"minutes below, not on battery", false, 12, -1, {15, 0}, V::kClear, false, -1, 0},
      {"minutes floor 0 is off", true, 0, -1, {0, 0}, V::kClear, false, -1, 0},
      {"minutes unknown", true, -1, -1, {15, 0}, V::kNoDecision, false, -1, 0},
      {"charge below the floor", true, -1, 35, {0, 40}, V::kLow, true, 35, 40},
      {"charge at the floor", true, -1, 40, {0, 40}, V::kNoDecision, false, -1, 0},
      {"charge above the floor", true, -1, 41, {0, 40}, V::kClear, false, -1, 0},
      {"charge below, not on battery", false, -1, 35, {0, 40}, V::kClear, false, -1, 0},
      {"charge floor 0 is off", true, 50, 0, {0, 0}, V::kClear, false, -1, 0},
      {"charge unknown", true, 50, -1, {0, 40}, V::kNoDecision, false, -1, 0},
      {"an unknown value leaves the other to decide", true, 20, -1, {15, 40}, V::kClear, false, -1, 0},
      {"a value without its floor is not looked at", true, 1, 35, {0, 40}, V::kLow, true, 35, 40},
      {"the minutes come before the charge", true, 12, 35, {15, 40}, V::kLow, false, 12, 15},
      {"either one below is enough", true, 20, 35, {15, 40}, V::kLow, true, 35, 40},
      {"one at its floor keeps the other above from clearing", true, 15, 80, {15, 40}, V::kNoDecision, false, -1, 0},
  };
  for (const Case& c : cases) {
    PollReading r;
    r.minutes = c.minutes;
    r.charge = c.charge;
    const PollRuntime got = Poll_Runtime(r, c.on_battery, c.floors);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    if (c.verdict != V::kLow) continue;
    EXPECT_EQ(got.by_charge, c.by_charge) << c.name;
    EXPECT_EQ(got.value, c.value) << c.name;
    EXPECT_EQ(got.floor, c.floor) << c.name;
  }
}

// The runtime left through the poll's answers: what starts the battery low
// and what ends it again.
TEST(PollStateTest, RuntimeLeftBelowItsFloorCountsAsBatteryLow) {
  constexpr unsigned kRuntimeLow = kPollBatteryLow | kPollRuntimeLow;
  struct RuntimeStep {
    PollReading reading;
    PollAlarms alarms;
    unsigned expected;
    bool act = true;
    PollFloors floors{15, 40};
  };
  struct Case {
    const char* name;
    std::vector<RuntimeStep> steps;
    bool runtime_low;  // after the last step
  } cases[] = {
      {"on battery, minutes below", {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}}, true},
      {"power failure and runtime low in one answer",
       {{values(100, 5, 2, 12), kClear, kPollOnBattery | kRuntimeLow}}, true},
      {"on battery, charge below", {{values(100, 5, 2, 30, 35), kPowerFail, kRuntimeLow}}, true},
      {"at the floor starts nothing", {{values(100, 5, 2, 15, 40), kPowerFail, kPollNone}}, false},
      {"not on battery starts nothing", {{values(100, 3, 2, 12, 35), kClear, kPollNone}}, false},
      {"the power-fail flag counts when the card tells no output",
       {{values(100, -1, 2, 12), kPowerFail, kRuntimeLow}}, true},
      {"a normal output outweighs the power-fail flag", {{values(100, 3, 2, 12), kPowerFail, kPollNormal}}, false},
      {"floors off", {{values(100, 5, 2, 1, 1), kPowerFail, kPollNone, true, {0, 0}}}, false},
      {"nothing told", {{values(100, 5, 2, -1, -1), kPowerFail, kPollNone}}, false},
      {"the card's own low battery is no runtime low", {{values(100, 5, 3, 12), kPowerFail, kPollBatteryLow}}, false},
      {"older than the last trap decides nothing", {{values(100, 5, 2, 12), kPowerFail, kPollNone, false}}, false},
      {"once set it is not raised again",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 5, 2, 10), kBoth, kPollNone}}, true},
      {"at the floor again keeps it",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 5, 2, 15), kBoth, kPollNone}}, true},
      {"unknown again keeps it",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 5, 2, -1), kBoth, kPollNone}}, true},
      {"above the floor again ends it",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 5, 2, 16), kBoth, kPollLowWithdrawn}}, false},
      {"power back ends it",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 3, 2, 12), kBoth, kPollNormal}}, false},
      {"power back without a battery status ends it",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 3, -1, 12), kBoth, kPollLowWithdrawn}},
       false},
      {"the floor turned off ends it",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 5, 2, 12), kBoth, kPollLowWithdrawn, true, {}}},
       false},
      {"a card that says low itself keeps it",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 5, 3, 30), kBoth, kPollNone}}, true},
      {"cleared meanwhile by a trap, raised again",
       {{values(100, 5, 2, 12), kPowerFail, kRuntimeLow}, {values(200, 5, 2, 11), kPowerFail, kRuntimeLow}}, true},
  };
  for (const Case& c : cases) {
    PollSource source;
    int n = 0;
    for (const RuntimeStep& step : c.steps) {
      EXPECT_EQ(Poll_Answer(source, step.reading, step.alarms, step.act, step.floors), step.expected)
          << c.name << ", step " << n;
      ++n;
    }
    EXPECT_EQ(source.runtime_low, c.runtime_low) << c.name;
  }
}

// A card lost on battery answers again with its runtime below the floor:
// the assumed battery low stays, now for the runtime left.
TEST(PollStateTest, AnAssumedBatteryLowStaysWhileTheRuntimeLeftIsBelowItsFloor) {
  PollSource source;
  source.assumed_low = true;
  EXPECT_EQ(Poll_Answer(source, values(100, 5, 2, 12), kBoth, true, PollFloors{15, 0}), kPollNone);
  EXPECT_FALSE(source.assumed_low);
  EXPECT_TRUE(source.runtime_low);
  EXPECT_EQ(Poll_Answer(source, values(200, 5, 2, 20), kBoth, true, PollFloors{15, 0}), kPollLowWithdrawn);
  EXPECT_FALSE(source.runtime_low);
}

// Enough silences are given to lose the source. Without the forget, the next answer would then
// report kPollBack.
TEST(PollStateTest, ForgetStartsAnew) {
  PollSource source;
  for (int i = 0; i < kPollMissesLost; ++i) Poll_Timeout(source, kClear);
  ASSERT_TRUE(source.lost);
  Poll_Forget(source);
  EXPECT_FALSE(source.lost);
  EXPECT_EQ(Poll_Answer(source, values(1, 3, 2), kClear), kPollNone) << "no back after a forget";
}

// With the flag set only on an assumption, a battery value other than low or depleted withdraws
// it, even the unknown status 1. Low or depleted keeps the assumption in place. An answer older
// than the last trap leaves it for a later one, and if a trap has already cleared the flag, the
// assumption is dropped with no decision, since nothing is left to withdraw.
TEST(PollStateTest, AnAssumedBatteryLowIsWithdrawnByTheFirstAnswerNotSayingLow) {
  struct Case {
    const char* name;
    PollReading reading;
    PollAlarms alarms;
    bool act;
    unsigned expected;
    // Whether the assumption outlives this answer, which matters because the next answer would be
    // judged by it.
    bool still_assumed;
  } cases[] = {
      {"on battery with a normal battery", values(100, 5, 2, 40), kBoth, true, kPollLowWithdrawn, false},
      {"battery status unknown(1)", values(100, 5, 1), kBoth, true, kPollLowWithdrawn, false},
      {"still low", values(100, 5, 3), kBoth, true, kPollNone, true},
      {"depleted", values(100, 5, 4), kBoth, true, kPollNone, true},
      {"normal again clears both as usual", values(100, 3, 2), kBoth, true, kPollNormal, false},
      {"older than the last trap: not yet", values(100, 5, 2), kBoth, false, kPollNone, true},
      {"cleared meanwhile by a trap", values(100, 5, 2), kPowerFail, true, kPollNone, false},
  };
  for (const Case& c : cases) {
    PollSource source;
    // Set directly, in place of the events that would lead to the assumption.
    source.assumed_low = true;
    EXPECT_EQ(Poll_Answer(source, c.reading, c.alarms, c.act), c.expected) << c.name;
    EXPECT_EQ(source.assumed_low, c.still_assumed) << c.name;
  }
  // The same reading and flags as in the first case, but without the assumption: a battery low
  // reported by the card is not withdrawn just because the output is on battery and the battery
  // reads normal.
  PollSource source;
  EXPECT_EQ(Poll_Answer(source, values(100, 5, 2), kBoth), kPollNone) << "a battery low not assumed stays";
}

// A trap ended the power failure (battery low) begun at a start; the steps
// after it and what the card's word on it decides.
TEST(PollStateTest, TheFirstAnswerAfterARestoreTrapConfirmsOrContradictsIt) {
  // One step in the life of a source: a trap that ended alarms, an answer or a silence. Which of
  // the fields count depends on the kind.
  struct Moment {
    enum Kind { kTrapEnded, kAnswer, kSilence } kind;
    PollReading reading{};
    PollAlarms alarms{};
    bool act = true;
    // The first value is the start of the power failure, the second that of the battery low; 0
    // means that one is not concerned.
    std::array<std::int64_t, 2> since{};  // kTrapEnded: what it ended; kAnswer: the starts continued
    unsigned expected = kPollNone;
    // For a trap, whether the countdown was held when the alarm ended; for an answer, whether the
    // continued one must be held again.
    bool held = false;
  };
  // Builds the trap step from the start times of what it ended, so ended(1000, 0) is a power
  // failure begun at 1000 and no battery low.
  auto ended = [](std::int64_t power, std::int64_t low, bool held = false) {
    return Moment{Moment::kTrapEnded, {}, {}, true, {power, low}, kPollNone, held};
  };
  // The flags are clear in each of these answers because the trap has already ended the alarms. An
  // answer that still says on battery therefore raises the alarm anew, and kPollContradicted adds
  // that it is the old one continuing.
  auto said = [](PollReading r, unsigned expected, std::array<std::int64_t, 2> continued = {}, bool act = true,
                 bool held = false) { return Moment{Moment::kAnswer, r, kClear, act, continued, expected, held}; };
  // Three of these in a row lose the card. What was left to confirm goes with it, so the answer
  // after the loss gives kPollBack and kPollOnBattery but no contradiction.
  const Moment lost = {Moment::kSilence, {}, kClear};
  struct Case {
    const char* name;
    std::vector<Moment> steps;
  } cases[] = {
      {"still on battery: the power failure continues from its start",
       {ended(1000, 0), said(values(100, 5, 2), kPollOnBattery | kPollContradicted, {1000, 0})}},
      {"normal: the end is confirmed and forgotten",
       {ended(1000, 0), said(values(100, 3, 2), kPollNone), said(values(200, 5, 2), kPollOnBattery)}},
      {"an answer older than the trap is not the card's word",
       {ended(1000, 0), said(values(100, 5, 2), kPollNone, {}, false),
        said(values(200, 5, 2), kPollOnBattery | kPollContradicted, {1000, 0})}},
      {"each forged restore is contradicted back to the same start",
       {ended(1000, 0), said(values(100, 5, 2), kPollOnBattery | kPollContradicted, {1000, 0}), ended(1000, 0),
        said(values(200, 5, 2), kPollOnBattery | kPollContradicted, {1000, 0})}},
      {"a held countdown is held again",
       {ended(1000, 0, true), said(values(100, 5, 2), kPollOnBattery | kPollContradicted, {1000, 0}, true, true)}},
      {"still low: the battery low continues",
       {ended(0, 500), said(values(100, 5, 3), kPollOnBattery | kPollBatteryLow | kPollContradicted, {0, 500})}},
      {"both ended, only the power failure contradicted",
       {ended(1000, 900), said(values(100, 5, 2), kPollOnBattery | kPollContradicted, {1000, 0})}},
      {"a later trap keeps what an earlier one left to confirm",
       {ended(1000, 0), ended(0, 900),
        said(values(100, 5, 3), kPollOnBattery | kPollBatteryLow | kPollContradicted, {1000, 900})}},
      {"a card lost meanwhile forgets it",
       {ended(1000, 0), lost, lost, lost, said(values(100, 5, 2), kPollBack | kPollOnBattery)}},
  };
  // Only what the answer contradicts is continued: after ended(1000, 900), output 5 with battery 2
  // gives {1000, 0}. Start times from separate traps add up, so ended(1000, 0) followed by
  // ended(0, 900) gives {1000, 900} once the answer says low; the 0 of the second trap does not
  // erase the 1000.
  for (const Case& c : cases) {
    PollSource source;
    int n = 0;
    for (const Moment& step : c.steps) {
      switch (step.kind) {
        case Moment::kTrapEnded:
          // Decides nothing by itself: the source only keeps the start times and the hold until an
          // answer that may act confirms or contradicts the end.
          Poll_NoteTrapEnded(source, step.since, step.held);
          break;
        case Moment::kSilence:
          // The result is not compared here; DecisionTable covers the decisions of silent periods.
          Poll_Timeout(source, step.alarms);
          break;
        case Moment::kAnswer:
          EXPECT_EQ(Poll_Answer(source, step.reading, step.alarms, step.act), step.expected) << c.name << ", step " << n;
          // The continued starts and the hold are compared only with a contradiction, the one
          // decision that gives them a meaning.
          if (step.expected & kPollContradicted) {
            EXPECT_EQ(source.continued, step.since) << c.name << ", step " << n;
            EXPECT_EQ(source.continued_held, step.held) << c.name << ", step " << n;
          }
          break;
      }
      ++n;
    }
  }
}

}  // namespace
