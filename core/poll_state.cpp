// Decisions of the poll: answers reset the count of silent periods and are
// compared with the alarm state; silences count up to a lost card.
#include "core/poll_state.h"

#include <climits>

namespace {

// Judges each answer or silence against what a PollSource remembers and returns the outcome as a
// set of decision bits, leaving the alarms themselves to the caller. The start times a trap ended
// wait in the source until an acting answer settles them, and a loss of communication drops them.
// The views are a separate table shared by readers and writers, and no decision here reads or
// fills it.
std::array<PollView, kMaxSources> g_views{};
PollView g_empty_view{};

}  // namespace

PollReading Poll_Checked(const PollReading& raw) {
  PollReading r = raw;
  if (r.output < 1 || r.output > 7) r.output = -1;
  if (r.battery < 1 || r.battery > 4) r.battery = -1;
  if (r.minutes < 0 || r.minutes > INT32_MAX) r.minutes = -1;
  if (r.charge < 0 || r.charge > 100) r.charge = -1;
  return r;
}

PollRuntime Poll_Runtime(const PollReading& reading, bool on_battery, const PollFloors& floors) {
  PollRuntime out;
  if (!on_battery || (floors.minutes <= 0 && floors.charge <= 0)) return out;
  const struct {
    std::int64_t value;
    int floor;
    bool charge;
  } measures[] = {{reading.minutes, floors.minutes, false}, {reading.charge, floors.charge, true}};
  bool told = false, at_floor = false;
  for (const auto& m : measures) {
    if (m.floor <= 0 || m.value < 0) continue;
    told = true;
    if (m.value < m.floor) {
      out.verdict = PollRuntimeVerdict::kLow;
      out.by_charge = m.charge;
      out.value = m.value;
      out.floor = m.floor;
      return out;
    }
    at_floor = at_floor || m.value == m.floor;
  }
  if (!told || at_floor) out.verdict = PollRuntimeVerdict::kNoDecision;
  return out;
}

namespace {

bool says_low(const PollReading& r) { return r.battery == kUpsBatteryLow || r.battery == kUpsBatteryDepleted; }

}  // namespace

unsigned Poll_Answer(PollSource& source, const PollReading& raw, const PollAlarms& alarms, bool act,
                     const PollFloors& floors) {
  const PollReading reading = Poll_Checked(raw);
  unsigned decision = kPollNone;
  source.misses = 0;
  if (source.lost) {
    source.lost = false;
    decision |= kPollBack;
  }
  if (reading.has_uptime) {
    if (source.has_uptime && reading.uptime < source.uptime) decision |= kPollRestarted;
    source.has_uptime = true;
    source.uptime = reading.uptime;
  }
  source.answered = true;
  source.last = reading;
  // A battery low cleared meanwhile (by a trap) is no longer the assumed
  // one, nor the one of the runtime left.
  if (!alarms.battery_low) source.assumed_low = source.runtime_low = false;
  if (!act) return decision;
  // The card's own word on its output comes first; without it, the
  // power-fail flag tells whether the source is on battery.
  const bool on_battery =
      reading.output == kUpsOutputBattery || (reading.output != kUpsOutputNormal && alarms.power_fail);
  source.runtime = Poll_Runtime(reading, on_battery, floors);
  const bool runtime_low = source.runtime.verdict == PollRuntimeVerdict::kLow;
  const bool runtime_keeps_low =
      runtime_low || (source.runtime_low && source.runtime.verdict == PollRuntimeVerdict::kNoDecision);
  if (reading.output == kUpsOutputBattery && !alarms.power_fail) decision |= kPollOnBattery;
  if ((says_low(reading) || runtime_low) && !alarms.battery_low) {
    decision |= kPollBatteryLow;
    if (!says_low(reading)) {
      decision |= kPollRuntimeLow;
      source.runtime_low = true;
    }
  }
  if (reading.output == kUpsOutputNormal && reading.battery == kUpsBatteryNormal &&
      (alarms.power_fail || alarms.battery_low)) {
    decision |= kPollNormal;
    source.assumed_low = source.runtime_low = false;
  } else if ((source.assumed_low || source.runtime_low) && !says_low(reading) && !runtime_keeps_low) {
    decision |= kPollLowWithdrawn;
    source.assumed_low = source.runtime_low = false;
  } else if (source.assumed_low && runtime_keeps_low) {
    // The card answers again: the low battery assumed while it was lost now
    // stands on its runtime left.
    source.assumed_low = false;
    source.runtime_low = true;
  }
  // This answer is the card's word on what the last trap ended: what it
  // raises again continues from its start, anything else stays ended.
  source.continued = {};
  source.continued_held = false;
  if ((decision & kPollOnBattery) && source.unconfirmed[kPollEndedPowerFail])
    source.continued[kPollEndedPowerFail] = source.unconfirmed[kPollEndedPowerFail];
  if ((decision & kPollBatteryLow) && source.unconfirmed[kPollEndedBatteryLow])
    source.continued[kPollEndedBatteryLow] = source.unconfirmed[kPollEndedBatteryLow];
  if (source.continued[kPollEndedPowerFail] || source.continued[kPollEndedBatteryLow]) {
    decision |= kPollContradicted;
    source.continued_held = source.unconfirmed_held;
  }
  source.unconfirmed = {};
  source.unconfirmed_held = false;
  return decision;
}

unsigned Poll_Timeout(PollSource& source, const PollAlarms& alarms) {
  // The count stops at the limit, so the third silence reports the loss and later ones return
  // kPollNone until an answer clears lost.
  if (source.misses < kPollMissesLost) ++source.misses;
  if (source.lost || source.misses < kPollMissesLost) return kPollNone;
  source.lost = true;
  source.unconfirmed = {};
  source.unconfirmed_held = false;
  unsigned decision = kPollLost;
  // The last answer counts too, as the card may have fallen silent before the alarm flag was set.
  if (alarms.power_fail || source.last.output == kUpsOutputBattery) decision |= kPollLostOnBattery;
  return decision;
}

void Poll_NoteTrapEnded(PollSource& source, const std::array<std::int64_t, 2>& since, bool held) {
  bool any = false;
  for (std::size_t k = 0; k < since.size(); ++k) {
    if (!since[k]) continue;
    source.unconfirmed[k] = since[k];
    any = true;
  }
  // One flag serves both starts, so a newer trap's value also covers an older start still waiting.
  if (any) source.unconfirmed_held = held;
}

void Poll_Forget(PollSource& source) { source = PollSource{}; }

const PollView& Poll_View(int source) {
  if (source < 0 || source >= kMaxSources) return g_empty_view;
  return g_views[static_cast<std::size_t>(source)];
}

PollView& Poll_MutableView(int source) {
  if (source < 0 || source >= kMaxSources) {
    // Cleared on each call so that values written through an earlier out-of-range reference do not
    // show up as a source's state.
    g_empty_view = PollView{};
    return g_empty_view;
  }
  return g_views[static_cast<std::size_t>(source)];
}

void Poll_ResetViews() { g_views.fill(PollView{}); }
