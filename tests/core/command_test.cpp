#include "core/command.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/agent_harness.h"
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
  // Unsplit (the exit-maintenance form) it is one pass, written whole.
  ASSERT_EQ(Command_WriteTemplate(tmpl, kVcenterArgs, path, false), 1);
  EXPECT_TRUE(Test_ReadFile(path) == "'a'" + std::string(3498, 'x') + "'p'" + std::string(1498, 'y'));
}

// A list of a few thousand machines' names makes a file far longer than one
// formatting buffer; it must still be a whole script holding the whole list.
TEST(CommandTest, ALongVmListIsWrittenWhole) {
  std::string dir = Test_ScratchDir("command_long_list");
  std::string list;
  for (int i = 0; list.size() < 4000; ++i) list += "vm-" + std::to_string(i) + (i % 2 ? ", " : ";");
  list.resize(4000);
  std::vector<TemplateArg> args = {TemplateText("admin"), TemplateText("it's"), TemplateText("vc.example"),
                                   TemplateText(list),    TemplateText("root"), TemplateText("$(x)")};
  for (const char* name : {"command.VMVCenter.template", "command.VMVCenter.Exit.template"}) {
    std::string tmpl = Test_ReadFile(std::string(HALVEX_SOURCE_DIR) + "/install/command/" + name);
    ASSERT_FALSE(tmpl.empty()) << name;
    std::string path = dir + "/" + name + ".sh";
    ASSERT_EQ(Command_WriteTemplate(tmpl, args, path, std::string(name).find("Exit") == std::string::npos), 1);
    CommandResult syntax = Test_Run({"sh", "-n", path});
    EXPECT_EQ(syntax.status, 0) << name << "\n" << syntax.output;
    // The settings part of the script hands the shell the list unchanged.
    std::string script = Test_ReadFile(path);
    std::size_t end = script.find("\nHOST_PASSWORD=");
    ASSERT_NE(end, std::string::npos) << name;
    end = script.find('\n', end + 1);
    CommandResult values = Test_Run({"sh", "-c", script.substr(0, end) + "\nprintf '%s' \"$VM_LIST\""});
    EXPECT_EQ(values.status, 0) << name;
    EXPECT_TRUE(values.output == list) << name << ": " << values.output.size() << " bytes";
  }
}

TEST(CommandTest, AFileThatCannotBeWrittenIsReported) {
  std::string path = Test_ScratchDir("command_unwritable") + "/no/such/dir/command.ESX65";
  testing::internal::CaptureStdout();
  EXPECT_EQ(Command_WriteTemplate("X=%s\n", kVcenterArgs, path, false), -1);
  testing::internal::GetCapturedStdout();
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
