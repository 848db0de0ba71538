#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/poll_state.h"
#include "core/shutdown.h"
#include "daemon/drill.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_log.h"
#include "eventlog/event_view.h"
#include "tests/support/device_page_fixture.h"
#include "tests/support/scratch.h"
#include "util/host_info.h"
#include "web/device_page.h"
#include "web/session.h"
#include "web/status_snapshot.h"
#include "web/web_reply.h"
#include "web/wide_text.h"

namespace {

void set_text(EventEntry& entry, const std::string& text) {
  entry.text = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(entry.text.get(), text.c_str(), text.size() + 1);
}

// Fills a fixed settings field. N comes from the array itself, so snprintf cuts a longer text to N
// - 1 characters and ends it with a NUL; going through %s keeps percent signs literal.
template <std::size_t N>
void set_bytes(std::array<char, N>& field, const char* text) {
  std::snprintf(field.data(), N, "%s", text);
}

class DeviceValuesTest : public DevicePageFixture {
 protected:
  DeviceValuesTest() : DevicePageFixture("device-values", 100, 9) {}
  void SetUp() override {
    DevicePageFixture::SetUp();
    g_settings.source_count = 0;
    // Level 0 is the administrator's, so the texts expected below are the full ones unless a test
    // changes the level.
    session_level = 0;
  }
  void TearDown() override {
    session_level = -1;
    DevicePageFixture::TearDown();
  }

  // DevicePage_Value writes to a FILE, so the text goes through a temporary file that vanishes
  // when it is closed. The rewind is needed between the last write and the first read on the same
  // stream.
  std::string Value(const char* name) {
    std::FILE* out = std::tmpfile();
    DevicePage_Value(out, name, 0, nullptr);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    return text;
  }
};

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[48];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
  return text;
}

// A table name matches when the requested name begins with it, so CFG_PF_ENabled_suffix answers as
// CFG_PF_EN does. An unknown group (XYZ) or name (CFG_NOTHING) gives an empty text, not an error.
TEST_F(DeviceValuesTest, NamesLookUpByGroupAndFirstPrefix) {
  g_settings.reactions[kReactionPowerFail] = {1, 300};
  g_settings.notify_enable = 1;
  g_settings.command_enable = 0;
  g_settings.snmp_port = 1161;
  g_countdown.remaining = 42;
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"CFG_PF_EN", "1"},
      {"CFG_PF_ENabled_suffix", "1"},  // the requested name may carry a suffix
      {"CFG_OSD_PF", "300"},
      {"CFG_MSG_EN", "1"},  // the [Reaction] flags; later duplicates never answer
      {"CFG_CMD_EN", "0"},
      {"CFG_SNMP_PORT", "1161"},
      {"CFG_VM_PASSWORD", ""},
      {"CFG_NOTHING", ""},
      {"XYZ_PF_EN", ""},
      {"SUM_OS_COUNTDOWN", "42"},
      {"SUM_SOURCE_NUM", "0"},
      {"SUM_SOURCE_LIST", ""},
      {"SUM_OS_CANCEL", "0"},
      {"HCG_MAX_EVENTNUM", "10000"},
      {"HCG_AE_PATH", ""},
      {"NOT_DELAY", std::to_string(DevicePage_NotifyDelay())},  // 5 until the first log download
      {"DBG_VER_OS", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(c.name), c.expected) << c.name;
}

// A list without entries still gives one table row, and its form script still gives a call that
// fills the form for entry 1 with defaults.
TEST_F(DeviceValuesTest, EmptyListsSayNoEntries) {
  const std::string community = build_config::kDefaultCommunity;
  g_settings.source_count = 0;
  g_settings.snmp_access_count = 0;
  g_settings.usm_count = 0;
  g_settings.forward_count = 0;
  Settings_ClearVcenter(g_settings);
  const std::pair<const char*, int> lists[] = {
      {"CFG_SRC_LIST", 5}, {"CFG_VCENTER_LIST", 5}, {"FWD_TARGET_LIST", 3}, {"ACS_SOURCE_LIST", 4}, {"USM_USER_LIST", 6}};
  for (const auto& [name, columns] : lists)
    EXPECT_EQ(Value(name), "<tr><td colspan=" + std::to_string(columns) + " class=muted>No entries</td></tr>\n") << name;
  EXPECT_EQ(Value("CFG_FUNC_LOAD"), "Func_Select(1,'0.0.0.0','" + community +
                                        "','',0);\nFunc_SelectVCenter(1,'0.0.0.0','','', '', '',0,'');\n");
  EXPECT_EQ(Value("FWD_FUNC_LOAD"), "Func_Select(1,'0.0.0.0',162,0);\n");
  EXPECT_EQ(Value("ACS_FUNC_LOAD"), "Func_Select(1,'0.0.0.0','" + community + "',0,0);\n");
  EXPECT_EQ(Value("USM_FUNC_LOAD"), "Func_Select(1,'',0,'auth','priv',0,0);\n");
}

TEST_F(DeviceValuesTest, SnmpRowsNameTheirLevels) {
  g_settings.snmp_access_count = 3;
  // The index doubles as the permission, so the rows carry 0, 1 and 2 and have to end in No
  // access, Read, and Read and write.
  for (int i = 0; i < 3; ++i) {
    set_bytes(g_settings.snmp_access[static_cast<std::size_t>(i)].ip, "10.0.0.2");
    g_settings.snmp_access[static_cast<std::size_t>(i)].permission = i;
  }
  g_settings.usm_count = 1;
  set_bytes(g_settings.usm_users[0].user, "ops");
  g_settings.usm_users[0].security = 2;
  g_settings.usm_users[0].permission = 1;
  const std::string access = Value("ACS_SOURCE_LIST");
  for (const char* name : {"</td><td>No access</td></tr>", "</td><td>Read</td></tr>", "</td><td>Read and write</td></tr>"})
    EXPECT_NE(access.find(name), std::string::npos) << name << " in " << access;
  EXPECT_NE(Value("USM_USER_LIST").find("<td>Authentication and privacy</td><td></td><td></td><td>Read</td></tr>"),
            std::string::npos)
      << Value("USM_USER_LIST");
}

// The texts hold the characters that would end their surroundings: a single quote for a script
// string, a double quote for an attribute, angle brackets for markup. One field shows up in
// several places, and the right escape depends on the place.
TEST_F(DeviceValuesTest, RowsCarryNoPasswordAndEscapeEveryText) {
  g_settings.source_count = 1;
  set_bytes(g_settings.sources[0].ip, "10.0.0.1");
  set_bytes(g_settings.sources[0].community, "');alert(1)//");
  set_bytes(g_settings.sources[0].usm_user, "<b>u</b>");
  g_settings.vcenter_count = 1;
  set_bytes(g_settings.vcenters[0].host, "vc");
  set_bytes(g_settings.vcenters[0].account, "a\"b");
  set_bytes(g_settings.vcenters[0].password, "vcsecret1");
  set_bytes(g_settings.vcenters[0].host_account, "root");
  set_bytes(g_settings.vcenters[0].host_password, "hostsecret1");
  // The doubled semicolon leaves an empty name that is not counted: vm1, vm2 and x=1 make the 3 in
  // the last cell of the row.
  set_bytes(g_settings.vcenters[0].vm_list, "vm1;;vm2;x=1");
  g_settings.usm_count = 1;
  set_bytes(g_settings.usm_users[0].auth, "usmsecret1");
  Web_BytesToWide("vmsecret1", g_settings.vm_password);

  EXPECT_EQ(Value("CFG_SRC_LIST"),
            "<tr align=center><td>1</td><td><a href=\"#\" id=\"1\" data-func=\"Func_Select\" data-entry=\"1\" "
            "data-v0=\"10.0.0.1\" data-v1=\"&#39;);alert(1)//\" data-v2=\"&lt;b&gt;u&lt;/b&gt;\" data-v3=\"1\" "
            "data-v4=\"0\" data-v5=\"161\">10.0.0.1</a></td><td>&#39;);alert(1)//</td><td>&lt;b&gt;u&lt;/b&gt;</td>"
            "<td>off</td></tr>\n");
  EXPECT_EQ(Value("CFG_VCENTER_LIST"),
            "<tr align=center><td>1</td><td><a href=\"#\" id=\"Cluster1\" data-func=\"Func_SelectVCenter\" "
            "data-entry=\"1\" data-v0=\"vc\" data-v1=\"a&quot;b\" data-v2=\"\" data-v3=\"root\" data-v4=\"\" "
            "data-v5=\"1\" data-v6=\"vm1;;vm2;x&#61;1\">vc</a></td><td>a&quot;b</td><td>root</td><td>3</td></tr>\n");
  // Inside script strings the same characters become \x27, \x3c, \x3e and \x22, since a script
  // block does not decode HTML entities. The equals sign, an entity in the list's attribute, stays
  // as it is here.
  EXPECT_EQ(Value("CFG_FUNC_LOAD"),
            "Func_Select(1,'10.0.0.1','\\x27);alert(1)//','\\x3cb\\x3eu\\x3c/b\\x3e',1);\n"
            "Func_SelectVCenter(1,'vc','a\\x22b','','root', '', 1,'vm1;;vm2;x=1');\n");
  std::string all;
  for (const char* name : {"CFG_SRC_LIST", "CFG_FUNC_LOAD", "CFG_VCENTER_LIST", "USM_USER_LIST", "USM_FUNC_LOAD",
                           "CFG_VM_PASSWORD", "CFG_VM_ACCOUNT"})
    all += Value(name);
  for (const char* secret : {"vcsecret1", "hostsecret1", "usmsecret1", "vmsecret1"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(DeviceValuesTest, SummaryOfSourcesAndTheNewestLogEntries) {
  g_settings.source_count = 1;
  set_bytes(g_settings.sources[0].ip, "10.0.0.1");
  set_bytes(g_settings.sources[0].community, "pub");
  EXPECT_EQ(Value("SUM_SOURCE_LIST"),
            "<SUM_SOURCE_IP>10.0.0.1</SUM_SOURCE_IP>\n<SUM_SOURCE_COMM>pub</SUM_SOURCE_COMM>\n<SUM_SOURCE_STS>0</"
            "SUM_SOURCE_STS>\n<SUM_SOURCE_EVT>-1</SUM_SOURCE_EVT>\n<SUM_SOURCE_TRAP>-1</SUM_SOURCE_TRAP>\n"
            "<SUM_SOURCE_POLL>off</SUM_SOURCE_POLL>\n<SUM_SOURCE_ANSWER>-1</SUM_SOURCE_ANSWER>\n<SUM_SOURCE_AGE>-1"
            "</SUM_SOURCE_AGE>\n<SUM_SOURCE_OUTPUT>-1"
            "</SUM_SOURCE_OUTPUT>\n<SUM_SOURCE_BATTERY>-1</SUM_SOURCE_BATTERY>\n<SUM_SOURCE_MINUTES>-1"
            "</SUM_SOURCE_MINUTES>\n");
  EXPECT_EQ(Value("SUM_SLOG_LIST"), "");
  for (int i = 0; i < 3; ++i) EventLog_Add("0.0.0.0", 0, "started", nullptr);
  EXPECT_EQ(Value("SUM_SLOG_NUM"), "3");
  for (int i = 0; i < 8; ++i) EventLog_Add("10.0.0.1", 2, "<script>x</script>", nullptr);
  EventLog_Add("0.0.0.0", 3, "newest", nullptr);
  EXPECT_EQ(Value("SUM_SLOG_NUM"), "5");
  const std::string list = Value("SUM_SLOG_LIST");
  EXPECT_EQ(list.rfind("<SUM_SLOG_IP>Local</SUM_SLOG_IP>\n<SUM_SLOG_LEVEL>3</SUM_SLOG_LEVEL>\n<SUM_SLOG_TIME>", 0), 0u);
  EXPECT_NE(list.find("<SUM_SLOG_EVENT>newest</SUM_SLOG_EVENT>\n<SUM_SLOG_IP>10.0.0.1</SUM_SLOG_IP>"), std::string::npos);
  EXPECT_NE(list.find("<SUM_SLOG_EVENT>&lt;script&gt;x&lt;/script&gt;</SUM_SLOG_EVENT>"), std::string::npos);
  EXPECT_EQ(list.find("<script>"), std::string::npos);
  std::size_t blocks = 0;
  for (std::size_t at = 0; (at = list.find("<SUM_SLOG_IP>", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(blocks, 5u);
}

TEST_F(DeviceValuesTest, AlarmListJoinsTextsAndMarksTheCut) {
  g_settings.source_count = 1;
  set_text(g_catalogue.mibv4[0], "UPS on battery");     // event 1
  set_text(g_catalogue.mibv4[4], "Battery low");        // event 5
  // Bit b of the word stands for catalogue slot 2 * b: bits 0 and 2 pick slots 0 and 4, events 1
  // and 5. The status of source 0 is kept at index 1, while DevicePage_AlarmList takes the source
  // index 0.
  g_source_status[1].current[0] = 0b101;
  EXPECT_EQ(DevicePage_AlarmList(0), "UPS on battery,Battery low");
  EXPECT_NE(Value("SUM_SOURCE_LIST").find("<SUM_SOURCE_EVT>UPS on battery,Battery low</SUM_SOURCE_EVT>"),
            std::string::npos);

  const std::string long_text(100, 'x');
  for (int b = 0; b < 4; ++b) set_text(g_catalogue.mibv4[static_cast<std::size_t>(2 * b)], long_text);
  // Four texts of 100 and three commas would make 403 characters. The list is cut to 255: 252
  // characters of text and three dots.
  g_source_status[1].current[0] = 0b1111;
  const std::string cut = DevicePage_AlarmList(0);
  ASSERT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.substr(252), "...");
  EXPECT_EQ(cut.substr(0, 102), long_text + "," + std::string(1, 'x'));
}

TEST_F(DeviceValuesTest, LogViewOfAFreshSessionAndStoredDates) {
  for (int i = 0; i < 3; ++i) EventLog_Add("0.0.0.0", 1, "entry", nullptr);
  EXPECT_EQ(Value("LOG_PAGE"), "Page 1");  // a new session shows page 0 by page
  EXPECT_TRUE(std::filesystem::exists(EventView_TablePath()));
  EXPECT_EQ(Value("LOG_ISPAGE"), "Checked");
  EXPECT_EQ(Value("LOG_ISDATE"), "");
  EXPECT_EQ(Value("LOG_BUTTON"), "<input type=submit value=\" 1 \" name=LOG_BUT1> ");
  for (int i = 0; i < 3; ++i) Session_SetValue(kValueFromMonth + i, 0);
  EXPECT_EQ(Value("LOG_FROM"), today());
  Session_SetValue(kValueFromMonth, 3);
  Session_SetValue(kValueFromMonth + 1, 1);
  Session_SetValue(kValueFromMonth + 2, 24);
  Session_SetValue(kValueToMonth, 12);
  Session_SetValue(kValueToMonth + 1, 31);
  Session_SetValue(kValueToMonth + 2, 24);
  Session_SetValue(kValueLogView, 0);
  EXPECT_EQ(Value("LOG_FROM"), "03/01/2024");
  EXPECT_EQ(Value("LOG_PAGE"), "03/01/2024 ~ 12/31/2024");
  EXPECT_EQ(Value("LOG_ISDATE"), "Checked");
  Session_SetValue(kValueSelectedLow, 5);
  Session_SetValue(kValueSelectedHigh, 1);
  EXPECT_EQ(Value("LOG_SELECTID"), "101" + std::string(29, '0') + "1");
}

}  // namespace

namespace {

// The fire drill on the control page: the accounts that may act get the
// report of a drill run in a child process, escaped as page text; the
// read-only account gets nothing.
TEST_F(DeviceValuesTest, DrillReportOnlyForTheAdministrator) {
  const struct {
    int level;
    bool report;
  } cases[] = {{0, true}, {1, false}, {2, false}, {-1, false}};
  DevicePage_SetDrillRunner(Drill_PageReport);
  for (const auto& c : cases) {
    session_level = c.level;
    std::string text = Value("DRL_REPORT");
    if (!c.report) {
      EXPECT_EQ(text, "") << c.level;
      continue;
    }
    EXPECT_NE(text.find("Fire drill over"), std::string::npos) << c.level << text;
    EXPECT_NE(text.find("Preflight"), std::string::npos) << c.level << text;
    EXPECT_EQ(text.find('<'), std::string::npos) << c.level << text;
  }
  // A long report (many sources) reaches the page whole.
  session_level = 0;
  // The escaped ending behind 9000 characters shows at once that nothing is cut off and that
  // escaping goes on to the end.
  DevicePage_SetDrillRunner([] { return std::string(9000, 'x') + "\nPreflight <ok>"; });
  EXPECT_EQ(Value("DRL_REPORT"), std::string(9000, 'x') + "\nPreflight &lt;ok&gt;");
  session_level = -1;
  // The runner outlives the test, so it is cleared here before another test can meet it.
  DevicePage_SetDrillRunner(nullptr);
}

// Communities, USM users, the command file and the VM and vCenter servers
// and accounts are the administrator's: the pages of the other levels get
// none of them, while what those levels may see stays.
TEST_F(DeviceValuesTest, SecretsOnlyInTheAdministratorsPages) {
  g_settings.source_count = 1;
  set_bytes(g_settings.sources[0].ip, "10.0.0.1");
  set_bytes(g_settings.sources[0].community, "srccomm");
  set_bytes(g_settings.sources[0].usm_user, "srcuser");
  g_settings.vcenter_count = 1;
  set_bytes(g_settings.vcenters[0].host, "vchost");
  set_bytes(g_settings.vcenters[0].account, "vcaccount");
  set_bytes(g_settings.vcenters[0].host_account, "hostaccount");
  g_settings.snmp_access_count = 1;
  set_bytes(g_settings.snmp_access[0].ip, "10.0.0.2");
  set_bytes(g_settings.snmp_access[0].community, "accesscomm");
  g_settings.usm_count = 1;
  set_bytes(g_settings.usm_users[0].user, "usmname");
  set_bytes(g_settings.usm_context, "ctxname");
  Web_BytesToWide("/opt/cmdfile", g_settings.command_file);
  g_settings.command_before = 4242;
  set_bytes(g_settings.event_command, "/opt/eventprog");
  g_settings.event_level = 3;
  Web_BytesToWide("vmserver", g_settings.vm_server);
  Web_BytesToWide("vmaccount", g_settings.vm_account);
  const char* const names[] = {"SUM_SOURCE_LIST", "CFG_SRC_LIST",   "CFG_FUNC_LOAD",  "CFG_VCENTER_LIST",
                               "CFG_CMD_FILE",    "CFG_CMD_BEFORE", "CFG_VM_HOST",    "CFG_VM_ACCOUNT",
                               "CFG_USM_CONTEXT", "ACS_SOURCE_LIST", "ACS_FUNC_LOAD", "USM_USER_LIST",
                               "USM_FUNC_LOAD",   "CFG_EVT_CMD",    "CFG_EVT_LEVEL"};
  const char* const secrets[] = {"srccomm", "vchost",   "vcaccount", "hostaccount", "accesscomm", "usmname",
                                 "ctxname", "cmdfile", "4242",      "vmserver",    "vmaccount", "eventprog"};
  for (int level : {0, 1, 2}) {
    session_level = level;
    std::string all;
    for (const char* name : names) all += Value(name);
    for (const char* secret : secrets)
      EXPECT_EQ(all.find(secret) != std::string::npos, level == 0) << secret << " level " << level;
    // The source's address and user stay for the pages that show sources.
    EXPECT_NE(Value("SUM_SOURCE_LIST").find("<SUM_SOURCE_IP>10.0.0.1</SUM_SOURCE_IP>"), std::string::npos) << level;
    EXPECT_NE(Value("CFG_SRC_LIST").find("srcuser"), std::string::npos) << level;
  }
}

TEST_F(DeviceValuesTest, SourcesShowWhatTheirPollTells) {
  g_settings.source_count = 2;
  set_bytes(g_settings.sources[0].ip, "10.0.0.1");
  set_bytes(g_settings.sources[1].ip, "10.0.0.2");
  g_settings.sources[0].poll = 30;
  g_settings.sources[0].poll_port = 1161;
  PollView& polled = Poll_MutableView(0);
  polled = PollView{};
  polled.polled = true;
  polled.last_answer = 1;
  polled.output = 5;
  polled.battery = 3;
  polled.minutes = 12;
  PollView& lost = Poll_MutableView(1);
  lost = PollView{};
  lost.polled = true;
  lost.lost = true;
  lost.last_answer = std::time(nullptr) - 600;
  lost.output = 3;
  // As the agent fills the status from the poll.
  StatusSnapshot_SetPollProvider([](int index, SourcePoll& poll) {
    poll.polled = Poll_View(index).polled;
    poll.lost = Poll_View(index).lost;
  });
  const std::string list = Value("SUM_SOURCE_LIST");
  StatusSnapshot_SetPollProvider(nullptr);
  Poll_ResetViews();
  // The lost card is no longer "Normal", and its last values carry their age.
  const std::size_t second = list.find("<SUM_SOURCE_IP>10.0.0.2</SUM_SOURCE_IP>");
  ASSERT_NE(second, std::string::npos) << list;
  EXPECT_EQ(list.find("<SUM_SOURCE_STS>0</SUM_SOURCE_STS>"), list.rfind("<SUM_SOURCE_STS>0</SUM_SOURCE_STS>")) << list;
  EXPECT_NE(list.find("<SUM_SOURCE_STS>3</SUM_SOURCE_STS>", second), std::string::npos) << list;
  const std::size_t age = list.find("<SUM_SOURCE_AGE>", second);
  ASSERT_NE(age, std::string::npos) << list;
  EXPECT_NEAR(std::atoi(list.c_str() + age + std::strlen("<SUM_SOURCE_AGE>")), 600, 5) << list;
  for (const char* part : {"<SUM_SOURCE_POLL>answering</SUM_SOURCE_POLL>", "<SUM_SOURCE_OUTPUT>battery</SUM_SOURCE_OUTPUT>",
                           "<SUM_SOURCE_BATTERY>low</SUM_SOURCE_BATTERY>", "<SUM_SOURCE_MINUTES>12</SUM_SOURCE_MINUTES>",
                           "<SUM_SOURCE_POLL>lost</SUM_SOURCE_POLL>"})
    EXPECT_NE(list.find(part), std::string::npos) << part << "\n" << list;
  EXPECT_NE(Value("CFG_SRC_LIST").find("<td>every 30 s, port 1161</td>"), std::string::npos);
}

}  // namespace
