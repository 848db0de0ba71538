// Timeliness of authenticated SNMPv3 traps, and the memory of accepted
// informs. Traps: The trap receiver is not the
// authoritative engine of the traps it gets: the sending card is. As a
// non-authoritative receiver it keeps, per source and sending engine ID, the
// latest engine boots and time it has seen and the local second it saw them,
// and refuses a message from an earlier boot or more than 150 seconds behind
// the sender's clock as estimated from that record. A captured trap sent again
// later is refused that way; a card that restarts (higher boots) is taken at
// once. Informs: every inform accepted within its window is remembered, so
// that neither the sender's retry (after a lost Response) nor a captured copy
// sent again is acted on twice. Pure: the caller passes the local clock in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// How far (seconds) a message's engine time may lie behind the estimate.
inline constexpr std::int64_t kTrapReplayWindow = 150;
// Sources the table keeps records for (the capacity of the source list), and
// engine IDs remembered per source.
inline constexpr std::size_t kTrapReplaySources = 32;
inline constexpr std::size_t kTrapReplayEnginesPerSource = 4;
// Longest engine ID (RFC 3411 SnmpEngineID is 5 to 32 octets).
inline constexpr std::size_t kTrapReplayEngineIdMax = 32;

// The latest boots and time seen from the engines of each source. Each source
// has its own few records, so no source can push another's out; when a source
// sends from more engine IDs than it has records, the record it used least
// recently is given to the new engine ID.
class TrapReplayTable {
 public:
  // Checks an authenticated message of `source` (its index in the source list)
  // from `engine_id` with the message's engine boots and time, at local second
  // `now` (a clock that never goes back). True when it is timely; the record
  // then holds the newer of the stored and the message's boots and time. False
  // when it is from an earlier boot, more than 150 s behind the estimate, or
  // out of range (boots or time negative, boots 2147483647, source or engine
  // ID out of bounds); nothing is changed then.
  bool Accept(int source, std::span<const std::uint8_t> engine_id, std::int32_t boots, std::int32_t time,
              std::int64_t now);

  // Forgets every record.
  void Clear() { entries_ = {}; }

  // Records in use.
  std::size_t size() const;

 private:
  struct Entry {
    bool used = false;
    std::array<std::uint8_t, kTrapReplayEngineIdMax> engine_id{};
    std::uint8_t engine_id_length = 0;
    std::int32_t boots = 0;
    std::int32_t time = 0;       // the latest engine time received
    std::int64_t seen_at = 0;    // local second the latest boots and time came
    std::int64_t used_at = 0;    // local second of the last accepted message
  };
  std::array<Entry, kTrapReplaySources * kTrapReplayEnginesPerSource> entries_{};
};

// Informs remembered per source. A source's informs of one window beyond
// this many are refused unanswered (the sender tries again later): an inform
// that cannot be remembered cannot be proved unseen the next time.
inline constexpr std::size_t kInformRecordsPerSource = 64;

// What identifies an inform within its window: its version, request-id and
// event. A retry carries the same request-id and event (an SNMPv3 retry may
// carry a new msgID and engine time); a captured copy carries everything the
// same.
struct InformKey {
  int version = 0;
  std::int32_t request_id = 0;
  int kind = 0;
  int family = 0;
  int event = 0;
  std::array<std::uint32_t, 2> arcs{};
  bool operator==(const InformKey&) const = default;
};

enum class InformSeen : std::uint8_t {
  kNew,       // not seen within its window: act on it (it is now remembered)
  kRepeated,  // seen within its window: answer it again, act on nothing
  kFull,      // every record of the source is within its window: refuse it unanswered
};

// The informs accepted from each source, each remembered until the local
// second its window ends. A record whose window has ended is free again.
class InformReplayTable {
 public:
  // Looks up an inform of `source` at local second `now` (a clock that never
  // goes back); a new one is remembered until local second `until`. A source
  // out of bounds is refused as kFull.
  InformSeen Check(int source, const InformKey& key, std::int64_t now, std::int64_t until);

  // Forgets every record.
  void Clear() { entries_ = {}; }

  // Records of `source` still within their window at `now`.
  std::size_t Live(int source, std::int64_t now) const;

 private:
  struct Entry {
    bool used = false;
    InformKey key;
    std::int64_t until = 0;
  };
  std::array<Entry, kTrapReplaySources * kInformRecordsPerSource> entries_{};
};
