// Cost of generating the status summary page as the web server does: the
// installed page file expanded in memory (Template_Expand) for a logged-in
// administrator, its values from the system pages and the device pages, with
// 32 sources each with alarms on all three families and a full event log of
// 10000 entries (the newest five are shown). Beside it, the cost of one
// scrape of /metrics and of one /api/status answer over the same state
// (access check, snapshot, text and response head). Needs the installation
// (cmake --install) for the page file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "bench/scratch_base.h"
#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/shutdown.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_log.h"
#include "util/paths.h"
#include "web/device_page.h"
#include "web/http_request.h"
#include "web/status_api.h"
#include "web/system_page.h"
#include "web/template.h"
#include "web/web_reply.h"

namespace {

void set_entry_text(EventEntry& entry, const std::string& text) {
  entry.text = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(entry.text.get(), text.c_str(), text.size() + 1);
}

// The state of both: the log, 32 sources with alarms, the catalogue.
bool prepare_sources(ScratchBase& base) {
  std::string content;
  for (int n = 0; n < kEventLogLimit; ++n) {
    char line[160];
    std::snprintf(line, sizeof line, "10.0.0.%d %d %02d/%02d/2024 %02d:%02d:00 UPS event %d on the card\n", n % 200,
                  1 + n % 3, 1 + (n / 100) / 28 % 12, 1 + (n / 100) % 28, (n % 100) / 5, n % 60, n);
    content += line;
  }
  std::FILE* log = std::fopen((base.dir() + "/_FILE_LOG.TXT").c_str(), "we");
  if (!log) return false;
  std::fwrite(content.data(), 1, content.size(), log);
  std::fclose(log);
  EventLog_Init(base.dir().c_str(), "English");

  Settings_Defaults(g_settings, std::time(nullptr));
  g_settings.source_count = kSourceCapacity;
  for (std::size_t i = 0; i < kSourceCapacity; ++i) {
    std::snprintf(g_settings.sources[i].ip.data(), g_settings.sources[i].ip.size(), "192.168.1.%zu", i + 1);
    std::snprintf(g_settings.sources[i].community.data(), g_settings.sources[i].community.size(), "public");
  }
  for (auto& e : g_catalogue.mibv4) set_entry_text(e, "An alarm of the UPS with a <text>");
  for (auto& e : g_catalogue.mibv5) set_entry_text(e, "An alarm of the UPS");
  for (auto& e : g_catalogue.sensor) set_entry_text(e, "A sensor alarm");
  Source_ResetAll();
  for (int s = 1; s <= kMaxSources; ++s) g_source_status[static_cast<std::size_t>(s)].current = {0x15, 0x3, 0x1};
  Shutdown_Reset();
  return true;
}

void BM_StatusPage32Sources(benchmark::State& state) {
  ScratchBase base("bench-status");
  if (!prepare_sources(base)) return state.SkipWithError("no log");
  // The agent's wiring: the device pages behind the system pages.
  Template_SetValueProvider(DevicePage_Value);
  SystemPage_Init();
  session_level = 0;
  const std::string page = Path_Install("httpd/htdocs/en/device/index.asp");
  std::string out;
  // The page of all 32 sources, not an error or an empty page.
  if (!Template_Expand(page.c_str(), nullptr, 0, out) || out.find("192.168.1.32") == std::string::npos)
    return state.SkipWithError("no installed status page showing the sources");
  for (auto _ : state) {
    Template_Expand(page.c_str(), nullptr, 0, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["page_bytes"] = static_cast<double>(out.size());
  session_level = -1;
  Template_SetValueProvider(nullptr);
}
BENCHMARK(BM_StatusPage32Sources)->Unit(benchmark::kMillisecond);

// One answer of a monitoring endpoint (with a bearer token) over the same state.
void status_endpoint(benchmark::State& state, HttpRouteKind kind) {
  ScratchBase base("bench-status");
  if (!prepare_sources(base)) return state.SkipWithError("no log");
  g_settings.metrics_enable = 1;
  std::snprintf(g_settings.metrics_token.data(), g_settings.metrics_token.size(), "bench-token");
  HttpRoute route;
  route.kind = kind;
  HttpRequestHead head;
  head.authorization = "Bearer bench-token";
  const std::array<std::uint8_t, 16> loopback = {127, 0, 0, 1};
  for (auto _ : state) {
    const std::string response = StatusApi_Response(route, head, AF_INET, loopback, 0);
    benchmark::DoNotOptimize(response.size());
  }
}

void BM_MetricsScrape32Sources(benchmark::State& state) { status_endpoint(state, HttpRouteKind::kMetrics); }
BENCHMARK(BM_MetricsScrape32Sources)->Unit(benchmark::kMillisecond);

void BM_ApiStatus32Sources(benchmark::State& state) { status_endpoint(state, HttpRouteKind::kApiStatus); }
BENCHMARK(BM_ApiStatus32Sources)->Unit(benchmark::kMillisecond);

}  // namespace
