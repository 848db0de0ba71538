// The event catalogue: for every event number of the four event families
// (the agent's own common events, MIBv4, MIBv5 and sensor traps) the text and
// the level read from the language files "language/<name>/event-*.ini" under
// the event log's base directory. Texts are owned here; levels survive a
// reload so that a language file lacking a level keeps the previous one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// One event: its text (null when the language file lacked it; a printf-like
// format when the event is logged with arguments) and its EventLevel.
struct EventEntry {
  std::unique_ptr<char[]> text;
  std::uint8_t level = 0;
};

// The four tables, each indexed by event number minus 1.
struct EventCatalogue {
  std::array<EventEntry, 23> common;
  std::array<EventEntry, 59> mibv4;
  std::array<EventEntry, 51> mibv5;
  std::array<EventEntry, 18> sensor;
};

// Which table: the common events, then the trap families 0 MIBv4, 1 MIBv5 and
// 2 sensor in the order the alarm state numbers them.
enum class EventTable : std::uint8_t { MibV4 = 0, MibV5 = 1, Sensor = 2, Common = 3 };

// The catalogue of the process, filled by EventLog_LoadCatalogue.
extern EventCatalogue g_catalogue;

// The entries of one table of a catalogue.
std::span<EventEntry> Catalogue_Table(EventCatalogue& catalogue, EventTable table);

// Entry N (from 1) of a table of g_catalogue, or null when N is outside it.
const EventEntry* Catalogue_Entry(EventTable table, int number);

// Text of entry N of a table of g_catalogue, or null when empty or outside.
const char* Catalogue_Text(EventTable table, int number);

// Level of entry N of a table of g_catalogue, 0 when outside.
int Catalogue_Level(EventTable table, int number);

// Applies one line of a language file (without its line end) to a table:
// "nameN=text" stores a copy of text, "levelN=value" the value's low 8 bits.
// Comments (";"), section headers ("["), lines without "=" and numbers
// outside 1..size are ignored.
void Catalogue_ApplyLine(std::span<EventEntry> table, std::string_view line);

// Applies the whole content of a language file, read in lines of at most 511
// bytes as a 512-byte line buffer reads them; up to two trailing "\r"/"\n"
// are removed from each line.
void Catalogue_ParseText(std::span<EventEntry> table, std::string_view content);

// Reads one language file into a table; returns 1 when the file was read,
// 0 when it could not be opened (the table is then left as it was).
int Catalogue_LoadFile(const char* path, std::span<EventEntry> table);

// Loads the four files of a language from "<base>/language/<language>/" in
// the order common, MIBv4, MIBv5, sensor; a missing file leaves its table.
void Catalogue_Load(EventCatalogue& catalogue, std::string_view base_dir, std::string_view language);

// Frees every text of a catalogue; the levels stay.
void Catalogue_Free(EventCatalogue& catalogue);

// Loads the language's files into g_catalogue from the event log's base
// directory (set by EventLog_Init).
void EventLog_LoadCatalogue(const char* language);

// Frees every text of g_catalogue; the levels stay.
void EventLog_FreeCatalogue();
