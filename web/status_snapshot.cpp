// Gathering the status snapshot from the module state it reports on.
#include "web/status_snapshot.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "build_config.h"
#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/shutdown.h"
#include "core/source_rules.h"
#include "eventlog/event_catalogue.h"
#include "util/host_info.h"

namespace {

// Copies the live globals into one value that the renderers can read without touching the
// originals. The countdown part is filled first, then the agent's own data, then one entry for
// each configured source, and the sockets last. Poll results come through the provider kept here;
// while it is null, each source keeps the default poll part, which says it is not polled.
StatusPollProvider g_poll_provider = nullptr;

std::vector<std::string> alarm_texts(const SourceStatus& status) {
  std::vector<std::string> texts;
  for (int family = 0; family < kFamilyCount; ++family) {
    for (int bit = 0; bit < Source_FamilyBits(family); ++bit) {
      if (!(status.current[static_cast<std::size_t>(family)] & (1u << bit))) continue;
      const char* text = Catalogue_Text(static_cast<EventTable>(family), Source_SetEvent(family, bit));
      // A set bit without a catalogue text still adds an entry, an empty one, so the list has as
      // many entries as there are set bits.
      texts.emplace_back(text ? text : "");
    }
  }
  return texts;
}

}  // namespace

void StatusSnapshot_SetPollProvider(StatusPollProvider provider) { g_poll_provider = provider; }

const char* Status_ConditionName(int condition) {
  static constexpr const char* kNames[kStatusConditions] = {"power_fail", "battery_low", "overload", "bypass",
                                                            "smart_shutdown"};
  // The range is checked before the table is read, so an index such as -1 gives "unknown".
  return condition >= 0 && condition < kStatusConditions ? kNames[condition] : "unknown";
}

const char* Status_ReactionName(int reaction) {
  static constexpr const char* kNames[kStatusReactions] = {"shutdown", "poweroff", "hibernate"};
  return reaction >= 0 && reaction < kStatusReactions ? kNames[reaction] : "unknown";
}

const char* Status_SocketName(int slot) {
  static constexpr const char* kNames[kSocketSlotCount] = {"trap_ipv4", "trap_ipv6", "snmp_ipv4",  "snmp_ipv6",
                                                           "http_ipv4", "http_ipv6", "https_ipv4", "https_ipv6"};
  return slot >= 0 && slot < kSocketSlotCount ? kNames[slot] : "unknown";
}

StatusSnapshot StatusSnapshot_TakeCountdown() {
  StatusSnapshot s;
  // A negative remainder means that no countdown runs. At 0 it still counts as running, with 0
  // seconds left.
  s.countdown_running = g_countdown.remaining >= 0;
  s.countdown_seconds = std::max<std::int32_t>(g_countdown.remaining, 0);
  s.countdown_held = g_countdown.hold != 0;
  // Reasons count from 1 and conditions from 0: reason 1 becomes condition 0, "power_fail".
  s.countdown_condition = s.countdown_running && g_countdown.nearest_reason > 0 ? g_countdown.nearest_reason - 1 : -1;
  s.reaction = g_settings.shutdown_type;
  return s;
}

StatusSnapshot StatusSnapshot_Take() {
  StatusSnapshot s = StatusSnapshot_TakeCountdown();
  s.version = build_config::kVersion;
  s.host_name.assign(g_host.host_name, ::strnlen(g_host.host_name, sizeof g_host.host_name));
  s.counters = g_counters;
  s.start_time = g_counters.start_time;
  const std::time_t now = std::time(nullptr);
  s.time = static_cast<std::int64_t>(now);
  std::tm local{};
  if (::localtime_r(&now, &local)) s.utc_offset = static_cast<std::int32_t>(local.tm_gmtoff);
  s.logical_and = g_settings.logical != 0;
  for (int c = 0; c < kStatusConditions; ++c)
    s.combined[static_cast<std::size_t>(c)] = g_combined_conditions[static_cast<std::size_t>(c)] ? 1 : 0;

  const int count = std::min<int>(g_settings.source_count, kMaxSources);
  s.sources.resize(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    const auto k = static_cast<std::size_t>(i);
    SourceSnapshot& out = s.sources[k];
    const SourceStatus& status = g_source_status[k + 1];
    out.address = g_settings.sources[k].ip.data();
    for (int c = 0; c < kStatusConditions; ++c)
      out.conditions[static_cast<std::size_t>(c)] = status.conditions[static_cast<std::size_t>(c)] ? 1 : 0;
    out.severity = status.severity;
    out.alarms = alarm_texts(status);
    // A trap of an earlier source at this place in the list is not this one's.
    if (k < kCountedSources && g_counters.last_trap[k].address == out.address)
      out.last_trap = g_counters.last_trap[k].when;
    if (g_poll_provider) g_poll_provider(i, out.poll);
    // A card that no longer answers is no longer known to be well.
    if (out.poll.lost) out.severity = std::max(out.severity, kLostCardSeverity);
  }
  for (int slot = 0; slot < kSocketSlotCount; ++slot)
    s.sockets[static_cast<std::size_t>(slot)] = SocketStatus_IsOpen(static_cast<SocketSlot>(slot));
  return s;
}
