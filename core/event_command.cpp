// The event command: the queue as plain state, the environment of a run,
// and the shell around them that observes the event log and starts, reaps
// and bounds the runs with the command spawner. The program runs without a
// shell; the entry reaches it through its environment only.
#include "core/event_command.h"

#include <sys/wait.h>
#include <time.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "config/settings.h"
#include "core/command.h"
#include "core/command_runner.h"
#include "core/command_spawn.h"
#include "eventlog/event_log.h"
#include "util/host_info.h"
#include "util/paths.h"
#include "util/signals.h"

extern char** environ;

bool EventQueue::Offer(EventNotice notice, int min_level) {
  if (notice.level < min_level) return false;
  if (size_ == ring_.size()) {
    head_ = (head_ + 1) % ring_.size();
    --size_;
    ++dropped_;
  }
  ring_[(head_ + size_) % ring_.size()] = std::move(notice);
  ++size_;
  return true;
}

bool EventQueue::Start(EventNotice& out) {
  if (running_ || size_ == 0) return false;
  out = std::move(ring_[head_]);
  ring_[head_] = EventNotice{};
  head_ = (head_ + 1) % ring_.size();
  --size_;
  running_ = true;
  return true;
}

std::uint64_t EventQueue::TakeDropReport(std::int64_t now_ms) {
  if (dropped_ == 0 || (reported_at_ >= 0 && now_ms - reported_at_ < kEventDropReportMs)) return 0;
  reported_at_ = now_ms;
  return std::exchange(dropped_, 0);
}

void EventQueue::Clear() {
  for (EventNotice& notice : ring_) notice = EventNotice{};
  head_ = size_ = 0;
  running_ = false;
  dropped_ = 0;
}

std::string EventCommand_TimeText(std::time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out(text, n);
  // "+0100" as "+01:00", the form of RFC 3339.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

std::vector<std::string> EventCommand_Environment(const EventNotice& notice, std::string_view host,
                                                  std::span<const char* const> inherited) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + 6);
  for (const char* entry : inherited) {
    if (!entry) continue;
    const std::string_view e(entry);
    if (e.starts_with("HALVEX_EVENT_") || e.starts_with("HALVEX_HOST=")) continue;
    env.emplace_back(e);
  }
  env.push_back("HALVEX_EVENT_ID=" + std::to_string(notice.id));
  env.push_back("HALVEX_EVENT_LEVEL=" + std::to_string(notice.level));
  env.push_back("HALVEX_EVENT_SOURCE=" + notice.source);
  env.push_back("HALVEX_EVENT_TEXT=" + notice.text);
  env.push_back("HALVEX_EVENT_TIME=" + EventCommand_TimeText(notice.time));
  env.push_back("HALVEX_HOST=" + std::string(host));
  return env;
}

namespace {

// Catalogue events: entries dropped from the full queue, a run that could
// not be started.
constexpr int kEventDropped = 22;
constexpr int kEventNotStarted = 23;
constexpr char kCountedName[] = "event_command";

EventQueue g_queue;
std::uint64_t g_next_id = 0;
// Set while the agent records something about the event command itself.
bool g_quiet = false;
// A program that cannot start is recorded once, until one starts again.
bool g_start_failure_recorded = false;

struct EventRun {
  pid_t pid = -1;
  std::string path;
  std::uint32_t timeout = 0;  // seconds
  CommandBound bound;
};
EventRun g_run;

std::int64_t monotonic_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

template <std::size_t N>
std::string text_of(const std::array<char, N>& bytes) {
  return std::string(bytes.data(), ::strnlen(bytes.data(), N));
}

// Runs `record` with the event command's own records kept out of its queue.
template <typename Record>
void record_quietly(Record record) {
  g_quiet = true;
  record();
  g_quiet = false;
}

void observe(const EventLogRecord& record) {
  ++g_next_id;
  if (g_quiet || g_settings.event_command[0] == '\0') return;
  g_queue.Offer(EventNotice{g_next_id, record.level, record.source ? record.source : "",
                            record.text ? record.text : "", record.time},
                g_settings.event_level);
}

void reap_run() {
  if (g_run.pid <= 0) return;
  int status = 0;
  if (Command_Reap(g_run.pid, &status)) {
    const std::string line = Command_Line(g_run.path);
    record_quietly([&] { Command_Collected(line.c_str(), kCountedName, status, g_run.bound); });
    g_run = EventRun{};
    g_queue.Finished();
    return;
  }
  if (Command_EnforceBound(g_run.pid, g_run.bound, monotonic_ms())) {
    const std::string line = Command_Line(g_run.path);
    record_quietly([&] { Command_RecordTimeout(line.c_str(), g_run.timeout); });
  }
}

void start_next() {
  if (g_settings.event_command[0] == '\0') {
    if (!g_queue.Running()) g_queue.Clear();
    return;
  }
  EventNotice notice;
  if (Signal_StopPending() || !g_queue.Start(notice)) return;
  const std::string path = text_of(g_settings.event_command);
  const std::string host(g_host.host_name, ::strnlen(g_host.host_name, sizeof g_host.host_name));
  std::size_t count = 0;
  while (environ && environ[count]) ++count;
  const std::vector<std::string> env =
      EventCommand_Environment(notice, host, std::span<const char* const>(environ, count));
  const std::string capture = Path_Install("qx_cmd_event");
  pid_t pid = -1;
  record_quietly([&] { pid = Command_SpawnProgram(path.c_str(), env, capture.c_str()); });
  if (pid < 0) {
    Command_Count(kCountedName, CommandOutcome{.result = -1});
    if (!g_start_failure_recorded) record_quietly([&] { EventLog_AddCommon(kEventNotStarted, path.c_str()); });
    g_start_failure_recorded = true;
    g_queue.Finished();
    return;
  }
  g_start_failure_recorded = false;
  const std::uint32_t timeout = Command_Timeout();
  g_run = EventRun{pid, path, timeout, {monotonic_ms() + static_cast<std::int64_t>(timeout) * 1000, -1}};
}

}  // namespace

void EventCommand_Init() {
  g_queue.Clear();
  g_run = EventRun{};
  g_next_id = 0;
  g_start_failure_recorded = false;
  EventLog_SetObserver(observe);
}

void EventCommand_Service() {
  reap_run();
  if (const std::uint64_t dropped = g_queue.TakeDropReport(monotonic_ms())) {
    char count[24];
    std::snprintf(count, sizeof count, "%llu", static_cast<unsigned long long>(dropped));
    EventLog_AddCommon(kEventDropped, count);
  }
  start_next();
}

std::int64_t EventCommand_NextDueMs() {
  if (g_run.pid > 0) {
    const CommandBound& b = g_run.bound;
    return b.kill_at >= 0 ? b.kill_at : b.end_at;
  }
  return g_queue.Size() > 0 && g_settings.event_command[0] != '\0' ? 0 : INT64_MAX;
}
