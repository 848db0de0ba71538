/*
 * Writes its three arguments straight into the global countdown record, with no check or
 * conversion.
 */
#include "tests/support/shutdown_state.h"

#include "core/countdown.h"
#include "core/shutdown.h"

void TestShutdown_Set(std::int32_t remaining, std::uint8_t nearest_reason, std::uint8_t hold) {
  g_countdown.remaining = remaining;
  g_countdown.nearest_reason = nearest_reason;
  g_countdown.hold = hold;
}
