// Keeps the web root's files (style sheets, scripts, images and the page
// templates) in memory. Each request checks the file's identity with one
// stat; a file that changed on disk (size, modification or change time,
// inode) is read again, so an updated page file is served at once without a
// restart.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

// The file's bytes, read once and kept while the file is unchanged; null
// when it cannot be read or is too large to keep (the caller streams it).
// `looked` is what a stat of the path found for this request (the route's
// check), so the request costs one stat; null: the cache takes its own.
std::shared_ptr<const std::string> StaticCache_Get(const std::string& path, const struct stat* looked = nullptr);

// Forgets every file (the web root moved, or a test wants a cold cache).
void StaticCache_Clear();

// Bytes held by the cache.
std::size_t StaticCache_Bytes();
