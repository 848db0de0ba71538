// Paths of the agent's files. Every absolute path is built from the two
// build-time directories, so a test build can place a whole installation and
// its temporary files under its own build tree.
#pragma once

#include <string>
#include <string_view>

// The installation directory, without a trailing slash.
const char* Path_InstallDir();

// The temporary directory, without a trailing slash.
const char* Path_TmpDir();

// "<installation directory>/<relative>".
std::string Path_Install(std::string_view relative);

// "<temporary directory>/<relative>".
std::string Path_Tmp(std::string_view relative);

// 1 when the path names a file directly inside the temporary directory or
// below it (textual check on the absolute path), 0 otherwise.
int Path_IsUnderTmp(std::string_view path);
