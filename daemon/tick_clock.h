// Conversion of elapsed wall-clock time into the queue's 100 ms ticks.
#pragma once

#include <cstdint>

struct TickClock {
  std::int64_t last_sec = 0;   // time of the last conversion
  std::int64_t last_usec = 0;
  std::uint32_t remainder_ms = 0;  // 0..99, not yet converted
  std::uint64_t unclaimed_ticks = 0;  // converted ticks not yet taken as whole seconds
};

// Milliseconds from the last conversion to now (seconds difference × 1000
// plus the microseconds difference / 1000, truncated); negative when the
// clock was set back.
std::int64_t Tick_ElapsedMs(const TickClock& clock, std::int64_t now_sec, std::int64_t now_usec);

// Converts the time since the last conversion into ticks. Nothing is
// converted (0, state unchanged) until more than 99 ms have passed; then the
// remainder absorbs the elapsed time, the tick count is taken modulo 256 for
// the queue (the full count is added to unclaimed_ticks), and now becomes the
// last conversion time.
std::uint8_t Tick_Convert(TickClock& clock, std::int64_t now_sec, std::int64_t now_usec);

// Whole seconds of the ticks converted since the last call (every tick
// counts, however many one conversion brought); the leftover tenths stay for
// the next call. The second tick runs the countdown by this much, so time
// spent while the loop was blocked is not lost.
std::uint32_t Tick_TakeSeconds(TickClock& clock);

// Milliseconds until Tick_Convert will next convert something (at least 1).
std::int64_t Tick_MsUntilNext(const TickClock& clock, std::int64_t now_sec, std::int64_t now_usec);

// Milliseconds until Tick_Convert will have converted `ticks` ticks (0 when
// ticks is 0, at least 1 otherwise; at most 200 ticks are waited for, as one
// conversion hands the queue at most 255). The loop sleeps this long when
// the queue's next entry is that many ticks away.
std::int64_t Tick_MsUntilTicks(const TickClock& clock, std::int64_t now_sec, std::int64_t now_usec,
                               std::uint32_t ticks);
