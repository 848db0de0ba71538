// Drives the replay table of authenticated SNMPv3 traps with arbitrary
// message sequences (source, engine ID, boots, time, local clock steps) and
// checks it against a plain model of the timeliness rule while a source has
// no more engines than records, and against its invariants always: a timely
// message is timely again at once, and nothing older than it is.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "snmp/trap_replay.h"

namespace {

struct Record {
  std::int32_t boots;
  std::int32_t time;
  std::int64_t seen_at;
};

// Engine IDs of 0, 5, 8, 16 and 32 octets, and one too long to be valid.
const std::vector<std::uint8_t>& engine(std::uint8_t n) {
  static const std::vector<std::vector<std::uint8_t>> engines = {
      {}, std::vector<std::uint8_t>(5, 1), std::vector<std::uint8_t>(8, 2), std::vector<std::uint8_t>(16, 3),
      std::vector<std::uint8_t>(32, 4), std::vector<std::uint8_t>(33, 5)};
  return engines[n % engines.size()];
}

bool model_accept(std::map<std::pair<int, int>, Record>& model, std::pair<int, int> key, std::int32_t boots,
                  std::int32_t time, std::int64_t now) {
  auto it = model.find(key);
  if (it == model.end()) {
    model[key] = {boots, time, now};
    return true;
  }
  Record& r = it->second;
  if (boots < r.boots) return false;
  if (boots == r.boots && std::int64_t{time} < r.time + std::max<std::int64_t>(0, now - r.seen_at) - kTrapReplayWindow)
    return false;
  if (boots > r.boots || time > r.time) r = {boots, time, now};
  return true;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TrapReplayTable table;
  std::map<std::pair<int, int>, Record> model;
  std::map<int, std::set<int>> engines_of;  // distinct valid engines per source
  std::int64_t now = 0;
  constexpr std::size_t kStep = 8;
  for (std::size_t at = 0; at + kStep <= size; at += kStep) {
    const std::uint8_t* p = data + at;
    int source = static_cast<int>(p[0] % 36) - 2;  // a few out of range on both sides
    std::uint8_t engine_choice = p[1] % 6;
    // Mostly small boots so that messages meet; the top bit picks a raw value.
    std::int32_t boots = (p[2] & 0x80) ? static_cast<std::int32_t>(std::uint32_t{p[2]} << 24 | std::uint32_t{p[3]} << 16)
                                       : p[2] % 4;
    std::int32_t time = static_cast<std::int32_t>(std::uint32_t{p[4]} << 8 | p[5]) - 16;
    // The local clock mostly steps forward, now and then back.
    now += (p[6] & 0x80) ? -static_cast<std::int64_t>(p[6] & 0x7F) : std::int64_t{p[6]} * (p[7] % 4 + 1);

    const auto& id = engine(engine_choice);
    bool valid = source >= 0 && source < static_cast<int>(kTrapReplaySources) && id.size() <= kTrapReplayEngineIdMax &&
                 boots >= 0 && time >= 0 && boots != 0x7FFFFFFF;
    bool accepted = table.Accept(source, id, boots, time, now);
    check(valid || !accepted);
    check(table.size() <= kTrapReplaySources * kTrapReplayEnginesPerSource);
    if (!valid) continue;

    std::set<int>& seen = engines_of[source];
    seen.insert(engine_choice);
    if (seen.size() <= kTrapReplayEnginesPerSource) {
      check(accepted == model_accept(model, {source, engine_choice}, boots, time, now));
    }
    if (accepted) {
      check(table.Accept(source, id, boots, time, now));
      if (boots > 0) check(!table.Accept(source, id, boots - 1, time, now));
      if (time > kTrapReplayWindow) check(!table.Accept(source, id, boots, time - kTrapReplayWindow - 1, now));
    }
  }
  return 0;
}
