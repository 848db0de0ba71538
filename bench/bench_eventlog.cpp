// Cost of the event log: adding an entry (trims included, once per 2500
// entries) and building the page, date and CSV views of a full log of 10000
// entries, in a scratch base directory under the temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/scratch_base.h"
#include "eventlog/event_log.h"
#include "eventlog/event_view.h"

namespace {

void BM_EventLogAdd(benchmark::State& state) {
  ScratchBase base("bench-eventlog");
  EventLog_Init(base.c_str(), "English");
  for (auto _ : state)
    g_eventlog.Add("192.168.10.20", 2, "Login failed for user %s from %s: wrong password.", "admin", "10.0.0.9",
                   nullptr);
  state.counters["entries"] = EventLog_Count;
}
BENCHMARK(BM_EventLogAdd);

// A log of 10000 entries over 100 days, 100 a day.
void fill_full_log(const char* base) {
  std::string content;
  for (int n = 0; n < 10000; ++n) {
    char line[160];
    std::snprintf(line, sizeof line, "10.0.0.%d %d %02d/%02d/2024 %02d:%02d:00 UPS event %d on the card\n", n % 200,
                  1 + n % 3, 1 + (n / 100) / 28, 1 + (n / 100) % 28, (n % 100) / 5, n % 60, n);
    content += line;
  }
  std::FILE* f = std::fopen((std::string(base) + "/_FILE_LOG.TXT").c_str(), "we");
  if (!f) return;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  EventLog_Init(base, "English");
}

void BM_PageView10000(benchmark::State& state) {
  ScratchBase base("bench-eventlog");
  fill_full_log(base.c_str());
  int page = static_cast<int>(state.range(0));
  for (auto _ : state) g_eventlog.BuildPageView(page);
}
BENCHMARK(BM_PageView10000)->Arg(0)->Arg(333);

void BM_DateView10000(benchmark::State& state) {
  ScratchBase base("bench-eventlog");
  fill_full_log(base.c_str());
  for (auto _ : state) g_eventlog.BuildDateView(EventDate{2, 1, 24}, EventDate{2, 1, 24});
}
BENCHMARK(BM_DateView10000);

void BM_Csv10000(benchmark::State& state) {
  ScratchBase base("bench-eventlog");
  fill_full_log(base.c_str());
  for (auto _ : state) g_eventlog.BuildCsv();
}
BENCHMARK(BM_Csv10000);

}  // namespace
