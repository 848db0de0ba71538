#include "core/command_template.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

TEST(CommandTemplateTest, ConversionsTakeTheirArgumentsInOrder) {
  std::vector<TemplateArg> args = {TemplateText("root"), TemplateText("pa ss"), TemplateText("esx.local"),
                                   TemplateInteger(1)};
  std::string out;
  ASSERT_EQ(Template_Format("ssh %ls@%ls -p %ls guest=%d 100%%\n", args, out), 1);
  EXPECT_EQ(out, "ssh 'root'@'pa ss' -p 'esx.local' guest=1 100%\n");
  // Fewer conversions than arguments is fine: the rest is unused.
  ASSERT_EQ(Template_Format("user=%s", args, out), 1);
  EXPECT_EQ(out, "user='root'");
}

TEST(CommandTemplateTest, MalformedTemplatesAreRefused) {
  std::vector<TemplateArg> args = {TemplateText("a"), TemplateText("b"), TemplateText("c"), TemplateInteger(0)};
  const char* refused[] = {
      "%s %s %s %d %s",  // a fifth conversion
      "%n",              // writes through a pointer in printf
      "%x",              // other conversions
      "%d",              // the integer is the fourth argument, not the first
      "%s %s %s %s",     // the fourth argument is no text
      "trailing %",      // a lone percent at the end
      "%-10s",           // flags and widths are not part of the language
  };
  std::string out;
  for (const char* t : refused) EXPECT_EQ(Template_Format(t, args, out), 0) << t;
}

TEST(CommandTemplateTest, QuotedValuesReachTheShellAsData) {
  std::string dir = Test_ScratchDir("template_quote");
  std::string marker = dir + "/pwned";
  std::string evil = "'$(touch " + marker + ")'; touch " + marker + " #";
  std::vector<TemplateArg> args = {TemplateText(evil)};
  std::string script;
  ASSERT_EQ(Template_Format("printf '%%s\\n' %s", args, script), 1);
  CommandResult r = Test_Run({"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, evil + "\n");
  EXPECT_FALSE(Test_WaitFor([&] { return access(marker.c_str(), F_OK) == 0; }, 0));
}

}  // namespace

namespace {

// The shipped command files, and the templates once formatted with values
// that need quoting, are clean shell scripts.
TEST(CommandTemplateTest, ShippedCommandFilesAreShellcheckClean) {
  if (Test_Run({"shellcheck", "--version"}).status != 0) GTEST_SKIP() << "shellcheck is not installed";
  std::string source = std::string(HALVEX_SOURCE_DIR) + "/install/command/";
  std::string dir = Test_ScratchDir("shipped_templates");
  std::vector<std::string> files;
  for (const char* name : {"command.shutdown", "command.poweroff", "command.hibernate", "command.wall", "command.KVM",
                           "command.Xen", "command.ESX4"})
    files.push_back(source + name);

  std::vector<TemplateArg> vm = {TemplateText("root"), TemplateText("p w x"), TemplateText("esx.example"),
                                 TemplateInteger(1)};
  std::vector<TemplateArg> vcenter = {TemplateText("admin"), TemplateText("p w"), TemplateText("vc.example"),
                                      TemplateText("vm1, vm2"), TemplateText("root"), TemplateText("hp")};
  struct {
    const char* name;
    const std::vector<TemplateArg>* args;
  } templates[] = {{"command.ESX65.template", &vm},
                   {"command.ESX65.Exit.template", &vm},
                   {"command.ESX5.template", &vm},
                   {"command.VMVCenter.template", &vcenter},
                   {"command.VMVCenter.Exit.template", &vcenter}};
  for (const auto& t : templates) {
    std::string script;
    ASSERT_EQ(Template_Format(Test_ReadFile(source + t.name), *t.args, script), 1) << t.name;
    std::string out = dir + "/" + t.name + ".sh";
    ASSERT_TRUE(Test_WriteFile(out, script));
    files.push_back(out);
  }
  for (const std::string& f : files) {
    CommandResult r = Test_Run({"shellcheck", "-s", "sh", f});
    EXPECT_EQ(r.status, 0) << f << "\n" << r.output;
  }
}

}  // namespace
