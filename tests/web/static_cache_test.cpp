#include "web/static_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>

#include "tests/support/scratch.h"

namespace {

class StaticCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StaticCache_Clear();
    dir_ = Test_ScratchDir("static_cache");
  }
  void TearDown() override { StaticCache_Clear(); }

  // Writes a file dated `age` seconds back: a file just written is served
  // but not kept until it has settled.
  std::string write(const std::string& name, const std::string& text, int age = 10) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(Test_WriteFile(path, text));
    timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  std::string dir_;
};

TEST_F(StaticCacheTest, KeepsAFileUntilItChangesOnDisk) {
  const std::string path = write("a.css", "body{color:red}");
  auto first = StaticCache_Get(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "body{color:red}");
  EXPECT_EQ(StaticCache_Get(path), first) << "an unchanged file is not read again";

  // Same size, same inode, new content: the modification time tells.
  write("a.css", "body{color:tan}", 5);
  auto second = StaticCache_Get(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "body{color:tan}");
  EXPECT_EQ(*first, "body{color:red}") << "a response being sent keeps its bytes";

  // Replaced by rename, as package upgrades do.
  const std::string staged = write("a.css.new", "p{}");
  ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
  auto third = StaticCache_Get(path);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "p{}");
  EXPECT_EQ(StaticCache_Bytes(), 3u);

  // A file just written is served as it is now, and read again next time.
  write("a.css", "q{}", 0);
  auto fresh = StaticCache_Get(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "q{}");
  EXPECT_NE(StaticCache_Get(path), fresh);
  EXPECT_EQ(StaticCache_Bytes(), 0u);
}

TEST_F(StaticCacheTest, WhatCannotBeKeptIsLeftToTheCaller) {
  const std::string path = write("gone.js", "x");
  ASSERT_TRUE(StaticCache_Get(path));
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_FALSE(StaticCache_Get(path)) << "a removed file is not served from memory";
  EXPECT_EQ(StaticCache_Bytes(), 0u);

  EXPECT_FALSE(StaticCache_Get(dir_)) << "a directory";
  EXPECT_FALSE(StaticCache_Get(write("big.bin", std::string((1u << 20) + 1, 'b')))) << "too large to keep";
  EXPECT_TRUE(StaticCache_Get(write("empty.txt", "")));
}

}  // namespace
