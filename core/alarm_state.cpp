// Alarm state of the sources: applies the event rules to the flag words,
// logs and broadcasts what changed, keeps the periodic repetitions of the
// broadcasts, and turns flags into combined conditions once a second.
#include "core/alarm_state.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/alarm_file.h"
#include "core/command.h"
#include "core/shutdown.h"
#include "core/timer_queue.h"
#include "core/trap_notice.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_log.h"
#include "util/file_util.h"

std::array<SourceStatus, kMaxSources + 1> g_source_status{};
std::array<std::uint8_t, 5> g_combined_conditions{};

namespace {

std::array<std::array<std::uint8_t, 32>, kFamilyCount> g_level_map{};
// Repetition handles by family, source and flag bit; 255 = none.
std::array<std::array<std::array<std::uint8_t, 32>, kMaxSources>, kFamilyCount> g_notify{};

int sources_in_use() { return std::min<int>(g_settings.source_count, kMaxSources); }

const char* source_address(int source) {
  if (source < 0 || source >= kMaxSources) return "";
  return g_settings.sources[static_cast<std::size_t>(source)].ip.data();
}

std::uint8_t& notify_slot(int family, int source, int bit) {
  return g_notify[static_cast<std::size_t>(family)][static_cast<std::size_t>(source)][static_cast<std::size_t>(bit)];
}

constexpr const char* kConditionNames[5] = {"power fail", "battery low", "overload", "bypass", "smart shutdown"};

std::string g_state_path;
bool g_state_in_memory = false;  // the drill: kept and restored, never written
std::string g_state_written;  // the text the state file holds, as last written
bool g_state_failed = false;  // a failed write is recorded once, until one succeeds
std::string g_boot_id;        // this boot of the host, as the kernel names it; "" when unknown

constexpr char kBootIdFile[] = "/proc/sys/kernel/random/boot_id";

// Seconds on the boot clock: counted from the host's boot, suspended and
// hibernated time included, and never stepped like the wall clock.
std::int64_t boot_seconds() {
  struct timespec t {};
  if (::clock_gettime(CLOCK_BOOTTIME, &t) != 0) return 0;
  return t.tv_sec;
}

std::string read_boot_id() {
  std::string text;
  if (UF_FileLoadLimited(kBootIdFile, kAlarmFileMaxBootId + 1, text) != kFileLoaded) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return AlarmFile_ValidBootId(text) ? text : "";
}

// Gives every set condition that has no times yet the times of now.
void date_conditions(SourceStatus& status, const std::array<std::uint8_t, 5>& conditions) {
  for (std::size_t k = 0; k < conditions.size(); ++k) {
    if (!conditions[k] || status.since_boot[k]) continue;
    status.since[k] = std::time(nullptr);
    status.since_boot[k] = std::max<std::int64_t>(1, boot_seconds());
  }
}

// The conditions of a source as the next scan will make them from its
// current flags. A condition about to begin is dated now, and the scan
// keeps that date when it raises it.
std::array<std::uint8_t, 5> coming_conditions(SourceStatus& status) {
  std::array<std::uint8_t, 5> conditions = status.conditions;
  for (int family = 0; family < kFamilyCount; ++family) {
    auto f = static_cast<std::size_t>(family);
    if (status.current[f] != status.seen[f])
      Source_UpdateConditions(family, status.seen[f], status.current[f], conditions);
  }
  date_conditions(status, conditions);
  return conditions;
}

// The bits of a family's flag word that drive a condition.
std::uint32_t condition_bits(int family) {
  std::uint32_t bits = 0;
  for (int bit = 0; bit < Source_FamilyBits(family); ++bit)
    if (Source_ConditionOfBit(family, bit) >= 0) bits |= 1u << bit;
  return bits;
}

// Rewrites the state file when the sources' conditions, as the next scan
// will have them, have changed.
void keep_state() {
  if (g_state_path.empty() && !g_state_in_memory) return;
  AlarmFile file;
  file.boot_id = g_boot_id;
  int count = sources_in_use();
  for (int s = 0; s < count; ++s) {
    SourceStatus& status = g_source_status[static_cast<std::size_t>(s) + 1];
    std::array<std::uint8_t, 5> conditions = coming_conditions(status);
    AlarmFileSource source;
    source.index = s;
    source.address = source_address(s);
    for (std::size_t k = 0; k < conditions.size(); ++k) {
      if (!conditions[k]) continue;
      source.since[k] = status.since[k];
      source.since_boot[k] = status.since_boot[k];
    }
    if (!AlarmFile_Any(source)) continue;
    // Only the flags of the conditions are kept: they are what a restore
    // brings back and what the card's clearing trap clears.
    source.flags = AlarmFile_ConditionFlags(status.current, source.since_boot);
    file.sources.push_back(std::move(source));
  }
  std::string text = AlarmFile_Format(file);
  if (text == g_state_written) return;
  if (g_state_in_memory) {
    g_state_written = std::move(text);
    return;
  }
  if (UF_FileReplace(g_state_path.c_str(), text.data(), text.size())) {
    g_state_written = std::move(text);
    g_state_failed = false;
  } else if (!g_state_failed) {
    g_state_failed = true;
    if (g_eventlog.Add)
      g_eventlog.Add("0.0.0.0", 3, "The alarm state file %s could not be written: a restart would forget the alarms.",
                     g_state_path.c_str(), nullptr);
  }
}

// A state file that cannot be trusted is moved aside, kept for a look, and
// recorded; nothing of it is restored.
void set_aside_state(const char* why) {
  std::string aside = g_state_in_memory ? std::string() : UF_SetAside(g_state_path.c_str());
  if (!g_eventlog.Add) return;
  const char* path = g_state_in_memory ? "(kept in memory)" : g_state_path.c_str();
  if (aside.empty())
    g_eventlog.Add("0.0.0.0", 3, "The alarm state file %s is damaged (%s): no alarm is restored from it.", path, why,
                   nullptr);
  else
    g_eventlog.Add("0.0.0.0", 3,
                   "The alarm state file %s is damaged (%s): it is kept as %s; no alarm is restored from it.", path,
                   why, aside.c_str(), nullptr);
}

// While an event learnt by polling is applied: the words added to its text.
const char* g_polled_note = nullptr;

void broadcast_event(int source, int family, int event) {
  auto table = static_cast<EventTable>(family);
  const char* text = Catalogue_Text(table, event);
  int level = Catalogue_Level(table, event);
  if (!text) text = "";
  std::string noted;
  if (g_polled_note) {
    noted = std::string(text) + " " + g_polled_note;
    text = noted.c_str();
  }
  if (g_eventlog.Add) g_eventlog.Add(source_address(source), level, text, nullptr);
  Notify_Wall(level, source_address(source), text);
}

}  // namespace

void Notify_Start(int family, int bit) {
  int source = g_trap_notice.sourceIndex;
  if (source < 0 || source >= kMaxSources) return;
  std::uint8_t& slot = notify_slot(family, source, bit);
  if (g_settings.notify_period == 0) {
    slot = kTimerNoHandle;
    return;
  }
  if (slot != kTimerNoHandle) return;
  int handle = g_timer.StartPeriodic(static_cast<std::uint8_t>(MainEvent::NotifyMessage),
                                     static_cast<std::uint32_t>(g_settings.notify_period) * 10u, kTimerForever);
  slot = handle < 0 ? kTimerNoHandle : static_cast<std::uint8_t>(handle);
}

void Notify_Stop(int family, int bit) {
  int source = g_trap_notice.sourceIndex;
  if (source < 0 || source >= kMaxSources) return;
  std::uint8_t& slot = notify_slot(family, source, bit);
  if (slot == kTimerNoHandle) return;
  g_timer.Cancel(slot);
  slot = kTimerNoHandle;
}

void Notify_StopAll() {
  g_timer.CancelCode(static_cast<std::uint8_t>(MainEvent::NotifyMessage));
  for (auto& family : g_notify)
    for (auto& source : family) source.fill(kTimerNoHandle);
}

void Notify_StopFamily(int family) {
  for (int bit = 0; bit < Source_FamilyBits(family); ++bit) Notify_Stop(family, bit);
}

void Source_ApplyTrap() {
  const TrapNotice& n = g_trap_notice;
  if (n.sourceIndex < 0 || n.sourceIndex >= kMaxSources) return;
  SourceStatus& status = g_source_status[static_cast<std::size_t>(n.sourceIndex) + 1];
  if (n.kind == 0 || n.kind == 1) {
    bool driving = false;
    for (int family = 0; family < kFamilyCount; ++family)
      driving |= (status.current[static_cast<std::size_t>(family)] & condition_bits(family)) != 0;
    status.current.fill(0);
    for (int family = 0; family < kFamilyCount; ++family) Notify_StopFamily(family);
    if (driving) keep_state();
    return;
  }
  if (n.kind != 6 || n.family < 0 || n.family >= kFamilyCount) return;
  Timer_Queue().pending_context = {static_cast<std::uint8_t>(n.sourceIndex), static_cast<std::uint8_t>(n.eventNumber),
                                   static_cast<std::uint8_t>(n.family), 0};
  std::uint32_t& word = status.current[static_cast<std::size_t>(n.family)];
  const std::uint32_t before = word;
  RuleEffect effect = Source_ApplyRule(word, n.family, n.eventNumber);
  for (int bit = 0; bit < 32; ++bit) {
    if (effect.stopped & (1u << bit)) Notify_Stop(n.family, bit);
    if (effect.started & (1u << bit)) Notify_Start(n.family, bit);
  }
  if (effect.hold) Shutdown_Hold();
  if (!effect.changed) return;
  // The state file learns a condition that begins or ends before the log
  // does: a crash between the two never leaves a logged failure forgotten
  // or a logged restore undone.
  if ((before ^ word) & condition_bits(n.family)) keep_state();
  broadcast_event(n.sourceIndex, n.family, n.eventNumber);
}

void Source_ApplyPolled(int source, int family, int event, const char* note) {
  if (source < 0 || source >= kMaxSources) return;
  // The notice stays the last trap's (forwarding reads it); the polled
  // event passes through it only while it is applied.
  const TrapNotice kept = g_trap_notice;
  g_trap_notice = TrapNotice{};
  g_trap_notice.sourceIndex = source;
  g_trap_notice.kind = 6;
  g_trap_notice.family = family;
  g_trap_notice.eventNumber = event;
  g_polled_note = note;
  Source_ApplyTrap();
  g_polled_note = nullptr;
  g_trap_notice = kept;
}

bool Source_FlagSet(int source, int family, int bit) {
  if (source < 0 || source >= kMaxSources || family < 0 || family >= kFamilyCount || bit < 0 || bit >= 32) return false;
  return (g_source_status[static_cast<std::size_t>(source) + 1].current[static_cast<std::size_t>(family)] >> bit) & 1u;
}

void Source_Scan() {
  int count = sources_in_use();
  std::array<std::array<std::uint8_t, 5>, kMaxSources> conditions{};
  SourceStatus& aggregate = g_source_status[0];
  aggregate.seen.fill(0);
  for (int s = 0; s < count; ++s) {
    SourceStatus& status = g_source_status[static_cast<std::size_t>(s) + 1];
    for (int family = 0; family < kFamilyCount; ++family) {
      auto f = static_cast<std::size_t>(family);
      if (status.current[f] == status.seen[f]) continue;
      Source_UpdateConditions(family, status.seen[f], status.current[f], status.conditions);
      status.seen[f] = status.current[f];
    }
    // A restored condition keeps the time it began before the restart, and
    // one the state file already holds the time it was written with.
    for (std::size_t k = 0; k < status.since.size(); ++k)
      if (!status.conditions[k]) status.since[k] = status.since_boot[k] = 0;
    date_conditions(status, status.conditions);
    conditions[static_cast<std::size_t>(s)] = status.conditions;
    for (std::size_t f = 0; f < kFamilyCount; ++f) aggregate.seen[f] |= status.seen[f];
  }
  g_combined_conditions =
      Source_Combine(g_settings.logical, std::span(conditions.data(), static_cast<std::size_t>(count)));
  Shutdown_Update(g_combined_conditions);
  keep_state();

  auto severity_of = [](const SourceStatus& status) {
    std::uint8_t highest = 0;
    for (std::size_t f = 0; f < kFamilyCount; ++f)
      for (std::size_t bit = 0; bit < 32; ++bit)
        if (status.seen[f] & (1u << bit)) highest = std::max(highest, g_level_map[f][bit]);
    return highest;
  };
  aggregate.severity = severity_of(aggregate);
  for (int s = 0; s < count; ++s) {
    SourceStatus& status = g_source_status[static_cast<std::size_t>(s) + 1];
    status.severity = severity_of(status);
  }
}

void Source_Reset(int j) {
  if (j < 0 || j >= kMaxSources) return;
  SourceStatus& status = g_source_status[static_cast<std::size_t>(j) + 1];
  status.current.fill(0);
  status.seen.fill(0);
  status.severity = 0;
  // With its flags gone nothing could clear its conditions any more.
  status.conditions.fill(0);
  status.since.fill(0);
  status.since_boot.fill(0);
  int count = sources_in_use();
  for (auto& family : g_notify) {
    for (int s = 0; s < count; ++s) {
      for (std::uint8_t& slot : family[static_cast<std::size_t>(s)]) {
        if (slot == kTimerNoHandle || !g_timer.FindHandle(slot)) continue;
        if (Timer_Queue().current_context[0] != j) continue;
        g_timer.Cancel(slot);
        slot = kTimerNoHandle;
      }
    }
  }
}

void Source_BuildLevelMap() {
  for (int family = 0; family < kFamilyCount; ++family)
    for (int bit = 0; bit < Source_FamilyBits(family); ++bit)
      g_level_map[static_cast<std::size_t>(family)][static_cast<std::size_t>(bit)] = static_cast<std::uint8_t>(
          Catalogue_Level(static_cast<EventTable>(family), Source_SetEvent(family, bit)));
}

void Source_ResetAll() {
  g_source_status = {};
  g_combined_conditions = {};
  for (auto& family : g_notify)
    for (auto& source : family) source.fill(kTimerNoHandle);
}

void Notify_Repeat(const std::array<std::uint8_t, 4>& context) {
  int source = context[0], event = context[1], family = context[2];
  if (family >= kFamilyCount) return;
  auto table = static_cast<EventTable>(family);
  const char* text = Catalogue_Text(table, event);
  Notify_Wall(Catalogue_Level(table, event), source_address(source), text ? text : "");
}

void Source_KeepState(const char* path) {
  g_state_path = path ? path : "";
  g_boot_id = read_boot_id();
  g_state_in_memory = false;
  g_state_written.clear();
  g_state_failed = false;
}

void Source_KeepStateInMemory() {
  Source_KeepState(nullptr);
  g_state_in_memory = true;
}

int Source_RestoreState(bool count_passed) {
  std::string text;
  if (g_state_in_memory) {
    text = g_state_written;
  } else {
    if (g_state_path.empty()) return 0;
    switch (UF_FileLoadLimited(g_state_path.c_str(), kAlarmFileMaxSize, text)) {
      case kFileLoaded:
        break;
      case kFileMissing:
        return 0;
      case kFileTooLarge:
        set_aside_state("larger than any the agent writes");
        return 0;
      default:
        set_aside_state("not a regular file, or not readable");
        return 0;
    }
  }
  AlarmFile file;
  if (!AlarmFile_Parse(text, file)) {
    set_aside_state("not whole, or not in the agent's form");
    return 0;
  }
  const std::int64_t now_boot = boot_seconds();
  // The boot clock starts anew with every boot: its times are only
  // comparable within the boot that wrote them.
  const bool this_boot = file.version >= 2 && !g_boot_id.empty() && file.boot_id == g_boot_id;
  if (this_boot && AlarmFile_AheadOf(file, now_boot)) {
    set_aside_state("a condition in it began after now");
    return 0;
  }
  const char* not_this_boot =
      file.version < 2 ? "The %s condition of this source was kept by an older agent, without the host's boot "
                         "identity: it is not restored."
      : g_boot_id.empty() ? "The %s condition of this source cannot be shown to be of this boot (the host's boot "
                            "identity cannot be read): it is not restored."
                          : "The %s condition of this source began before the host's last boot: it is not restored.";
  int count = sources_in_use();
  int restored = 0;
  // Per reaction, the time passed since the combined condition began: the
  // earliest source's with "any source", the latest's with "all sources".
  std::array<std::int64_t, 5> passed{};
  std::array<bool, 5> seen{};
  for (const AlarmFileSource& entry : file.sources) {
    // The same card at the same place in the list; an edited list may have
    // moved it, so the address alone decides then.
    int s = entry.index < count && entry.address == source_address(entry.index) ? entry.index : -1;
    for (int i = 0; s < 0 && i < count; ++i)
      if (entry.address == source_address(i)) s = i;
    if (s < 0) continue;
    if (!this_boot) {
      for (std::size_t k = 0; k < entry.since.size(); ++k)
        if (entry.since[k] && g_eventlog.Add)
          g_eventlog.Add(source_address(s), file.version < 2 || g_boot_id.empty() ? 2 : 1, not_this_boot,
                         kConditionNames[k], nullptr);
      continue;
    }
    AlarmFileSource kept = AlarmFile_Restorable(entry, now_boot);
    std::array<std::uint8_t, 5> conditions{};
    for (int family = 0; family < kFamilyCount; ++family)
      Source_UpdateConditions(family, 0, kept.flags[static_cast<std::size_t>(family)], conditions);
    SourceStatus& status = g_source_status[static_cast<std::size_t>(s) + 1];
    for (std::size_t f = 0; f < kFamilyCount; ++f) status.current[f] |= kept.flags[f];
    for (std::size_t k = 0; k < conditions.size(); ++k) {
      if (!conditions[k] || !kept.since_boot[k]) continue;
      status.since[k] = kept.since[k];
      status.since_boot[k] = kept.since_boot[k];
      std::int64_t ago = now_boot - kept.since_boot[k];
      if (!seen[k] || (g_settings.logical ? ago < passed[k] : ago > passed[k])) passed[k] = ago;
      seen[k] = true;
      ++restored;
      if (!g_eventlog.Add) continue;
      if (count_passed) {
        char seconds[24];
        std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(ago));
        g_eventlog.Add(source_address(s), 2,
                       "The %s condition of this source was restored from before the restart: it began %s seconds ago.",
                       kConditionNames[k], seconds, nullptr);
      } else {
        g_eventlog.Add(source_address(s), 2,
                       "The %s condition of this source was restored from before the hibernation.",
                       kConditionNames[k], nullptr);
      }
    }
  }
  if (count_passed) {
    std::array<std::uint32_t, 5> counted{};
    for (std::size_t k = 0; k < counted.size(); ++k)
      counted[k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(passed[k], 0, INT32_MAX));
    Shutdown_CountPassed(counted);
  }
  return restored;
}

std::int64_t Source_ConditionSince(int source, int condition) {
  if (source < 0 || source >= kMaxSources || condition < 0 || condition >= 5) return 0;
  return g_source_status[static_cast<std::size_t>(source) + 1].since_boot[static_cast<std::size_t>(condition)];
}

void Source_ContinueConditions(int source, const std::array<std::int64_t, 5>& since) {
  if (source < 0 || source >= kMaxSources) return;
  const std::int64_t now_boot = boot_seconds();
  const std::int64_t now_wall = std::time(nullptr);
  const int count = sources_in_use();
  std::array<std::uint32_t, 5> passed{};
  for (std::size_t k = 0; k < since.size(); ++k) {
    if (!since[k]) continue;
    SourceStatus& status = g_source_status[static_cast<std::size_t>(source) + 1];
    status.since_boot[k] = since[k];
    status.since[k] = now_wall - std::max<std::int64_t>(0, now_boot - since[k]);
    // The combined condition began with the earliest source with "any
    // source", with the latest with "all sources".
    std::int64_t began = since[k];
    for (int s = 0; s < count; ++s) {
      const SourceStatus& other = g_source_status[static_cast<std::size_t>(s) + 1];
      if (s == source || !other.conditions[k] || !other.since_boot[k]) continue;
      began = g_settings.logical ? std::max(began, other.since_boot[k]) : std::min(began, other.since_boot[k]);
    }
    passed[k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(now_boot - began, 0, INT32_MAX));
  }
  Shutdown_CountPassed(passed);
}
