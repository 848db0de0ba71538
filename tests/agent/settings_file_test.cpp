// The real agent and its agent.ini: created with defaults when missing,
// migrated and rewritten when old, left alone when current.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "build_config.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

// Works on the agent.ini of the stub installation itself and deletes it before and after each
// test, so a test starts without the file and leaves none to the next.
class AgentSettingsFileTest : public testing::Test {
 protected:
  void SetUp() override { ::unlink(ini_.c_str()); }
  void TearDown() override { ::unlink(ini_.c_str()); }

  // Starts the agent, lets it finish its start sequence, and stops it.
  void RunAgentOnce() {
    AgentProcess agent;
    // Leaves agent.ini to the agent, which must meet the file exactly as the test prepared it, or
    // none at all.
    agent.write_settings = false;
    ASSERT_TRUE(agent.Start()) << agent.last_error;
    ASSERT_TRUE(Test_WaitFor([&] { return Test_ReadFile(ini_).size() > 0; }, 5000));
    agent.Signal(SIGTERM);
    // The process must be gone before the caller reads or replaces agent.ini, or the two could get
    // in each other's way.
    EXPECT_TRUE(agent.WaitEnded());
  }

  std::string ini_ = Test_InstallPath("agent.ini");
};

TEST_F(AgentSettingsFileTest, MissingFileIsCreatedWithDefaults) {
  RunAgentOnce();
  std::string text = Test_ReadFile(ini_);
  EXPECT_EQ(text.rfind("[Format]\nVersion=7\nRestart=No\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nUser0=admin\n"), std::string::npos);
  EXPECT_NE(text.find("\n[SNMP Server]\nListen Port=161\nNumber=1\nIP1=0.0.0.0\n"), std::string::npos);
  // [End] closes the file, so finding it last shows that the text was written to its end.
  EXPECT_TRUE(text.ends_with("\n[End]\n"));
  struct stat st {};
  ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so exactly 0600 is
  // required: the file holds the accounts and only its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AgentSettingsFileTest, OldFileIsMigratedAndCurrentFileKept) {
  ASSERT_TRUE(Test_WriteFile(ini_, "[Format]\nVersion=3\n[Web]\nHTTP Port=8080\n[End]\n"));
  RunAgentOnce();
  EXPECT_TRUE(Test_WaitFor([&] { return Test_ReadFile(ini_).rfind("[Format]\nVersion=7\n", 0) == 0; }, 2000));
  std::string text = Test_ReadFile(ini_);
  // A value from the old file survives the migration, while settings it lacked, such as the login
  // lock, are added with their defaults. The key "Locak Time" is matched as the file spells it.
  EXPECT_NE(text.find("\nHTTP Port=8080\n"), std::string::npos);
  EXPECT_NE(text.find("\nEnable Login Lock=Enable\nLogin Retry=5\nLocak Time=10\n"), std::string::npos);

  // The leading comment and the lack of other sections make a rewrite visible, so equality byte
  // for byte shows that the file was left alone.
  std::string current = "; current\n[Format]\nVersion=7\n[End]\n";
  ASSERT_TRUE(Test_WriteFile(ini_, current));
  RunAgentOnce();
  EXPECT_EQ(Test_ReadFile(ini_), current);
}

// A damaged agent.ini (empty, cut inside a section, random bytes, a link to
// /dev/null) after a good run: the agent keeps it aside, loads the last good
// copy with a severity record, and a power failure still shuts the host
// down.
TEST(AgentDamagedSettingsTest, ADamagedFileIsKeptAsideAndTheLastGoodCopyProtects) {
  const TestPorts ports{25700};
  const std::string ini = Test_InstallPath("agent.ini");
  std::string random(600, '\0');
  // A fixed formula gives the same bytes in each run: 13 for i = 0, then 7932 % 251 = 151 for i =
  // 1. Zero bytes occur as well.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
  const struct {
    const char* name;
    std::string damaged;  // "" with link: a link to /dev/null
    bool link;
  } cases[] = {{"empty", "", false}, {"cut", "", false}, {"random", random, false}, {"/dev/null", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the preceding case left, as its log records or its set-aside file could
    // otherwise satisfy the checks below.
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteCardSettings(ports, 3, false));
    const std::string good = Test_ReadFile(ini);
    // The cut depends on the file just written, so it is made here and not in the table. "[Source
    // IP]" has 11 characters, which leaves 19 characters of what follows the header.
    std::string damaged = std::string(c.name) == "cut" ? good.substr(0, good.find("[Source IP]") + 30) : c.damaged;
    if (c.link) {
      ::unlink(ini.c_str());
      ASSERT_EQ(::symlink("/dev/null", ini.c_str()), 0);
    } else {
      ASSERT_TRUE(Test_WriteFile(ini, damaged));
    }
    AgentProcess agent;
    agent.write_settings = false;
    ASSERT_TRUE(agent.Start()) << agent.last_error;
    ASSERT_TRUE(Test_WaitForLog("the last good copy was loaded.")) << Test_EventLog();
    // The trap socket must be open before the trap below is sent, because nothing repeats a lost
    // one.
    ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
    EXPECT_EQ(Test_ReadFile(ini), good);

    std::string aside;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives no exception here but leaves
    // the name empty, which the assertion after the loop reports.
    for (const auto& entry : std::filesystem::directory_iterator(Test_InstallPath(""), error))
      if (entry.path().filename().string().rfind("agent.ini.damaged-", 0) == 0) aside = entry.path().string();
    ASSERT_FALSE(aside.empty());
    if (c.link) {
      // readlink writes no terminator. The zeroed buffer and the size reduced by one keep the text
      // terminated. The link itself must have been moved, not what it points to.
      char target[64] = {};
      EXPECT_GT(::readlink(aside.c_str(), target, sizeof target - 1), 0);
      EXPECT_STREQ(target, "/dev/null");
    } else {
      EXPECT_EQ(Test_ReadFile(aside), damaged);
    }

    ASSERT_EQ(Test_SendCardTrap(ports, 3), "");
    EXPECT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 20000)) << Test_EventLog();
    agent.Signal(SIGTERM);
    // The next case uses the same ports and files, so this agent has to be gone first.
    EXPECT_TRUE(agent.WaitEnded());
  }
  Test_ClearRunFiles();
}

}  // namespace

namespace {

// Started without a locale, the agent still keeps non-ASCII settings when it
// rewrites agent.ini (here after an SNMP SET).
TEST(AgentLocaleTest, NonAsciiSettingsSurviveARewriteWithoutALocale) {
  const TestPorts ports{23700};
  std::string ini = Test_InstallPath("agent.ini");
  Test_ClearRunFiles();
  ASSERT_TRUE(Test_WriteAgentSettings(ports));
  std::string text = Test_ReadFile(ini);
  // The literal is split before the "d" because a hex escape takes in all hex digits that follow:
  // "\xb3d" would be read as one number.
  const std::string location = "Serwerownia \xc5\x81\xc3\xb3" "d\xc5\xba";  // "Serwerownia Łódź"
  std::size_t at = text.find("\nLocation=\n");
  ASSERT_NE(at, std::string::npos) << text;
  // 11 is the length of "\nLocation=\n", both line breaks included, so the empty entry is replaced
  // as a whole.
  text.replace(at, 11, "\nLocation=" + location + "\n");
  ASSERT_TRUE(Test_WriteFile(ini, text));

  ::setenv("LC_ALL", "C", 1);
  AgentProcess agent;
  // The agent inherits LC_ALL=C from the environment at its start. The result is kept in a
  // variable so that the setting is removed before an assertion can leave the test.
  bool started = agent.Start();
  ::unsetenv("LC_ALL");
  ASSERT_TRUE(started) << agent.last_error;
  ASSERT_TRUE(Test_WaitFor([] { return Test_EventLog().find("IPv4-SNMP: OK") != std::string::npos; }, 15000));
  std::string target = "127.0.0.1:" + std::to_string(ports.snmp());
  // The SET changes one integer, the power-failure delay, only to make the agent write its
  // settings. The level authPriv needs both the authentication and the privacy password.
  CommandResult r = Test_Run({"snmpset", "-m", "", "-v3", "-l", "authPriv", "-u", "manager", "-a", "MD5", "-A",
                              build_config::kDefaultUsmAuthPassword, "-x", "DES", "-X",
                              build_config::kDefaultUsmPrivPassword, "-n", "cn1027", target,
                              "1.3.6.1.4.1.3725.2.200.2.3.0", "i", "240"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The new delay in the file proves that the rewrite took place; without this wait the check of
  // the location could read the text the test itself had written.
  ASSERT_TRUE(Test_WaitFor([&] { return Test_ReadFile(ini).find("Power Fail Delay=240\n") != std::string::npos; },
                           5000));
  EXPECT_NE(Test_ReadFile(ini).find("\nLocation=" + location + "\n"), std::string::npos) << Test_ReadFile(ini);
}

}  // namespace
