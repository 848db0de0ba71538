#include <arpa/inet.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/shutdown.h"
#include "core/timer_queue.h"
#include "eventlog/event_log.h"
#include "snmp/trap_receiver.h"
#include "tests/support/device_page_fixture.h"
#include "tests/support/scratch.h"
#include "util/host_info.h"
#include "util/paths.h"
#include "web/device_page.h"
#include "web/form.h"
#include "web/session.h"
#include "web/system_page.h"
#include "web/web_server.h"
#include "web/wide_text.h"

namespace {

// Answers are compared whole, so the redirect target is checked too. The source, access and
// vCenter editors also answer with this one and so lead back to dev_config.asp.
constexpr char kUpdated[] =
    "Message: Redirect=/en/device/dev_config.asp\nTitle=Information\nBody=<font color=#008000>Update "
    "successful.</font>\n";
constexpr char kNotFound[] = "Message: Title=Error\nBody=<font color=#F00000>FIFO_GROUP_POST not found!</font>\n";
constexpr char kIncorrect[] = "Message: Title=Error\nBody=<font color=#F00000>Incorrect input!</font>\n";
constexpr char kInUse[] = "Message: Title=Error\nBody=<font color=#F00000>IP Address already in use!</font>\n";

// At file scope so that the captureless lambdas and record_run can reach it. It is cleared once
// per test, not per post, so an exact comparison also proves that the refused posts before it set
// off nothing.
std::vector<std::string> g_calls;
int record_run(const char* line, const char* capture) {
  g_calls.push_back(std::string("run ") + line + " > " + capture);
  return 0;
}

class DeviceFormsTest : public DevicePageFixture {
 protected:
  DeviceFormsTest() : DevicePageFixture("device-forms", 500, 7) {}
  void SetUp() override {
    DevicePageFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before dir_ is used.
    if (HasFatalFailure()) return;
    store_ = SettingsStore{&g_settings, dir_ + "/agent.ini", dir_ + "/agent_tmp.ini", 0};
    DevicePage_UseStore(&store_);
    Timer_Init();
    // A fresh queue, so that a FindCode count or a handle does not reflect timers left by an
    // earlier test.
    Timer_Queue() = TimerQueue{};
    saved_actions_ = DevicePage_Actions();
    g_calls.clear();
    DevicePage_Actions() = DevicePageActions{[] { g_calls.push_back("close trap"); },
                                             [] { g_calls.push_back("close snmp"); },
                                             [] { g_calls.push_back("refresh keys"); }, record_run};
    connection_ = std::make_unique<HttpConnection>();
    token_ = Session_MakeToken(web_reply.client_addr.data());
  }
  void TearDown() override {
    DevicePage_Actions() = saved_actions_;
    // store_ is a member, so the page must drop its pointer before the fixture is destroyed.
    DevicePage_UseStore(nullptr);
    DevicePageFixture::TearDown();
  }

  // Posts the body (the token first unless told) and returns the answer.
  std::string Post(const char* page, const std::string& fields, bool with_token = true, int level = 0) {
    // Removed before each post so that Saved() afterwards tells whether this very post wrote the
    // settings.
    std::filesystem::remove(store_.ini_path);
    std::string body = with_token ? "SYS_UCTOKEN=" + token_ + (fields.empty() ? "" : "&" + fields) : fields;
    body_.assign(body.begin(), body.end());
    body_.push_back('\0');
    HttpConnection& c = *connection_;
    // connection_ is reused, so a new route drops whatever the last post left in it; looked_up
    // together with the level then stands for a session already found.
    c.route = HttpRoute{};
    c.route.path = page;
    c.route.looked_up = true;
    c.route.session_level = level;
    c.body = body_.data();
    c.body_length = static_cast<long>(body.size());
    WebReply_Clear();
    DevicePage_Form(&c);
    return web_reply.length ? web_reply.text : "<none>";
  }
  bool Saved() const { return std::filesystem::exists(store_.ini_path); }

  std::string token_;
  SettingsStore store_{};
  DevicePageActions saved_actions_{};
  std::unique_ptr<HttpConnection> connection_;
  // A member because connection_ keeps a pointer into it after Post returns.
  std::vector<char> body_;
};

template <std::size_t N>
std::string text(const std::array<char, N>& field) {
  // Reads up to the first NUL, so bytes left behind it in the array do not count.
  return field.data();
}

TEST_F(DeviceFormsTest, DevConfigSelectorsAndRefusals) {
  EXPECT_EQ(Post("dev_config", "SUB_SHUTDOWN=1&CFG_PF_EN=on&CFG_OSD_PF=120&CFG_SHUT_TYPE=1"), kUpdated);
  EXPECT_TRUE(Saved());
  EXPECT_EQ(g_settings.reactions[kReactionPowerFail].enable, 1);
  EXPECT_EQ(g_settings.reactions[kReactionPowerFail].delay, 120u);
  for (std::size_t r = 1; r < kReactionCount; ++r) EXPECT_EQ(g_settings.reactions[r].enable, 0) << r;
  EXPECT_EQ(g_settings.shutdown_type, 1);

  // The last selector wins.
  EXPECT_EQ(Post("dev_config", "SUB_SHUTDOWN=1&SUB_REACTION=1&CFG_MSG_PERIOD=30"), kUpdated);
  EXPECT_EQ(g_settings.notify_period, 30);
  EXPECT_EQ(g_settings.notify_enable, 0);
  EXPECT_EQ(g_settings.reactions[kReactionPowerFail].enable, 1);

  EXPECT_EQ(Post("dev_config", "SUB_CLU_TSH=1"), kNotFound);
  EXPECT_EQ(Post("dev_config", "CFG_PF_EN=on"), kNotFound);
  EXPECT_EQ(Post("no_such_page", ""), kNotFound);

  struct Refused {
    const char* fields;
  } refused[] = {
      {"SUB_REACTION=1&CFG_MSG_EN=on&CFG_CMD_FILE=%3Cscript%3E"},
      {"SUB_LOGICAL=1&CFG_TRAP_PORT=0"},
      {"SUB_LOGICAL=1&CFG_TRAP_PORT=65536"},
      {"SUB_LOGICAL=1&CFG_RUNTIME_LOW=1441"},
      {"SUB_LOGICAL=1&CFG_RUNTIME_LOW=-1"},
      {"SUB_LOGICAL=1&CFG_CHARGE_LOW=101"},
      {"SUB_SHUTDOWN=1&CFG_OSD_BL=-5"},
      {"SUB_SHUTDOWN=1&CFG_OSD_BL=100000"},
      {"SUB_SHUTDOWN=1&CFG_SHUT_TYPE=3"},
      {"SUB_VM=1&CFG_VM_TYPE=5"},
      {"SUB_VM=1&CFG_VM_HOST=a%26b"},
  };
  const std::string before = Settings_Format(g_settings);
  for (const Refused& r : refused) {
    EXPECT_EQ(Post("dev_config", r.fields), kIncorrect) << r.fields;
    EXPECT_FALSE(Saved()) << r.fields;
  }
  EXPECT_EQ(Settings_Format(g_settings), before);
  EXPECT_TRUE(g_calls.empty());

  // A ticked reaction with a delay of 0 would start nothing: refused with
  // what to do instead; unticked, 0 is kept.
  std::string answer = Post("dev_config", "SUB_SHUTDOWN=1&CFG_PF_EN=on&CFG_OSD_PF=0&CFG_SHUT_TYPE=1");
  EXPECT_NE(answer.find("untick the reaction to disable it"), std::string::npos) << answer;
  EXPECT_FALSE(Saved());
  EXPECT_EQ(Settings_Format(g_settings), before);
  EXPECT_EQ(Post("dev_config", "SUB_SHUTDOWN=1&CFG_OSD_PF=0&CFG_SHUT_TYPE=1"), kUpdated);
  EXPECT_EQ(g_settings.reactions[kReactionPowerFail].delay, 0u);
  EXPECT_EQ(g_settings.reactions[kReactionPowerFail].enable, 0);

  EXPECT_EQ(Post("dev_config", "SUB_LOGICAL=1&CFG_TRAP_PORT=10162&CFG_SRC_LOGICAL=1"), kUpdated);
  EXPECT_EQ(g_settings.trap_port, 10162);
  EXPECT_EQ(g_calls, std::vector<std::string>{"close trap"});
  // The floors of the runtime left go with the trap settings; a form
  // without them keeps them.
  EXPECT_EQ(Post("dev_config", "SUB_LOGICAL=1&CFG_RUNTIME_LOW=15&CFG_CHARGE_LOW=40"), kUpdated);
  EXPECT_EQ(g_settings.runtime_low_minutes, 15);
  EXPECT_EQ(g_settings.charge_low_percent, 40);
  EXPECT_EQ(Post("dev_config", "SUB_LOGICAL=1&CFG_TRAP_PORT=10162"), kUpdated);
  EXPECT_EQ(g_settings.runtime_low_minutes, 15);
  EXPECT_EQ(Post("dev_config", "SUB_LOGICAL=1&CFG_RUNTIME_LOW=0&CFG_CHARGE_LOW=100"), kUpdated);
  EXPECT_EQ(g_settings.runtime_low_minutes, 0);
  EXPECT_EQ(g_settings.charge_low_percent, 100);

  // A new server or account comes with its password; the same ones keep
  // the stored password.
  Web_BytesToWide("stored-pw", g_settings.vm_password);
  const std::string vm_before = Settings_Format(g_settings);
  for (const char* fields : {"SUB_VM=1&CFG_VM_EN=on&CFG_VM_TYPE=3&CFG_VM_HOST=esx&CFG_VM_PASSWORD=",
                             "SUB_VM=1&CFG_VM_ACCOUNT=other", "SUB_VM=1&CFG_VM_HOST=-oProxyCommand%3Dx&CFG_VM_PASSWORD=p",
                             "SUB_VM=1&CFG_VM_ACCOUNT=%20-x&CFG_VM_PASSWORD=p"}) {
    EXPECT_NE(Post("dev_config", fields).find("Title=Error"), std::string::npos) << fields;
    EXPECT_FALSE(Saved()) << fields;
  }
  EXPECT_EQ(Settings_Format(g_settings), vm_before);
  EXPECT_EQ(Post("dev_config", "SUB_VM=1&CFG_VM_EN=on&CFG_VM_TYPE=3&CFG_VM_HOST=esx&CFG_VM_PASSWORD=new-pw"), kUpdated);
  EXPECT_EQ(Post("dev_config", "SUB_VM=1&CFG_VM_EN=on&CFG_VM_TYPE=3&CFG_VM_HOST=esx&CFG_VM_PASSWORD="), kUpdated);
  EXPECT_EQ(g_settings.vm_type, 3);
  EXPECT_EQ(g_settings.vm_enable, 1);
  EXPECT_EQ(std::wstring(g_settings.vm_password.data()), L"new-pw");

  EXPECT_EQ(Post("dev_config", "SUB_MAG=1"), kUpdated);
  EXPECT_EQ(g_settings.manageable, 0u);
  EXPECT_EQ(g_settings.usm_users[0].permission, 0);
}

TEST_F(DeviceFormsTest, FormsWithoutAValidTokenChangeNothing) {
  for (const char* page : {"dev_config", "dev_isource", "dev_snmpv1", "sys_batch", "hist_config"}) {
    // The body holds a wrong token and fields that several of these pages would act on, so the
    // silence and the unsaved file must come from the token check.
    EXPECT_EQ(Post(page, "SYS_UCTOKEN=forged&SUB_PORT=1&CFG_SNMP_PORT=2000&CLEAR_LOG=1&DL_SYSTEM=1", false), "<none>")
        << page;
    EXPECT_FALSE(Saved()) << page;
  }
  EXPECT_EQ(g_settings.snmp_port, 161);
}

TEST_F(DeviceFormsTest, HistLogButtonsDatesAndSelection) {
  // 61 entries make three pages, numbered from 0: the button " 3 " and the button ">>" both lead
  // to page 2, and "<<" leads back to 0.
  for (int i = 0; i < 61; ++i) EventLog_Add("0.0.0.0", 1, "entry", nullptr);
  struct Case {
    const char* fields;
    int page;
  } pages[] = {{"LOG_BUT2=+3+", 2}, {"LOG_BUT5=%3E%3E", 2}, {"LOG_BUT1=%3C%3C", 0}};
  for (const Case& c : pages) {
    Session_SetValue(kValueLogView, 0);
    EXPECT_EQ(Post("hist_log", c.fields, false), "OK: Redirect=/en/hist_log.asp") << c.fields;
    EXPECT_EQ(Session_GetValue(kValueLogPage), c.page) << c.fields;
    EXPECT_EQ(Session_GetValue(kValueLogView), 1) << c.fields;
  }
  // The start month is read first to show that neither refused date pair replaces it. The first
  // pair has month 13; the second holds two valid dates but sends LOG_TO before LOG_FROM, and the
  // handler wants them the other way round.
  const int from_month = Session_GetValue(kValueFromMonth);
  const std::string date_error =
      "Message: Redirect=/en/hist_log.asp\nTitle=Incorrect Date Format\nBody=<font color=#808000>The date format is "
      "not correct, please check it again.</font>\n";
  EXPECT_EQ(Post("hist_log", "BUT_APPLY=1&LOG_FROM=13%2F01%2F2024&LOG_TO=12%2F31%2F2024", false), date_error);
  EXPECT_EQ(Post("hist_log", "BUT_APPLY=1&LOG_TO=12%2F31%2F2024&LOG_FROM=01%2F01%2F2024", false), date_error);
  EXPECT_EQ(Session_GetValue(kValueFromMonth), from_month);
  EXPECT_EQ(Post("hist_log", "LOG_SELID0=1&LOG_SELID2=1&LOG_SELID32=1&BUT_APPLY=1&LOG_FROM=01%2F01%2F2024&LOG_TO=12%2F31%2F2024", false),
            "OK: Redirect=/en/hist_log.asp");
  // Selections are bits in two words: entries 0 and 2 give 1 + 4 = 5 in the low one, and entry 32
  // is bit 0 of the high one.
  EXPECT_EQ(Session_GetValue(kValueSelectedLow), 5);
  EXPECT_EQ(Session_GetValue(kValueSelectedHigh), 1);
  // Six consecutive session values hold month, day and two-digit year of the start, then of the
  // end: 01/01/2024 and 12/31/2024.
  const int stored[] = {1, 1, 24, 12, 31, 24};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Session_GetValue(kValueFromMonth + i), stored[i]) << i;
  EXPECT_EQ(Session_GetValue(kValueLogView), 0);

  // Only the first of DLLOG_BUT and LOG_BUT1 acts.
  Session_SetValue(kValueLogPage, 1);
  EXPECT_EQ(Post("hist_log", "DLLOG_BUT=1&LOG_BUT1=+1+", false), "OK: Redirect=/en/hist_log.asp");
  // LOG_BUT1 would have chosen page 0; the page is still 1, so that button was passed over.
  EXPECT_EQ(Session_GetValue(kValueLogPage), 1);
  EXPECT_EQ(DevicePage_NotifyDelay(), 3);
}

TEST_F(DeviceFormsTest, ControlHoldPauseAndSimulatedTraps) {
  const std::string submitted =
      "Message: Redirect=/en/device/dev_control.asp\nTitle=Information\nBody=<font color=#008000>Command "
      "submitted.</font>\n";
  const int entries = EventLog_Count;
  // Without a countdown there is nothing to hold, and nothing is recorded.
  EXPECT_NE(Post("dev_control", "SHUT_CANCEL=1").find("No countdown runs: there is nothing to hold."),
            std::string::npos);
  EXPECT_EQ(g_countdown.hold, 0);
  EXPECT_EQ(EventLog_Count, entries);
  // With a countdown running, the same button sets the hold and, pressed again, releases it; each
  // press adds one event log entry, hence the two further on.
  g_countdown.countdown[0] = 100;
  EXPECT_NE(Post("dev_control", "SHUT_CANCEL=1").find("The countdown is on hold"), std::string::npos);
  EXPECT_EQ(g_countdown.hold, 1);
  EXPECT_NE(Post("dev_control", "SHUT_CANCEL=1").find("The hold is released"), std::string::npos);
  EXPECT_EQ(g_countdown.hold, 0);
  EXPECT_EQ(EventLog_Count, entries + 2);
  g_countdown.countdown[0] = 0;

  // A repetition running, then paused: its slot is forgotten, so the clearing
  // event later cannot cancel another timer given the same handle.
  g_settings.source_count = 1;
  g_settings.notify_period = 60;
  g_trap_notice = TrapNotice{};
  g_trap_notice.sourceIndex = 0;
  Notify_Start(0, 1);
  EXPECT_EQ(g_timer.FindCode(static_cast<std::uint8_t>(MainEvent::NotifyMessage)), 1);
  EXPECT_EQ(Post("dev_control", "PAUSE_BROAD=1"), submitted);
  EXPECT_EQ(g_timer.FindCode(static_cast<std::uint8_t>(MainEvent::NotifyMessage)), 0);
  const int other = g_timer.StartPeriodic(static_cast<std::uint8_t>(MainEvent::SocketCheck), 50, kTimerForever);
  // A negative handle would mean that no timer was started, and the FindHandle check below would
  // prove nothing.
  ASSERT_GE(other, 0);
  Notify_Stop(0, 1);
  EXPECT_EQ(g_timer.FindHandle(static_cast<std::uint8_t>(other)), 1);

  EXPECT_EQ(Post("dev_control", "SIM_POWERFAIL=1"), submitted);
  // The simulated trap is put into g_trap_notice and a SimulatedTrap timer is queued, so the
  // answer comes back while that event is still pending.
  EXPECT_EQ(g_trap_notice.eventNumber, 3);
  EXPECT_EQ(g_trap_notice.kind, 6);
  EXPECT_EQ(g_timer.FindCode(static_cast<std::uint8_t>(MainEvent::SimulatedTrap)), 1);
  EXPECT_EQ(Post("dev_control", "NOTHING=1"), "<none>");
}

TEST_F(DeviceFormsTest, SnmpPagesApplyAtOnce) {
  const std::string v1 =
      "Message: Redirect=/en/device/dev_snmpv1.asp\nTitle=Information\nBody=<font color=#008000>Update "
      "successful.</font>\n";
  // The value alone does nothing: without SUB_PORT there is no answer, unlike dev_config, which
  // answers that nothing was found.
  EXPECT_EQ(Post("dev_snmpv1", "CFG_SNMP_PORT=1161"), "<none>");
  EXPECT_EQ(Post("dev_snmpv1", "SUB_PORT=1&CFG_SNMP_PORT=70000"), kIncorrect);
  EXPECT_EQ(Post("dev_snmpv1", "SUB_PORT=1&CFG_SNMP_PORT=1161"), v1);
  EXPECT_EQ(g_settings.snmp_port, 1161);
  // One entry although three posts named a port: only the accepted one closes the SNMP socket.
  EXPECT_EQ(g_calls, std::vector<std::string>{"close snmp"});
  EXPECT_EQ(Post("dev_snmpv3", "SUB_CONTEXT=1&CFG_USM_CONTEXT=%27x"), kIncorrect);
  // Too long is not an error: the 20 characters sent are cut to the first 16, while the quote
  // (%27) before was refused.
  EXPECT_NE(Post("dev_snmpv3", "SUB_CONTEXT=1&CFG_USM_CONTEXT=ctx12345678901234567"), kIncorrect);
  EXPECT_EQ(text(g_settings.usm_context), "ctx1234567890123");
}

TEST_F(DeviceFormsTest, DownloadIsOneCopyForOneLevelZeroFetch) {
  // Writes the ini file that the download copies. Post would delete it first, so the request is
  // built by hand here.
  ASSERT_EQ(Settings_Save(store_), 1);
  const std::string ini = Test_ReadFile(store_.ini_path);
  body_.clear();
  HttpConnection& c = *connection_;
  std::string body = "SYS_UCTOKEN=" + token_ + "&DL_SYSTEM=1";
  body_.assign(body.begin(), body.end());
  body_.push_back('\0');
  c.route = HttpRoute{};
  c.route.path = "sys_batch";
  c.route.looked_up = true;
  c.route.session_level = 0;
  c.body = body_.data();
  c.body_length = static_cast<long>(body.size());
  WebReply_Clear();
  DevicePage_Form(&c);
  EXPECT_STREQ(web_reply.text, "OK: Redirect=/tempage/agent.ini");
  // The redirect names a route, not this path: the copy lies elsewhere, outside any httpd
  // directory, and is open to its owner alone.
  const std::string copy = DevicePage_DownloadPath();
  ASSERT_FALSE(copy.empty());
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(copy.find("/httpd/"), std::string::npos);

  HttpRoute route;
  route.path = kDownloadRoute;
  route.looked_up = true;
  route.session_level = 1;
  std::FILE* file = nullptr;
  // 1 means that the route belongs to the download, even when nothing is handed out; the null file
  // is the refusal. Another path gets 0, as the last check on route shows.
  EXPECT_EQ(DevicePage_OpenDownload(route, &file), 1);
  EXPECT_EQ(file, nullptr);  // a level-1 session gets nothing
  route.looked_up = false;
  EXPECT_EQ(DevicePage_OpenDownload(route, &file), 1);
  EXPECT_EQ(file, nullptr);  // nor does a request without a session
  // The refused requests must not use up the copy.
  EXPECT_TRUE(std::filesystem::exists(copy));

  route.looked_up = true;
  route.session_level = 0;
  // The first fetch with the right level gets an open file; once it is read through, the path is
  // forgotten and the copy is gone, so the next fetch gets null.
  ASSERT_EQ(DevicePage_OpenDownload(route, &file), 1);
  ASSERT_NE(file, nullptr);
  std::string sent;
  for (int ch; (ch = std::fgetc(file)) != EOF;) sent += static_cast<char>(ch);
  std::fclose(file);
  EXPECT_EQ(sent, ini);
  EXPECT_STREQ(DevicePage_DownloadPath(), "");
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(DevicePage_OpenDownload(route, &file), 1);
  EXPECT_EQ(file, nullptr);  // sent once

  route.path = "/tempage/events.txt";
  EXPECT_EQ(DevicePage_OpenDownload(route, &file), 0);

  // Expiry after a minute.
  body_.assign(body.begin(), body.end());
  body_.push_back('\0');
  c.body = body_.data();
  // Posts the same request again. body_ was refilled from body, so this does not depend on what
  // the first post left in the buffer, and c.route still holds the level 0 sys_batch route.
  DevicePage_Form(&c);
  const std::string late = DevicePage_DownloadPath();
  // The time is passed in, so expiry is tried without waiting: 30 seconds on, the copy stays; one
  // second past kDownloadLifetime it is removed.
  DevicePage_Tick(g_host.seconds + 30);
  EXPECT_TRUE(std::filesystem::exists(late));
  DevicePage_Tick(g_host.seconds + kDownloadLifetime + 1);
  EXPECT_FALSE(std::filesystem::exists(late));
}

}  // namespace

namespace {

constexpr char kSourcesFull[] =
    "Message: Title=Error\nBody=<font color=#F00000>The list of trap sources is full!</font>\n";
constexpr char kCannotDelete[] = "Message: Title=Error\nBody=<font color=#F00000>There is no entry to delete!</font>\n";
constexpr char kForwardUpdated[] =
    "Message: Redirect=/en/device/dev_forward.asp\nTitle=Information\nBody=<font color=#008000>Update "
    "successful.</font>\n";
constexpr char kV3Updated[] =
    "Message: Redirect=/en/device/dev_snmpv3.asp\nTitle=Information\nBody=<font color=#008000>Update "
    "successful.</font>\n";

TEST_F(DeviceFormsTest, SourceEditorAddEditDeleteFullAndDuplicates) {
  g_settings.source_count = 0;
  // Fills the list to its limit of 32, one post per source; the next new address is refused for
  // lack of room.
  for (int i = 1; i <= 32; ++i)
    ASSERT_EQ(Post("dev_isource", "CFG_DEV_IP=10.0.0." + std::to_string(i) + "&CFG_DEV_COMM=pub&CFG_DEV_ADD0=Add"),
              kUpdated);
  EXPECT_EQ(g_settings.source_count, 32);
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=10.0.1.1&CFG_DEV_ADD0=Add"), kSourcesFull);
  // Makes room again, so that the next refusal is for the duplicate address and not for the full
  // list.
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_DEL32=Del"), kUpdated);
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=10.0.0.3&CFG_DEV_ADD0=Add"), kInUse);
  // Buttons count from 1 and the array from 0, so EDIT2 changes sources[1]. Keeping its own
  // address is no duplicate; taking the one of source 3 is.
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=10.0.0.2&CFG_DEV_COMM=priv&CFG_DEV_EDIT2=Edit"), kUpdated);
  EXPECT_EQ(text(g_settings.sources[1].community), "priv");
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=10.0.0.3&CFG_DEV_EDIT2=Edit"), kInUse);
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=10.0.0.2&CFG_DEV_EDIT40=Edit"), kIncorrect);
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=%3Cb%3E&CFG_DEV_ADD0=Add"), kIncorrect);
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=10.9.9.9"), kNotFound);
  EXPECT_EQ(g_settings.source_count, 31);
}

TEST_F(DeviceFormsTest, DeletingASourceClearsItsStateAndMovesTheOthers) {
  g_settings.source_count = 3;
  for (int i = 0; i < 3; ++i)
    std::snprintf(g_settings.sources[static_cast<std::size_t>(i)].ip.data(), 52, "10.0.0.%d", i + 1);
  // g_source_status is indexed by source number from 1 while sources starts at 0: entry 2 here
  // belongs to sources[1].
  g_source_status[2].current[0] = 1;  // source 2 in power failure
  g_source_status[2].conditions[0] = 1;
  g_source_status[3].current[0] = 4;
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_DEL2=Del"), kUpdated);
  EXPECT_EQ(g_settings.source_count, 2);
  EXPECT_EQ(text(g_settings.sources[1].ip), "10.0.0.3");
  EXPECT_EQ(g_source_status[2].current[0], 4u);  // the third source's state moved with it
  // The freed last entry is cleared, or a source added later would start with the state of the one
  // that moved.
  EXPECT_EQ(g_source_status[3].current[0], 0u);
  EXPECT_EQ(g_source_status[2].conditions[0], 0);
}

TEST_F(DeviceFormsTest, ForwardAndAccessEditors) {
  g_settings.forward_count = 0;
  EXPECT_EQ(Post("dev_iforward", "FWD_TARGET_DEL1=Del"), kCannotDelete);
  EXPECT_EQ(Post("dev_iforward", "FWD_TARGET_IP=127.0.0.1&FWD_TARGET_PORT=0&FWD_TARGET_ADD0=Add"), kIncorrect);
  EXPECT_EQ(g_settings.forward_count, 0);
  EXPECT_EQ(Post("dev_iforward", "FWD_TARGET_IP=127.0.0.1&FWD_TARGET_PORT=10162&FWD_TARGET_ADD0=Add"), kForwardUpdated);
  EXPECT_EQ(g_settings.forwards[0].port, 10162);

  g_settings.snmp_access_count = 0;
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    ASSERT_EQ(Post("dev_iaccess", std::string("CFG_DEV_IP=") + ip + "&CFG_DEV_COMM=c&CFG_DEV_PERMISSION=1&CFG_DEV_ADD0=Add"),
              kUpdated);
  EXPECT_EQ(Post("dev_iaccess", "CFG_DEV_IP=10.0.0.9&CFG_DEV_PERMISSION=3&CFG_DEV_ADD0=Add"), kIncorrect);
  EXPECT_EQ(Post("dev_iaccess", "CFG_DEV_DEL2=Del"), kUpdated);
  ASSERT_EQ(g_settings.snmp_access_count, 2);
  EXPECT_EQ(text(g_settings.snmp_access[0].ip), "10.0.0.1");
  EXPECT_EQ(text(g_settings.snmp_access[1].ip), "10.0.0.3");
}

// Addresses must be IPv4 or IPv6 addresses in every list; a refused entry
// leaves the settings as they were.
TEST_F(DeviceFormsTest, ListAddressesMustBeAddresses) {
  const std::string not_address =
      "Message: Title=Error\nBody=<font color=#F00000>The address must be an IPv4 or IPv6 address in figures, such as "
      "192.168.1.20 or 2001:db8::20 (host names are not looked up): nothing was changed.</font>\n";
  g_settings.source_count = g_settings.forward_count = g_settings.snmp_access_count = 0;
  const struct {
    const char* page;
    const char* fields;  // the address follows
    const char* done;
  } lists[] = {
      {"dev_isource", "CFG_DEV_COMM=c&CFG_DEV_ADD0=Add&CFG_DEV_IP=", kUpdated},
      {"dev_iforward", "FWD_TARGET_PORT=162&FWD_TARGET_ADD0=Add&FWD_TARGET_IP=", kForwardUpdated},
      {"dev_iaccess", "CFG_DEV_COMM=c&CFG_DEV_PERMISSION=1&CFG_DEV_ADD0=Add&CFG_DEV_IP=", kUpdated},
  };
  for (const auto& list : lists) {
    for (const char* bad : {"not+an+address", "bogus+host%21", "", "host.example", "10.0.0.0%2F8"}) {
      const std::string before = Settings_Format(g_settings);
      EXPECT_EQ(Post(list.page, std::string(list.fields) + bad), not_address) << list.page << " " << bad;
      EXPECT_EQ(Settings_Format(g_settings), before) << list.page << " " << bad;
    }
    for (const char* good : {"192.0.2.9", "2001%3Adb8%3A%3A9", "0.0.0.0"})
      EXPECT_EQ(Post(list.page, std::string(list.fields) + good), list.done) << list.page << " " << good;
  }
  EXPECT_EQ(g_settings.source_count, 3);
  EXPECT_EQ(g_settings.forward_count, 3);
  EXPECT_EQ(g_settings.snmp_access_count, 3);
}

// A source that moves brings its community again, and its SNMPv3 user is
// the administrator's to name; whatever is refused changes nothing.
TEST_F(DeviceFormsTest, MovedSourcesNeedTheirCommunityAndUsersAreTheAdministrators) {
  const std::string again =
      "Message: Title=Error\nBody=<font color=#F00000>A source whose address, poll port or user changes needs its "
      "community again: nothing was changed.</font>\n";
  const std::string admins =
      "Message: Title=Error\nBody=<font color=#F00000>Only the administrator may name the SNMPv3 user of a source or "
      "move a source that has one: nothing was changed.</font>\n";
  const auto reset = [] {
    g_settings.source_count = 2;
    g_settings.sources[0] = SourceEntry{};
    g_settings.sources[1] = SourceEntry{};
    std::snprintf(g_settings.sources[0].ip.data(), 52, "10.0.0.1");
    std::snprintf(g_settings.sources[0].community.data(), 17, "stored");
    g_settings.sources[0].poll_port = 161;
    std::snprintf(g_settings.sources[1].ip.data(), 52, "10.0.0.2");
    std::snprintf(g_settings.sources[1].usm_user.data(), 17, "manager");
    g_settings.sources[1].poll_port = 161;
  };
  const struct {
    const char* label;
    int level;
    const char* fields;
    const std::string answer;
  } cases[] = {
      {"moved, no community", 1, "CFG_DEV_IP=127.0.0.9&CFG_DEV_COMM=&CFG_DEV_EDIT1=Edit", again},
      {"port, no community", 1, "CFG_DEV_IP=10.0.0.1&CFG_DEV_PPORT=16161&CFG_DEV_EDIT1=Edit", again},
      {"admin moved, no community", 0, "CFG_DEV_IP=127.0.0.9&CFG_DEV_COMM=&CFG_DEV_EDIT1=Edit", again},
      {"user named", 1, "CFG_DEV_IP=10.0.0.1&CFG_DEV_COMM=stored&CFG_DEV_USER=manager&CFG_DEV_EDIT1=Edit", admins},
      {"user on a new source", 1, "CFG_DEV_IP=10.0.0.3&CFG_DEV_USER=manager&CFG_DEV_ADD0=Add", admins},
      {"user cleared", 1, "CFG_DEV_IP=10.0.0.2&CFG_DEV_COMM=x&CFG_DEV_USER=&CFG_DEV_EDIT2=Edit", admins},
      {"v3 source moved", 1, "CFG_DEV_IP=127.0.0.9&CFG_DEV_COMM=x&CFG_DEV_EDIT2=Edit", admins},
      {"moved with community", 1, "CFG_DEV_IP=127.0.0.9&CFG_DEV_COMM=mine&CFG_DEV_EDIT1=Edit", kUpdated},
      {"same place, no community", 1, "CFG_DEV_IP=10.0.0.1&CFG_DEV_PERIOD=60&CFG_DEV_EDIT1=Edit", kUpdated},
      {"same user", 1, "CFG_DEV_IP=10.0.0.2&CFG_DEV_USER=manager&CFG_DEV_PERIOD=60&CFG_DEV_EDIT2=Edit", kUpdated},
      {"admin names a user", 0, "CFG_DEV_IP=10.0.0.1&CFG_DEV_COMM=&CFG_DEV_USER=manager&CFG_DEV_EDIT1=Edit", kUpdated},
      {"admin moves a v3 source", 0, "CFG_DEV_IP=127.0.0.9&CFG_DEV_USER=manager&CFG_DEV_EDIT2=Edit", kUpdated},
  };
  for (const auto& c : cases) {
    reset();
    const std::string before = Settings_Format(g_settings);
    EXPECT_EQ(Post("dev_isource", c.fields, true, c.level), c.answer) << c.label;
    if (c.answer != kUpdated) {
      EXPECT_EQ(Settings_Format(g_settings), before) << c.label;
    }
  }
  reset();
  ASSERT_EQ(Post("dev_isource", "CFG_DEV_IP=127.0.0.9&CFG_DEV_COMM=mine&CFG_DEV_EDIT1=Edit", true, 1), kUpdated);
  EXPECT_EQ(text(g_settings.sources[0].community), "mine");
}

TEST_F(DeviceFormsTest, UsmEditorManagerShortPasswordsAndKeys) {
  const std::string short_password =
      "Message: Title=Error\nBody=<font color=#F00000>The password must be longer than 8 bytes!</font>\n";
  // The test starts with one user, the manager, who is entry 1; the user added below becomes entry
  // 2, which is usm_users[1].
  ASSERT_EQ(g_settings.usm_count, 1);
  EXPECT_EQ(Post("dev_iusm", "CFG_USM_USER=op&CFG_USM_AUTH=abc&CFG_DEV_ADD0=Add"), short_password);
  EXPECT_EQ(Post("dev_iusm", "CFG_USM_USER=op&CFG_USM_SECURITY=0&CFG_USM_AUTH=&CFG_USM_PRIV=&CFG_USM_PERMISSION=1&CFG_DEV_ADD0=Add"),
            kV3Updated);
  // One refresh for two posts: the one refused for its short password did not touch the keys.
  EXPECT_EQ(g_calls, std::vector<std::string>{"refresh keys"});
  EXPECT_EQ(text(g_settings.usm_users[1].auth), "");
  EXPECT_EQ(Post("dev_iusm", "CFG_USM_USER=op&CFG_DEV_ADD0=Add"),
            "Message: Title=Error\nBody=<font color=#F00000>User Name already in use!</font>\n");
  EXPECT_EQ(Post("dev_iusm", "CFG_USM_USER=x&CFG_DEV_EDIT1=Edit"),
            "Message: Title=Error\nBody=<font color=#F00000>Cannot edit the manager!</font>\n");
  EXPECT_EQ(Post("dev_iusm", "CFG_DEV_DEL1=Del"),
            "Message: Title=Error\nBody=<font color=#F00000>Cannot delete the manager!</font>\n");
  EXPECT_EQ(Post("dev_iusm", "CFG_USM_USER=op&CFG_USM_SECURITY=9&CFG_DEV_EDIT2=Edit"), kIncorrect);
  EXPECT_EQ(Post("dev_iusm", "CFG_USM_USER=op&CFG_USM_SECURITY=2&CFG_USM_AUTH=authpass1&CFG_USM_PRIV=privpass1&"
                             "CFG_USM_PERMISSION=2&CFG_DEV_EDIT2=Edit"),
            kV3Updated);
  EXPECT_EQ(text(g_settings.usm_users[1].priv), "privpass1");
  EXPECT_EQ(Post("dev_iusm", "CFG_DEV_DEL2=Del"), kV3Updated);
  EXPECT_EQ(g_settings.usm_count, 1);
}

// The event command is a path the agent can start without a shell, and its
// level one of the four; anything else is refused and changes nothing.
TEST_F(DeviceFormsTest, TheEventCommandIsAnAbsolutePathAndALevel) {
  EXPECT_EQ(Post("dev_config", "SUB_NOTIFY=1&CFG_EVT_CMD=%2Fopt%2Fhalvex%2Fnotify+mail&CFG_EVT_LEVEL=3"), kUpdated);
  EXPECT_TRUE(Saved());
  EXPECT_EQ(text(g_settings.event_command), "/opt/halvex/notify mail");
  EXPECT_EQ(g_settings.event_level, 3);
  const std::string kNotAPath =
      "Message: Redirect=/en/device/dev_config.asp\nTitle=Error\nBody=<font color=#F00000>The event command must be "
      "the absolute path of a program (beginning with /), or empty: it runs without a shell, so it takes no "
      "arguments. Nothing was changed.</font>\n";
  const struct {
    const char* fields;
    std::string answer;
  } refused[] = {
      {"SUB_NOTIFY=1&CFG_EVT_CMD=notify.mail", kNotAPath},
      {"SUB_NOTIFY=1&CFG_EVT_CMD=+%2Fopt%2Fnotify", kNotAPath},
      {"SUB_NOTIFY=1&CFG_EVT_CMD=%2Fopt%2Fa%0Ab", kNotAPath},
      {"SUB_NOTIFY=1&CFG_EVT_CMD=%2Fopt%2F%3Cb%3E", kIncorrect},
      {"SUB_NOTIFY=1&CFG_EVT_LEVEL=4", kIncorrect},
      {"SUB_NOTIFY=1&CFG_EVT_LEVEL=-1", kIncorrect},
  };
  const std::string before = Settings_Format(g_settings);
  for (const auto& r : refused) {
    EXPECT_EQ(Post("dev_config", r.fields), r.answer) << r.fields;
    EXPECT_FALSE(Saved()) << r.fields;
    EXPECT_EQ(Settings_Format(g_settings), before) << r.fields;
  }
  // Empty: no event command.
  EXPECT_EQ(Post("dev_config", "SUB_NOTIFY=1&CFG_EVT_CMD="), kUpdated);
  EXPECT_EQ(g_settings.event_command[0], '\0');
  EXPECT_EQ(g_settings.event_level, 3);
}

// What each level may post: a refused post answers "Access Denied" and
// changes nothing, whatever its fields; an allowed one is handled.
TEST_F(DeviceFormsTest, LevelsAndTheAdministratorsFields) {
  g_settings.source_count = 1;
  std::snprintf(g_settings.sources[0].ip.data(), g_settings.sources[0].ip.size(), "10.0.0.1");
  std::snprintf(g_settings.sources[0].community.data(), g_settings.sources[0].community.size(), "stored");
  const std::string refused = kSystemRefusedAnswer;
  const struct {
    const char* page;
    const char* fields;
    int lowest;  // the highest level number that may post it
  } cases[] = {
      {"hist_log", "LOG_BUT0=1", 2},
      {"hist_config", "SAVE=1", 1},
      {"dev_control", "SHUT_CANCEL=1", 1},
      {"dev_config", "SUB_SHUTDOWN=1&CFG_PF_EN=on&CFG_OSD_PF=77", 1},
      {"dev_config", "SUB_REACTION=1&CFG_MSG_EN=on&CFG_CMD_EN=on&CFG_MSG_PERIOD=33", 1},
      {"dev_config", "SUB_LOGICAL=1&CFG_TRAP_PORT=10999", 1},
      {"dev_config", "SUB_LOGICAL=1&CFG_RUNTIME_LOW=12&CFG_CHARGE_LOW=30", 1},
      {"dev_isource", "CFG_DEV_IP=10.0.0.1&CFG_DEV_PERIOD=60&CFG_DEV_EDIT1=Edit", 1},
      {"dev_iforward", "FWD_TARGET_IP=10.0.0.5&FWD_TARGET_PORT=162&FWD_TARGET_ADD0=Add", 0},
      {"dev_config", "SUB_REACTION=1&CFG_CMD_FILE=/tmp/x", 0},
      {"dev_config", "SUB_REACTION=1&CFG_CMD_BEFORE=5", 0},
      {"dev_config", "SUB_SHUTDOWN=1&CFG_VM_HOST=evil", 0},
      {"dev_config", "SUB_MAG=1&CFG_MAG_EN=on", 0},
      {"dev_config", "SUB_VM=1&CFG_VM_EN=on", 0},
      {"dev_config", "SUB_TSH=1", 0},
      {"dev_config", "SUB_NOTIFY=1&CFG_EVT_CMD=%2Fopt%2Fnotify&CFG_EVT_LEVEL=1", 0},
      {"dev_config", "SUB_SHUTDOWN=1&CFG_EVT_LEVEL=0", 0},
      {"dev_ivcenter", "CFG_VCENTER_IP=vc&CFG_VCENTER_ADD0=Add", 0},
      {"dev_snmpv1", "SUB_PORT=1&CFG_SNMP_PORT=1999", 0},
      {"dev_iaccess", "CFG_DEV_IP=10.0.0.6&CFG_DEV_COMM=rw&CFG_DEV_PERMISSION=2&CFG_DEV_ADD0=Add", 0},
      {"dev_snmpv3", "SUB_CONTEXT=1&CFG_USM_CONTEXT=c2", 0},
      {"dev_iusm", "CFG_USM_USER=u9&CFG_USM_AUTH=authpass9&CFG_USM_PRIV=privpass9&CFG_DEV_ADD0=Add", 0},
      {"sys_batch", "DL_SYSTEM=1", 0},
      {"debug", "DBG_REFRESH=1", 0},
  };
  for (int level : {2, 1, -1}) {
    for (const auto& c : cases) {
      const std::string before = Settings_Format(g_settings);
      const std::string answer = Post(c.page, c.fields, true, level);
      const std::string label = std::string(c.page) + " " + c.fields + " level " + std::to_string(level);
      if (level >= 0 && level <= c.lowest) {
        EXPECT_NE(answer, refused) << label;
      } else {
        EXPECT_EQ(answer, refused) << label;
        EXPECT_EQ(Settings_Format(g_settings), before) << label;
        EXPECT_FALSE(Saved()) << label;
      }
    }
  }
  EXPECT_TRUE(g_calls.empty() || g_calls == std::vector<std::string>{"close trap"});
  // The device manager does not see a source's community: an empty one
  // there keeps it, the administrator's empty one empties it.
  EXPECT_EQ(text(g_settings.sources[0].community), "stored");
  EXPECT_EQ(g_settings.sources[0].poll, 60u);
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=10.0.0.1&CFG_DEV_COMM=newcomm&CFG_DEV_EDIT1=Edit", true, 1), kUpdated);
  EXPECT_EQ(text(g_settings.sources[0].community), "newcomm");
  EXPECT_EQ(Post("dev_isource", "CFG_DEV_IP=10.0.0.1&CFG_DEV_COMM=&CFG_DEV_EDIT1=Edit", true, 0), kUpdated);
  EXPECT_EQ(text(g_settings.sources[0].community), "");
}

TEST_F(DeviceFormsTest, VcenterEditorKeepsPasswordsAndRunsTheTest) {
  const std::string fields = "CFG_VCENTER_IP=vc1&CFG_VCENTER_ACCOUNT=adm&CFG_VCENTER_HOST_ACCOUNT=root&CFG_VCENTER_VMLIST=a%3Bb";
  EXPECT_EQ(Post("dev_ivcenter", fields + "&CFG_VCENTER_PASSWORD=&CFG_VCENTER_ADD0=Add"), kUpdated);
  EXPECT_EQ(text(g_settings.vcenters[0].password), "");
  EXPECT_EQ(Post("dev_ivcenter", fields + "&CFG_VCENTER_PASSWORD=secret12&CFG_VCENTER_EDIT1=Edit"), kUpdated);
  // Server and accounts are unchanged, so the empty password means keep: secret12 has to survive.
  EXPECT_EQ(Post("dev_ivcenter", fields + "&CFG_VCENTER_PASSWORD=&CFG_VCENTER_EDIT1=Edit"), kUpdated);
  EXPECT_EQ(text(g_settings.vcenters[0].password), "secret12");
  EXPECT_EQ(Post("dev_ivcenter", "CFG_VCENTER_IP=a%26b&CFG_VCENTER_ADD0=Add"), kIncorrect);
  EXPECT_EQ(g_settings.vcenter_count, 1u);

  // A changed server or account without its passwords, or one that reads as
  // an option, changes nothing.
  const std::string before = Settings_Format(g_settings);
  // The edits change, in turn, the server with just one of the two passwords, the account with
  // neither, and the host account without the host password. The last has both passwords and fails
  // on the dash in front of its server name.
  for (const std::string& edit :
       {std::string("CFG_VCENTER_IP=vc2&CFG_VCENTER_ACCOUNT=adm&CFG_VCENTER_HOST_ACCOUNT=root&CFG_VCENTER_PASSWORD=p1"),
        std::string("CFG_VCENTER_IP=vc1&CFG_VCENTER_ACCOUNT=adm2&CFG_VCENTER_HOST_ACCOUNT=root"),
        std::string("CFG_VCENTER_IP=vc1&CFG_VCENTER_ACCOUNT=adm&CFG_VCENTER_HOST_ACCOUNT=root2&CFG_VCENTER_PASSWORD=p1"),
        std::string("CFG_VCENTER_IP=-vc&CFG_VCENTER_ACCOUNT=adm&CFG_VCENTER_HOST_ACCOUNT=root&CFG_VCENTER_PASSWORD=p1"
                    "&CFG_VCENTER_HOST_PASSWORD=p2")}) {
    EXPECT_NE(Post("dev_ivcenter", edit + "&CFG_VCENTER_EDIT1=Edit").find("Title=Error"), std::string::npos) << edit;
    EXPECT_FALSE(Saved()) << edit;
  }
  EXPECT_NE(Post("dev_ivcenter", "CFG_VCENTER_IP=vc3&CFG_VCENTER_ACCOUNT=--x&CFG_VCENTER_ADD0=Add").find("Title=Error"),
            std::string::npos);
  EXPECT_EQ(Settings_Format(g_settings), before);
  // The same change of server as in the first refused edit, now with both passwords, goes through.
  EXPECT_EQ(Post("dev_ivcenter", "CFG_VCENTER_IP=vc2&CFG_VCENTER_ACCOUNT=adm&CFG_VCENTER_HOST_ACCOUNT=root"
                                 "&CFG_VCENTER_PASSWORD=p1&CFG_VCENTER_HOST_PASSWORD=p2&CFG_VCENTER_EDIT1=Edit"),
            kUpdated);
  EXPECT_EQ(text(g_settings.vcenters[0].host), "vc2");

  // The test is started, not waited for; the answer says so.
  const std::string answer = Post("dev_ivcenter", "CFG_VCENTER_TST1=Test");
  EXPECT_FALSE(Saved());
  // Whether the command gets as far as record_run depends on the installation, so both outcomes
  // are accepted, each with its own answer and trace.
  if (!g_calls.empty()) {
    EXPECT_NE(answer.find("The test was started"), std::string::npos) << answer;
    // One entry for the whole test: the edits before it ran no command. Its second part is the
    // capture path, below the install directory.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_NE(g_calls[0].find(" > " + std::string(Path_InstallDir()) + "/qx_cmd_vcentertest"), std::string::npos);
  } else {  // no usable template in this build's installation: the failure is answered and recorded
    EXPECT_NE(answer.find("The test could not be started."), std::string::npos) << answer;
    char line[kEventLineBuffer];
    ASSERT_EQ(EventLog_ReadEntry(0, line, sizeof line), 1);
    EXPECT_NE(std::string(line).find("Can't run the vCenter shutdown command file!"), std::string::npos);
  }
  // There is one vCenter, so button 5 points past the end of the list.
  EXPECT_EQ(Post("dev_ivcenter", "CFG_VCENTER_TST5=Test"), kIncorrect);
}

}  // namespace

namespace {

TEST_F(DeviceFormsTest, UploadedSettingsTakeEffectAtOnce) {
  const std::string done =
      "Message: Redirect=/en/sys_batch.asp\nTitle=Information\nBody=<font color=#008000>Upload successful.</font>\n";
  const auto upload = [&](const std::string& file) {
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"SYS_UCTOKEN\"\r\n\r\n" + token_ +
                             "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"UL_SYSTEM\"\r\n\r\nUpload\r\n"
                             "--XyZ\r\nContent-Disposition: form-data; name=\"UL_F_SYSTEM\"; filename=\"agent.ini\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--XyZ--\r\n";
    body_.assign(body.begin(), body.end());
    body_.push_back('\0');
    HttpConnection& c = *connection_;
    c.route = HttpRoute{};
    c.route.path = "sys_batch";
    c.route.looked_up = true;
    c.route.session_level = 0;
    c.route.boundary = " boundary=XyZ";
    c.route.has_boundary = true;
    c.body = body_.data();
    c.body_length = static_cast<long>(body.size());
    WebReply_Clear();
    DevicePage_Form(&c);
    return std::string(web_reply.text);
  };
  // A file that is no settings file is refused with what is wrong.
  const std::string because = "Message: Redirect=/en/sys_batch.asp\nTitle=Error\nBody=<font color=#800000>File format "
                              "mismatched or error: ";
  const struct {
    const char* file;
    const char* reason;
  } malformed[] = {
      {"[Source IP]\r\nListen Port=10162\r\n", "it has no closing [End] line (the file is cut short)"},
      {" \r\n\r\n", "the file is empty"},
      {"[Source IP]\r\n; a comment\r\n\r\nListen Port=10162\r\nnot a setting\r\n[End]\r\n",
       "line 5 is neither a [section] nor a key=value setting"},
  };
  for (const auto& m : malformed)
    EXPECT_EQ(upload(m.file), because + m.reason + ".</font>\n") << m.file;
  EXPECT_EQ(g_settings.trap_port, 162);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(upload("[Source IP]\r\nListen Port=10162\r\n[USM]\r\nContext Name=up1\r\n[End]\r\n"), done);
  EXPECT_EQ(g_settings.trap_port, 10162);
  EXPECT_EQ(text(g_settings.usm_context), "up1");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"close trap", "refresh keys"}));
  EXPECT_NE(Test_ReadFile(store_.ini_path).find("Context Name=up1"), std::string::npos);
  // A VM or vCenter server or account that reads as an option refuses the
  // whole file.
  const std::string kept = Settings_Format(g_settings);
  for (const char* line : {"[Shutdown]\r\nVM Server=-oProxyCommand=x\r\n", "[Shutdown]\r\nVM Account=-l\r\n",
                           "[vCenter]\r\nNumber=1\r\nvCenter1=vc\r\nHost Account1=-x\r\n"}) {
    EXPECT_EQ(upload(std::string("[Source IP]\r\nListen Port=10999\r\n") + line + "[End]\r\n"),
              "Message: Redirect=/en/sys_batch.asp\nTitle=Error\nBody=<font color=#F00000>The file was not applied: a VM "
              "or vCenter server or account begins with &quot;-&quot;.</font>\n")
        << line;
    EXPECT_EQ(Settings_Format(g_settings), kept) << line;
  }
}

}  // namespace
