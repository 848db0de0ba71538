// Whole-file operations: each call opens, works and closes. Failures are
// reported on standard output as a line that begins with the operation's name
// and by the return value. Files in the temporary directory are never written
// through a symbolic link, nor into a file that another user created there:
// they are opened with O_NOFOLLOW, and re-created exclusively (mode 0600)
// whenever they would be created or truncated.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

// Write modes of UF_FileSave and UF_FilePrint.
//   > 0: create if missing, append;  0: create if missing, truncate;
//   < 0: truncate, fail if missing.
inline constexpr int kFileAppend = 1;
inline constexpr int kFileReplace = 0;
inline constexpr int kFileReplaceExisting = -1;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
// A whole file's bytes followed by a terminating zero byte.
using FileBuffer = std::unique_ptr<char[], FreeDeleter>;

// 1 if the path exists, 0 otherwise.
int UF_FileExists(const char* path);

// The whole file plus a terminating zero byte, or null when the file cannot
// be opened or read completely. Stores the size in *out_length when given.
FileBuffer UF_FileLoad(const char* path, std::size_t* out_length = nullptr);

// What UF_FileLoadLimited found.
inline constexpr int kFileLoaded = 1;
inline constexpr int kFileMissing = 0;
inline constexpr int kFileUnreadable = -1;  // not a regular file (a link too), or a read failed
inline constexpr int kFileTooLarge = -2;    // more than the limit: nothing of it was read

// Reads the whole regular file into `out`, at most `limit` bytes: a larger
// file is not read at all, so a huge or sparse file costs neither time nor
// memory. Links are not followed, and a FIFO or device never blocks the
// call. Returns one of the results above; `out` is empty unless loaded.
int UF_FileLoadLimited(const char* path, std::size_t limit, std::string& out);

// Moves a damaged file aside, to "<path>.damaged-YYYYMMDD-HHMMSS" (local
// time; ".1", ".2" .. added when that name is taken), where it is kept and
// never read or overwritten. Returns the new name, or "" when it could not
// be moved (the file is then left where it is).
std::string UF_SetAside(const char* path);

// Writes length bytes in one call; returns the count written, or a negative
// value when the file cannot be opened, positioned or written.
long UF_FileSave(const char* path, const void* data, std::size_t length, int mode);

// printf-style text, written whole whatever its length; returns the count
// written (0 for an empty text or when the text cannot be formatted), or -1
// when the file cannot be opened.
long UF_FilePrint(const char* path, int mode, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Copies the sources, in order, into the truncated destination; a missing
// source is skipped. The list ends with a null pointer. Returns the total
// written, or a negative value when the destination cannot be opened.
long UF_FileCopy(const char* destination, ...) __attribute__((sentinel));

// A directory only this process's user can enter, for files the agent hands
// to its commands: "<parent>/<name>", created with mode 0700 when missing or
// kept when it is a real directory (no link) owned by the effective user with
// mode 0700. Anything else there is left alone and a fresh
// "<parent>/<name>.XXXXXX" is made instead. Returns the path, or "" when no
// directory can be made.
std::string UF_PrivateDir(const char* parent, const char* name);

// 1 when the path is a real directory owned by the effective user with mode
// 0700, 0 otherwise.
int UF_IsPrivateDir(const char* path);

// Replaces the file as a whole: the data goes to "<path>.tmp" (mode 0600, no
// link followed), is flushed to disk and renamed over path, so a reader sees
// either the old file or the new one, never a part. Without `durable` the
// data and the rename are not flushed (a file rewritten often that a
// restart does not need). Returns 1, or 0 with path untouched and errno
// saying why.
int UF_FileReplace(const char* path, const void* data, std::size_t length, bool durable = true);
