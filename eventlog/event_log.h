// The event log service: one text file "_FILE_LOG.TXT" under the base
// directory with one line per entry, "source level mm/dd/yyyy hh:mm:ss text",
// appended in time order and kept to at most 10000 entries by dropping the
// oldest 2500. Every caller goes through the operations table g_eventlog,
// filled by EventLog_Init; EventLog_Count is read directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "eventlog/event_catalogue.h"

struct EventDate;

// Level of an entry, written into the line as its decimal value.
enum class EventLevel : std::uint8_t { System = 0, Information = 1, Warning = 2, Severity = 3 };

// Capacity of a line as the readers read it (511 bytes with the "\n").
inline constexpr std::size_t kEventLineBuffer = 512;
// Entries kept before the oldest are dropped, and how many are dropped.
inline constexpr int kEventLogLimit = 10000;
inline constexpr int kEventLogTrim = 2500;
// Largest number of message arguments EventLog_Add reads.
inline constexpr int kEventLogMaxArgs = 6;
// Entries kept in memory while the log file cannot be written; further ones
// are counted, and the count is written as a note where they are missing.
inline constexpr std::size_t kEventLogPendingLimit = 1000;
inline constexpr const char kEventLogDroppedNote[] =
    "%s event log entries could not be written and are lost.";

// The operations, in slot order.
struct EventLogOps {
  void (*LoadCatalogue)(const char* language);
  void (*FreeCatalogue)();
  // The message arguments end with a null pointer, as for EventLog_Add.
  void (*Add)(const char* source, int level, const char* message, ...);
  int (*ReadEntry)(int index, char* out, std::size_t size);
  int (*SplitEntry)(char* line, char** source, char** level, char** date, char** time, char** message);
  void (*Clear)();
  void (*TrimOldest)(int n);
  void (*BuildPageView)(int page);
  void (*BuildDateView)(EventDate from, EventDate to);
  int (*PageButtons)(char* out, std::size_t size, int page);
  void (*BuildCsv)();
};

// The table every caller uses; all null before EventLog_Init.
extern EventLogOps g_eventlog;

// Number of entries the log file holds as far as the service knows.
extern std::int32_t EventLog_Count;

// Remembers the base directory (the installation directory), fills
// g_eventlog, loads the catalogue of the language and counts the lines of the
// log file (0 when it does not exist).
void EventLog_Init(const char* base_dir, const char* language);

// The base directory given to EventLog_Init ("" before).
const char* EventLog_BaseDir();

// "<base>/_FILE_LOG.TXT" and "<base>/Temp.Log".
std::string EventLog_LogPath();
std::string EventLog_TempPath();

// Appends one entry. The arguments after the message are 0 to 6 texts ended
// by a null pointer. Without arguments the message is written as it is;
// with arguments each "%s" of the message takes the next one and "%%" gives
// "%". Control characters become spaces and the line is cut to 511 bytes so
// that an entry is always exactly one line. The entries kept in memory go
// first; an entry the log file does not take (it cannot be opened or
// written whole) is kept in memory behind them, up to kEventLogPendingLimit
// entries. A call before EventLog_Init records nothing. Past 10000 entries
// the oldest 2500 are dropped. The echo line is written at once either way.
void EventLog_Add(const char* source, int level, const char* message, ...) __attribute__((sentinel));

// Writes the entries kept in memory to the log file, oldest first, stopping
// at the first the file does not take; then, if entries were lost while the
// memory was full, a level-3 note of how many. Returns how many entries
// (the note included) still wait. The main loop calls it every second.
std::size_t EventLog_WritePending();

// How many entries (a note of lost ones included) wait in memory.
std::size_t EventLog_PendingCount();

// Also writes the line of every entry added from now on to the descriptor
// (-1: to none). With `priority` each line starts with the syslog priority of
// its level ("<3>" for Severity), which the systemd journal reads.
void EventLog_SetEcho(int fd, bool priority);

// Copies entry `index` (0 = newest, EventLog_Count - 1 = oldest) without its
// line end into out; 1 when the entry exists, else 0.
int EventLog_ReadEntry(int index, char* out, std::size_t size);

// Entries kept in memory as they are written: the newest of the log file.
inline constexpr int kEventLogNewestKept = 32;

// Copies the newest entries, newest first, into lines[0..n-1] (each without
// its line end, cut to the line's room; 0 to kEventLineBuffer - 1 bytes).
// Up to kEventLogNewestKept come from memory, without a file call: they are
// the file's newest as every add, clear and trim of the agent left them (a
// file changed by another program is read again at the next add). More are
// read from the end of the log, so the cost does not grow with the log.
// Returns how many were found; the rest are left empty.
int EventLog_ReadNewest(char (*lines)[kEventLineBuffer], int n);

// The same read from the log file itself, whatever the count.
int EventLog_ReadNewestFromFile(char (*lines)[kEventLineBuffer], int n);

// Splits a line in place at its first four spaces (the first looked for from
// the second character); 1 with the five fields set, or 0 with the line
// unchanged when it has fewer than four spaces.
int EventLog_SplitEntry(char* line, char** source, char** level, char** date, char** time, char** message);

// Deletes the log file; EventLog_Count becomes 0.
void EventLog_Clear();

// Removes the n oldest entries: the remaining lines are written to
// "Temp.Log" beside the log, which is then renamed over the log, so a crash
// leaves either the old or the new log whole. EventLog_Count becomes the
// number of lines kept, or the file's line count when the trim cannot be
// done, so that entry 0 stays the newest entry.
void EventLog_TrimOldest(int n);

// Number of lines of the log file as a 512-byte line buffer reads them.
int EventLog_CountLines();

// Composes the text of an entry into out (at most `capacity` bytes with its
// terminating zero): with argc 0 the message as it is, else "%s" takes the
// next argument and "%%" gives "%"; other "%" sequences stay as they are.
// Control characters become spaces, and a cut never splits a UTF-8 sequence.
std::size_t EventLog_Compose(char* out, std::size_t capacity, const char* message, const char* const* args, int argc);

// The whole entry line for the given local time, "\n" included, at most 511
// bytes. The source loses control characters and spaces (to "_") and is cut
// to 64 bytes so that its field stays one field.
std::string EventLog_FormatLine(const char* source, int level, const char* text, const struct tm& when);

// One entry as it was recorded, for an observer: its source as the line
// holds it (spaces and control characters made "_", at most 64 bytes), its
// level, its text (control characters made spaces, cut as in the line) and
// the time it was recorded.
struct EventLogRecord {
  const char* source;
  int level;
  const char* text;
  std::time_t time;
};

// Called with every entry EventLog_Add records from now on (null: none),
// after its line was written or kept. Entries recorded while an observer
// runs, or from a signal path, are not observed.
void EventLog_SetObserver(void (*observer)(const EventLogRecord& record));

// Records common catalogue event `number` from "0.0.0.0" with its level and
// text and up to two argument texts (null ends them), through g_eventlog.
void EventLog_AddCommon(int number, const char* arg1 = nullptr, const char* arg2 = nullptr);
