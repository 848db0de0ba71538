// Views of the event log for the web pages, written as files under
// "<base>/httpd/htdocs/tempage": the selected lines ("events.txt"), an HTML
// table of them, newest first ("iframe_log.htm"), and the whole log as CSV
// ("event_log.csv"). Also the page-number buttons and the date parser that
// the log page's form shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A date as month (1-12), day (1-31) and year - 2000 (low 8 bits).
struct EventDate {
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t year = 0;
};

// Entries per page of the page view.
inline constexpr int kEventPageSize = 30;

// Orders dates by year, then month, then day: <0, 0 or >0.
int EventDate_Compare(const EventDate& a, const EventDate& b);

// Reads "a/b/c" (order 0: year/month/day, order 1: month/day/year). Returns
// 3 for a valid date, -1 for an invalid one (out written all the same), 0
// when the text has no "/" and 1 when it has one (out not written).
int ParseEventDate(const char* text, EventDate* out, int order);

// Writes the selection and table files for page `page` (0 = the 30 newest).
void EventLog_BuildPageView(int page);

// Writes the selection and table files for the entries dated from `from` to
// `to` inclusive.
void EventLog_BuildDateView(EventDate from, EventDate to);

// Writes at most five page buttons around `page` into out (cut to size, zero
// terminated); returns the number of characters written.
int EventLog_PageButtons(char* out, std::size_t size, int page);

// Writes the whole log as CSV, oldest first, after a UTF-8 byte order mark.
void EventLog_BuildCsv();

// The text as one CSV field: quoted, with quotes doubled, when it holds a
// comma, a quote or a line break; unchanged otherwise.
std::string EventView_CsvField(std::string_view text);

// Paths of the three view files under the event log's base directory.
std::string EventView_SelectionPath();
std::string EventView_TablePath();
std::string EventView_CsvPath();
