// Reading the language files into the event catalogue. The line parser is a
// pure function over text; only Catalogue_LoadFile touches the file system.
#include "eventlog/event_catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "eventlog/event_log.h"

// Loading fills a catalogue in steps: a path is built for each table, the file is read whole, its
// content is cut into lines, and each line sets one text or level in the table. Nothing is cleared
// first, so an entry that the new files don't mention keeps its earlier text and level. The
// numbered lookups read only g_catalogue, while the loading functions work on the catalogue or
// table they are given.
EventCatalogue g_catalogue;

namespace {

constexpr std::size_t kLineBuffer = 512;

// Decimal digits from the start of text, saturating instead of overflowing.
long leading_number(std::string_view text, bool allow_sign) {
  std::size_t i = 0;
  // Only level values may have leading blanks or a sign. For an entry number, "name 5=" gives 0
  // here, which the caller's range check rejects.
  if (allow_sign) {
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  }
  bool negative = false;
  if (allow_sign && i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once the value reaches 1000000000, further digits are consumed but not added: 12345678901
    // gives 1234567890, still far outside every table.
    if (value < 1000000000L) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Returns null when memory runs out, so the entry then looks as if it had no text. An empty value
// still gives a zero-length string, not null.
std::unique_ptr<char[]> copy_text(std::string_view text) {
  std::unique_ptr<char[]> copy(new (std::nothrow) char[text.size() + 1]);
  if (!copy) return copy;
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

std::span<EventEntry> Catalogue_Table(EventCatalogue& catalogue, EventTable table) {
  switch (table) {
    case EventTable::MibV4: return catalogue.mibv4;
    case EventTable::MibV5: return catalogue.mibv5;
    case EventTable::Sensor: return catalogue.sensor;
    case EventTable::Common: return catalogue.common;
  }
  // An empty span makes every entry number fail the callers' range checks.
  return {};
}

const EventEntry* Catalogue_Entry(EventTable table, int number) {
  std::span<EventEntry> entries = Catalogue_Table(g_catalogue, table);
  if (number < 1 || static_cast<std::size_t>(number) > entries.size()) return nullptr;
  return &entries[static_cast<std::size_t>(number) - 1];
}

// The catalogue keeps ownership: the pointer is valid only until the entry's text is replaced or
// freed.
const char* Catalogue_Text(EventTable table, int number) {
  const EventEntry* entry = Catalogue_Entry(table, number);
  return entry ? entry->text.get() : nullptr;
}

int Catalogue_Level(EventTable table, int number) {
  const EventEntry* entry = Catalogue_Entry(table, number);
  return entry ? entry->level : 0;
}

void Catalogue_ApplyLine(std::span<EventEntry> table, std::string_view line) {
  // A line is a C string in the file's reading: a zero byte ends it.
  if (std::size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  if (line.empty() || line.front() == ';' || line.front() == '[') return;
  bool is_name = line.starts_with("name");
  bool is_level = !is_name && line.starts_with("level");
  if (!is_name && !is_level) return;
  // The first "=" separates key and value, so the text itself may contain more of them.
  std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  long number = leading_number(line.substr(is_name ? 4 : 5), false);
  if (number < 1 || static_cast<std::size_t>(number) > table.size()) return;
  EventEntry& entry = table[static_cast<std::size_t>(number) - 1];
  std::string_view value = line.substr(equals + 1);
  if (is_name) {
    entry.text = copy_text(value);
  } else {
    // The mask wraps values instead of clamping them: 300 is stored as 44 and -1 as 255. A value
    // without digits stores 0.
    entry.level = static_cast<std::uint8_t>(static_cast<unsigned long>(leading_number(value, true)) & 0xFF);
  }
}

void Catalogue_ParseText(std::span<EventEntry> table, std::string_view content) {
  while (!content.empty()) {
    // The rest of an overlong line is parsed as a line of its own, so it takes effect only if it
    // happens to start like a key.
    std::size_t take = std::min(content.size(), kLineBuffer - 1);
    std::size_t newline = content.substr(0, take).find('\n');
    if (newline != std::string_view::npos) take = newline + 1;
    std::string_view line = content.substr(0, take);
    content.remove_prefix(take);
    for (int i = 0; i < 2 && !line.empty() && (line.back() == '\n' || line.back() == '\r'); ++i)
      line.remove_suffix(1);
    Catalogue_ApplyLine(table, line);
  }
}

int Catalogue_LoadFile(const char* path, std::span<EventEntry> table) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Collecting the whole file first keeps a line that spans two chunks in one piece.
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Catalogue_ParseText(table, content);
  return 1;
}

void Catalogue_Load(EventCatalogue& catalogue, std::string_view base_dir, std::string_view language) {
  static constexpr struct {
    const char* file;
    EventTable table;
  } kFiles[] = {
      {"event-common.ini", EventTable::Common},
      {"event-MIBv4.ini", EventTable::MibV4},
      {"event-MIBv5.ini", EventTable::MibV5},
      {"event-sensor.ini", EventTable::Sensor},
  };
  for (const auto& f : kFiles) {
    std::string path(base_dir);
    path.append("/language/").append(language).append("/").append(f.file);
    Catalogue_LoadFile(path.c_str(), Catalogue_Table(catalogue, f.table));
  }
}

void Catalogue_Free(EventCatalogue& catalogue) {
  for (EventTable t : {EventTable::Common, EventTable::MibV4, EventTable::MibV5, EventTable::Sensor})
    for (EventEntry& entry : Catalogue_Table(catalogue, t)) entry.text.reset();
}

void EventLog_LoadCatalogue(const char* language) {
  // A string_view must not be built from a null pointer, so null becomes an empty name.
  Catalogue_Load(g_catalogue, EventLog_BaseDir(), language ? language : "");
}

void EventLog_FreeCatalogue() { Catalogue_Free(g_catalogue); }
