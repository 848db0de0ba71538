// Feeds arbitrary bytes to the decoders of a UPS card's answer to the poll
// (v1/v2c, and v3 with and without the keys of a known engine); whatever
// they accept goes through the poll's decisions, whose checked values must
// lie within their ranges, also after a restore trap the answer confirms or
// contradicts, and with the floors of the runtime left.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/poll_state.h"
#include "crypto/crypto.h"
#include "snmp/poll_message.h"
#include "snmp/poll_v3.h"

namespace {

void decide(const PollReading& reading) {
  PollSource source;
  Poll_Answer(source, reading, PollAlarms{}, true);
  Poll_Answer(source, reading, PollAlarms{true, true}, true);
  const PollReading& r = source.last;
  if (r.output != -1 && (r.output < 1 || r.output > 7)) __builtin_trap();
  if (r.battery != -1 && (r.battery < 1 || r.battery > 4)) __builtin_trap();
  if (r.minutes < -1) __builtin_trap();
  if (r.charge < -1 || r.charge > 100) __builtin_trap();
  // With the runtime floors: a runtime low is a battery low, and its reason
  // is a value the card told below its floor.
  for (const PollFloors floors : {PollFloors{15, 40}, PollFloors{1440, 100}, PollFloors{}}) {
    PollSource floored;
    const unsigned low = Poll_Answer(floored, reading, PollAlarms{true, false}, true, floors);
    if ((low & kPollRuntimeLow) && !(low & kPollBatteryLow)) __builtin_trap();
    if (((low & kPollRuntimeLow) != 0) != floored.runtime_low) __builtin_trap();
    const PollRuntime& why = floored.runtime;
    if (why.verdict == PollRuntimeVerdict::kLow &&
        (why.value < 0 || why.value >= why.floor || why.floor != (why.by_charge ? floors.charge : floors.minutes)))
      __builtin_trap();
    // The same answer again, now with the battery low set, raises nothing
    // and keeps it.
    if (Poll_Answer(floored, reading, PollAlarms{true, true}, true, floors) & kPollBatteryLow) __builtin_trap();
    if ((low & kPollRuntimeLow) && !floored.runtime_low) __builtin_trap();
  }
  // After a restore trap, with an assumed battery low: the answer is the
  // card's word on both, so nothing is left to confirm, and a contradiction
  // raises again only what the answer says.
  PollSource restored;
  restored.assumed_low = true;
  Poll_NoteTrapEnded(restored, {1000, 2000}, true);
  const unsigned d = Poll_Answer(restored, reading, PollAlarms{false, true}, true);
  if ((d & kPollContradicted) && !(d & kPollOnBattery)) __builtin_trap();
  if (restored.unconfirmed[0] || restored.unconfirmed[1]) __builtin_trap();
  if ((d & kPollLowWithdrawn) && restored.assumed_low) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (Crypto_Init(), true);
  (void)ready;
  static Md5Context md5;
  PollResponse response;
  if (PollMessage_DecodeResponse(data, size, response)) {
    if (response.version != kPollVersion1 && response.version != kPollVersion2c) __builtin_trap();
    if (response.community_length > response.community.size()) __builtin_trap();
    decide(response.reading);
  }
  // The v3 decoder changes the datagram in place: each run gets a copy.
  static const std::array<std::uint8_t, 5> kEngine = {0x80, 0, 0x1f, 0x88, 0x04};
  static const UsmKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const PollV3Keys& keys : {PollV3Keys{}, PollV3Keys{kEngine, &kKey, &kKey}}) {
    std::vector<std::uint8_t> copy(data, data + size);
    PollV3Answer answer;
    if (!PollV3_DecodeAnswer(md5, copy.data(), copy.size(), keys, answer)) continue;
    if (answer.engine_id_length > answer.engine_id.size()) __builtin_trap();
    decide(answer.pdu.reading);
  }
  return 0;
}
