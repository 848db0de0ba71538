// Scratch directories and small file helpers for tests.
#include "tests/support/scratch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

std::string Test_ScratchDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(HALVEX_TEST_SCRATCH) / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string Test_ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Test_Lines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Test_WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}
