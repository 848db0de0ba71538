// Scratch directories for tests, under the build tree.
#pragma once

#include <string>

// A fresh, empty directory "<build>/test-scratch/<name>-<pid>".
std::string Test_ScratchDir(const std::string& name);

// The whole content of a file, or "" when it cannot be read.
std::string Test_ReadFile(const std::string& path);

// Replaces a file's content; returns true on success.
bool Test_WriteFile(const std::string& path, const std::string& content);
