// Scratch directories for tests, under the build tree.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh, empty directory "<build>/test-scratch/<name>-<pid>".
std::string Test_ScratchDir(const std::string& name);

// The whole content of a file, or "" when it cannot be read.
std::string Test_ReadFile(const std::string& path);

// The lines of a text without their line ends; a last line without an end
// counts too.
std::vector<std::string> Test_Lines(const std::string& content);

// Replaces a file's content; returns true on success.
bool Test_WriteFile(const std::string& path, const std::string& content);

// This boot of the host as the kernel names it, and the boot clock's
// seconds (CLOCK_BOOTTIME).
std::string Test_BootId();
std::int64_t Test_BootSeconds();

// What `work` writes to the process's standard error, which meanwhile goes
// to `path` (the text of that file afterwards).
std::string Test_CaptureStderr(const std::string& path, const std::function<void()>& work);

// An event log message with its "%s" arguments (const char*, null for "")
// filled in, as a fake event log's Add takes them.
std::string Test_FormatLogMessage(const char* message, va_list args);
