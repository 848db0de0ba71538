// The agent's single countdown state and the small reads and writes other
// modules make of it (the MIB, the status page): remaining time, nearest
// reason and the hold flag. The record itself is in core/countdown.h; this
// header stays free of it so that modules which also see the settings
// record need not include both.
#pragma once

#include <cstdint>

struct CountdownState;

// The countdown state of the agent (cleared at start).
extern CountdownState g_countdown;

// Remaining seconds to the shutdown, -1 when no countdown runs.
std::int32_t Shutdown_Remaining();

// Reaction index + 1 of the nearest countdown, 0 when none runs.
std::uint8_t Shutdown_NearestReason();

// 1 while the countdown is held.
std::uint8_t Shutdown_Hold();

// Sets (1) or releases (0) the hold without recording an event.
void Shutdown_SetHold(std::uint8_t hold);
