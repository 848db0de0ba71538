// The real agent of a build that leaves the first passwords to the
// installation: on a fresh installation it makes its own, lists them in
// initial-passwords.txt and says so in the event log; the build's default
// passwords then open neither the web pages nor the SNMPv3 user, the listed
// ones open both, and the administrator is told the accounts still have
// their first passwords. When the listing cannot be written, nothing opens
// at all until a later start can list the passwords it makes then.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include "build_config.h"
#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"
#include "web/session.h"

namespace {

const TestPorts kPorts{25300};

// The value after "<label>: " in the listing.
std::string listed(const std::string& listing, const std::string& label) {
  for (const std::string& line : Test_Lines(listing))
    if (line.rfind(label + ": ", 0) == 0) return line.substr(label.size() + 2);
  return "";
}

class FirstPasswordsAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    ::unlink(listing_path_.c_str());
    ::rmdir(listing_path_.c_str());
    ASSERT_TRUE(Test_WriteLoginPages());
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("home.asp"),
                               "<html><body>level=<% LIN_LOGIN_LEVEL %>;notice=<% SYS_DFTPASSWRD %>;</body></html>\n"));
  }
  void TearDown() override {
    ::unlink(listing_path_.c_str());
    ::rmdir(listing_path_.c_str());
    Test_WriteLoginPages();
    Test_ClearRunFiles();
  }

  std::string Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Test_CurlHttp(kPorts.http(), path, extra);
  }
  // The session id of a login with the password, or "" when refused.
  std::string Login(const std::string& user, const std::string& password) {
    const std::string challenge = Test_FieldAfter(Curl("/login.asp"), "challenge=");
    EXPECT_EQ(challenge.size(), kChallengeLength);
    return Test_FieldAfter(Curl("/tarvo/login", {"--data", Test_LoginFields(user, challenge, password)}), "Corvane=");
  }
  CommandResult SnmpGet(const std::string& auth, const std::string& priv) {
    return Test_Run({"snmpget", "-m", "", "-v3", "-l", "authPriv", "-u", "manager", "-a", "MD5", "-A", auth, "-x",
                     "DES", "-X", priv, "-n", "cn1027", "-r", "0", "-t", "2",
                     "127.0.0.1:" + std::to_string(kPorts.snmp()), "1.3.6.1.2.1.1.3.0"});
  }

  const std::string listing_path_ = Test_InstallPath(kFirstPasswordsFile);
};

TEST_F(FirstPasswordsAgentTest, AFreshInstallationOpensOnlyWithTheListedPasswords) {
  // First start on an installation without agent.ini.
  AgentProcess agent;
  agent.write_settings = false;
  agent.launch_command = {HALVEX_OWN_PASSWORDS_AGENT};
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  ASSERT_TRUE(Test_WaitForLog("agent.ini was made with this installation's own passwords: they are listed in " +
                              listing_path_ + "."))
      << Test_EventLog();
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.WaitEnded());

  const std::string listing = Test_ReadFile(listing_path_);
  struct stat st {};
  ASSERT_EQ(::stat(listing_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string admin = listed(listing, "Web account admin");
  const std::string device = listed(listing, "Web account device");
  const std::string auth = listed(listing, "SNMPv3 authentication password");
  const std::string priv = listed(listing, "SNMPv3 privacy password");
  for (const std::string& p : {admin, device, listed(listing, "Web account user"), auth, priv}) {
    EXPECT_GE(p.size(), 12u) << listing;
    EXPECT_EQ(Test_EventLog().find(p), std::string::npos) << "the log never holds a password";
    EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.ini")).find(p), std::string::npos) << "stored enciphered";
  }
  EXPECT_EQ(listed(listing, "SNMPv3 context"), "cn1027");

  // The ports move into the test range; the passwords stay as made.
  auto record = std::make_unique<AgentSettings>();
  SettingsStore store{record.get(), Test_InstallPath("agent.ini"), Test_InstallPath("agent_upload.ini"), 0};
  ASSERT_EQ(Settings_Load(store), kSettingsLoaded);
  record->trap_port = static_cast<std::uint16_t>(kPorts.trap());
  record->snmp_port = static_cast<std::uint16_t>(kPorts.snmp());
  record->http_port = static_cast<std::uint16_t>(kPorts.http());
  record->https_port = static_cast<std::uint16_t>(kPorts.https());
  record->force_https = 0;
  ASSERT_EQ(Settings_Save(store), 1);

  // A second start keeps them and the listing.
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog("IPv4-SNMP: OK")) << Test_EventLog();
  EXPECT_EQ(Test_ReadFile(listing_path_), listing);
  EXPECT_EQ(Test_CountInLog("own passwords"), 1);

  EXPECT_EQ(Login("admin", build_config::kDefaultWebPassword), "");
  EXPECT_EQ(Login("device", build_config::kDefaultWebPassword), "");
  const std::string device_id = Login("device", device);
  EXPECT_EQ(device_id.size(), 24u);
  const std::string admin_id = Login("admin", admin);
  ASSERT_EQ(admin_id.size(), 24u);
  // Every account still has its first password: the administrator is told.
  EXPECT_NE(Curl("/home.asp", {"-H", "Cookie: Corvane=" + admin_id}).find("level=0;notice=7;"), std::string::npos);

  EXPECT_NE(SnmpGet(build_config::kDefaultUsmAuthPassword, build_config::kDefaultUsmPrivPassword).status, 0);
  CommandResult get = SnmpGet(auth, priv);
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_NE(get.output.find("Timeticks"), std::string::npos) << get.output;
}

TEST_F(FirstPasswordsAgentTest, PasswordsThatCannotBeListedOpenNothingUntilTheNextStartListsThem) {
  // A directory stands where the listing goes: it cannot be written.
  ASSERT_EQ(::mkdir(listing_path_.c_str(), 0700), 0);
  AgentProcess agent;
  agent.write_settings = false;
  agent.launch_command = {HALVEX_OWN_PASSWORDS_AGENT, std::to_string(kPorts.base)};
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  const std::string refused = "The passwords of a new agent.ini could not be listed in " + listing_path_ +
                              ": nobody can log in until that file can be written.";
  ASSERT_TRUE(Test_WaitForLog(refused)) << Test_EventLog();
  EXPECT_NE(Test_EventLog().find("0.0.0.0 3 "), std::string::npos) << "recorded as severe\n" << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog("IPv4-SNMP: OK")) << Test_EventLog();

  for (const char* account : {"admin", "device", "user"})
    EXPECT_EQ(Login(account, build_config::kDefaultWebPassword), "") << account;
  CommandResult get = SnmpGet(build_config::kDefaultUsmAuthPassword, build_config::kDefaultUsmPrivPassword);
  EXPECT_NE(get.status, 0) << get.output;
  EXPECT_NE(::access(Test_InstallPath("agent.ini").c_str(), F_OK), 0) << "nothing was kept";
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.WaitEnded());
  EXPECT_NE(::access(Test_InstallPath("agent.ini").c_str(), F_OK), 0);

  // Once the listing can be written, the next start makes and lists them.
  ASSERT_EQ(::rmdir(listing_path_.c_str()), 0);
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  ASSERT_TRUE(Test_WaitForLog("agent.ini was made with this installation's own passwords: they are listed in " +
                              listing_path_ + "."))
      << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK", 2)) << Test_EventLog();
  const std::string admin = listed(Test_ReadFile(listing_path_), "Web account admin");
  ASSERT_EQ(admin.size(), kFirstPasswordLength);
  EXPECT_EQ(Login("admin", admin).size(), 24u);
  EXPECT_EQ(::access(Test_InstallPath("agent.ini").c_str(), F_OK), 0);
}

}  // namespace
