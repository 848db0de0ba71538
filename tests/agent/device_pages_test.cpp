// The device pages of the real agent through curl with a logged-in session:
// forms change agent.ini and take effect at once (a USM user added on the
// page answers snmpget -v3, a deleted source ends its countdown), texts set
// over SNMP land escaped in the pages, and the settings download is served
// once, to the administrator only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"
#include "util/paths.h"
#include "web/session.h"

namespace {

const TestPorts kPorts{25500};

const char kMessagePage[] = "<html><body>title=<% ERR_TITLE %>;msg=<% ERR_MSG %>;</body></html>\n";
const char kInfoPage[] = "<html><body><p>location=<% INF_LOCATION %>;</p></body></html>\n";
const char kCountPage[] = "<html><body><p>countdown=<% SUM_OS_COUNTDOWN %>;</p></body></html>\n";
const char kSourcePage[] = "<html><body><table><% CFG_SRC_LIST %></table><script><% CFG_FUNC_LOAD %></script></body></html>\n";

CommandResult net_snmp(const std::string& tool, std::vector<std::string> args) {
  std::vector<std::string> argv = {"env", "MIBS=", tool, "-m", "", "-On", "-t", "1", "-r", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Test_Run(argv, 20000);
}

std::string ini() { return Test_ReadFile(Test_InstallPath("agent.ini")); }

class DevicePagesTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteLoginPages());
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("message.asp"), kMessagePage));
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("dv_info.asp"), kInfoPage));
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("dv_source.asp"), kSourcePage));
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("dv_count.asp"), kCountPage));
  }
  void TearDown() override {
    for (const char* page : {"dv_info.asp", "dv_source.asp", "dv_count.asp"}) ::unlink(Test_Htdocs(page).c_str());
  }
  void StartAgent(const std::function<void(AgentSettings&)>& change = {}) {
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts, change));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  }
  std::string Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Test_CurlHttp(kPorts.http(), path, extra);
  }
  std::string Get(const std::string& path) { return Curl(path, {"-H", "Cookie: Corvane=" + id_}); }
  // Posts the fields with the session's token; returns the message page's
  // title and text that the answer led to.
  std::string Post(const std::string& page, const std::string& fields) {
    Curl("/en/" + page, {"--data", fields + "&SYS_UCTOKEN=" + token_, "-H", "Cookie: Corvane=" + id_});
    return Get("/message.asp");
  }
  void Login(const std::string& user = "admin") {
    const std::string challenge = Test_FieldAfter(Curl("/login.asp"), "challenge=");
    ASSERT_EQ(challenge.size(), kChallengeLength);
    const std::string answer = Curl("/tarvo/login", {"--data", Test_LoginFields(user, challenge)});
    id_ = Test_FieldAfter(answer, "Corvane=");
    ASSERT_EQ(id_.size(), 24u) << answer;
    token_ = Test_FieldAfter(Get("/home.asp"), "token=");
    ASSERT_EQ(token_.size(), 24u);
  }

  AgentProcess agent_;
  std::string id_, token_;
};

// Hold acts on a running countdown only: pressed without one it says so and
// records nothing, and the power failure that follows counts down.
TEST_F(DevicePagesTest, HoldWithoutACountdownIsRefusedAndRecordsNothing) {
  StartAgent([](AgentSettings& s) {
    Test_AddSource(s);
    s.reactions[0].delay = 600;
    s.notify_enable = 0;
  });
  Login();
  EXPECT_NE(Post("dev_control", "SHUT_CANCEL=1").find("No countdown runs: there is nothing to hold."),
            std::string::npos);
  ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
  EXPECT_EQ(Test_SendCardTrap(kPorts, 3), "");
  ASSERT_TRUE(Test_WaitFor([&] { return Test_FieldAfter(Get("/dv_count.asp"), "countdown=") != "-1"; }, 15000));
  EXPECT_NE(Post("dev_control", "SHUT_CANCEL=1").find("The countdown is on hold"), std::string::npos);
  EXPECT_EQ(Test_CountInLog("The shutdown countdown was put on hold by admin from 127.0.0.1."), 1) << Test_EventLog();
}

// The default offset of the user command fits every default delay; an
// offset not below an enabled delay is saved with a warning that names it.
TEST_F(DevicePagesTest, UserCommandOffsetFitsTheDefaultDelaysAndALateOneIsWarnedOf) {
  StartAgent();
  Login();
  const std::string command = "SUB_REACTION=1&CFG_MSG_EN=on&CFG_CMD_EN=on&CFG_CMD_FILE=%2Fbin%2Ftrue";
  const std::string fits = Post("dev_config", command);
  EXPECT_NE(fits.find("Update successful"), std::string::npos) << fits;
  EXPECT_EQ(fits.find("Warning"), std::string::npos) << fits;
  EXPECT_NE(ini().find("\nExecute Command Before=20\n"), std::string::npos) << ini();
  EXPECT_NE(ini().find("\nExecute Command Enable=Yes\n"), std::string::npos) << ini();

  const std::string late = Post("dev_config", command + "&CFG_CMD_BEFORE=45");
  EXPECT_NE(late.find("Saved. Warning: the command runs when less than 45 s remain, which is not below the delay of "
                      "Battery low (30 s), Smart shutdown (30 s)"),
            std::string::npos)
      << late;
  EXPECT_NE(ini().find("\nExecute Command Before=45\n"), std::string::npos) << ini();
}

TEST_F(DevicePagesTest, FormsChangeAgentIniAndRefuseOutOfRangeNumbers) {
  StartAgent();
  Login();
  EXPECT_NE(Post("dev_config", "SUB_SHUTDOWN=1&CFG_PF_EN=on&CFG_OSD_PF=77&CFG_SHUT_TYPE=1").find("Update successful"),
            std::string::npos);
  EXPECT_NE(ini().find("\nPower Fail Delay=77\n"), std::string::npos) << ini();
  EXPECT_NE(ini().find("\nBattery Low Enable=No\n"), std::string::npos) << ini();

  EXPECT_NE(Post("dev_isource", "CFG_DEV_IP=127.0.0.9&CFG_DEV_COMM=upsnet&CFG_DEV_ADD0=Add").find("Update successful"),
            std::string::npos);
  EXPECT_NE(ini().find("\nIP1=127.0.0.9\nCommunity1=upsnet\n"), std::string::npos) << ini();
  EXPECT_NE(Post("dev_iforward", "FWD_TARGET_IP=127.0.0.1&FWD_TARGET_PORT=10999&FWD_TARGET_ADD0=Add")
                .find("Update successful"),
            std::string::npos);
  EXPECT_NE(ini().find("\nPort1=10999\n"), std::string::npos) << ini();

  const std::string before = ini();
  for (const char* fields : {"SUB_LOGICAL=1&CFG_TRAP_PORT=70000", "SUB_SHUTDOWN=1&CFG_OSD_PF=-1",
                             "SUB_REACTION=1&CFG_CMD_FILE=%3Cscript%3E"})
    EXPECT_NE(Post("dev_config", fields).find("Incorrect input!"), std::string::npos) << fields;
  EXPECT_EQ(ini(), before);

  // The SNMP port moves at once: the socket check reopens it on the new port.
  const int new_port = kPorts.base + 91;
  EXPECT_NE(Post("dev_snmpv1", "SUB_PORT=1&CFG_SNMP_PORT=" + std::to_string(new_port)).find("Update successful"),
            std::string::npos);
  EXPECT_TRUE(Test_WaitFor(
      [&] {
        return net_snmp("snmpget", {"-v1", "-c", "public", "127.0.0.1:" + std::to_string(new_port), "1.3.6.1.2.1.1.5.0"})
                   .status == 0;
      },
      15000));
}

TEST_F(DevicePagesTest, TextsSetOverSnmpAreEscapedInThePages) {
  StartAgent([](AgentSettings& s) {
    s.snmp_access_count = 1;
    s.snmp_access[0] = {{"127.0.0.1"}, {"private"}, 2};
    s.source_count = 1;
    Test_SetText(s.sources[0].ip, "127.0.0.1");
    Test_SetText(s.sources[0].community, "');alert(2)//");
  });
  ASSERT_TRUE(Test_WaitForLog("IPv4-SNMP: OK")) << Test_EventLog();
  const std::string target = "127.0.0.1:" + std::to_string(kPorts.snmp());
  CommandResult r = net_snmp("snmpset", {"-v1", "-c", "private", target, "1.3.6.1.2.1.1.6.0", "s", "<script>alert(1)</script>"});
  ASSERT_EQ(r.status, 0) << r.output;
  Login();
  const std::string info = Get("/dv_info.asp");
  EXPECT_NE(info.find("location=&lt;script&gt;alert(1)&lt;/script&gt;;"), std::string::npos) << info;
  EXPECT_EQ(info.find("<script>"), std::string::npos) << info;
  const std::string sources = Get("/dv_source.asp");
  EXPECT_NE(sources.find("data-v0=\"127.0.0.1\" data-v1=\"&#39;);alert(2)//\""), std::string::npos) << sources;
  EXPECT_EQ(sources.find("onclick"), std::string::npos) << sources;
  // Nothing is written into a script body.
  EXPECT_NE(sources.find("<script></script>"), std::string::npos) << sources;
}

TEST_F(DevicePagesTest, UsmUserAddedOnThePageAnswersAtOnce) {
  StartAgent();
  ASSERT_TRUE(Test_WaitForLog("IPv4-SNMP: OK")) << Test_EventLog();
  Login();
  EXPECT_NE(Post("dev_iusm", "CFG_USM_USER=opera&CFG_USM_SECURITY=2&CFG_USM_AUTH=opauth123&CFG_USM_PRIV=oppriv123&"
                             "CFG_USM_PERMISSION=1&CFG_DEV_ADD0=Add")
                .find("Update successful"),
            std::string::npos);
  EXPECT_NE(ini().find("\nUser2=opera\n"), std::string::npos) << ini();
  CommandResult r = net_snmp("snmpget", {"-v3", "-l", "authPriv", "-u", "opera", "-a", "MD5", "-A", "opauth123", "-x",
                                         "DES", "-X", "oppriv123", "-n", "cn1027", "127.0.0.1:" + std::to_string(kPorts.snmp()),
                                         "1.3.6.1.2.1.1.5.0"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(".1.3.6.1.2.1.1.5.0 = "), std::string::npos) << r.output;
}

TEST_F(DevicePagesTest, DeletingASourceDuringItsCountdownEndsIt) {
  StartAgent([](AgentSettings& s) {
    s.source_count = 1;
    Test_SetText(s.sources[0].ip, "127.0.0.1");
    Test_SetText(s.sources[0].community, "upsnet");
    s.reactions[kReactionPowerFail].delay = 30;
  });
  ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
  Login();
  ASSERT_EQ(Test_SendCardTrap(kPorts, 3), "");
  ASSERT_TRUE(Test_WaitForLog("Shutdown countdown started:")) << Test_EventLog();
  EXPECT_NE(Post("dev_isource", "CFG_DEV_DEL1=Del").find("Update successful"), std::string::npos);
  EXPECT_TRUE(Test_WaitFor(
      [] { return Test_CountInLog("The shutdown countdown ended: the alarm conditions have cleared.") > 0; }, 10000))
      << Test_EventLog();
  EXPECT_EQ(Test_ReadFile(Test_InstallPath("stub-calls.log")).find("command.shutdown"), std::string::npos);
}

TEST_F(DevicePagesTest, SettingsDownloadIsTheAdministratorsAndServedOnce) {
  StartAgent();  // with HTTPS forced, as installed
  Login("admin");
  const std::string answer = Curl("/en/sys_batch", {"--data", "DL_SYSTEM=1&SYS_UCTOKEN=" + token_, "-H",
                                                    "Cookie: Corvane=" + id_});
  EXPECT_NE(answer.find("/tempage/agent.ini"), std::string::npos) << answer;
  const std::string admin = id_;
  Login("device");
  EXPECT_EQ(Get("/tempage/agent.ini").find("[End]"), std::string::npos);
  EXPECT_EQ(Curl("/tempage/agent.ini").find("[End]"), std::string::npos);
  id_ = admin;
  const std::string first = Get("/tempage/agent.ini");
  EXPECT_NE(first.find("[End]"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << first;
  EXPECT_EQ(Get("/tempage/agent.ini").find("[End]"), std::string::npos);
}

// The event log export is data: an event text holding markup or a page
// variable comes out byte for byte, as CSV, never as a page.
TEST_F(DevicePagesTest, EventLogExportIsSentAsDataNotAsAPage) {
  const std::string text = "<script>alert(1)</script> <% LIN_PRODUCT_NAME %> <% SYS_UCTOKEN %>";
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("_FILE_LOG.TXT"), "0.0.0.0 1 12/13/2026 08:00:00 " + text + "\n"));
  StartAgent();
  Login("user");
  Curl("/en/hist_log", {"--data", "DLLOG_BUT=1", "-H", "Cookie: Corvane=" + id_});
  const std::string csv = Get("/tempage/event_log.csv");
  EXPECT_NE(csv.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",12/13/2026,08:00:00,Information," + text + "\n"), std::string::npos) << csv;
}

// The control page's fire drill, run from the web while the agent runs: the
// administrator sees the timeline up to the shutdown, the other accounts
// nothing, and nothing is run.
TEST_F(DevicePagesTest, FireDrillPageShowsTheTimelineToTheAdministrator) {
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("dv_drill.asp"), "<html><body><pre><% DRL_REPORT %></pre></body></html>\n"));
  StartAgent([](AgentSettings& s) {
    s.source_count = 1;
    Test_SetText(s.sources[0].ip, "127.0.0.1");
    Test_SetText(s.sources[0].community, "upsnet");
  });
  Login("admin");
  const std::string report = Get("/dv_drill.asp");
  EXPECT_NE(report.find("Fire drill over"), std::string::npos) << report;
  EXPECT_NE(report.find("command.shutdown"), std::string::npos) << report;
  Login("user");
  EXPECT_EQ(Get("/dv_drill.asp").find("Fire drill over"), std::string::npos);
  ::unlink(Test_Htdocs("dv_drill.asp").c_str());
  EXPECT_EQ(Test_ReadFile(Test_InstallPath("stub-calls.log")), "");
}

}  // namespace

// Runs the agent in a mount namespace of its own where its installation
// directory and its temporary directory are full tmpfs mounts. The settings
// files are copies on the full mount; the rest of the installation (pages,
// command files, the event log, the pid file) is bound from the real one, so
// the test still reads the log and finds the agent.
const char kFullDiskScript[] = R"(set -e
inst=$1 tmp=$2 keep=$3 agent=$4
mount --bind "$inst" "$keep"
for name in agent.pid _FILE_LOG.TXT agent-output.log; do : >> "$keep/$name"; done
mount -t tmpfs -o size=4m,mode=0755 halvex-full "$inst"
for entry in "$keep"/* "$keep"/.[!.]*; do
  [ -e "$entry" ] || continue
  name=${entry##*/}
  case $name in
    agent.ini|agent.ini.last-good|agent.boots|agent.state) cp -p "$entry" "$inst/$name" ;;
    *) if [ -d "$entry" ]; then mkdir "$inst/$name"; else : > "$inst/$name"; fi
       mount --bind "$entry" "$inst/$name" ;;
  esac
done
dd if=/dev/zero of="$inst/filler" bs=4k 2>/dev/null || true
mount -t tmpfs -o size=64k halvex-full-tmp "$tmp"
dd if=/dev/zero of="$tmp/filler" bs=4k 2>/dev/null || true
exec "$agent"
)";

// A full disk: a form post, an upload and an SNMP SET are answered as
// failures that name the reason, the log says why, the running settings stay
// what agent.ini holds, a boots count that cannot be kept is recorded, and
// the login page is still served from memory with a full temporary
// directory.
TEST_F(DevicePagesTest, FullDisksAreAnsweredAsFailures) {
  if (Test_Run({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "no mount namespace can be made here";
  const std::string keep = Test_ScratchDir("full-disk-keep");
  agent_.launch_command = {"unshare", "-m", "--propagation", "private", "sh", "-c", kFullDiskScript, "full-disk",
                           Path_InstallDir(), Path_TmpDir(), keep, Test_InstallPath("halvex-agent")};
  StartAgent([](AgentSettings& s) { s.force_https = 0; });
  ASSERT_TRUE(Test_WaitForLog("IPv4-SNMP: OK")) << Test_EventLog();
  EXPECT_NE(Test_EventLog().find("agent.boots (No space left on device): the SNMPv3 engine boots count is not kept."),
            std::string::npos)
      << Test_EventLog();
  EXPECT_NE(Curl("/login.asp").find("challenge="), std::string::npos);
  Login();

  const std::string refused = "could not be saved (No space left on device): nothing was changed.";
  EXPECT_NE(Post("dev_config", "SUB_SHUTDOWN=1&CFG_PF_EN=on&CFG_OSD_PF=77&CFG_SHUT_TYPE=1").find(refused),
            std::string::npos);
  const std::string upload = Test_ScratchDir("full-disk-upload") + "/agent.ini";
  ASSERT_TRUE(Test_WriteFile(upload, "[Shutdown]\nPower Fail Delay=88\n[End]\n"));
  Curl("/en/sys_batch.asp", {"-H", "Cookie: Corvane=" + id_, "-F", "SYS_UCTOKEN=" + token_, "-F", "UL_SYSTEM=Upload",
                             "-F", "UL_F_SYSTEM=@" + upload});
  EXPECT_NE(Get("/message.asp").find(refused), std::string::npos);
  const std::string target = "127.0.0.1:" + std::to_string(kPorts.snmp());
  const std::vector<std::string> v3 = {"-v3", "-l", "authPriv", "-u", "manager", "-a", "MD5", "-A",
                                       build_config::kDefaultUsmAuthPassword, "-x", "DES", "-X",
                                       build_config::kDefaultUsmPrivPassword, "-n", "cn1027", target};
  std::vector<std::string> set = v3;
  set.insert(set.end(), {"1.3.6.1.4.1.3725.2.200.2.3.0", "i", "240"});
  CommandResult r = net_snmp("snmpset", set);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("commitFailed"), std::string::npos) << r.output;

  // None of the three took effect: the running delay is still the one on disk.
  std::vector<std::string> get = v3;
  get.push_back("1.3.6.1.4.1.3725.2.200.2.3.0");
  r = net_snmp("snmpget", get);
  EXPECT_NE(r.output.find("INTEGER: 300"), std::string::npos) << r.output;
  EXPECT_EQ(Test_CountInLog("Can't write agent.ini (No space left on device): the change from the web page was not "
                            "applied."),
            2)
      << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("Can't write agent.ini (No space left on device): the SNMP SET was not applied."), 1);
  EXPECT_NE(Curl("/login.asp").find("challenge="), std::string::npos);
}
