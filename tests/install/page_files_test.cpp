// The installed page files: no inline script of any kind (so the
// Content-Security-Policy can forbid it), and every variable where the
// template engine writes its value (element text or a quoted attribute).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "web/template.h"

namespace {

// Every name answers this mark: a path, so it stands anywhere the engine
// writes a value.
constexpr char kMark[] = "/@@value@@";

void marking_provider(std::FILE* out, const char*, int, const char* const*) {
  WebReply_Clear();
  WebReply_Emit(out, kMark);
}

std::vector<std::filesystem::path> page_files() {
  std::vector<std::filesystem::path> pages;
  const std::filesystem::path root = std::string(HALVEX_SOURCE_DIR) + "/install/httpd/htdocs";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().extension() == ".asp") pages.push_back(entry.path());
  return pages;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PageFilesTest, PagesCarryNoInlineScript) {
  const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>|<[a-zA-Z][^>]*\son[a-zA-Z]+\s*=|javascript:)",
                                 std::regex::icase);
  const auto pages = page_files();
  ASSERT_GT(pages.size(), 15u);
  for (const auto& page : pages) {
    const std::string text = Test_ReadFile(page.string());
    std::smatch found;
    EXPECT_FALSE(std::regex_search(text, found, inline_script)) << page << ": " << found.str();
  }
}

TEST(PageFilesTest, EveryVariableLandsWhereItsValueIsWritten) {
  Template_SetValueProvider(marking_provider);
  Template_SetMessages(kMark, kMark, kMark);
  for (const auto& page : page_files()) {
    const std::string text = Test_ReadFile(page.string());
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    Template_ExpandText(text, nullptr, page.filename() == "message.asp", out);
    std::fclose(out);
    const std::string expanded(data, size);
    std::free(data);
    EXPECT_EQ(count(expanded, kMark), count(text, "<% ")) << page;
  }
  Template_SetValueProvider(nullptr);
  Template_SetMessages("", "", "");
}

}  // namespace
