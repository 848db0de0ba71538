// Countdown decision logic, free of clocks, files and settings storage so
// every edge can be driven directly by tests.
#include "core/countdown.h"

#include <algorithm>
#include <cstdio>

// Turns changes in the conditions into running countdowns, and steps of time into events, a
// command run or a shutdown, all on a CountdownState the caller owns. An update acts on changes
// alone, so a lasting condition does not restart its countdown. A tick works out the times left
// and hands them to the settle step, which a caller that knows exact due times can call directly.
// The settle step picks the nearest countdown, and announcement and user command follow from that
// one.
void Countdown_Update(CountdownState& state, const CountdownSettings& settings,
                      const std::array<std::uint8_t, kCountdownReactions>& combined) {
  for (int k = 0; k < kCountdownReactions; ++k) {
    if (combined[k] == state.previous[k]) continue;
    if (state.previous[k] == 1) {
      state.countdown[k] = 0;
    } else if (settings.enable[k]) {
      if (state.hold) {
        // The held countdowns are dropped, but their conditions stay in previous, so they start
        // again only after ending and beginning anew.
        state.countdown.fill(0);
        state.hold = 0;
      }
      if (state.countdown[k] == 0 || state.countdown[k] > settings.delay[k]) state.countdown[k] = settings.delay[k];
      std::uint32_t passed = state.passed[k];
      // With a delay of 300, 120 seconds passed leave 180, while 400 leave 1: a 0 would mean not
      // counting, and no shutdown would follow.
      if (passed && state.countdown[k]) state.countdown[k] = passed < state.countdown[k] ? state.countdown[k] - passed : 1;
    }
    // Noted for a disabled reaction too, so enabling it while the condition lasts starts nothing.
    state.previous[k] = combined[k];
  }
  state.passed.fill(0);
}

void Countdown_FormatRemaining(std::int32_t seconds, char (&text)[16]) {
  if (seconds < 0) seconds = 0;
  std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
}

void Countdown_Tick(CountdownState& state, const CountdownSettings& settings, std::uint32_t seconds,
                    const CountdownActions& actions) {
  std::array<std::uint32_t, kCountdownReactions> left = state.countdown;
  // Stops at 0 because the unsigned subtraction would wrap.
  for (std::uint32_t& c : left) c = c > seconds ? c - seconds : 0;
  Countdown_Settle(state, settings, left, actions);
}

void Countdown_Settle(CountdownState& state, const CountdownSettings& settings,
                      const std::array<std::uint32_t, kCountdownReactions>& left, const CountdownActions& actions) {
  int nearest = -1;
  for (int k = 0; k < kCountdownReactions; ++k) {
    if (state.countdown[k] == 0) continue;
    if (!state.hold) {
      state.countdown[k] = std::min(left[k], state.countdown[k]);
      if (state.countdown[k] == 0) {
        actions.record_common(kEventShutdownStarted, nullptr, nullptr);
        state.shutdown_posted = 1;
        actions.post_shutdown();
        return;
      }
    }
    if (nearest < 0 || state.countdown[k] < state.countdown[nearest]) nearest = k;
  }
  if (nearest < 0) {
    state.hold = 0;
    state.remaining = -1;
    state.nearest_reason = 0;
    state.command_done = 0;
    if (state.last_announced > 0) {
      state.last_announced = -1;
      if (!state.shutdown_posted) actions.record_common(kEventCountdownEnded, nullptr, nullptr);
    }
    return;
  }
  state.shutdown_posted = 0;
  if (state.hold) return;
  state.remaining = static_cast<std::int32_t>(state.countdown[nearest]);
  state.nearest_reason = static_cast<std::uint8_t>(nearest + 1);
  if (state.last_announced <= 0) {
    state.last_announced = state.remaining;
    char text[16];
    Countdown_FormatRemaining(state.remaining, text);
    actions.record_common(kEventCountdownAnnounced, text, nullptr);
  }
  if (!state.command_done && settings.execute_enable &&
      static_cast<std::uint32_t>(state.remaining) < settings.execute_before) {
    actions.run_user_command();
    state.command_done = 1;
  }
}

HoldResult Countdown_ToggleHold(CountdownState& state, const CountdownActions& actions, const char* account,
                                 const char* address) {
  if (state.hold) {
    state.hold = 0;
    actions.record_common(kEventHoldOff, account, address);
    return HoldResult::kReleased;
  }
  // A hold without a countdown would be dropped at the next tick: it never
  // applies to a countdown that starts later.
  bool running = false;
  for (std::uint32_t seconds : state.countdown) running |= seconds != 0;
  if (!running) return HoldResult::kNothingToHold;
  state.hold = 1;
  actions.record_common(kEventHoldOn, account, address);
  return HoldResult::kHeld;
}
