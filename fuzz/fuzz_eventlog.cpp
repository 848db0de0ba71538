// Feeds arbitrary bytes to the event log's readers: the language-file
// reader, the log line splitter, the date parser, the entry composer and the
// HTML/CSV escapes. Also checks that a composed entry is always one line of
// at most 511 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "eventlog/event_catalogue.h"
#include "eventlog/event_log.h"
#include "eventlog/event_view.h"
#include "util/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  EventCatalogue catalogue;
  for (EventTable t : {EventTable::Common, EventTable::MibV4, EventTable::MibV5, EventTable::Sensor})
    Catalogue_ParseText(Catalogue_Table(catalogue, t), bytes);

  // The first line as a log line, as the readers hold it.
  char line[kEventLineBuffer];
  std::size_t n = std::min(bytes.size(), sizeof line - 1);
  std::memcpy(line, bytes.data(), n);
  line[n] = '\0';
  char *source, *level, *date, *time, *message;
  if (EventLog_SplitEntry(line, &source, &level, &date, &time, &message)) {
    EventDate parsed;
    ParseEventDate(date, &parsed, 0);
    ParseEventDate(date, &parsed, 1);
    (void)Escape_HtmlText(message);
    (void)EventView_CsvField(message);
  }

  // The bytes as message and as arguments split at zero bytes.
  std::string copy(bytes);
  const char* args[kEventLogMaxArgs];
  int argc = 0;
  for (std::size_t at = copy.find('\0'); at != std::string::npos && argc < kEventLogMaxArgs;
       at = copy.find('\0', at + 1))
    args[argc++] = copy.c_str() + at + 1;
  char text[kEventLineBuffer];
  EventLog_Compose(text, sizeof text, copy.c_str(), args, argc);
  struct tm when {};
  std::string entry = EventLog_FormatLine(argc ? args[0] : copy.c_str(), 3, text, when);
  if (entry.size() > kEventLineBuffer - 1 || entry.find('\n') != entry.size() - 1) std::abort();
  return 0;
}
