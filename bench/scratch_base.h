// A fresh base directory for a benchmark under the temporary directory, with
// the web root's view folder; removed when the benchmark is done with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "util/paths.h"

class ScratchBase {
 public:
  // `name` is the directory's prefix ("bench-eventlog").
  explicit ScratchBase(const char* name) {
    std::string pattern = Path_Tmp(std::string(name) + "-XXXXXX");
    if (::mkdtemp(pattern.data())) dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/httpd/htdocs/tempage");
  }
  ~ScratchBase() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchBase(const ScratchBase&) = delete;
  ScratchBase& operator=(const ScratchBase&) = delete;
  const std::string& dir() const { return dir_; }
  const char* c_str() const { return dir_.c_str(); }

 private:
  std::string dir_;
};
