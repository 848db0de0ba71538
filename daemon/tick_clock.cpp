// Tick conversion of the main loop, kept free of clocks so it can be tested
// with any times.
#include "daemon/tick_clock.h"

#include <algorithm>
#include <cstdint>

std::int64_t Tick_ElapsedMs(const TickClock& clock, std::int64_t now_sec, std::int64_t now_usec) {
  return (now_sec - clock.last_sec) * 1000 + (now_usec - clock.last_usec) / 1000;
}

std::uint8_t Tick_Convert(TickClock& clock, std::int64_t now_sec, std::int64_t now_usec) {
  std::int64_t elapsed = Tick_ElapsedMs(clock, now_sec, now_usec);
  if (elapsed <= 99) return 0;
  std::uint64_t total = clock.remainder_ms + static_cast<std::uint64_t>(elapsed);
  clock.remainder_ms = static_cast<std::uint32_t>(total % 100);
  clock.last_sec = now_sec;
  clock.last_usec = now_usec;
  clock.unclaimed_ticks += total / 100;
  return static_cast<std::uint8_t>(total / 100);
}

std::uint32_t Tick_TakeSeconds(TickClock& clock) {
  std::uint64_t seconds = std::min<std::uint64_t>(clock.unclaimed_ticks / 10, UINT32_MAX);
  clock.unclaimed_ticks -= seconds * 10;
  return static_cast<std::uint32_t>(seconds);
}

std::int64_t Tick_MsUntilNext(const TickClock& clock, std::int64_t now_sec, std::int64_t now_usec) {
  std::int64_t elapsed = Tick_ElapsedMs(clock, now_sec, now_usec);
  // After the clock was set back nothing converts until it passes the last
  // conversion time again; waking every 100 ms notices that soon enough.
  if (elapsed < 0) return 100;
  if (elapsed >= 100) return 0;
  std::int64_t wait = 100 - elapsed;
  return wait < 1 ? 1 : wait;
}

std::int64_t Tick_MsUntilTicks(const TickClock& clock, std::int64_t now_sec, std::int64_t now_usec,
                               std::uint32_t ticks) {
  if (ticks == 0) return 0;
  std::int64_t elapsed = Tick_ElapsedMs(clock, now_sec, now_usec);
  if (elapsed < 0) return 100;
  std::int64_t needed = std::max<std::int64_t>(100, std::int64_t{std::min<std::uint32_t>(ticks, 200)} * 100 - clock.remainder_ms);
  std::int64_t wait = needed - elapsed;
  return wait < 1 ? 1 : wait;
}
