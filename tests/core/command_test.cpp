#include "core/command.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/scratch.h"
#include "util/file_util.h"

namespace {

const std::vector<TemplateArg> kVcenterArgs = {TemplateText("a"), TemplateText("p"), TemplateText("vc"),
                                               TemplateText("vm"), TemplateText("h"), TemplateText("hp")};

TEST(CommandTest, LongVcenterTemplatesAreFormattedInTwoPassesWithTheSameValues) {
  std::string path = Test_ScratchDir("command_vcenter") + "/command.VMVCenter0";
  // 5000 characters: a conversion in each pass, the rest filler.
  std::string tmpl = "%s" + std::string(3498, 'x') + "%s" + std::string(1498, 'y');
  ASSERT_EQ(tmpl.size(), 5000u);
  ASSERT_EQ(Command_WriteTemplate(tmpl, kVcenterArgs, path, true), 1);
  EXPECT_TRUE(Test_ReadFile(path) == "'a'" + std::string(3498, 'x') + "'a'" + std::string(1498, 'y'));
  // Unsplit (the exit-maintenance form) it is one pass, cut at 4095 characters.
  ASSERT_EQ(Command_WriteTemplate(tmpl, kVcenterArgs, path, false), 1);
  std::string one_pass = "'a'" + std::string(3498, 'x') + "'p'" + std::string(1498, 'y');
  EXPECT_TRUE(Test_ReadFile(path) == one_pass.substr(0, 4095));
}

TEST(CommandTest, ARefusedTemplateWritesNothing) {
  std::string path = Test_ScratchDir("command_refused") + "/command.ESX65";
  Test_WriteFile(path, "previous");
  std::string tmpl = std::string(3600, 'x') + "%n";  // the bad conversion lies in the second pass
  EXPECT_EQ(Command_WriteTemplate(tmpl, kVcenterArgs, path, true), 0);
  EXPECT_EQ(Test_ReadFile(path), "previous");
}

TEST(CommandTest, CommandLinesQuoteTheirPaths) {
  EXPECT_EQ(Command_Line("/opt/my dir/command.wall", "/tmp/it's"), "'/opt/my dir/command.wall' '/tmp/it'\\''s'");
  EXPECT_EQ(Command_OsPath(3), "");
  EXPECT_NE(Command_OsPath(2).find("/command/command.hibernate"), std::string::npos);
}

}  // namespace
