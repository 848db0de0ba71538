// Decisions of the poll: answers reset the count of silent periods and are
// compared with the alarm state; silences count up to a lost card.
#include "core/poll_state.h"

#include <climits>

namespace {

std::array<PollView, kMaxSources> g_views{};
PollView g_empty_view{};

}  // namespace

PollReading Poll_Checked(const PollReading& raw) {
  PollReading r = raw;
  if (r.output < 1 || r.output > 7) r.output = -1;
  if (r.battery < 1 || r.battery > 4) r.battery = -1;
  if (r.minutes < 0 || r.minutes > INT32_MAX) r.minutes = -1;
  return r;
}

unsigned Poll_Answer(PollSource& source, const PollReading& raw, const PollAlarms& alarms, bool act) {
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
  if (!act) return decision;
  if (reading.output == kUpsOutputBattery && !alarms.power_fail) decision |= kPollOnBattery;
  if ((reading.battery == kUpsBatteryLow || reading.battery == kUpsBatteryDepleted) && !alarms.battery_low)
    decision |= kPollBatteryLow;
  if (reading.output == kUpsOutputNormal && reading.battery == kUpsBatteryNormal &&
      (alarms.power_fail || alarms.battery_low))
    decision |= kPollNormal;
  return decision;
}

unsigned Poll_Timeout(PollSource& source, const PollAlarms& alarms) {
  if (source.misses < kPollMissesLost) ++source.misses;
  if (source.lost || source.misses < kPollMissesLost) return kPollNone;
  source.lost = true;
  unsigned decision = kPollLost;
  if (alarms.power_fail || source.last.output == kUpsOutputBattery) decision |= kPollLostOnBattery;
  return decision;
}

void Poll_Forget(PollSource& source) { source = PollSource{}; }

const PollView& Poll_View(int source) {
  if (source < 0 || source >= kMaxSources) return g_empty_view;
  return g_views[static_cast<std::size_t>(source)];
}

PollView& Poll_MutableView(int source) {
  if (source < 0 || source >= kMaxSources) {
    g_empty_view = PollView{};
    return g_empty_view;
  }
  return g_views[static_cast<std::size_t>(source)];
}

void Poll_ResetViews() { g_views.fill(PollView{}); }
