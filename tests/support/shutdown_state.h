// Sets the agent's countdown state from tests that also see the settings
// record (and so cannot include the countdown record's header themselves).
#pragma once

#include <cstdint>

void TestShutdown_Set(std::int32_t remaining, std::uint8_t nearest_reason, std::uint8_t hold);
