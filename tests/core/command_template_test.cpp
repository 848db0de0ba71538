/*
 * Checks Template_Format, which fills a shell command template with text and integer arguments,
 * quotes each text for the place where it stands, and returns 1, or 0 for a template it refuses.
 * The first tests compare the generated text. The next ones run it with /bin/sh and compare the
 * bytes that reach the program, with a marker file that would appear if part of a value were run
 * as a command. The last ones take the template files from the source tree and have shellcheck or
 * the shell's own parser judge the resulting scripts.
 */
#include "core/command_template.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

TEST(CommandTemplateTest, ConversionsTakeTheirArgumentsInOrder) {
  std::vector<TemplateArg> args = {TemplateText("root"), TemplateText("pa ss"), TemplateText("esx.local"),
                                   TemplateInteger(1)};
  // The template has no quotes of its own: the single quotes in the result come with the values,
  // which keeps "pa ss" one shell word. %ls is handled like %s, and %% gives one percent sign.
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

TEST(CommandTemplateTest, ValuesAreQuotedForTheirShellContext) {
  // The second text holds the characters that matter to the shell. Outside quotes a value is put
  // in single quotes, with a quote inside it written as '\''. Within double quotes, a backslash
  // goes before each double quote, dollar sign, backtick and backslash, and a single quote stays
  // as it is. Inside $( ) quoting starts afresh, even when the substitution itself stands in
  // double quotes.
  std::vector<TemplateArg> args = {TemplateText("ro ot"), TemplateText("a\"b$c`d\\e'f"), TemplateInteger(7)};
  const struct {
    // Quotes count only where the shell sees them. The apostrophe in a comment or a here-document
    // body opens nothing, but the # in a#b is inside a word and begins no comment, so the quote
    // after it does count. A backtick substitution ends at the next backtick even with a quote
    // open inside it, so the %s after it is back in double quotes.
    const char* tmpl;
    // Text is refused inside single quotes, right after a backslash or an unescaped dollar sign,
    // inside backticks and in a here-document body. An integer is accepted in single quotes, as
    // the last case shows.
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"ssh %s@%s\n", "ssh 'ro ot'@'a\"b$c`d\\e'\\''f'\n"},
      {"ssh \"%s@%s\"\n", "ssh \"ro ot@a\\\"b\\$c\\`d\\\\e'f\"\n"},
      {"x=\"$(echo %s)\"", "x=\"$(echo 'ro ot')\""},
      {"x=\"$( (echo) ; echo \"%s\")\"", "x=\"$( (echo) ; echo \"ro ot\")\""},
      {"# it's %s\nX=%s", "# it's 'ro ot'\nX='a\"b$c`d\\e'\\''f'"},
      {"a#b '%s'", nullptr},
      {"echo '%s'", nullptr},
      {"echo 'it''%s'", nullptr},
      {"echo \\%s", nullptr},
      {"echo $%s", nullptr},
      {"echo \"$%s\"", nullptr},
      {"echo \\$%s \"\\$%s\"", "echo \\$'ro ot' \"\\$a\\\"b\\$c\\`d\\\\e'f\""},
      {"echo `echo %s`", nullptr},
      {"echo \"`echo '` %s", "echo \"`echo '` ro ot"},
      {"cat <<EOF\n%s\nEOF\n", nullptr},
      {"cat <<'EOF'\nit's\nEOF\nX=%s", "cat <<'EOF'\nit's\nEOF\nX='ro ot'"},
      {"cat <<-EOF; echo hi\n\tit's\n\tEOF\nX=%s", "cat <<-EOF; echo hi\n\tit's\n\tEOF\nX='ro ot'"},
      {"cat <<<\"%s\"", "cat <<<\"ro ot\""},
      {"n='%d' %s", "n='7' 'ro ot'"},
  };
  std::vector<TemplateArg> text_first = {args[0], args[1]};
  for (const auto& c : cases) {
    std::string out;
    std::string_view t(c.tmpl);
    const std::vector<TemplateArg> with_number = {TemplateInteger(7), args[0]};
    // Arguments are matched by position and kind, so the template that begins with %d needs the
    // list with the integer first.
    const auto& use = t.starts_with("n=") ? with_number : text_first;
    int ok = Template_Format(c.tmpl, use, out);
    if (!c.expected) {
      EXPECT_EQ(ok, 0) << c.tmpl << " gave " << out;
    } else {
      EXPECT_EQ(ok, 1) << c.tmpl;
      EXPECT_EQ(out, c.expected) << c.tmpl;
    }
  }
}

// Values quoted for where they stand reach the program as the exact bytes.
TEST(CommandTemplateTest, QuotedValuesArriveUnchangedInEveryContext) {
  std::string dir = Test_ScratchDir("template_contexts");
  std::string marker = dir + "/pwned";
  // The value holds both kinds of quote, a backslash, a comment sign and a final line feed. Its
  // three touch commands, in $( ), in backticks and after a semicolon, would each create the
  // marker if the shell ran them.
  std::string evil = "'\"$(touch " + marker + ")`touch " + marker + "`\\\" ; touch " + marker + " # x y\n";
  std::vector<TemplateArg> args = {TemplateText(evil)};
  // The doubled percent sign leaves a %s for the shell's printf, and only the single one takes the
  // value. The bar printed after the value shows whether its final line feed arrived.
  for (const char* tmpl : {"printf '%%s|' %s", "printf '%%s|' \"%s\"", "printf '%%s|' \"$(printf '%%s' %s)\"",
                           "printf '%%s|' \"<%s>\" # it's\n", "printf '%%s|' \"$(printf '%%s' \"%s\")\""}) {
    std::string script;
    ASSERT_EQ(Template_Format(tmpl, args, script), 1) << tmpl;
    CommandResult r = Test_Run({"/bin/sh", "-c", script});
    EXPECT_EQ(r.status, 0) << tmpl;
    // No template has both an angle bracket and a $( ), so at most one of the two changes below
    // applies. The value ends in exactly one line feed, so cutting one character matches what the
    // substitution drops.
    std::string expected = evil + "|";
    if (std::string_view(tmpl).find('<') != std::string_view::npos) expected = "<" + evil + ">|";
    // Command substitution drops trailing line feeds.
    if (std::string_view(tmpl).find("$(") != std::string_view::npos) expected = evil.substr(0, evil.size() - 1) + "|";
    EXPECT_EQ(r.output, expected) << tmpl << "\n" << script;
  }
  // One check after the loop is enough, since a marker made by any of the runs would still be
  // there.
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(CommandTemplateTest, QuotedValuesReachTheShellAsData) {
  std::string dir = Test_ScratchDir("template_quote");
  std::string marker = dir + "/pwned";
  // Between plain single quotes, the value's first quote would close the string and the $( ) would
  // run. Inserted bare, the semicolon would start the second touch.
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
  // Without shellcheck on the host the test is skipped, not failed.
  if (Test_Run({"shellcheck", "--version"}).status != 0) GTEST_SKIP() << "shellcheck is not installed";
  std::string source = std::string(HALVEX_SOURCE_DIR) + "/install/command/";
  std::string dir = Test_ScratchDir("shipped_templates");
  std::vector<std::string> files;
  for (const char* name : {"command.shutdown", "command.poweroff", "command.hibernate", "command.wall", "command.KVM",
                           "command.Xen", "command.ESX4"})
    files.push_back(source + name);

  // The two lists differ in the kind of the fourth argument, an integer here and a text for the
  // vCenter templates, so each template must be paired with its own list.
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
    // The formatted script joins the files taken as they stand, so one loop checks both.
    files.push_back(out);
  }
  for (const std::string& f : files) {
    // The -s option makes shellcheck judge each file as plain sh, whatever its first line names,
    // and a finding gives a non-zero status.
    CommandResult r = Test_Run({"shellcheck", "-s", "sh", f});
    EXPECT_EQ(r.status, 0) << f << "\n" << r.output;
  }
}

}  // namespace

namespace {

// Every shipped template and every fuzz seed, formatted with values full of
// quotes, substitutions and spaces, is a script the shell can parse.
TEST(CommandTemplateTest, GeneratedScriptsParseWithHostileValues) {
  std::string dir = Test_ScratchDir("template_parse");
  std::vector<std::string> sources;
  for (const char* name : {"command.ESX65.template", "command.ESX65.Exit.template", "command.ESX5.template",
                           "command.VMVCenter.template", "command.VMVCenter.Exit.template"}) {
    sources.push_back(std::string(HALVEX_SOURCE_DIR) + "/install/command/" + name);
    sources.push_back(std::string(HALVEX_SOURCE_DIR) + "/fuzz/corpus/fuzz_command_template/" + name);
  }
  const std::vector<std::string> hostile = {"it's", "a \"b\" c", "$(reboot)", "`reboot`", "x; reboot #", "\\", "",
                                            "line\nbreak", "${HOME}"};
  int formatted = 0;
  for (const std::string& source : sources) {
    std::string tmpl = Test_ReadFile(source);
    if (tmpl.empty()) continue;  // a seed may be missing
    for (std::size_t v = 0; v < hostile.size(); ++v) {
      const std::string& a = hostile[v];
      // Each value is paired with the next one, and the last wraps round to the first, so every
      // value is used in both roles.
      const std::string& b = hostile[(v + 1) % hostile.size()];
      std::vector<TemplateArg> vm = {TemplateText(a), TemplateText(b), TemplateText(a), TemplateInteger(1)};
      std::vector<TemplateArg> vcenter = {TemplateText(a), TemplateText(b), TemplateText(a),
                                          TemplateText(b), TemplateText(a), TemplateText(b)};
      bool is_vcenter = source.find("VMVCenter") != std::string::npos;
      std::string script;
      ASSERT_EQ(Template_Format(tmpl, is_vcenter ? vcenter : vm, script), 1) << source;
      std::string path = dir + "/script.sh";
      ASSERT_TRUE(Test_WriteFile(path, script));
      // With -n the shell only parses the script and runs none of its commands, which matters
      // because the values name reboot.
      CommandResult r = Test_Run({"sh", "-n", path});
      EXPECT_EQ(r.status, 0) << source << " with " << a << "\n" << r.output << "\n" << script;
      ++formatted;
    }
  }
  // Five templates with nine values make 45 scripts, and the seeds that exist add to that. The
  // minimum keeps the test from passing when the files could not be read and were all skipped.
  EXPECT_GE(formatted, 5 * static_cast<int>(hostile.size()));
}

}  // namespace
