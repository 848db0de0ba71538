// Whole-file helpers on top of the POSIX calls, used for command files and
// their output, uploaded and downloaded settings and event log trimming.
#include "util/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "util/paths.h"

namespace {

// A positive mode appends and 0 starts the file anew, both creating it if missing. A negative mode
// truncates but lacks O_CREAT, so a missing file is an error.
int flags_for_mode(int mode) {
  int flags = O_WRONLY | O_LARGEFILE | O_CLOEXEC;
  if (mode > 0) return flags | O_CREAT | O_APPEND;
  if (mode == 0) return flags | O_CREAT | O_TRUNC;
  return flags | O_TRUNC;
}

// Returns -1 only when the first write fails. An error after 4 of 10 bytes returns 4, so a caller
// that needs everything written must compare the result with length.
ssize_t write_all(int fd, const char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Opens a file of the temporary directory for writing. A file that would be
// created or truncated is removed first and created exclusively, so neither
// a planted link nor a planted file is ever written; an appended file must
// be a regular file of our own.
int open_in_tmp(const char* path, int flags) {
  flags |= O_NOFOLLOW;
  bool replaces = (flags & O_TRUNC) != 0;
  if (!replaces) {
    // Tried without O_CREAT first, so a file that already exists is checked through its open
    // descriptor and cannot be swapped between the check and the use.
    int fd = ::open(path, flags & ~O_CREAT);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
      }
      return fd;
    }
    // Only a missing file that may be created goes on to the exclusive create below.
    if (errno != ENOENT || !(flags & O_CREAT)) return -1;
  } else {
    if (!(flags & O_CREAT)) {
      struct stat st {};
      if (::lstat(path, &st) != 0) return -1;  // must exist: nothing is created
    }
    if (::unlink(path) != 0 && errno != ENOENT) return -1;
  }
  // O_EXCL makes the open fail if something appears at the name after the unlink. O_TRUNC is
  // dropped because the file is new.
  return ::open(path, (flags & ~O_TRUNC) | O_CREAT | O_EXCL, 0600);
}

int open_for_write(const char* path, int flags) {
  if (Path_IsUnderTmp(path)) return open_in_tmp(path, flags);
  int fd;
  do {
    fd = ::open(path, flags, 0777);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int UF_FileExists(const char* path) { return ::access(path, F_OK) == 0 ? 1 : 0; }

FileBuffer UF_FileLoad(const char* path, std::size_t* out_length) {
  int fd = ::open(path, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) {
    ::close(fd);
    return nullptr;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // The extra byte holds the terminator, so even an empty file gets a valid buffer.
  FileBuffer buffer(static_cast<char*>(std::malloc(size + 1)));
  if (!buffer) {
    ::close(fd);
    return nullptr;
  }
  std::size_t got = 0;
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    while (got < size) {
      ssize_t n = ::read(fd, buffer.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // A read error or a file that shrank since the fstat gives null, not partial data. Bytes added
  // since then are not read. out_length is set only on success.
  if (got != size) return nullptr;
  buffer[size] = '\0';
  if (out_length) *out_length = size;
  return buffer;
}

int UF_FileLoadLimited(const char* path, std::size_t limit, std::string& out) {
  out.clear();
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO before the regular-file check can reject
    // it. With O_NOFOLLOW a symbolic link is reported as unreadable, not as missing.
    fd = ::open(path, O_RDONLY | O_LARGEFILE | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? kFileMissing : kFileUnreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kFileUnreadable;
  }
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return kFileTooLarge;
  }
  // One byte past the limit tells a file that grew since the fstat.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  int result = kFileLoaded;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = kFileUnreadable;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // With a limit of 100, a file that grew from 90 to 150 bytes fills the 101-byte buffer and is
  // refused; one that grew to 95 is loaded whole. On any failure out stays empty.
  if (result == kFileLoaded && got > limit) result = kFileTooLarge;
  if (result != kFileLoaded) return result;
  text.resize(got);
  out = std::move(text);
  return kFileLoaded;
}

// Renames the file to a stamped name beside it and returns that name, or an empty string when the
// rename fails or all 100 candidates, the plain one and .1 to .99, are passed over.
std::string UF_SetAside(const char* path) {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string base = std::string(path) + ".damaged-" + stamp;
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? base : base + "." + std::to_string(n);
    struct stat st {};
    // rename would silently replace an existing file, so a name is used only when lstat reports
    // that nothing is there.
    if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) continue;
    return ::rename(path, name.c_str()) == 0 ? name : std::string();
  }
  return {};
}

// Returns the bytes written, which can be fewer than length, or a negative value when the open,
// the seek or the first write fails.
long UF_FileSave(const char* path, const void* data, std::size_t length, int mode) {
  int flags = flags_for_mode(mode);
  int fd = open_for_write(path, flags);
  if (fd < 0) {
    std::printf("%s: file '%s', mode %X - %s\n", "UF_FileSave", path, static_cast<unsigned>(flags),
                std::strerror(errno));
    return fd;
  }
  off_t pos = ::lseek(fd, 0, mode > 0 ? SEEK_END : SEEK_SET);
  if (pos < 0) {
    ::close(fd);
    return static_cast<long>(pos);
  }
  ssize_t written = write_all(fd, static_cast<const char*>(data), length);
  ::close(fd);
  return static_cast<long>(written);
}

long UF_FilePrint(const char* path, int mode, const char* format, ...) {
  int flags = flags_for_mode(mode);
  int fd = open_for_write(path, flags);
  if (fd < 0) {
    std::printf("%s: can't access '%s' with mode %X\n", "UF_FilePrint", path, static_cast<unsigned>(flags));
    return -1;
  }
  // Short texts (capture lines, the wall message) fit the stack buffer; a
  // longer one (a generated command file) is formatted again into a buffer of
  // its exact size, so it is written whole rather than cut.
  char text[4096];
  va_list args, again;
  va_start(args, format);
  // The first vsnprintf consumes args, so formatting a second time needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const char* data = text;
  std::unique_ptr<char[]> large;
  // n leaves out the terminator: 4095 characters just fit, while 4096 would lose the last one and
  // need a buffer of 4097.
  if (n >= static_cast<int>(sizeof text)) {
    large.reset(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
    if (large) {
      n = std::vsnprintf(large.get(), static_cast<std::size_t>(n) + 1, format, again);
      data = large.get();
    } else {
      n = -1;
    }
  }
  va_end(again);
  // A formatting or allocation failure counts as no text, so nothing is written and the result is
  // 0.
  std::size_t length = n < 0 ? 0 : static_cast<std::size_t>(n);
  ssize_t written = 0;
  if (length > 0 && ::lseek(fd, 0, mode > 0 ? SEEK_END : SEEK_SET) >= 0) written = write_all(fd, data, length);
  ::close(fd);
  return static_cast<long>(written);
}

// Joins the sources in order. The list must end with a null pointer of pointer type, since va_arg
// reads pointers until it meets one. The destination is emptied before any source is read, so it
// must not be among them.
long UF_FileCopy(const char* destination, ...) {
  int fd = open_for_write(destination, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) {
    std::printf("%s: file '%s' -- %s\n", "UF_FileCopy", destination, std::strerror(errno));
    return fd;
  }
  long total = 0;
  va_list sources;
  va_start(sources, destination);
  while (const char* source = va_arg(sources, const char*)) {
    if (!UF_FileExists(source)) continue;
    std::size_t length = 0;
    FileBuffer data = UF_FileLoad(source, &length);
    if (!data) break;
    ssize_t written = write_all(fd, data.get(), length);
    if (written <= 0) break;
    total += written;
  }
  va_end(sources);
  ::close(fd);
  return total;
}

// lstat looks at a link itself, so a link to a directory does not pass. The mask takes in the
// set-id and sticky bits, so mode 01700 is refused as well.
int UF_IsPrivateDir(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700 ? 1 : 0;
}

std::string UF_PrivateDir(const char* parent, const char* name) {
  std::string path = std::string(parent) + "/" + name;
  // mkdir never follows a link planted at the name; the mode is set
  // explicitly because the creation mask may differ.
  if (::mkdir(path.c_str(), 0700) == 0) ::chmod(path.c_str(), 0700);
  // This one check covers a directory just made and one already there. If it fails, mkdtemp
  // creates a fresh 0700 directory and writes its real name over the X's in pattern.
  if (UF_IsPrivateDir(path.c_str())) return path;
  std::string pattern = path + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

int UF_FileReplace(const char* path, const void* data, std::size_t length, bool durable) {
  std::string temp = std::string(path) + ".tmp";
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  bool ok = ::fchmod(fd, 0600) == 0;
  if (ok) ok = write_all(fd, static_cast<const char*>(data), length) == static_cast<ssize_t>(length);
  if (ok && durable) {
    int r;
    do {
      r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    ok = r == 0;
  }
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path) == 0;
  if (!ok) {
    const int reason = errno;  // the caller reports why, not the cleanup's errno
    ::unlink(temp.c_str());
    errno = reason;
    return 0;
  }
  if (!durable) return 1;
  // Make the rename itself durable.
  std::string_view whole(path);
  std::size_t slash = whole.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(whole.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 1;
}
