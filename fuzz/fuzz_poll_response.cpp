// Feeds arbitrary bytes to the decoder of a UPS card's answer to the poll;
// whatever it accepts goes through the poll's decisions, whose checked
// values must lie within their ranges.
#include <cstddef>
#include <cstdint>

#include "core/poll_state.h"
#include "snmp/poll_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PollResponse response;
  if (!PollMessage_DecodeResponse(data, size, response)) return 0;
  if (response.version != kPollVersion1 && response.version != kPollVersion2c) __builtin_trap();
  if (response.community_length > response.community.size()) __builtin_trap();
  PollSource source;
  Poll_Answer(source, response.reading, PollAlarms{}, true);
  Poll_Answer(source, response.reading, PollAlarms{true, true}, true);
  const PollReading& r = source.last;
  if (r.output != -1 && (r.output < 1 || r.output > 7)) __builtin_trap();
  if (r.battery != -1 && (r.battery < 1 || r.battery > 4)) __builtin_trap();
  if (r.minutes < -1) __builtin_trap();
  return 0;
}
