// The settings forms of the real agent through curl, snmpset and the drill:
// a refused form changes nothing in memory either, a device manager cannot
// send the card's community to an address of its own (the forwarding list
// is the administrator's, a moved source needs its community again), an
// address that is not one is refused by the forms and the upload and named
// by the drill's preflight, and every accepted change is recorded with who
// made it, from where, and what changed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "build_config.h"
#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/settings_text.h"
#include "tests/support/web_login.h"

namespace {

const TestPorts kPorts{29100};
// The sockets this test owns: the card's poll port and the administrator's
// forwarding target on 127.0.0.1, the device manager's two on 127.0.0.77.
constexpr int kCardPort = 29101;
constexpr int kForwardPort = 29102;
constexpr int kOwnPollPort = 29103;
constexpr int kOwnForwardPort = 29104;
const char kOwnAddress[] = "127.0.0.77";
const char kCardCommunity[] = "cardcomm9";
const char kWriteCommunity[] = "rwcomm9";

const char kMessagePage[] = "<html><body>title=<% ERR_TITLE %>;msg=<% ERR_MSG %>;</body></html>\n";
const char kUserPage[] = "<html><body>lock=<% USR_LOCK %>;retry=<% USR_RETRY %>;</body></html>\n";
const char kNotAnAddress[] = "The address must be an IPv4 or IPv6 address in figures";

std::string ini() { return Test_ReadFile(Test_InstallPath("agent.ini")); }

CommandResult net_snmp(const std::string& tool, std::vector<std::string> args) {
  std::vector<std::string> argv = {"env", "MIBS=", tool, "-m", "", "-On", "-t", "1", "-r", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Test_Run(argv, 20000);
}

// A UDP socket bound to an address and port of the test; keeps every
// datagram it has been sent.
class Listener {
 public:
  Listener(const char* address, int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &local.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool bound() const { return bound_; }
  // Reads what has arrived; the number of datagrams so far.
  std::size_t Drain() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      std::string buffer(65536, '\0');
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      buffer.resize(static_cast<std::size_t>(n));
      datagrams_.push_back(buffer);
    }
    return datagrams_.size();
  }
  const std::vector<std::string>& datagrams() const { return datagrams_; }
  bool AnyHolds(const std::string& text) {
    Drain();
    for (const std::string& d : datagrams_)
      if (d.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> datagrams_;
};

class SettingsFormsTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteLoginPages());
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("message.asp"), kMessagePage));
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("dv_user.asp"), kUserPage));
  }
  void TearDown() override { ::unlink(Test_Htdocs("dv_user.asp").c_str()); }
  void StartAgent(const std::function<void(AgentSettings&)>& change = {}) {
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [&](AgentSettings& s) {
      Test_AddSource(s);
      Test_SetText(s.sources[0].community, kCardCommunity);
      s.sources[0].poll_port = kCardPort;
      s.forward_count = 1;
      Test_SetText(s.forwards[0].ip, "127.0.0.1");
      s.forwards[0].port = kForwardPort;
      s.snmp_access_count = 1;
      Test_SetText(s.snmp_access[0].ip, "127.0.0.1");
      Test_SetText(s.snmp_access[0].community, kWriteCommunity);
      s.snmp_access[0].permission = 2;
      s.manageable = 1;
      s.usm_count = 1;
      Test_SetText(s.usm_users[0].user, "manager");
      s.usm_users[0].security = 2;
      Test_SetText(s.usm_users[0].auth, "authpass123");
      Test_SetText(s.usm_users[0].priv, "privpass123");
      s.usm_users[0].permission = 2;
      s.notify_enable = 0;
      if (change) change(s);
    }));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  }
  std::string Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Test_CurlHttp(kPorts.http(), path, extra);
  }
  std::string Get(const std::string& path, const std::string& id) {
    return Curl(path, {"-H", "Cookie: Corvane=" + id});
  }
  // The session id of a login with the password, "" when it was refused.
  std::string Login(const std::string& user, const std::string& password = build_config::kDefaultWebPassword) {
    const std::string challenge = Test_FieldAfter(Curl("/login.asp"), "challenge=");
    return Test_FieldAfter(Curl("/tarvo/login", {"--data", Test_LoginFields(user, challenge, password)}), "Corvane=");
  }
  std::string Token(const std::string& id) { return Test_FieldAfter(Get("/home.asp", id), "token="); }
  // Posts the fields with a fresh token of the session; returns the message
  // page the answer led to.
  std::string Post(const std::string& id, const std::string& page, const std::string& fields) {
    Curl("/en/" + page + ".asp", {"--data", fields + "&SYS_UCTOKEN=" + Token(id), "-H", "Cookie: Corvane=" + id});
    return Get("/message.asp", id);
  }
  std::string Upload(const std::string& id, const std::string& text) {
    const std::string dir = Test_ScratchDir("settings-forms-upload");
    EXPECT_TRUE(Test_WriteFile(dir + "/agent.ini", text));
    Curl("/en/sys_batch.asp", {"-H", "Cookie: Corvane=" + id, "-F", "SYS_UCTOKEN=" + Token(id), "-F",
                               "UL_SYSTEM=Upload", "-F", "UL_F_SYSTEM=@" + dir + "/agent.ini;filename=agent.ini"});
    return Get("/message.asp", id);
  }

  AgentProcess agent_;
};

TEST_F(SettingsFormsTest, ARefusedAccountFormLeavesThePasswordAndTheLock) {
  StartAgent([](AgentSettings& s) {
    s.login_lock = 1;
    s.login_retry = 5;
  });
  const std::string id = Login("admin");
  ASSERT_EQ(id.size(), 24u);
  const std::string before = ini();
  // No lock box and a short password: refused, and nothing of it applied.
  EXPECT_NE(Post(id, "sys_user", "USR_ACCOUNT1=admin&USR_PASSWD1=short&USR_RETRY=9").find("Incorrect password length!"),
            std::string::npos);
  EXPECT_EQ(ini(), before);
  EXPECT_EQ(Test_FieldAfter(Get("/dv_user.asp", id), "lock="), "Checked");
  EXPECT_EQ(Test_FieldAfter(Get("/dv_user.asp", id), "retry="), "5");
  EXPECT_EQ(Login("admin", "short"), "");
  EXPECT_EQ(Login("admin").size(), 24u);
  EXPECT_EQ(Test_CountInLog("Settings changed by"), 0) << Test_EventLog();
}

TEST_F(SettingsFormsTest, NoDatagramToTheDeviceManagersAddressCarriesTheCommunity) {
  Listener card("127.0.0.1", kCardPort), forward("127.0.0.1", kForwardPort);
  Listener own_poll(kOwnAddress, kOwnPollPort), own_forward(kOwnAddress, kOwnForwardPort);
  ASSERT_TRUE(card.bound() && forward.bound() && own_poll.bound() && own_forward.bound());
  StartAgent([](AgentSettings& s) { s.sources[0].poll = 1; });
  ASSERT_TRUE(Test_WaitFor([&] { return card.AnyHolds(kCardCommunity); }, 15000)) << "the card is polled";
  const std::string id = Login("device");
  ASSERT_EQ(id.size(), 24u);
  const std::string before = ini();
  const std::string own = kOwnAddress, poll_port = std::to_string(kOwnPollPort);

  // The forwarding list is the administrator's.
  const std::string denied = Post(id, "dev_iforward",
                                  "FWD_TARGET_IP=" + own + "&FWD_TARGET_PORT=" + std::to_string(kOwnForwardPort) +
                                      "&FWD_TARGET_ADD0=Add");
  EXPECT_NE(denied.find("title=Access Denied;"), std::string::npos) << denied;
  EXPECT_NE(Get("/en/device/dev_forward.asp", id).find("/message.asp"), std::string::npos);
  // A move of the source without its community, or naming a user, is refused.
  const struct {
    const char* fields;
    const char* answer;
  } refused[] = {
      {"CFG_DEV_IP=%s&CFG_DEV_COMM=&CFG_DEV_PPORT=%p&CFG_DEV_EDIT1=Edit", "needs its community again"},
      {"CFG_DEV_IP=127.0.0.1&CFG_DEV_PPORT=%p&CFG_DEV_EDIT1=Edit", "needs its community again"},
      {"CFG_DEV_IP=%s&CFG_DEV_COMM=x&CFG_DEV_USER=manager&CFG_DEV_PPORT=%p&CFG_DEV_EDIT1=Edit",
       "Only the administrator may name the SNMPv3 user"},
      {"CFG_DEV_IP=%s&CFG_DEV_USER=manager&CFG_DEV_PPORT=%p&CFG_DEV_ADD0=Add",
       "Only the administrator may name the SNMPv3 user"},
  };
  for (const auto& r : refused) {
    std::string fields = r.fields;
    for (std::size_t at; (at = fields.find("%s")) != std::string::npos;) fields.replace(at, 2, own);
    for (std::size_t at; (at = fields.find("%p")) != std::string::npos;) fields.replace(at, 2, poll_port);
    EXPECT_NE(Post(id, "dev_isource", fields).find(r.answer), std::string::npos) << fields;
  }
  EXPECT_EQ(ini(), before);
  // The forward test button sends to the administrator's target only.
  ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
  EXPECT_NE(Post(id, "dev_control", "SIM_POWERRESTORE=1").find("Command submitted."), std::string::npos);
  ASSERT_TRUE(Test_WaitFor([&] { return forward.Drain() > 0; }, 15000)) << Test_EventLog();
  // The polls went on to the card meanwhile.
  const std::size_t polls = card.Drain();
  ASSERT_TRUE(Test_WaitFor([&] { return card.Drain() > polls; }, 15000));
  // With a community of its own the source may move: the poll carries that.
  EXPECT_NE(Post(id, "dev_isource", "CFG_DEV_IP=" + own + "&CFG_DEV_COMM=mine9&CFG_DEV_PPORT=" + poll_port +
                                        "&CFG_DEV_EDIT1=Edit")
                .find("Update successful."),
            std::string::npos);
  ASSERT_TRUE(Test_WaitFor([&] { return own_poll.AnyHolds("mine9"); }, 15000)) << Test_EventLog();
  EXPECT_FALSE(own_poll.AnyHolds(kCardCommunity));
  EXPECT_FALSE(own_forward.AnyHolds(kCardCommunity));
  EXPECT_EQ(own_forward.Drain(), 0u);
}

TEST_F(SettingsFormsTest, AddressesThatAreNotAddressesAreRefusedAndNamedByTheDrill) {
  StartAgent();
  const std::string id = Login("admin");
  ASSERT_EQ(id.size(), 24u);
  const std::string before = ini();
  for (const char* bad : {"not+an+address", "bogus+host%21"}) {
    const std::string posts[][2] = {
        {"dev_isource", std::string("CFG_DEV_COMM=c&CFG_DEV_ADD0=Add&CFG_DEV_IP=") + bad},
        {"dev_iforward", std::string("FWD_TARGET_PORT=162&FWD_TARGET_ADD0=Add&FWD_TARGET_IP=") + bad},
        {"dev_iaccess", std::string("CFG_DEV_COMM=c&CFG_DEV_PERMISSION=1&CFG_DEV_ADD0=Add&CFG_DEV_IP=") + bad},
        {"dev_isource", std::string("CFG_DEV_COMM=c&CFG_DEV_EDIT1=Edit&CFG_DEV_IP=") + bad},
    };
    for (const auto& p : posts) EXPECT_NE(Post(id, p[0], p[1]).find(kNotAnAddress), std::string::npos) << p[1];
  }
  EXPECT_EQ(ini(), before);
  // The upload is refused with the entry named.
  std::string file = before;
  const std::string forward = "\n[Forward Trap]\nNumber=1\nIP1=127.0.0.1\n";
  ASSERT_NE(file.find(forward), std::string::npos) << file;
  file.replace(file.find(forward), forward.size(), "\n[Forward Trap]\nNumber=1\nIP1=bogus host!\n");
  const std::string answer = Upload(id, file);
  EXPECT_NE(answer.find("The file was not applied: Trap forwarding target 1 has the address &quot;bogus host!&quot;, "
                        "which is not an IPv4 or IPv6 address."),
            std::string::npos)
      << answer;
  EXPECT_EQ(ini(), before);

  // One stored by hand is named by the drill's preflight.
  agent_.Signal(SIGTERM);
  ASSERT_TRUE(agent_.WaitEnded());
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [](AgentSettings& s) {
    Test_AddSource(s, "not an address");
    s.notify_enable = 0;
  }));
  const CommandResult drill = Test_Run({Test_InstallPath("halvex-agent"), "drill"});
  EXPECT_NE(drill.output.find("UPS source 1 has the address \"not an address\", which is not an IPv4 or IPv6 address"),
            std::string::npos)
      << drill.output;
}

TEST_F(SettingsFormsTest, EveryAcceptedChangeNamesTheAccountTheAddressAndTheValues) {
  StartAgent([](AgentSettings& s) {
    s.login_retry = 5;
    s.reactions[kReactionPowerFail].delay = 120;
  });
  ASSERT_TRUE(Test_WaitForLog("IPv4-SNMP: OK")) << Test_EventLog();
  const std::string id = Login("admin");
  ASSERT_EQ(id.size(), 24u);
  // A web form: the values, and a password by name only.
  ASSERT_NE(Post(id, "sys_info", "INF_LOCATION=Room+7").find("Update successful."), std::string::npos);
  EXPECT_TRUE(Test_WaitForLog("Settings changed by web account \"admin\" from 127.0.0.1: [System] Location: \"\" -> "
                              "Room 7"))
      << Test_EventLog();
  ASSERT_NE(Post(id, "sys_user", "USR_ACCOUNT2=device&USR_PASSWD2=devicepass42&USR_RETRY=5").find("Update successful."),
            std::string::npos);
  EXPECT_TRUE(Test_WaitForLog("Settings changed by web account \"admin\" from 127.0.0.1: [Web] Password1 changed; "
                              "[Web] Enable Login Lock: Enable -> Disable"))
      << Test_EventLog();
  // An upload.
  std::string file = ini();
  file.replace(file.find("\nLogin Retry=5\n"), 15, "\nLogin Retry=6\n");
  ASSERT_NE(Upload(id, file).find("Upload successful."), std::string::npos);
  EXPECT_TRUE(Test_WaitForLog("Settings changed by web account \"admin\" from 127.0.0.1: [Web] Login Retry: 5 -> 6"))
      << Test_EventLog();
  // SNMP SETs by community (named by its entry) and by user.
  const CommandResult v1 = net_snmp("snmpset", {"-v1", "-c", kWriteCommunity, "127.0.0.1:" + std::to_string(kPorts.snmp()),
                                                "1.3.6.1.4.1.3725.2.200.2.3.0", "i", "300"});
  ASSERT_EQ(v1.status, 0) << v1.output;
  EXPECT_TRUE(Test_WaitForLog("Settings changed by SNMP community of access entry 1 (127.0.0.1) from 127.0.0.1: "
                              "[Shutdown] Power Fail Delay: 120 -> 300"))
      << Test_EventLog();
  const CommandResult v3 = net_snmp(
      "snmpset", {"-v3", "-l", "authPriv", "-u", "manager", "-n", "cn1027", "-a", "MD5", "-A", "authpass123", "-x", "DES", "-X",
                  "privpass123", "127.0.0.1:" + std::to_string(kPorts.snmp()), "1.3.6.1.2.1.1.4.0", "s", "ops desk"});
  ASSERT_EQ(v3.status, 0) << v3.output;
  EXPECT_TRUE(Test_WaitForLog("Settings changed by SNMP user \"manager\" from 127.0.0.1: [System] Contactor: "))
      << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("-> ops desk"), 1) << Test_EventLog();
  for (const char* secret : {"devicepass42", kWriteCommunity, "authpass123", kCardCommunity})
    EXPECT_EQ(Test_EventLog().find(secret), std::string::npos) << secret;
}

}  // namespace
