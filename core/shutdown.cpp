// The agent's countdown state and its accessors.
#include "core/shutdown.h"

#include "core/countdown.h"

CountdownState g_countdown;

std::int32_t Shutdown_Remaining() { return g_countdown.remaining; }

std::uint8_t Shutdown_NearestReason() { return g_countdown.nearest_reason; }

std::uint8_t Shutdown_Hold() { return g_countdown.hold; }

void Shutdown_SetHold(std::uint8_t hold) { g_countdown.hold = hold ? 1 : 0; }
