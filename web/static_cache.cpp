#include "web/static_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <unordered_map>

namespace {

// A file above this is streamed from disk; all kept files together stay
// under the total (the shipped web root holds well under 1 MiB).
constexpr std::size_t kMaxFileBytes = 1u << 20;
constexpr std::size_t kMaxTotalBytes = 16u << 20;

struct Entry {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  std::shared_ptr<const std::string> bytes;
};

std::unordered_map<std::string, Entry> g_entries;
std::size_t g_total = 0;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool unchanged(const Entry& e, const struct stat& st) {
  return e.device == st.st_dev && e.inode == st.st_ino && e.size == st.st_size && same_time(e.modified, st.st_mtim) &&
         same_time(e.changed, st.st_ctim);
}

void forget(const std::string& path) {
  auto it = g_entries.find(path);
  if (it == g_entries.end()) return;
  g_total -= it->second.bytes->size();
  g_entries.erase(it);
}

// Reads the whole file through the descriptor whose identity `st` holds;
// false when it could not be read whole.
bool read_whole(int fd, const struct stat& st, std::string& out) {
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // A file that grew while it was read is not kept half-read.
  char extra;
  return ::read(fd, &extra, 1) == 0;
}

}  // namespace

std::shared_ptr<const std::string> StaticCache_Get(const std::string& path, const struct stat* looked) {
  struct stat st {};
  if (looked) {
    st = *looked;
  } else if (::stat(path.c_str(), &st) != 0) {
    st.st_mode = 0;
  }
  if (!S_ISREG(st.st_mode)) {
    forget(path);
    return nullptr;
  }
  auto it = g_entries.find(path);
  if (it != g_entries.end() && unchanged(it->second, st)) return it->second.bytes;
  forget(path);
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) return nullptr;

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat opened {};
  auto bytes = std::make_shared<std::string>();
  const bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                  static_cast<std::size_t>(opened.st_size) <= kMaxFileBytes && read_whole(fd, opened, *bytes);
  ::close(fd);
  if (!ok) return nullptr;

  // A file modified within the last two seconds may change again within the
  // file system's timestamp granularity without its identity showing it:
  // it is served but not kept until it has settled.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - opened.st_mtim.tv_sec < 2) return bytes;

  // The identity kept is the one of the descriptor read, so a file replaced
  // between the stat and the open is read again on the next request.
  if (g_total + bytes->size() > kMaxTotalBytes) {
    g_entries.clear();
    g_total = 0;
  }
  Entry entry;
  entry.device = opened.st_dev;
  entry.inode = opened.st_ino;
  entry.size = opened.st_size;
  entry.modified = opened.st_mtim;
  entry.changed = opened.st_ctim;
  entry.bytes = bytes;
  g_total += bytes->size();
  g_entries[path] = std::move(entry);
  return bytes;
}

void StaticCache_Clear() {
  g_entries.clear();
  g_total = 0;
}

std::size_t StaticCache_Bytes() { return g_total; }
