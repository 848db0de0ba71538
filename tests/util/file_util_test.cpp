/*
 * Exercises the file helpers on real files and checks the returned byte counts, the content left
 * behind, the printed messages and the modes. Writers return the bytes written by that call, or a
 * negative number on failure. One fixture works in a scratch directory; the other uses a path in
 * the temporary directory plus a target file outside it, to show that planted links are not
 * written through. Several tests build on the state their own earlier calls left, so the order of
 * calls within them matters.
 */
#include "util/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "util/paths.h"

namespace {

// Returns what the action printed. The flush moves text still held by stdio into the capture
// before it ends. GoogleTest allows one stdout capture at a time, so calls must not be nested.
std::string captured_stdout_of(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

class FileUtilTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = Test_ScratchDir("file_util"); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileUtilTest, PrintReplacesWithModeZeroAndAppendsWithModeOne) {
  std::string p = Path("a.txt");
  EXPECT_EQ(UF_FilePrint(p.c_str(), kFileReplace, "%s-%d", "first", 1), 7);
  EXPECT_EQ(UF_FilePrint(p.c_str(), kFileReplace, "%s", "second"), 6);
  // "second" is one byte shorter than "first-1", so a replace that did not truncate would leave a
  // trailing "1" here.
  EXPECT_EQ(Test_ReadFile(p), "second");
  EXPECT_EQ(UF_FilePrint(p.c_str(), kFileAppend, "+%s", "more"), 5);
  EXPECT_EQ(Test_ReadFile(p), "second+more");
  // Printing nothing is a success with 0 bytes, distinct from the -1 of a failed open.
  EXPECT_EQ(UF_FilePrint(p.c_str(), kFileReplace, "%s", ""), 0);
}

TEST_F(FileUtilTest, PrintWritesLongTextsWhole) {
  std::string p = Path("long.txt");
  // The sizes lie on both sides of 4096 bytes, and the last goes far past it, so a fixed
  // formatting buffer would show as a cut text.
  for (std::size_t size : {4095u, 4096u, 5000u, 70000u}) {
    std::string text(size, 'x');
    text.back() = 'y';
    // The format adds three bytes, '<', '>' and '7', so 4095 characters must give 4098.
    EXPECT_EQ(UF_FilePrint(p.c_str(), kFileReplace, "<%s>%d", text.c_str(), 7), static_cast<long>(size + 3)) << size;
    EXPECT_EQ(UF_FilePrint(p.c_str(), kFileAppend, "%s", text.c_str()), static_cast<long>(size)) << size;
    EXPECT_EQ(Test_ReadFile(p), "<" + text + ">7" + text) << size;
  }
}

TEST_F(FileUtilTest, FailuresPrintTheirMessages) {
  std::string missing = Path("missing.txt");
  std::string out = captured_stdout_of([&] { EXPECT_LT(UF_FileSave(missing.c_str(), "x", 1, kFileReplaceExisting), 0); });
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The mode text after the prefix is left open.
  EXPECT_EQ(out.rfind("UF_FileSave: file '" + missing + "', mode ", 0), 0u) << out;
  EXPECT_NE(out.find(" - No such file or directory\n"), std::string::npos) << out;
  EXPECT_FALSE(UF_FileExists(missing.c_str()));

  std::string nodir = Path("no/such/dir.txt");
  out = captured_stdout_of([&] { EXPECT_EQ(UF_FilePrint(nodir.c_str(), kFileReplace, "x"), -1); });
  EXPECT_EQ(out.rfind("UF_FilePrint: can't access '" + nodir + "' with mode ", 0), 0u) << out;
  // The first argument is the destination. Both paths are missing, yet the message must name the
  // destination.
  out = captured_stdout_of([&] { EXPECT_LT(UF_FileCopy(nodir.c_str(), missing.c_str(), nullptr), 0); });
  EXPECT_EQ(out, "UF_FileCopy: file '" + nodir + "' -- No such file or directory\n");
}

TEST_F(FileUtilTest, SaveModesAndLoadRoundTrip) {
  std::string p = Path("data.bin");
  const char bytes[] = {'a', '\0', 'b'};
  EXPECT_EQ(UF_FileSave(p.c_str(), bytes, 3, kFileReplace), 3);
  EXPECT_EQ(UF_FileSave(p.c_str(), "cd", 2, kFileAppend), 2);
  // Starts at a wrong value, so the load has to set the length itself.
  std::size_t length = 99;
  FileBuffer loaded = UF_FileLoad(p.c_str(), &length);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::string(loaded.get(), length), std::string("a\0bcd", 5));
  // One zero byte follows the content, here at index 5, so loaded text can be used as a C string
  // although the length does not count it.
  EXPECT_EQ(loaded[length], '\0');
  EXPECT_EQ(UF_FileSave(p.c_str(), "z", 1, kFileReplaceExisting), 1);
  EXPECT_EQ(Test_ReadFile(p), "z");
}

TEST_F(FileUtilTest, LoadOfEmptyAndMissingFiles) {
  std::string p = Path("empty");
  ASSERT_TRUE(Test_WriteFile(p, ""));
  std::size_t length = 99;
  FileBuffer loaded = UF_FileLoad(p.c_str(), &length);
  // An empty file still yields a buffer; a null result is left to mean failure, as for the missing
  // file below.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(loaded[0], '\0');
  EXPECT_FALSE(UF_FileLoad(Path("missing").c_str()));
}

// The limit is 10 bytes: ten digits load, an eleventh byte makes the file too large. The pipe has
// no writer, so a blocking open for reading would hang the test. The sparse file claims 200 GiB
// while using hardly any disk space.
TEST_F(FileUtilTest, LimitedLoadReadsOnlySmallRegularFiles) {
  const struct {
    const char* name;
    std::function<bool(const std::string&)> make;
    int result;
    const char* text;
  } kCases[] = {
      {"at the limit", [](const std::string& p) { return Test_WriteFile(p, "0123456789"); }, kFileLoaded, "0123456789"},
      {"empty", [](const std::string& p) { return Test_WriteFile(p, ""); }, kFileLoaded, ""},
      {"missing", [](const std::string&) { return true; }, kFileMissing, ""},
      {"one byte past the limit", [](const std::string& p) { return Test_WriteFile(p, "0123456789a"); },
       kFileTooLarge, ""},
      {"huge and sparse",
       [](const std::string& p) { return Test_WriteFile(p, "") && ::truncate(p.c_str(), INT64_C(200) << 30) == 0; },
       kFileTooLarge, ""},
      {"a pipe: never waited on", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       kFileUnreadable, ""},
      {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, kFileUnreadable, ""},
      {"a link, not followed",
       [this](const std::string& p) { return Test_WriteFile(Path("target"), "x") && ::symlink("target", p.c_str()) == 0; },
       kFileUnreadable, ""},
  };
  for (const auto& c : kCases) {
    // The row's index in the table gives each case its own path.
    std::string p = Path("limited-") + std::to_string(&c - kCases);
    ASSERT_TRUE(c.make(p)) << c.name;
    // Old content must be gone after a failure too, as the rows that expect "" show.
    std::string out = "left over";
    EXPECT_EQ(UF_FileLoadLimited(p.c_str(), 10, out), c.result) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
    std::filesystem::remove(p);  // the sparse file too, whose size would puzzle a copy
  }
  // A file of /proc reports no size and is read to its end all the same.
  std::string proc;
  EXPECT_EQ(UF_FileLoadLimited("/proc/self/stat", 4096, proc), kFileLoaded);
  EXPECT_FALSE(proc.empty());
}

TEST_F(FileUtilTest, SetAsideMovesTheFileToAFreeDamagedName) {
  std::string p = Path("kept.state");
  std::vector<std::string> names;
  // The three moves can fall within one second, when a timestamp alone would give them the same
  // name.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Test_WriteFile(p, "copy " + std::to_string(i)));
    std::string aside = UF_SetAside(p.c_str());
    ASSERT_EQ(aside.rfind(p + ".damaged-", 0), 0u) << aside;
    EXPECT_FALSE(UF_FileExists(p.c_str()));
    EXPECT_EQ(Test_ReadFile(aside), "copy " + std::to_string(i));  // an earlier copy is never overwritten
    names.push_back(aside);
  }
  // Checked for the first copy only, as a later one may need a longer name to stay distinct.
  EXPECT_EQ(names[0].size(), p.size() + std::string(".damaged-YYYYMMDD-HHMMSS").size());
  EXPECT_EQ(UF_SetAside(Path("missing").c_str()), "");
}

TEST_F(FileUtilTest, CopyConcatenatesSourcesAndSkipsMissingOnes) {
  std::string a = Path("a"), b = Path("b"), dest = Path("dest");
  Test_WriteFile(a, "one\n");
  Test_WriteFile(b, "two\n");
  Test_WriteFile(dest, "old content that must go");
  // The null pointer ends the source list. The two sources bring 4 bytes each and the missing one
  // adds nothing, hence 8.
  EXPECT_EQ(UF_FileCopy(dest.c_str(), a.c_str(), Path("nope").c_str(), b.c_str(), nullptr), 8);
  EXPECT_EQ(Test_ReadFile(dest), "one\ntwo\n");
  // With no readable source the destination is still emptied, and the result is 0 rather than an
  // error.
  EXPECT_EQ(UF_FileCopy(dest.c_str(), Path("nope").c_str(), nullptr), 0);
  EXPECT_TRUE(UF_FileExists(dest.c_str()));
  EXPECT_EQ(Test_ReadFile(dest), "");
}

TEST_F(FileUtilTest, CreatedFilesFollowTheCreationMask) {
  // The mask belongs to the whole process, so it is put back before the first assertion that could
  // leave the test early.
  mode_t old = ::umask(077);
  std::string p = Path("masked");
  UF_FilePrint(p.c_str(), kFileReplace, "x");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // A creation mode of 0777 less the mask 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Files of the temporary directory are never written through a link and
// are re-created 0600 whenever they are replaced.
class TmpFileTest : public testing::Test {
 protected:
  // The process id keeps test processes running at the same time off each other's path in the
  // shared temporary directory.
  void SetUp() override {
    name_ = "halvex-uf-test-" + std::to_string(::getpid());
    path_ = Path_Tmp(name_);
    target_ = Test_ScratchDir("tmp_target") + "/victim";
    Test_WriteFile(target_, "precious");
  }
  // Unlinking removes a planted link itself and leaves its target; a path that is already gone
  // does no harm.
  void TearDown() override { ::unlink(path_.c_str()); }
  std::string name_, path_, target_;
};

TEST_F(TmpFileTest, ReplacingRemovesAPlantedLinkInsteadOfFollowingIt) {
  ASSERT_EQ(::symlink(target_.c_str(), path_.c_str()), 0);
  EXPECT_EQ(UF_FileSave(path_.c_str(), "new", 3, kFileReplace), 3);
  EXPECT_EQ(Test_ReadFile(target_), "precious");
  struct stat st {};
  // Looks at the path itself, since a plain stat would follow a link and report the target.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Test_ReadFile(path_), "new");

  ::unlink(path_.c_str());
  ASSERT_EQ(::symlink(target_.c_str(), path_.c_str()), 0);
  // The source is the link's own target: opening the destination through the link would truncate
  // "precious" before its 8 bytes were read.
  EXPECT_EQ(UF_FileCopy(path_.c_str(), target_.c_str(), nullptr), 8);
  EXPECT_EQ(Test_ReadFile(target_), "precious");
}

TEST_F(TmpFileTest, AppendingRefusesALink) {
  ASSERT_EQ(::symlink(target_.c_str(), path_.c_str()), 0);
  std::string out = captured_stdout_of([&] { EXPECT_EQ(UF_FilePrint(path_.c_str(), kFileAppend, "evil"), -1); });
  EXPECT_NE(out.find("UF_FilePrint: can't access"), std::string::npos);
  EXPECT_EQ(Test_ReadFile(target_), "precious");
}

TEST_F(TmpFileTest, ReplacingAnExistingOnlyFileStillNeedsItToExist) {
  // Replacing here creates a new file, so existence has to be established first or this mode would
  // create what it must only replace.
  EXPECT_LT(UF_FileSave(path_.c_str(), "x", 1, kFileReplaceExisting), 0);
  EXPECT_FALSE(UF_FileExists(path_.c_str()));
  Test_WriteFile(path_, "old");
  EXPECT_EQ(UF_FileSave(path_.c_str(), "x", 1, kFileReplaceExisting), 1);
  EXPECT_EQ(Test_ReadFile(path_), "x");
}

// The directory for files handed to commands is used only when nobody else
// can have put anything there; otherwise a fresh one is made beside it.
TEST_F(FileUtilTest, PrivateDirIsUsedOnlyWhenItIsOursAlone) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool kept;
  } cases[] = {
      {"missing", [](const std::string&) {}, true},
      {"ours", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, true},
      {"open to others", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, false},
      {"link to a directory", [this](const std::string& p) {
         ::mkdir(Path("elsewhere").c_str(), 0700);
         ::symlink(Path("elsewhere").c_str(), p.c_str());
       }, false},
      {"regular file", [](const std::string& p) { Test_WriteFile(p, "x"); }, false},
  };
  for (const auto& c : cases) {
    std::string name = std::string("private-") + std::to_string(&c - cases);
    std::string fixed = dir_ + "/" + name;
    c.plant(fixed);
    std::string got = UF_PrivateDir(dir_.c_str(), name.c_str());
    ASSERT_FALSE(got.empty()) << c.name;
    // A row marked as kept must get the fixed path back; the others must get a different one.
    EXPECT_EQ(got == fixed, c.kept) << c.name << ": " << got;
    // The substitute's name starts with the fixed path, which places it in the same parent
    // directory.
    EXPECT_EQ(got.rfind(fixed, 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(UF_IsPrivateDir(got.c_str()), 1) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(got.c_str(), &st), 0);
    // The wider mask also rules out the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
  }
  EXPECT_EQ(UF_IsPrivateDir(Path("nothing").c_str()), 0);
}

}  // namespace
