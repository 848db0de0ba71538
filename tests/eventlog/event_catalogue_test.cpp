#include "eventlog/event_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

// Keeps an entry without a text apart from one whose text is empty: "name3=" gives "", while an
// untouched entry gives "<null>".
std::string text_of(const EventEntry& entry) { return entry.text ? entry.text.get() : "<null>"; }

TEST(EventCatalogueTest, LinesFillTextsAndLevelsWithinTheTableRange) {
  struct Case {
    EventTable table;
    std::string_view line;
    int number;
    const char* text;  // expected text of entry `number`, "<null>" when none
    int level;
  } cases[] = {
      {EventTable::Common, "name3=Power failure = on battery", 3, "Power failure = on battery", 0},
      {EventTable::Common, "name3=", 3, "", 0},
      {EventTable::Common, "name24=too far", 23, "<null>", 0},
      {EventTable::MibV4, "name59=last MIBv4", 59, "last MIBv4", 0},
      {EventTable::MibV5, "name52=beyond MIBv5", 51, "<null>", 0},
      {EventTable::Sensor, "name18=last sensor", 18, "last sensor", 0},
      {EventTable::Common, "name0=zero", 1, "<null>", 0},
      {EventTable::Common, "name=no number", 1, "<null>", 0},
      {EventTable::Common, "name1 without equals", 1, "<null>", 0},
      {EventTable::Common, ";name1=comment", 1, "<null>", 0},
      {EventTable::Common, "[name1=section]", 1, "<null>", 0},
      {EventTable::Common, " name1=indented", 1, "<null>", 0},
      {EventTable::Common, "level2=3", 2, "<null>", 3},
      {EventTable::Common, "level2=259", 2, "<null>", 3},
      {EventTable::Common, "level2=-1", 2, "<null>", 255},
      {EventTable::Common, "level2", 2, "<null>", 0},
      {EventTable::Common, std::string_view("name2=a\0hidden", 14), 2, "a", 0},
      {EventTable::Common, "name99999999999999999999=overflow", 1, "<null>", 0},
  };
  for (const Case& c : cases) {
    EventCatalogue catalogue;
    std::span<EventEntry> table = Catalogue_Table(catalogue, c.table);
    Catalogue_ApplyLine(table, c.line);
    EXPECT_EQ(text_of(table[c.number - 1]), c.text) << c.line;
    EXPECT_EQ(table[c.number - 1].level, c.level) << c.line;
  }
}

TEST(EventCatalogueTest, LaterLinesReplaceAndLineEndsDoNotMatter) {
  // The two texts differ only in their line ends, so a carriage return left in a text would make
  // the comparison fail for the second one. The "[Common]" line is skipped, and the second name1
  // line replaces the first.
  EventCatalogue unix_file, windows_file;
  Catalogue_ParseText(unix_file.common, "[Common]\nname1=first\nname1=Agent started\nlevel1=1\nname2=b\n");
  Catalogue_ParseText(windows_file.common, "[Common]\r\nname1=first\r\nname1=Agent started\r\nlevel1=1\r\nname2=b\r\n");
  for (EventCatalogue* c : {&unix_file, &windows_file}) {
    EXPECT_EQ(text_of(c->common[0]), "Agent started");
    EXPECT_EQ(c->common[0].level, 1);
    EXPECT_EQ(text_of(c->common[1]), "b");
  }
}

TEST(EventCatalogueTest, LongLinesAreReadInPiecesOf511Bytes) {
  EventCatalogue catalogue;
  // "name1=" and 505 characters fill exactly 511 bytes. The rest of the same line is then taken as
  // a line of its own, so "name2=tail" sets entry 2. A different piece size would need a different
  // 505.
  std::string line = "name1=" + std::string(505, 'x') + "name2=tail\n";
  Catalogue_ParseText(catalogue.common, line);
  EXPECT_EQ(text_of(catalogue.common[0]), std::string(505, 'x'));
  EXPECT_EQ(text_of(catalogue.common[1]), "tail");
}

TEST(EventCatalogueTest, LanguageSwitchKeepsLevelsAndMissingFilesLeaveTables) {
  std::string base = Test_ScratchDir("catalogue");
  for (const char* language : {"A", "B"}) std::filesystem::create_directories(base + "/language/" + language);
  ASSERT_TRUE(Test_WriteFile(base + "/language/A/event-common.ini", "name5=held\nlevel5=2\n"));
  ASSERT_TRUE(Test_WriteFile(base + "/language/A/event-MIBv4.ini", "name3=power failure\nlevel3=2\n"));
  ASSERT_TRUE(Test_WriteFile(base + "/language/B/event-common.ini", "name5=angehalten\n"));

  EventCatalogue catalogue;
  Catalogue_Load(catalogue, base, "A");
  EXPECT_EQ(text_of(catalogue.common[4]), "held");
  // Drops the texts but not the levels. Language B has no level5 line, so the level 2 seen after
  // the next load still comes from A.
  Catalogue_Free(catalogue);
  EXPECT_EQ(text_of(catalogue.common[4]), "<null>");
  EXPECT_EQ(catalogue.common[4].level, 2);
  Catalogue_Load(catalogue, base, "B");
  EXPECT_EQ(text_of(catalogue.common[4]), "angehalten");
  EXPECT_EQ(catalogue.common[4].level, 2);
  EXPECT_EQ(text_of(catalogue.mibv4[2]), "<null>") << "B has no MIBv4 file; the freed table stays empty";
  EXPECT_EQ(catalogue.mibv4[2].level, 2);
  EXPECT_EQ(Catalogue_LoadFile((base + "/language/B/missing.ini").c_str(), catalogue.common), 0);
}

// The installed language files: every event has a text and a level, the
// common texts take exactly their arguments, set-events are Warning or
// Severity and their clearing events Information, and all text is UTF-8.
bool valid_utf8(std::string_view s) {
  // The loop header has no step: i moves on by the length of the character just checked.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 110 means 2 bytes, 1110 means 3 and 11110 means 4. For
    // example 0xe4 >> 4 is 14, so three bytes. A continuation byte in first place matches none of
    // them and gives 0, which is rejected below along with a character cut off by the end of the
    // text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

int count_of(std::string_view text, std::string_view what) {
  int n = 0;
  // The search goes on one character after each hit, so "%%" counts as two percent signs.
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EventCatalogueTest, InstalledLanguagesAreComplete) {
  const int common_args[19] = {0, 0, 2, 1, 2, 2, 1, 0, 0, 0, 1, 2, 2, 1, 2, 0, 0, 0, 0};
  const std::vector<int> set_events[3] = {
      {1, 3, 5, 7, 9, 11, 13, 15, 17, 18, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43, 45, 48, 50, 52, 54, 56, 58},
      {1, 3, 5, 7, 9, 11, 13, 14, 15, 17, 19, 21, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50},
      {1, 3, 5, 7, 9, 11, 13, 15, 17}};
  for (const char* language : {"English", "Traditional Chinese", "Simplified Chinese", "Polish"}) {
    EventCatalogue catalogue;
    Catalogue_Load(catalogue, HALVEX_SOURCE_DIR "/install", language);
    for (int n = 1; n <= 19; ++n) {
      const EventEntry& e = catalogue.common[n - 1];
      ASSERT_TRUE(e.text) << language << " common " << n;
      EXPECT_TRUE(valid_utf8(e.text.get())) << language << " common " << n;
      EXPECT_EQ(count_of(e.text.get(), "%s"), common_args[n - 1]) << language << " common " << n;
      EXPECT_EQ(count_of(e.text.get(), "%") - count_of(e.text.get(), "%s"), 0) << language << " common " << n;
      EXPECT_GE(e.level, 1) << language << " common " << n;
      EXPECT_LE(e.level, 3) << language << " common " << n;
    }
    for (EventTable t : {EventTable::MibV4, EventTable::MibV5, EventTable::Sensor}) {
      std::span<EventEntry> table = Catalogue_Table(catalogue, t);
      const std::vector<int>& sets = set_events[static_cast<int>(t)];
      for (std::size_t i = 0; i < table.size(); ++i) {
        int n = static_cast<int>(i) + 1;
        ASSERT_TRUE(table[i].text) << language << " table " << int(t) << " event " << n;
        EXPECT_TRUE(valid_utf8(table[i].text.get())) << language << " table " << int(t) << " event " << n;
        EXPECT_EQ(std::string(table[i].text.get()).find('%'), std::string::npos) << language << " event " << n;
        bool is_set = std::find(sets.begin(), sets.end(), n) != sets.end();
        if (is_set)
          EXPECT_GE(table[i].level, 2) << language << " table " << int(t) << " event " << n;
        else
          EXPECT_EQ(table[i].level, 1) << language << " table " << int(t) << " event " << n;
      }
    }
  }
}

}  // namespace
