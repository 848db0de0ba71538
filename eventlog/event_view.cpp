// The event log's page, date and CSV views. Each call rebuilds its files
// from scratch by scanning the log from its start. Every text taken from an
// entry is escaped for its target (HTML or CSV), because messages may carry
// text that came from the network, such as a user name typed at the login.
#include "eventlog/event_view.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "eventlog/event_log.h"
#include "util/escape.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The table page is shown in a frame of the event log page and uses the
// pages' style sheet; on a narrow screen its rows become cards of "label
// value" lines (the data-label of each cell), so the event text stays in
// sight without scrolling sideways.
constexpr char kHead[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><meta http-equiv=\"expires\" content=\"-1\">"
    "<title>Event log entries</title><link rel=\"stylesheet\" href=\"/template.css\"></head><body class=\"log\">\n";
constexpr char kTableStart[] = "<table class=\"stack log\">\n";
constexpr char kTitleRow[] =
    "<thead><tr><th>Source</th><th>Date</th><th>Time</th><th>Level</th><th>Event</th></tr></thead>\n<tbody>\n";
constexpr char kEnd[] = "</tbody></table></body></html>\n";

struct LevelStyle {
  const char* name;
  const char* css;
};

// Levels other than 1, 2 and 3 are shown as System.
LevelStyle level_style(int level) {
  switch (level) {
    case 1: return {"Information", "normal"};
    case 2: return {"Warning", "warning"};
    case 3: return {"Severity", "critical"};
    default: return {"System", "bold"};
  }
}

long leading_int(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value < 1000000000L) value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

// Date of an entry, read as year/month/day first and as month/day/year when
// that is not a valid date.
EventDate entry_date(const char* text) {
  EventDate date;
  if (ParseEventDate(text, &date, 0) == -1) ParseEventDate(text, &date, 1);
  return date;
}

// A log line as it was read, without its line end, in a line buffer.
struct SplitLine {
  char buffer[kEventLineBuffer];
  char* source = nullptr;
  char* level = nullptr;
  char* date = nullptr;
  char* time = nullptr;
  char* message = nullptr;

  bool Split(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::size_t n = std::min(line.size(), sizeof buffer - 1);
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
    return EventLog_SplitEntry(buffer, &source, &level, &date, &time, &message) == 1;
  }
};

bool is_agent(const char* source) { return std::strcmp(source, "0.0.0.0") == 0; }

// One table row; false when the line does not split.
bool write_row(FILE* table, std::string_view line, int row) {
  SplitLine entry;
  if (!entry.Split(line)) return false;
  EventDate date = entry_date(entry.date);
  LevelStyle style = level_style(static_cast<int>(leading_int(entry.level)));
  // The agent's own events show as "Local", as on the status page.
  std::string source = is_agent(entry.source) ? std::string("Local") : Escape_HtmlText(entry.source);
  std::fputs(row % 2 == 0 ? "<tr>" : "<tr class=\"odd\">", table);
  std::fprintf(table,
               "<td data-label=\"Source\" class=\"bold\">%s</td><td data-label=\"Date\">%02d/%02d/%04d</td>"
               "<td data-label=\"Time\">%s</td>",
               source.c_str(), date.month, date.day, date.year + 2000, Escape_HtmlText(entry.time).c_str());
  std::fprintf(table, "<td data-label=\"Level\" class=\"%s\">%s</td><td data-label=\"Event\" class=\"event %s\">%s</td></tr>\n",
               style.css, style.name, style.css, Escape_HtmlText(entry.message).c_str());
  return true;
}

// Writes the table page with the selected lines, newest (last) first. With
// no selection the table has only its title row.
void write_table(const std::vector<std::string>* selection) {
  File table(std::fopen(EventView_TablePath().c_str(), "we"));
  if (!table) return;
  std::fputs(kHead, table.get());
  std::fputs(kTableStart, table.get());
  std::fputs(kTitleRow, table.get());
  if (selection) {
    int row = 0;
    for (auto it = selection->rbegin(); it != selection->rend(); ++it)
      if (write_row(table.get(), *it, row)) ++row;
  }
  std::fputs(kEnd, table.get());
}

// The views write under the base directory only once it is known.
bool have_base() { return EventLog_BaseDir()[0] != '\0'; }

void remove_views() {
  ::unlink(EventView_TablePath().c_str());
  ::unlink(EventView_SelectionPath().c_str());
}

}  // namespace

int EventDate_Compare(const EventDate& a, const EventDate& b) {
  if (a.year != b.year) return a.year < b.year ? -1 : 1;
  if (a.month != b.month) return a.month < b.month ? -1 : 1;
  if (a.day != b.day) return a.day < b.day ? -1 : 1;
  return 0;
}

int ParseEventDate(const char* text, EventDate* out, int order) {
  if (!text) return 0;
  const char* first = std::strchr(text, '/');
  if (!first) return 0;
  const char* second = std::strchr(first + 1, '/');
  if (!second) return 1;
  long a = leading_int(text);
  long b = leading_int(first + 1);
  long c = leading_int(second + 1);
  long month = order == 1 ? a : b;
  long day = order == 1 ? b : c;
  long year = order == 1 ? c : a;
  if (out) {
    out->month = static_cast<std::uint8_t>(static_cast<unsigned long>(month) & 0xFF);
    out->day = static_cast<std::uint8_t>(static_cast<unsigned long>(day) & 0xFF);
    out->year = static_cast<std::uint8_t>(static_cast<unsigned long>(year - 2000) & 0xFF);
  }
  return (month >= 1 && month <= 12 && day >= 1 && day <= 31 && year > 1999) ? 3 : -1;
}

std::string EventView_SelectionPath() { return std::string(EventLog_BaseDir()) + "/httpd/htdocs/tempage/events.txt"; }

std::string EventView_TablePath() { return std::string(EventLog_BaseDir()) + "/httpd/htdocs/tempage/iframe_log.htm"; }

std::string EventView_CsvPath() { return std::string(EventLog_BaseDir()) + "/httpd/htdocs/tempage/event_log.csv"; }

std::string EventView_CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Builds a view: `select` reads the log and copies the lines it keeps into
// the selection file and `lines`. Without a log the table is written empty;
// when the selection file cannot be made, nothing is written.
template <typename Select>
void build_view(Select select) {
  if (!have_base()) return;
  remove_views();
  std::vector<std::string> lines;
  bool selected = false;
  if (File log{std::fopen(EventLog_LogPath().c_str(), "re")}) {
    File selection(std::fopen(EventView_SelectionPath().c_str(), "we"));
    if (!selection) return;
    selected = true;
    select(log.get(), selection.get(), lines);
  }
  write_table(selected ? &lines : nullptr);
}

}  // namespace

void EventLog_BuildPageView(int page) {
  build_view([page](FILE* log, FILE* selection, std::vector<std::string>& lines) {
    long long first = static_cast<long long>(EventLog_Count) - static_cast<long long>(kEventPageSize) * page -
                      kEventPageSize;
    long long skip = first < 0 ? 0 : first;
    long long take = first < 0 ? first + kEventPageSize : kEventPageSize;
    char line[kEventLineBuffer];
    for (long long n = 0; n < skip + take && std::fgets(line, sizeof line, log); ++n) {
      if (n < skip) continue;
      std::fputs(line, selection);
      lines.emplace_back(line);
    }
  });
}

void EventLog_BuildDateView(EventDate from, EventDate to) {
  build_view([from, to](FILE* log, FILE* selection, std::vector<std::string>& lines) {
    char line[kEventLineBuffer];
    while (std::fgets(line, sizeof line, log)) {
      SplitLine entry;
      if (!entry.Split(line)) continue;
      EventDate date = entry_date(entry.date);
      if (EventDate_Compare(date, from) < 0) continue;
      if (EventDate_Compare(date, to) > 0) break;
      std::string kept(line);
      if (kept.empty() || kept.back() != '\n') kept.push_back('\n');
      std::fputs(kept.c_str(), selection);
      lines.push_back(std::move(kept));
    }
  });
}

int EventLog_PageButtons(char* out, std::size_t size, int page) {
  if (!out || size == 0) return 0;
  long long count = EventLog_Count;
  long long pages = (count + kEventPageSize - 1) / kEventPageSize;
  long long start = 0;
  if (page > 2) {
    start = page - 2;
    if ((start + 5) * kEventPageSize > count) start = std::max(pages - 5, 0LL);
  }
  long long end = start + 4;
  if ((end + 1) * kEventPageSize > count) end = std::max(pages - 1, 0LL);
  std::string buttons;
  char button[96];
  for (long long i = start; i <= end; ++i) {
    std::snprintf(button, sizeof button, "<input type=submit value=\" %lld \" name=LOG_BUT%lld> ", i + 1,
                  i - start + 1);
    buttons += button;
  }
  std::size_t n = std::min(buttons.size(), size - 1);
  std::memcpy(out, buttons.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

void EventLog_BuildCsv() {
  if (!have_base()) return;
  std::string path = EventView_CsvPath();
  ::unlink(path.c_str());
  File csv(std::fopen(path.c_str(), "we"));
  if (!csv) return;
  std::time_t now = std::time(nullptr);
  struct tm when {};
  ::localtime_r(&now, &when);
  std::fprintf(csv.get(), "%c%c%c", 239, 187, 191);
  std::fprintf(csv.get(), "Download Time: %02d/%02d/%04d %02d:%02d:%02d\n\n", when.tm_mon + 1, when.tm_mday,
               when.tm_year + 1900, when.tm_hour, when.tm_min, when.tm_sec);
  std::fputs("IP Address,Date,Time,Level,Event\n", csv.get());
  File log(std::fopen(EventLog_LogPath().c_str(), "re"));
  if (!log) return;
  char line[kEventLineBuffer];
  while (std::fgets(line, sizeof line, log.get())) {
    SplitLine entry;
    if (!entry.Split(line)) continue;
    EventDate date = entry_date(entry.date);
    std::string source = is_agent(entry.source) ? std::string() : EventView_CsvField(entry.source);
    std::fprintf(csv.get(), "%s,%02d/%02d/%04d,%s,%s,%s\n", source.c_str(), date.month, date.day, date.year + 2000,
                 EventView_CsvField(entry.time).c_str(), level_style(static_cast<int>(leading_int(entry.level))).name,
                 EventView_CsvField(entry.message).c_str());
  }
}
