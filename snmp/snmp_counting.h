// Counting the requests of the agent's SNMP port by version and result,
// from what the engine left after serving one message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snmp/snmp_agent.h"

// The sum of the engine's USM report counters (to tell a Report apart).
std::uint32_t SnmpCount_Reports(const SnmpEngine& engine);

// Counts the message just served: `step`, `consumed` and `answer_length`
// as ServeMessage gave them, `reports_before` the sum taken before it.
void SnmpCount_Message(const SnmpEngine& engine, SnmpStep step, std::size_t consumed, std::size_t answer_length,
                       std::uint32_t reports_before);
