// The event command of section "Notify": for every event log entry at or
// above "Event Level" the agent starts the administrator's program in the
// background, the entry in its environment, so it can mail or post it.
// One runs at a time, the others wait in a queue of 64; the loop never
// waits for a run, and a run past "Command Timeout" is ended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One entry handed to the event command.
struct EventNotice {
  std::uint64_t id = 0;  // HALVEX_EVENT_ID: the entry's number since the agent started, from 1
  int level = 0;         // HALVEX_EVENT_LEVEL: 0 System, 1 Information, 2 Warning, 3 Severity
  std::string source;    // HALVEX_EVENT_SOURCE: the entry's source field
  std::string text;      // HALVEX_EVENT_TEXT: the entry's text
  std::time_t time = 0;  // HALVEX_EVENT_TIME: when it was recorded
};

// Entries waiting for the event command, and how many were dropped.
inline constexpr std::size_t kEventQueueCapacity = 64;
// The shortest time between two records of dropped entries, in milliseconds.
inline constexpr std::int64_t kEventDropReportMs = 60 * 1000;

// The queue of the event command as plain state: first in, first out; at
// most kEventQueueCapacity entries, a full queue dropping its oldest; one
// entry out at a time until its run is Finished.
class EventQueue {
 public:
  // Takes the notice when its level is at least min_level; true when taken.
  bool Offer(EventNotice notice, int min_level);
  // The next notice to run, or false while one runs or none waits. The
  // notice taken counts as running until Finished.
  bool Start(EventNotice& out);
  void Finished() { running_ = false; }
  bool Running() const { return running_; }
  std::size_t Size() const { return size_; }
  // Entries dropped and not yet reported.
  std::uint64_t Dropped() const { return dropped_; }
  // How many dropped entries to record now: those not yet reported, once
  // kEventDropReportMs has passed since the last report (at once the first
  // time); 0 when nothing is to be recorded now.
  std::uint64_t TakeDropReport(std::int64_t now_ms);
  // Empties the queue, forgetting the running one and the drops.
  void Clear();

 private:
  std::array<EventNotice, kEventQueueCapacity> ring_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool running_ = false;
  std::uint64_t dropped_ = 0;
  std::int64_t reported_at_ = -1;
};

// The environment of a run: `inherited` ("NAME=value" entries, the agent's
// own environment) without any HALVEX_EVENT_* or HALVEX_HOST entry, then
// HALVEX_EVENT_ID (decimal), HALVEX_EVENT_LEVEL (0 to 3), HALVEX_EVENT_SOURCE,
// HALVEX_EVENT_TEXT, HALVEX_EVENT_TIME (local time as ISO 8601 with its UTC
// offset, "2027-01-03T16:10:00+01:00") and HALVEX_HOST (the host name).
std::vector<std::string> EventCommand_Environment(const EventNotice& notice, std::string_view host,
                                                  std::span<const char* const> inherited);

// The local time as HALVEX_EVENT_TIME gives it.
std::string EventCommand_TimeText(std::time_t when);

// Starts observing the event log: each entry at or above "Event Level" is
// queued while "Event Command" is set. Entries recorded about the event
// command's own runs are never queued, so a failing command cannot feed
// itself.
void EventCommand_Init();

// Collects a run that ended (counted as "event_command" in the command
// counts, a failure recorded), ends one past "Command Timeout" (SIGTERM to
// its process group, SIGKILL kCommandKillGrace seconds later), records
// dropped entries at most once a minute, and starts the next queued entry
// when none runs (a program that cannot start is recorded once, until one
// starts again). Never waits. Called on every pass of the loop.
void EventCommand_Service();

// The monotonic millisecond at which EventCommand_Service has work: 0 while
// an entry waits to start, the bound of the running command, or INT64_MAX.
std::int64_t EventCommand_NextDueMs();
