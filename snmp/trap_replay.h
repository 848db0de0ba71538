// Timeliness of authenticated SNMPv3 traps. The trap receiver is not the
// authoritative engine of the traps it gets: the sending card is. As a
// non-authoritative receiver it keeps, per source and sending engine ID, the
// latest engine boots and time it has seen and the local second it saw them,
// and refuses a message from an earlier boot or more than 150 seconds behind
// the sender's clock as estimated from that record. A captured trap sent again
// later is refused that way; a card that restarts (higher boots) is taken at
// once. Pure: the caller passes the local clock in.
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
