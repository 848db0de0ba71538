// Cost of generating the status summary page: the template with every SUM
// variable, 32 sources each with alarms on all three families, and a full
// event log of 10000 entries (the newest five are read for the page).
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "web/device_page.h"
#include "web/template.h"

namespace {

constexpr char kStatusPage[] =
    "<?xml version=\"1.0\"?><status><host><% SUM_HOST_NAME %></host><os><% SUM_OS_DESC %></os>"
    "<port><% SUM_TRAP_PORT %></port><countdown><% SUM_OS_COUNTDOWN %></countdown><type><% SUM_SHUT_TYPE %></type>"
    "<sources n=\"<% SUM_SOURCE_NUM %>\"><% SUM_SOURCE_LIST %></sources>"
    "<log n=\"<% SUM_SLOG_NUM %>\"><% SUM_SLOG_LIST %></log><cancel><% SUM_OS_CANCEL %></cancel></status>\n";


void set_entry_text(EventEntry& entry, const std::string& text) {
  entry.text = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(entry.text.get(), text.c_str(), text.size() + 1);
}

void BM_StatusPage32Sources(benchmark::State& state) {
  ScratchBase base("bench-status");
  std::string content;
  for (int n = 0; n < kEventLogLimit; ++n) {
    char line[160];
    std::snprintf(line, sizeof line, "10.0.0.%d %d %02d/%02d/2024 %02d:%02d:00 UPS event %d on the card\n", n % 200,
                  1 + n % 3, 1 + (n / 100) / 28 % 12, 1 + (n / 100) % 28, (n % 100) / 5, n % 60, n);
    content += line;
  }
  std::FILE* log = std::fopen((base.dir() + "/_FILE_LOG.TXT").c_str(), "we");
  if (!log) return state.SkipWithError("no log");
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
  Template_SetValueProvider(DevicePage_Value);

  for (auto _ : state) {
    std::FILE* out = std::tmpfile();
    Template_ExpandText(kStatusPage, nullptr, 0, out);
    benchmark::DoNotOptimize(std::ftell(out));
    std::fclose(out);
  }
  Template_SetValueProvider(nullptr);
}
BENCHMARK(BM_StatusPage32Sources)->Unit(benchmark::kMillisecond);

}  // namespace
