// The account levels of the real agent through curl: every installed page
// and every form, asked for and posted by the administrator, the device
// manager and the read-only account (and without a session), against one
// table of what each level may do. A refused request changes neither
// agent.ini nor the stub call log, and no page of a lower level carries a
// community, a USM user, the command file or a VM or vCenter server or
// account. Beside it: the VM test button runs in the background while a
// power failure counts down, a changed VM server needs its password, and
// option-like servers and accounts are refused by the form and the import.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"
#include "web/session.h"

namespace {

const TestPorts kPorts{26100};
const char* const kAccounts[] = {"admin", "device", "user"};
const char kMessagePage[] = "<html><body>title=<% ERR_TITLE %>;msg=<% ERR_MSG %>;</body></html>\n";
// What only the administrator's pages may carry.
const char* const kSecrets[] = {"srccomm7", "rwsecret7", "usmname7", "ctxname7", "secretcmd7",
                                "vmhost7",  "vmacct7",   "vchost7",  "vcacct7",  "hostacct7", "secretevent7"};

std::string ini() { return Test_ReadFile(Test_InstallPath("agent.ini")); }
std::string stub_log() { return Test_ReadFile(Test_InstallPath("stub-calls.log")); }

// Every "%d" of the text replaced by the level.
std::string with_level(std::string text, int level) {
  for (std::size_t at; (at = text.find("%d")) != std::string::npos;) text.replace(at, 2, std::to_string(level));
  return text;
}

void secret_settings(AgentSettings& s) {
  Test_AddSource(s);
  Test_SetText(s.sources[0].community, "srccomm7");
  s.snmp_access_count = 1;
  Test_SetText(s.snmp_access[0].ip, "127.0.0.1");
  Test_SetText(s.snmp_access[0].community, "rwsecret7");
  s.snmp_access[0].permission = 2;
  Test_SetText(s.usm_users[0].user, "usmname7");
  Test_SetText(s.usm_context, "ctxname7");
  Test_SetWide(s.command_file, "/opt/secretcmd7");
  Test_SetText(s.event_command, "/opt/secretevent7");
  Test_SetWide(s.vm_server, "vmhost7");
  Test_SetWide(s.vm_account, "vmacct7");
  s.vcenter_count = 1;
  Test_SetText(s.vcenters[0].host, "vchost7");
  Test_SetText(s.vcenters[0].account, "vcacct7");
  Test_SetText(s.vcenters[0].host_account, "hostacct7");
}

class WebLevelsTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteLoginPages());
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("message.asp"), kMessagePage));
  }
  void StartAgent(const std::function<void(AgentSettings&)>& change) {
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts, change));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  }
  std::string Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Test_CurlHttp(kPorts.http(), path, extra);
  }
  std::string Get(const std::string& path, const std::string& id) {
    return id.empty() ? Curl(path) : Curl(path, {"-H", "Cookie: Corvane=" + id});
  }
  std::string Post(const std::string& path, const std::string& body, const std::string& id) {
    return Curl(path, {"--data", body, "-H", "Cookie: Corvane=" + id});
  }
  // The session id of the account, logged in as the login page does.
  std::string Login(const std::string& user) {
    const std::string challenge = Test_FieldAfter(Curl("/login.asp"), "challenge=");
    EXPECT_EQ(challenge.size(), kChallengeLength);
    const std::string id = Test_FieldAfter(Curl("/tarvo/login", {"--data", Test_LoginFields(user, challenge)}), "Corvane=");
    EXPECT_EQ(id.size(), 24u) << user;
    return id;
  }
  std::string Token(const std::string& id) { return Test_FieldAfter(Get("/home.asp", id), "token="); }
  // True when the response sent the session's browser to the "Access
  // Denied" message.
  bool Refused(const std::string& response, const std::string& id) {
    return response.find("\r\nLocation: ") != std::string::npos && response.find("/message.asp") != std::string::npos &&
           Get("/message.asp", id).find("title=Access Denied;") != std::string::npos;
  }
  // True when a post was handled: it was answered with a redirect, and
  // when that leads to the message page, not with a refusal or the generic
  // error of a post without a valid token.
  bool Handled(const std::string& response, const std::string& id) {
    if (response.find("\r\nLocation: ") == std::string::npos) return false;
    if (response.find("/message.asp") == std::string::npos) return true;
    const std::string message = Get("/message.asp", id);
    return message.find("title=Access Denied;") == std::string::npos &&
           message.find("title=Error Message;") == std::string::npos;
  }

  AgentProcess agent_;
};

TEST_F(WebLevelsTest, EveryPageAndFormFollowsTheLevelTable) {
  StartAgent(secret_settings);
  // The installed pages, with the highest level number that gets them.
  const struct {
    const char* path;
    int highest;
  } pages[] = {
      {"/en/device/index.asp", 2},      {"/en/device/menu.asp", 2},      {"/en/hist_log.asp", 2},
      {"/tempage/iframe_log.htm", 2},   {"/en/language.asp", 2},         {"/en/hist_config.asp", 1},
      {"/en/device/dev_control.asp", 1}, {"/en/device/dev_config.asp", 1}, {"/en/device/dev_forward.asp", 0},
      {"/en/sys_info.asp", 1},          {"/en/device/dev_snmpv1.asp", 0}, {"/en/device/dev_snmpv3.asp", 0},
      {"/en/device/dev_drill.asp", 0},  {"/en/sys_user.asp", 0},         {"/en/sys_web.asp", 0},
      {"/en/sys_batch.asp", 0},         {"/debug.asp", 0},
  };
  // Every form, with the fields a level may or may not send (%d: the level).
  const struct {
    const char* page;
    const char* fields;
    int highest;
  } forms[] = {
      {"hist_log", "LOG_BUT0=1", 2},
      {"language", "LANG=0", 2},
      {"hist_config", "SAVE=1", 1},
      {"dev_control", "PAUSE_BROAD=1", 1},
      {"dev_config", "SUB_SHUTDOWN=1&CFG_PF_EN=on&CFG_OSD_PF=7%d", 1},
      {"dev_config", "SUB_REACTION=1&CFG_MSG_PERIOD=6%d", 1},
      {"dev_config", "SUB_LOGICAL=1&CFG_SRC_LOGICAL=1", 1},
      {"dev_isource", "CFG_DEV_IP=127.0.0.5%d&CFG_DEV_ADD0=Add", 1},
      {"sys_info", "INF_NAME=lv%d", 1},
      {"dev_config", "SUB_REACTION=1&CFG_MSG_PERIOD=60&CFG_CMD_FILE=/tmp/evil%d", 0},
      {"dev_config", "SUB_REACTION=1&CFG_CMD_BEFORE=3%d", 0},
      {"dev_config", "SUB_MAG=1&CFG_MAG_EN=on", 0},
      {"dev_config", "SUB_NOTIFY=1&CFG_EVT_CMD=/opt/secretevent7&CFG_EVT_LEVEL=%d", 0},
      {"dev_iforward", "FWD_TARGET_IP=127.0.0.6%d&FWD_TARGET_PORT=162&FWD_TARGET_ADD0=Add", 0},
      {"dev_config", "SUB_VM=1&CFG_VM_EN=on&CFG_VM_TYPE=4&CFG_EXIT_DELAY=1%d", 0},
      {"dev_config", "SUB_TSH=1", 0},
      {"dev_ivcenter", "CFG_VCENTER_IP=vc%d&CFG_VCENTER_ACCOUNT=a&CFG_VCENTER_ADD0=Add", 0},
      {"dev_ivcenter", "CFG_VCENTER_TST1=Test", 0},
      {"dev_snmpv1", "SUB_PORT=1&CFG_SNMP_PORT=", 0},  // the port the agent has
      {"dev_iaccess", "CFG_DEV_IP=127.0.0.7%d&CFG_DEV_COMM=rw%d&CFG_DEV_PERMISSION=2&CFG_DEV_ADD0=Add", 0},
      {"dev_snmpv3", "SUB_CONTEXT=1&CFG_USM_CONTEXT=ctx%d", 0},
      {"dev_iusm",
       "CFG_USM_USER=u%d&CFG_USM_SECURITY=2&CFG_USM_AUTH=authpass%d&CFG_USM_PRIV=privpass%d&CFG_USM_PERMISSION=2"
       "&CFG_DEV_ADD0=Add",
       0},
      {"sys_user", "USR_ACCOUNT1=admin&USR_ACCOUNT2=device&USR_ACCOUNT3=user&USR_LOCK=on&USR_RETRY=5&USR_LTIME=1%d", 0},
      {"sys_web", "WEB_REFRESH=3%d", 0},
      {"sys_batch", "DL_SYSTEM=1", 0},
      {"debug", "DBG_REFRESH=1", 0},
  };
  // Without a session every page is the login page.
  for (const auto& p : pages) {
    const std::string response = Get(p.path, "");
    EXPECT_NE(response.find("challenge="), std::string::npos) << p.path << response;
    for (const char* secret : kSecrets) EXPECT_EQ(response.find(secret), std::string::npos) << p.path << secret;
  }
  // From the lowest right to the highest, so the allowed posts of a level
  // never undo a check of the next.
  for (int level = 2; level >= 0; --level) {
    const std::string id = Login(kAccounts[level]);
    ASSERT_EQ(Token(id).size(), 24u) << kAccounts[level];
    for (const auto& p : pages) {
      const std::string label = std::string(kAccounts[level]) + " GET " + p.path;
      const std::string before_ini = ini(), before_calls = stub_log();
      const std::string response = Get(p.path, id);
      if (level <= p.highest) {
        EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << label << response.substr(0, 300);
      } else {
        EXPECT_TRUE(Refused(response, id)) << label << response.substr(0, 300);
        EXPECT_EQ(ini(), before_ini) << label;
        EXPECT_EQ(stub_log(), before_calls) << label;
      }
      if (level > 0) {
        for (const char* secret : kSecrets) EXPECT_EQ(response.find(secret), std::string::npos) << label << " " << secret;
      }
    }
    for (const auto& f : forms) {
      std::string fields = with_level(f.fields, level);
      if (fields.ends_with("=")) fields += std::to_string(kPorts.snmp());
      const std::string label = std::string(kAccounts[level]) + " POST " + f.page + " " + fields;
      // A fresh token: every page that carries one retires the one before.
      const std::string token = Token(id);
      const std::string before_ini = ini(), before_calls = stub_log();
      const std::string response = Post("/en/" + std::string(f.page) + ".asp", fields + "&SYS_UCTOKEN=" + token, id);
      if (level <= f.highest) {
        EXPECT_TRUE(Handled(response, id)) << label << response.substr(0, 300);
      } else {
        EXPECT_TRUE(Refused(response, id)) << label << response.substr(0, 300);
        EXPECT_EQ(ini(), before_ini) << label;
        EXPECT_EQ(stub_log(), before_calls) << label;
      }
    }
  }
  // The administrator's pages do carry what the others never got.
  const std::string id = Login("admin");
  const std::string admin_pages = Get("/en/device/dev_snmpv1.asp", id) + Get("/en/device/dev_config.asp", id) +
                                  Get("/en/device/index.asp", id);
  for (const char* secret : {"srccomm7", "rwsecret7", "/tmp/evil0", "vmhost7", "vmacct7"})
    EXPECT_NE(admin_pages.find(secret), std::string::npos) << secret;
  // Only the administrator's two tests ran a command.
  EXPECT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.KVM") == 1; }, 10000)) << stub_log() << Test_EventLog();
}

TEST_F(WebLevelsTest, GeneratedFilesNeedASessionOfTheirLevel) {
  StartAgent(secret_settings);
  const std::string id = Login("user");
  ASSERT_EQ(Get("/en/hist_log.asp", id).rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_NE(Test_ReadFile(Test_Htdocs("tempage/iframe_log.htm")), "");
  EXPECT_NE(Get("/tempage/iframe_log.htm", id).find("logged in"), std::string::npos);
  for (const char* path : {"/tempage/iframe_log.htm", "/tempage/event_log.csv", "/tempage/events.txt",
                           "/tempage/agent.ini", "//tempage/iframe_log.htm", "/x/../tempage/iframe_log.htm"}) {
    // The login page, or for the settings copy nothing at all.
    const std::string response = Get(path, "");
    EXPECT_EQ(response.find("logged in"), std::string::npos) << path << response;
    EXPECT_EQ(response.find("[End]"), std::string::npos) << path << response;
    EXPECT_TRUE(response.find("challenge=") != std::string::npos || response.rfind("HTTP/1.1 404", 0) == 0)
        << path << response;
  }
  // The settings copy is the administrator's alone.
  EXPECT_TRUE(Refused(Get("/tempage/agent.ini", id), id));
}

// A test of the VM file is started, not waited for: a power failure that
// comes while it runs still ends its countdown with the shutdown command,
// and the test's exit status is recorded when it ends.
TEST_F(WebLevelsTest, SlowVmTestLeavesTheCountdownOnTime) {
  StartAgent([](AgentSettings& s) {
    Test_AddSource(s);
    s.reactions[kReactionPowerFail].delay = 2;
    s.notify_enable = 0;
    s.vm_enable = 1;
    s.vm_type = 4;
  });
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("stub-delay.command.KVM"), "20\n"));
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("stub-exit-command.KVM"), "3\n"));
  const std::string id = Login("admin");
  const std::string token = Token(id);
  Post("/en/device/dev_config.asp", "SUB_TSH=1&SYS_UCTOKEN=" + token, id);
  EXPECT_NE(Get("/message.asp", id).find("The test was started"), std::string::npos);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.KVM") == 1; }, 10000)) << stub_log();
  // VMs off now, so the shutdown runs the host's command at once.
  Post("/en/device/dev_config.asp", "SUB_VM=1&CFG_VM_TYPE=4&SYS_UCTOKEN=" + Token(id), id);
  ASSERT_NE(ini().find("\nVM Enable=No\n"), std::string::npos) << ini();
  ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
  const CommandResult trap =
      Test_Run({"snmptrap", "-m", "", "-Ln", "--clientaddr=127.0.0.1", "-v1", "-c", "upsnet",
                "127.0.0.1:" + std::to_string(kPorts.trap()), "1.3.6.1.4.1.3725.2.4", "127.0.0.1", "6", "3", ""});
  ASSERT_EQ(trap.status, 0) << trap.output;
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 15000))
      << stub_log() << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("The test of command.KVM ended"), 0) << "the shutdown waited for the test";
  EXPECT_TRUE(Test_WaitForLog("The test of command.KVM ended with exit status 3.", 1, 40000)) << Test_EventLog();
  // A test with nothing to run is answered as a failure.
  Post("/en/device/dev_config.asp", "SUB_TSH=1&SYS_UCTOKEN=" + Token(id), id);
  EXPECT_NE(Get("/message.asp", id).find("The test could not be started."), std::string::npos);
  ::unlink(Test_InstallPath("stub-delay.command.KVM").c_str());
}

TEST_F(WebLevelsTest, VmServersNeedTheirPasswordAndNoDash) {
  StartAgent(secret_settings);
  const std::string id = Login("admin");
  const auto post = [&](const std::string& page, const std::string& fields) {
    Post("/en/" + page + ".asp", fields + "&SYS_UCTOKEN=" + Token(id), id);
    return Get("/message.asp", id);
  };
  const std::string before = ini();
  const struct {
    const char* page;
    const char* fields;
    const char* answer;
  } refused[] = {
      {"dev_config", "SUB_VM=1&CFG_VM_EN=on&CFG_VM_HOST=127.0.0.9&CFG_VM_ACCOUNT=vmacct7", "password again"},
      {"dev_config", "SUB_VM=1&CFG_VM_HOST=vmhost7&CFG_VM_ACCOUNT=other&CFG_VM_PASSWORD=", "password again"},
      {"dev_config", "SUB_VM=1&CFG_VM_HOST=-oProxyCommand%3Dtouch%20x&CFG_VM_PASSWORD=pw", "dash"},
      {"dev_config", "SUB_VM=1&CFG_VM_HOST=vmhost7&CFG_VM_ACCOUNT=-lroot&CFG_VM_PASSWORD=pw", "dash"},
      {"dev_ivcenter",
       "CFG_VCENTER_IP=127.0.0.9&CFG_VCENTER_ACCOUNT=vcacct7&CFG_VCENTER_HOST_ACCOUNT=hostacct7&CFG_VCENTER_EDIT1=Edit",
       "password again"},
      {"dev_ivcenter", "CFG_VCENTER_IP=-x&CFG_VCENTER_ADD0=Add", "dash"},
  };
  for (const auto& r : refused) {
    EXPECT_NE(post(r.page, r.fields).find(r.answer), std::string::npos) << r.fields;
    EXPECT_EQ(ini(), before) << r.fields;
  }
  EXPECT_NE(post("dev_config", "SUB_VM=1&CFG_VM_HOST=127.0.0.9&CFG_VM_ACCOUNT=vmacct7&CFG_VM_PASSWORD=newpass1")
                .find("Update successful"),
            std::string::npos);
  EXPECT_NE(ini().find("\nVM Server=127.0.0.9\n"), std::string::npos) << ini();

  // The settings import refuses a file with such a value and keeps the settings.
  const std::string dir = Test_ScratchDir("web-levels-import");
  std::string file = ini();
  const std::string server = "\nVM Server=127.0.0.9\n";
  file.replace(file.find(server), server.size(), "\nVM Server=-oProxyCommand=x\n");
  ASSERT_TRUE(Test_WriteFile(dir + "/agent.ini", file));
  const std::string kept = ini();
  Curl("/en/sys_batch.asp", {"-H", "Cookie: Corvane=" + id, "-F", "SYS_UCTOKEN=" + Token(id), "-F", "UL_SYSTEM=Upload",
                             "-F", "UL_F_SYSTEM=@" + dir + "/agent.ini;filename=agent.ini"});
  EXPECT_NE(Get("/message.asp", id).find("The file was not applied: a VM or vCenter server or account begins with"),
            std::string::npos);
  EXPECT_EQ(ini(), kept);
}

}  // namespace
