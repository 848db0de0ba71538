// The replay table of authenticated SNMPv3 traps: the timeliness rule of a
// non-authoritative receiver (RFC 3414, 3.2 step 7b) over one small record per
// source and sending engine ID; and the table of the informs accepted within
// their windows.
#include "snmp/trap_replay.h"
#include "util/slots.h"

#include <algorithm>
#include <cstring>
#include <limits>

bool TrapReplayTable::Accept(int source, std::span<const std::uint8_t> engine_id, std::int32_t boots,
                             std::int32_t time, std::int64_t now) {
  if (source < 0 || static_cast<std::size_t>(source) >= kTrapReplaySources) return false;
  if (engine_id.size() > kTrapReplayEngineIdMax) return false;
  // The highest boots value means the sender's engine must be reconfigured:
  // nothing it sends is timely any more.
  if (boots < 0 || time < 0 || boots == std::numeric_limits<std::int32_t>::max()) return false;

  auto group = std::span(entries_).subspan(static_cast<std::size_t>(source) * kTrapReplayEnginesPerSource,
                                           kTrapReplayEnginesPerSource);
  Entry* entry = nullptr;
  for (Entry& e : group) {
    if (e.used && e.engine_id_length == engine_id.size() &&
        std::equal(engine_id.begin(), engine_id.end(), e.engine_id.begin())) {
      entry = &e;
      break;
    }
  }

  if (entry) {
    if (boots < entry->boots) return false;
    if (boots == entry->boots) {
      // The sender's clock as estimated here: its latest time plus the local
      // seconds since. A clock that seems to go back counts no seconds.
      std::int64_t latest = std::int64_t{entry->time} + std::max<std::int64_t>(0, now - entry->seen_at);
      if (std::int64_t{time} < latest - kTrapReplayWindow) return false;
    }
  } else {
    // A new engine ID: a free record, else the one this source used least
    // recently.
    entry = &Slots_FreeOrFirst(group, [](const Entry& a, const Entry& b) { return a.used_at < b.used_at; });
    *entry = Entry{};
    entry->used = true;
    std::copy(engine_id.begin(), engine_id.end(), entry->engine_id.begin());
    entry->engine_id_length = static_cast<std::uint8_t>(engine_id.size());
    entry->boots = boots;
    entry->time = time;
    entry->seen_at = now;
  }

  if (boots > entry->boots || (boots == entry->boots && time > entry->time)) {
    entry->boots = boots;
    entry->time = time;
    entry->seen_at = now;
  }
  entry->used_at = now;
  return true;
}

std::size_t TrapReplayTable::size() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.used; }));
}

namespace {

template <typename Entries>
auto source_records(Entries& entries, int source) {
  return std::span(entries).subspan(static_cast<std::size_t>(source) * kInformRecordsPerSource,
                                    kInformRecordsPerSource);
}

}  // namespace

InformSeen InformReplayTable::Check(int source, const InformKey& key, std::int64_t now, std::int64_t until) {
  if (source < 0 || static_cast<std::size_t>(source) >= kTrapReplaySources) return InformSeen::kFull;
  Entry* free_entry = nullptr;
  for (Entry& e : source_records(entries_, source)) {
    const bool live = e.used && now <= e.until;
    if (live && e.key == key) return InformSeen::kRepeated;
    if (!live && !free_entry) free_entry = &e;
  }
  if (!free_entry) return InformSeen::kFull;
  *free_entry = Entry{true, key, until};
  return InformSeen::kNew;
}

std::size_t InformReplayTable::Live(int source, std::int64_t now) const {
  if (source < 0 || static_cast<std::size_t>(source) >= kTrapReplaySources) return 0;
  auto records = source_records(entries_, source);
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [now](const Entry& e) { return e.used && now <= e.until; }));
}
