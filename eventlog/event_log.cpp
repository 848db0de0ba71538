// The event log file: adding, counting, reading back, splitting, clearing
// and trimming. The file is opened and closed within every call, and its
// newest entries are also kept in memory as they are written. An entry is
// written with a single append so that a nested call (from a signal path)
// adds its own whole line. An entry the file does not take (no descriptor
// left, a full disk, a read-only file system) waits in memory and is written,
// in order, before the next entry or at the loop's next retry.
#include "eventlog/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

#include "eventlog/event_view.h"

EventLogOps g_eventlog;
std::int32_t EventLog_Count = 0;

namespace {

std::string g_base;
int g_echo_fd = -1;
bool g_echo_priority = false;

constexpr std::size_t kSourceMax = 64;

// Entries waiting for the file, oldest first, and how many more came while
// the queue was full (those are lost; a note in the log says how many).
std::deque<std::string> g_pending;
std::size_t g_dropped = 0;
// Inside EventLog_Add: a nested call (a signal path) writes directly and
// leaves the queue alone.
bool g_adding = false;
void (*g_observer)(const EventLogRecord&) = nullptr;
bool g_observing = false;

// The newest entries as the log file holds them, oldest first, each without
// its line end, kept in step with every change the agent makes to the file
// so that the pages read them without a file call. `g_file` is the file as
// the agent left it: a file found otherwise when the next entry is appended
// (rotated, removed or edited meanwhile) has its entries read again.
std::deque<std::string> g_newest;
struct LogIdentity {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
};
LogIdentity g_file;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_read(const std::string& path) { return File(std::fopen(path.c_str(), "re")); }

bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Length of at most `max` bytes of text that does not end inside a UTF-8
// sequence.
std::size_t utf8_cut(const char* text, std::size_t length, std::size_t max) {
  if (length <= max) return length;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Length of text without a UTF-8 sequence that a cut left incomplete at its
// end.
std::size_t drop_partial_tail(const char* text, std::size_t length) {
  std::size_t lead = length;
  while (lead > 0 && length - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return length;
  unsigned char c = static_cast<unsigned char>(text[lead - 1]);
  if (c < 0xC0) return length;
  std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  return length - (lead - 1) < need ? lead - 1 : length;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Bounded writer of the composed text; remembers whether it had to cut.
struct TextSink {
  char* out;
  std::size_t capacity;  // bytes of text, without the terminator
  std::size_t length = 0;
  bool cut = false;
  void Put(char c) {
    if (length >= capacity) {
      cut = true;
      return;
    }
    out[length++] = is_control(static_cast<unsigned char>(c)) ? ' ' : c;
  }
  void Put(const char* s) {
    for (; s && *s && !cut; ++s) Put(*s);
  }
};

// Writes the lines that follow the first n into a new file beside the log
// and renames it over the log. Returns the number of lines kept, or -1 when
// the log is missing or the new file cannot be written (the log is then
// unchanged).
int trim_file(int n) {
  File log = open_read(EventLog_LogPath());
  if (!log) return -1;
  std::string temp = EventLog_TempPath();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return -1;
  char line[kEventLineBuffer];
  int skipped = 0;
  int kept = 0;
  bool ok = true;
  std::string block;
  while (std::fgets(line, sizeof line, log.get())) {
    if (skipped < n) {
      ++skipped;
      continue;
    }
    std::size_t length = std::strlen(line);
    block.append(line, length);
    ++kept;
    if (block.size() >= 65536) {
      ok = ok && write_all(fd, block.data(), block.size());
      block.clear();
    }
  }
  // A last line without its end must not run into the next entry.
  if (!block.empty() && block.back() != '\n' && std::feof(log.get())) block.push_back('\n');
  ok = ok && !std::ferror(log.get()) && write_all(fd, block.data(), block.size());
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  log.reset();
  if (!ok || ::rename(temp.c_str(), EventLog_LogPath().c_str()) != 0) {
    ::unlink(temp.c_str());
    return -1;
  }
  return kept;
}

// Reads the newest n entries from the end of the log file (see
// EventLog_ReadNewest) and notes the file's identity in `seen`.
int read_newest_file(char (*lines)[kEventLineBuffer], int n, LogIdentity& seen) {
  for (int i = 0; i < n; ++i) lines[i][0] = '\0';
  seen = LogIdentity{};
  if (n <= 0) return 0;
  int fd = ::open(EventLog_LogPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return 0;
  }
  seen = LogIdentity{true, st.st_ino, st.st_size};
  if (st.st_size <= 0) {
    ::close(fd);
    return 0;
  }
  // Every entry is one line of at most kEventLineBuffer bytes with its line
  // end: the newest n lie within the last n of those, plus the line end
  // before the first of them.
  const off_t want = static_cast<off_t>(n) * static_cast<off_t>(kEventLineBuffer) + 1;
  const off_t from = st.st_size > want ? st.st_size - want : 0;
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t r = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  tail.resize(got);
  std::string_view rest(tail);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  int found = 0;
  while (found < n && !rest.empty()) {
    std::size_t end = rest.rfind('\n');
    // A line cut off at the start of the window is not taken.
    if (end == std::string_view::npos && from > 0) break;
    std::string_view line = end == std::string_view::npos ? rest : rest.substr(end + 1);
    std::size_t length = std::min(line.size(), kEventLineBuffer - 1);
    std::memcpy(lines[found], line.data(), length);
    lines[found][length] = '\0';
    ++found;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
  }
  return found;
}

// Reads the entries kept in memory again from the file.
void reload_newest() {
  static char lines[kEventLogNewestKept][kEventLineBuffer];
  const int found = read_newest_file(lines, kEventLogNewestKept, g_file);
  g_newest.clear();
  for (int i = found - 1; i >= 0; --i) g_newest.emplace_back(lines[i]);
}

// The line the file just took (as it was before: `before`) joins the
// entries in memory, or with the file found changed by someone else they
// are all read again, and counted.
void remember_line(const std::string& line, const struct stat& before) {
  const bool in_step = g_file.exists ? before.st_ino == g_file.inode && before.st_size == g_file.size
                                     : before.st_size == 0;
  if (!in_step) {
    reload_newest();
    EventLog_Count = EventLog_CountLines();
    return;
  }
  g_file = LogIdentity{true, before.st_ino, before.st_size + static_cast<off_t>(line.size())};
  g_newest.emplace_back(line, 0, line.size() - (!line.empty() && line.back() == '\n' ? 1 : 0));
  if (g_newest.size() > static_cast<std::size_t>(kEventLogNewestKept)) g_newest.pop_front();
}

// The entry line with the local time of `now` (the current time by default).
std::string line_now(const char* source, int level, const char* text, std::time_t now = std::time(nullptr)) {
  struct tm when {};
  ::localtime_r(&now, &when);
  return EventLog_FormatLine(source, level, text, when);
}

// The line to the echo descriptor (the journal), at once whatever the file
// does.
void echo_line(int level, const std::string& line) {
  if (g_echo_fd < 0) return;
  // syslog priorities of the levels: notice, info, warning, err.
  static constexpr const char* kPriority[] = {"<5>", "<6>", "<4>", "<3>"};
  std::string echo = g_echo_priority && level >= 0 && level <= 3 ? kPriority[level] + line : line;
  write_all(g_echo_fd, echo.data(), echo.size());
}

// Appends the line to the log file; true when it is there whole. Counts it
// and trims the log past its limit.
bool append_line(const std::string& line) {
  int fd = ::open(EventLog_LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat before {};
  bool sized = ::fstat(fd, &before) == 0;
  bool ok = write_all(fd, line.data(), line.size());
  // A partly written entry (disk full) would join the next one into a
  // single line: cut the file back to where it was.
  if (!ok && sized) {
    [[maybe_unused]] int rc = ::ftruncate(fd, before.st_size);
  }
  ::close(fd);
  if (!ok) return false;
  if (sized) {
    ++EventLog_Count;
    remember_line(line, before);
  } else {
    reload_newest();
    EventLog_Count = EventLog_CountLines();
  }
  if (EventLog_Count > kEventLogLimit) EventLog_TrimOldest(kEventLogTrim);
  return true;
}

// The source as the line's first field holds it: spaces and control
// characters become "_", at most kSourceMax bytes.
void source_field(const char* source, char (&out)[kSourceMax + 1]) {
  std::size_t s = 0;
  for (const char* p = source ? source : ""; *p && s < kSourceMax; ++p)
    out[s++] = (*p == ' ' || is_control(static_cast<unsigned char>(*p))) ? '_' : *p;
  out[s] = '\0';
}

// Keeps a line the file did not take, up to kEventLogPendingLimit lines;
// past that only their number is kept.
void keep_line(std::string line) {
  if (g_pending.size() < kEventLogPendingLimit)
    g_pending.push_back(std::move(line));
  else
    ++g_dropped;
}

}  // namespace

const char* EventLog_BaseDir() { return g_base.c_str(); }

std::string EventLog_LogPath() { return g_base + "/_FILE_LOG.TXT"; }

std::string EventLog_TempPath() { return g_base + "/Temp.Log"; }

std::size_t EventLog_Compose(char* out, std::size_t capacity, const char* message, const char* const* args,
                             int argc) {
  if (capacity == 0) return 0;
  TextSink sink{out, capacity - 1};
  const char* p = message ? message : "";
  if (argc <= 0) {
    sink.Put(p);
  } else {
    int next = 0;
    for (; *p && !sink.cut; ++p) {
      if (p[0] == '%' && p[1] == 's') {
        if (next < argc) sink.Put(args[next]);
        ++next;
        ++p;
      } else if (p[0] == '%' && p[1] == '%') {
        sink.Put('%');
        ++p;
      } else {
        sink.Put(*p);
      }
    }
  }
  std::size_t length = sink.cut ? drop_partial_tail(out, sink.length) : sink.length;
  out[length] = '\0';
  return length;
}

std::string EventLog_FormatLine(const char* source, int level, const char* text, const struct tm& when) {
  char src[kSourceMax + 1];
  source_field(source, src);
  char head[kSourceMax + 64];
  int n = std::snprintf(head, sizeof head, "%s %d %02d/%02d/%04d %02d:%02d:%02d ", src, level, when.tm_mon + 1,
                        when.tm_mday, when.tm_year + 1900, when.tm_hour, when.tm_min, when.tm_sec);
  std::string line(head, n > 0 ? static_cast<std::size_t>(n) : 0);
  const char* body = text ? text : "";
  std::size_t room = kEventLineBuffer - 2 - line.size();
  line.append(body, utf8_cut(body, std::strlen(body), room));
  line.push_back('\n');
  return line;
}

void EventLog_Add(const char* source, int level, const char* message, ...) {
  const char* args[kEventLogMaxArgs];
  int argc = 0;
  va_list ap;
  va_start(ap, message);
  while (argc < kEventLogMaxArgs) {
    const char* arg = va_arg(ap, const char*);
    if (!arg) break;
    args[argc++] = arg;
  }
  va_end(ap);

  if (g_base.empty()) return;
  char text[kEventLineBuffer];
  EventLog_Compose(text, sizeof text, message, args, argc);
  const std::time_t now = std::time(nullptr);
  std::string line = line_now(source, level, text, now);
  echo_line(level, line);
  if (g_adding) {
    append_line(line);
    return;
  }
  // The source and the text as the line holds them (the text cut to the
  // line's room): the line's fields after its first four spaces.
  const bool observed = g_observer && !g_observing;
  std::string body;
  if (observed) {
    std::size_t at = 0;
    for (int k = 0; k < 4 && at != std::string::npos; ++k) at = line.find(' ', at + 1);
    body = at == std::string::npos ? std::string(text) : line.substr(at + 1, line.size() - at - 2);
  }
  g_adding = true;
  // Entries still waiting go first, so the log keeps the order of events.
  if (EventLog_WritePending() != 0 || !append_line(line)) keep_line(std::move(line));
  g_adding = false;
  if (!observed) return;
  char src[kSourceMax + 1];
  source_field(source, src);
  g_observing = true;
  g_observer(EventLogRecord{src, level, body.c_str(), now});
  g_observing = false;
}

void EventLog_SetObserver(void (*observer)(const EventLogRecord& record)) { g_observer = observer; }

std::size_t EventLog_WritePending() {
  while (!g_pending.empty()) {
    if (!append_line(g_pending.front())) return EventLog_PendingCount();
    g_pending.pop_front();
  }
  if (g_dropped > 0) {
    char count[24];
    std::snprintf(count, sizeof count, "%zu", g_dropped);
    char text[kEventLineBuffer];
    const char* args[] = {count};
    EventLog_Compose(text, sizeof text, kEventLogDroppedNote, args, 1);
    std::string note = line_now("0.0.0.0", 3, text);
    if (!append_line(note)) return EventLog_PendingCount();
    echo_line(3, note);
    g_dropped = 0;
  }
  return 0;
}

std::size_t EventLog_PendingCount() { return g_pending.size() + (g_dropped > 0 ? 1 : 0); }

int EventLog_CountLines() {
  File log = open_read(EventLog_LogPath());
  if (!log) return 0;
  char line[kEventLineBuffer];
  int count = 0;
  while (std::fgets(line, sizeof line, log.get())) ++count;
  return count;
}

int EventLog_ReadEntry(int index, char* out, std::size_t size) {
  if (!out || size == 0) return 0;
  File log = open_read(EventLog_LogPath());
  if (!log) return 0;
  long target = static_cast<long>(EventLog_Count) - index;
  if (index < 0 || target < 1) return 0;
  char line[kEventLineBuffer];
  for (long number = 1; std::fgets(line, sizeof line, log.get()); ++number) {
    if (number != target) continue;
    std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length >= size) length = size - 1;
    std::memcpy(out, line, length);
    out[length] = '\0';
    return 1;
  }
  return 0;
}

int EventLog_ReadNewest(char (*lines)[kEventLineBuffer], int n) {
  if (n > kEventLogNewestKept) return EventLog_ReadNewestFromFile(lines, n);
  for (int i = 0; i < n; ++i) lines[i][0] = '\0';
  int found = 0;
  for (auto it = g_newest.rbegin(); it != g_newest.rend() && found < n; ++it, ++found) {
    const std::size_t length = std::min(it->size(), kEventLineBuffer - 1);
    std::memcpy(lines[found], it->data(), length);
    lines[found][length] = '\0';
  }
  return found;
}

int EventLog_ReadNewestFromFile(char (*lines)[kEventLineBuffer], int n) {
  LogIdentity seen;
  return read_newest_file(lines, n, seen);
}

int EventLog_SplitEntry(char* line, char** source, char** level, char** date, char** time, char** message) {
  if (!line || !line[0]) return 0;
  char* spaces[4];
  char* from = line + 1;
  for (char*& space : spaces) {
    space = std::strchr(from, ' ');
    if (!space) return 0;
    from = space + 1;
  }
  for (char* space : spaces) *space = '\0';
  if (source) *source = line;
  if (level) *level = spaces[0] + 1;
  if (date) *date = spaces[1] + 1;
  if (time) *time = spaces[2] + 1;
  if (message) *message = spaces[3] + 1;
  return 1;
}

void EventLog_Clear() {
  if (g_base.empty()) return;
  ::unlink(EventLog_LogPath().c_str());
  EventLog_Count = 0;
  g_newest.clear();
  g_file = LogIdentity{};
  g_pending.clear();
  g_dropped = 0;
}

void EventLog_TrimOldest(int n) {
  if (g_base.empty()) return;
  int kept = trim_file(n);
  // When the trim could not be done the log still holds every line; count
  // it again so that entry 0 stays the newest.
  EventLog_Count = kept >= 0 ? kept : EventLog_CountLines();
  reload_newest();
}

void EventLog_AddCommon(int number, const char* arg1, const char* arg2) {
  if (!g_eventlog.Add) return;
  const EventEntry* entry = Catalogue_Entry(EventTable::Common, number);
  if (!entry) return;
  g_eventlog.Add("0.0.0.0", entry->level, entry->text.get(), arg1, arg2, nullptr);
}

void EventLog_SetEcho(int fd, bool priority) {
  g_echo_fd = fd;
  g_echo_priority = priority;
}

void EventLog_Init(const char* base_dir, const char* language) {
  g_base = base_dir ? base_dir : "";
  while (g_base.size() > 1 && g_base.back() == '/') g_base.pop_back();
  g_eventlog = EventLogOps{
      .LoadCatalogue = EventLog_LoadCatalogue,
      .FreeCatalogue = EventLog_FreeCatalogue,
      .Add = EventLog_Add,
      .ReadEntry = EventLog_ReadEntry,
      .SplitEntry = EventLog_SplitEntry,
      .Clear = EventLog_Clear,
      .TrimOldest = EventLog_TrimOldest,
      .BuildPageView = EventLog_BuildPageView,
      .BuildDateView = EventLog_BuildDateView,
      .PageButtons = EventLog_PageButtons,
      .BuildCsv = EventLog_BuildCsv,
  };
  g_eventlog.LoadCatalogue(language);
  EventLog_Count = EventLog_CountLines();
  reload_newest();
  g_pending.clear();
  g_dropped = 0;
}
