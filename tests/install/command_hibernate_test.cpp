// The shipped command.hibernate, run on a copy whose host paths and
// systemctl are replaced by scratch files and a fake: it must end with a
// non-zero status whenever the host did not sleep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A systemctl that queues a hibernation unless "refuse" holds a status, and
// then shows a new run of the sleep unit with the result in "result".
const char kFakeSystemctl[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
case "$1" in
  hibernate) echo hibernate >> "$dir/calls"; exit "$(cat "$dir/refuse" 2>/dev/null || echo 0)" ;;
  show)
    case "$3" in
      InvocationID) if [ -f "$dir/calls" ]; then printf 'b2\n900\n'; else printf 'a1\n100\n'; fi ;;
      ActiveState) echo inactive ;;
      Result) cat "$dir/result" ;;
    esac ;;
esac
)sh";

TEST(CommandHibernateTest, ReportsAHibernationThatDidNotHappen) {
  const struct {
    const char* name;
    bool systemd;
    const char* refuse;      // exit status of "systemctl hibernate", or nullptr
    const char* result;      // Result of the sleep unit's run
    const char* power_state; // content of the kernel's power state file
    int status;
  } kCases[] = {
      {"slept", true, nullptr, "success", "", 0},
      {"refused", true, "1", "success", "", 1},
      {"sleep failed", true, nullptr, "exit-code", "", 1},
      {"kernel slept", false, nullptr, "", "freeze mem disk", 0},
      {"no disk state", false, nullptr, "", "freeze mem", 1},
  };
  std::string script = Test_ReadFile(std::string(HALVEX_SOURCE_DIR) + "/install/command/command.hibernate");
  ASSERT_NE(script.find("systemctl hibernate"), std::string::npos);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string dir = Test_ScratchDir(std::string("hibernate-") + std::to_string(&c - kCases));
    std::string copy = replace_all(script, "systemctl", dir + "/fake-ctl");
    copy = replace_all(copy, "/run/systemd/system", dir + (c.systemd ? "" : "/none"));
    copy = replace_all(copy, "/sys/power/state", dir + "/state");
    // Nothing of the host is left for the copy to touch.
    ASSERT_EQ(copy.find("/sys/"), std::string::npos);
    ASSERT_EQ(copy.find("/run/"), std::string::npos);
    ASSERT_TRUE(Test_WriteFile(dir + "/command.hibernate", copy));
    ASSERT_TRUE(Test_WriteFile(dir + "/fake-ctl", kFakeSystemctl));
    ASSERT_EQ(::chmod((dir + "/fake-ctl").c_str(), 0755), 0);
    ASSERT_TRUE(Test_WriteFile(dir + "/result", std::string(c.result) + "\n"));
    ASSERT_TRUE(Test_WriteFile(dir + "/state", std::string(c.power_state) + "\n"));
    if (c.refuse) {
      ASSERT_TRUE(Test_WriteFile(dir + "/refuse", c.refuse));
    }

    CommandResult r = Test_Run({"sh", dir + "/command.hibernate"}, 30000);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (c.systemd) {
      EXPECT_EQ(Test_ReadFile(dir + "/calls"), "hibernate\n");
    } else if (c.status == 0) {
      EXPECT_EQ(Test_ReadFile(dir + "/state"), "disk\n");
    }
  }
}

}  // namespace
