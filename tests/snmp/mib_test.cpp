// The agent MIB: registration order, values of the 25 objects, GETNEXT
// across the system group and the enterprise subtree, and what each SET
// changes and saves. The handler is called as the engine calls it.
#include "snmp/mib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/shutdown.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/snmp_client.h"
#include "util/host_info.h"

namespace {

// Ends in a dot so that the tests can append group, object and instance, as in "2.3.0".
constexpr char kPrefix[] = "1.3.6.1.4.1.3725.2.200.";

// A remaining time of -1 means that no countdown runs. The reason is stored from 0, one below the
// value the MIB shows.
void set_countdown(std::int32_t remaining, std::uint8_t nearest_reason, std::uint8_t hold) {
  g_countdown.remaining = remaining;
  g_countdown.nearest_reason = nearest_reason;
  g_countdown.hold = hold;
}

class MibTest : public ::testing::Test {
 protected:
  // Settings, host data and countdown are globals that outlive a test, so they are set afresh
  // here. The objects themselves are not registered; a test calls Mib_Init before it uses
  // handle().
  void SetUp() override {
    Crypto_Init();
    Settings_Defaults(g_settings, std::time(nullptr));
    g_settings.usm_count = 0;
    std::wcscpy(g_host.os_description, L"Linux, 6.1, #1, x86_64");
    std::strcpy(g_host.host_name, "testhost");
    g_host.seconds = 60;
    set_countdown(-1, 0, 0);
    SnmpAgent_Init(Mib_Handler);
    dir_ = Test_ScratchDir("mib");
    store_ = SettingsStore{&g_settings, dir_ + "/agent.ini", dir_ + "/agent_tmp.ini", 0};
    Mib_UseStore(&store_);
    request_ = std::make_unique<SnmpRequest>();
  }
  // The store is a member of the fixture, so the MIB must let go of its address before the fixture
  // is destroyed.
  void TearDown() override { Mib_UseStore(nullptr); }

  // Runs the handler on one binding (only checking a SET when `checking`);
  // returns its result and leaves the binding.
  int handle(std::uint8_t pdu, const std::string& oid, const SnmpVar* set = nullptr, bool checking = false) {
    SnmpRequest& r = *request_;
    r.Reset();
    r.pdu_type = pdu;
    r.set_checking = checking;
    VarBind& b = r.bindings[0];
    auto arcs = Snmp_Oid(oid);
    std::copy(arcs.begin(), arcs.end(), b.arcs.begin());
    b.name.count = static_cast<std::uint16_t>(arcs.size());
    if (set) {
      b.value.tag = set->tag;
      b.value.integer = static_cast<std::int32_t>(set->integer);
      std::memcpy(r.set_area.data(), set->text.data(), set->text.size());
      b.value.octets = BerOctets{r.set_area.data(), static_cast<std::uint16_t>(set->text.size()), 118};
    }
    return Mib_Handler(r, b);
  }
  VarBind& binding() { return request_->bindings[0]; }
  std::string name() { return Snmp_OidText({binding().arcs.begin(), binding().arcs.begin() + binding().name.count}); }
  std::string text() { return std::string(reinterpret_cast<char*>(binding().value.octets.data), binding().value.octets.length); }

  std::string dir_;
  SettingsStore store_;
  std::unique_ptr<SnmpRequest> request_;
};

// 25 fixed objects plus 32 sources make 57. Registering twice must not add to that or fail.
TEST_F(MibTest, RegistersTheScalarsAndOneObjectPerSource) {
  EXPECT_EQ(Mib_Init(), 1);
  EXPECT_EQ(SnmpAgent_Registry().size(), 57u);
  EXPECT_EQ(Mib_Init(), 1) << "registering again changes nothing";
  EXPECT_EQ(SnmpAgent_Registry().size(), 57u);
}

TEST_F(MibTest, GetNextOrderAcrossTheSystemGroupAndTheSubtree) {
  Mib_Init();
  ASSERT_EQ(handle(kBerGetNextRequest, "1.3.6.1.2.1.1"), 1);
  EXPECT_EQ(name(), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(text(), "Corvane");
  ASSERT_EQ(handle(kBerGetNextRequest, "1.3.6.1.2.1.1.7.0"), 1);
  EXPECT_EQ(name(), std::string(kPrefix) + "1.1.0");
  // The poll-state table has a row per configured source only.
  g_settings.source_count = 0;
  EXPECT_EQ(handle(kBerGetNextRequest, std::string(kPrefix) + "3.1.0"), 0);
  EXPECT_EQ(handle(kBerGetRequest, std::string(kPrefix) + "4.1.1.2.1"), 0);
  g_settings.source_count = 2;
  ASSERT_EQ(handle(kBerGetNextRequest, std::string(kPrefix) + "3.1.0"), 1);
  EXPECT_EQ(name(), std::string(kPrefix) + "4.1.1.2.1");
  ASSERT_EQ(handle(kBerGetNextRequest, std::string(kPrefix) + "4.1.1.2.1"), 1);
  EXPECT_EQ(name(), std::string(kPrefix) + "4.1.1.2.2");
  EXPECT_EQ(handle(kBerGetNextRequest, std::string(kPrefix) + "4.1.1.2.2"), 0);
  EXPECT_EQ(handle(kBerGetRequest, std::string(kPrefix) + "4.1.1.2.3"), 0);
  EXPECT_EQ(handle(kBerGetNextRequest, std::string(kPrefix) + "4.1.1.2.32"), 0);
  EXPECT_EQ(handle(kBerGetRequest, std::string(kPrefix) + "3.1"), 0);
  EXPECT_EQ(handle(kBerResponse, "1.3.6.1.2.1.1.1.0"), 0) << "other PDU types";
}

TEST_F(MibTest, ValuesOfTheObjects) {
  Mib_Init();
  // Enables are stored as 0 or 1 but shown as 2 for off and 1 for on, so 2.8.0 must read 2 while
  // 2.2.0 reads 1.
  g_settings.reactions[kReactionBypass].enable = 0;
  std::wcscpy(g_settings.location.data(), L"Server room");
  // With 120 seconds left, state 1.3.0 reads 1, 1.4.0 reads 120, and 1.5.0 reads 3, the stored
  // reason 2 plus one.
  set_countdown(120, 2, 0);
  struct Case {
    std::string oid;
    std::uint8_t tag;
    std::int64_t integer;
    std::string text;
  } cases[] = {
      {std::string(kPrefix) + "1.1.0", kBerOctetString, 0, "Linux, 6.1, #1, x86_64"},
      {std::string(kPrefix) + "1.2.0", kBerOctetString, 0, "03.00.26"},
      {std::string(kPrefix) + "1.3.0", kBerInteger, 1, ""},
      {std::string(kPrefix) + "1.4.0", kBerInteger, 120, ""},
      {std::string(kPrefix) + "1.5.0", kBerInteger, 3, ""},
      {std::string(kPrefix) + "1.6.0", kBerOctetString, 0, "testhost"},
      {std::string(kPrefix) + "2.1.0", kBerInteger, 1, ""},
      {std::string(kPrefix) + "2.2.0", kBerInteger, 1, ""},
      {std::string(kPrefix) + "2.3.0", kBerInteger, 300, ""},
      {std::string(kPrefix) + "2.8.0", kBerInteger, 2, ""},
      {std::string(kPrefix) + "2.11.0", kBerInteger, 30, ""},
      {std::string(kPrefix) + "3.1.0", kBerInteger, 2, ""},
      {"1.3.6.1.2.1.1.3.0", kBerTimeTicks, 6000, ""},
      {"1.3.6.1.2.1.1.6.0", kBerOctetString, 0, "Server room"},
      {"1.3.6.1.2.1.1.7.0", kBerInteger, 0, ""},
  };
  // The 60 seconds of g_host become 6000 hundredths in sysUpTime. The signed field is read as
  // unsigned, since TimeTicks use all 32 bits.
  for (const auto& c : cases) {
    ASSERT_EQ(handle(kBerGetRequest, c.oid), 1) << c.oid;
    EXPECT_EQ(binding().value.tag, c.tag) << c.oid;
    if (c.tag == kBerOctetString)
      EXPECT_EQ(text(), c.text) << c.oid;
    else
      EXPECT_EQ(static_cast<std::uint32_t>(binding().value.integer), c.integer) << c.oid;
  }
  ASSERT_EQ(handle(kBerGetRequest, "1.3.6.1.2.1.1.2.0"), 1);
  EXPECT_EQ(binding().value.tag, kBerOid);
  EXPECT_EQ(Snmp_OidText({binding().value.oid.arcs, binding().value.oid.arcs + binding().value.oid.count}),
            "1.3.6.1.4.1.3725.2.200");

  // Without a countdown the state reads 2, and the stored reason 0 reads 1.
  set_countdown(-1, 0, 0);
  handle(kBerGetRequest, std::string(kPrefix) + "1.3.0");
  EXPECT_EQ(binding().value.integer, 2);
  handle(kBerGetRequest, std::string(kPrefix) + "1.5.0");
  EXPECT_EQ(binding().value.integer, 1);
  // 43,200,000 seconds are 4,320,000,000 ticks; less 2^32 = 4,294,967,296 that leaves 25,032,704.
  g_host.seconds = 25u * 86400u * 20u;  // the TimeTicks wrap modulo 2^32
  handle(kBerGetRequest, "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(static_cast<std::uint32_t>(binding().value.integer),
            static_cast<std::uint32_t>(25ull * 86400 * 20 * 100 % 0x100000000ull));
}

TEST_F(MibTest, SetEffectsAndSaving) {
  Mib_Init();
  // A refused value (wrong type, out of range) changes and saves nothing;
  // the engine then answers with the error and the binding as received.
  struct Case {
    const char* what;
    std::string oid;
    SnmpVar value;
    int result;
    std::int64_t answered;  // integer rows, when served
    bool saved;
  } cases[] = {
      {"delay out of range", std::string(kPrefix) + "2.3.0", Snmp_Int("0", 100000), -kSnmpWrongValue, 0, false},
      {"delay 999999", std::string(kPrefix) + "2.3.0", Snmp_Int("0", 999999), -kSnmpWrongValue, 0, false},
      {"delay negative", std::string(kPrefix) + "2.3.0", Snmp_Int("0", -1), -kSnmpWrongValue, 0, false},
      {"delay max", std::string(kPrefix) + "2.11.0", Snmp_Int("0", 99999), 1, 99999, true},
      {"delay as text", std::string(kPrefix) + "2.5.0", Snmp_Text("0", "45"), -kSnmpWrongType, 0, false},
      {"enable 3", std::string(kPrefix) + "2.2.0", Snmp_Int("0", 3), -kSnmpWrongValue, 0, false},
      {"disable", std::string(kPrefix) + "2.4.0", Snmp_Int("0", 2), 1, 2, true},
      {"hibernate", std::string(kPrefix) + "2.1.0", Snmp_Int("0", 3), 1, 3, true},
      {"type 4", std::string(kPrefix) + "2.1.0", Snmp_Int("0", 4), -kSnmpWrongValue, 0, false},
      {"type 7", std::string(kPrefix) + "2.1.0", Snmp_Int("0", 7), -kSnmpWrongValue, 0, false},
      {"type 0", std::string(kPrefix) + "2.1.0", Snmp_Int("0", 0), -kSnmpWrongValue, 0, false},
      {"hold", std::string(kPrefix) + "3.1.0", Snmp_Int("0", 1), 1, 1, true},
      {"hold 7", std::string(kPrefix) + "3.1.0", Snmp_Int("0", 7), -kSnmpWrongValue, 0, false},
      {"name as integer", "1.3.6.1.2.1.1.5.0", Snmp_Int("0", 7), -kSnmpWrongType, 0, false},
      {"read-only", std::string(kPrefix) + "1.4.0", Snmp_Int("0", 5), 1, -1, false},
      {"sysServices", "1.3.6.1.2.1.1.7.0", Snmp_Int("0", 72), 1, 0, false},
  };
  for (const auto& c : cases) {
    ::unlink(store_.ini_path.c_str());
    // The engine's check pass decides as the apply does, and applies nothing.
    EXPECT_EQ(handle(kBerSetRequest, c.oid, &c.value, true), c.result) << c.what;
    EXPECT_NE(::access(store_.ini_path.c_str(), F_OK), 0) << c.what;
    ASSERT_EQ(handle(kBerSetRequest, c.oid, &c.value), c.result) << c.what;
    if (c.result == 1) {
      EXPECT_EQ(binding().value.tag, kBerInteger) << c.what;
      EXPECT_EQ(binding().value.integer, c.answered) << c.what;
    }
    EXPECT_EQ(::access(store_.ini_path.c_str(), F_OK) == 0, c.saved) << c.what;
  }
  EXPECT_EQ(g_settings.shutdown_type, 2);
  EXPECT_EQ(g_settings.reactions[kReactionBatteryLow].enable, 0);
  EXPECT_EQ(g_countdown.hold, 1);

  // A delay of 0 would make an enabled reaction start nothing: refused both
  // ways round, and nothing saved. A disabled reaction may hold 0.
  SnmpVar zero = Snmp_Int("0", 0);
  SnmpVar enable = Snmp_Int("0", 1);
  ::unlink(store_.ini_path.c_str());
  EXPECT_EQ(handle(kBerSetRequest, std::string(kPrefix) + "2.3.0", &zero), -kSnmpInconsistentValue);
  EXPECT_EQ(g_settings.reactions[kReactionPowerFail].delay, 300u);
  EXPECT_EQ(handle(kBerSetRequest, std::string(kPrefix) + "2.5.0", &zero), 1);
  EXPECT_EQ(g_settings.reactions[kReactionBatteryLow].delay, 0u);
  ::unlink(store_.ini_path.c_str());
  EXPECT_EQ(handle(kBerSetRequest, std::string(kPrefix) + "2.4.0", &enable), -kSnmpInconsistentValue);
  EXPECT_EQ(g_settings.reactions[kReactionBatteryLow].enable, 0);
  EXPECT_NE(::access(store_.ini_path.c_str(), F_OK), 0);
}

// A SET whose agent.ini cannot be written is taken back and answered
// commitFailed.
TEST_F(MibTest, ASetThatCannotBeSavedIsTakenBack) {
  Mib_Init();
  const std::string saved_path = store_.ini_path;
  // The directory missing-dir is not created, so the save fails. The MIB sees the changed path
  // because it works on the fixture's store, not on a copy.
  store_.ini_path = Test_ScratchDir("mib_unwritable") + "/missing-dir/agent.ini";
  SnmpVar delay = Snmp_Int("0", 240);
  EXPECT_EQ(handle(kBerSetRequest, std::string(kPrefix) + "2.3.0", &delay), -kSnmpCommitFailed);
  // 300 is the default delay: the 240 was rolled back in memory too, so settings and file do not
  // drift apart.
  EXPECT_EQ(g_settings.reactions[kReactionPowerFail].delay, 300u);
  SnmpVar name = Snmp_Text("0", "renamed");
  EXPECT_EQ(handle(kBerSetRequest, "1.3.6.1.2.1.1.5.0", &name), -kSnmpCommitFailed);
  EXPECT_NE(std::wstring(g_settings.name.data()), L"renamed");
  store_.ini_path = saved_path;
}

TEST_F(MibTest, TextSetsAreCutToTheirFieldAndSaved) {
  Mib_Init();
  SnmpVar forty = Snmp_Text("0", std::string(40, 'n'));
  ASSERT_EQ(handle(kBerSetRequest, "1.3.6.1.2.1.1.5.0", &forty), 1);
  EXPECT_EQ(text(), std::string(32, 'n'));
  EXPECT_EQ(std::wstring(g_settings.name.data()), std::wstring(32, L'n'));
  EXPECT_NE(Test_ReadFile(store_.ini_path).find("Name=" + std::string(32, 'n') + "\n"), std::string::npos);

  SnmpVar location = Snmp_Text("0", std::string(70, 'l'));
  ASSERT_EQ(handle(kBerSetRequest, "1.3.6.1.2.1.1.6.0", &location), 1);
  EXPECT_EQ(text(), std::string(64, 'l'));
  SnmpVar contact = Snmp_Text("0", "ops@example.org");
  ASSERT_EQ(handle(kBerSetRequest, "1.3.6.1.2.1.1.4.0", &contact), 1);
  EXPECT_EQ(text(), "ops@example.org");

  // Octets that are no text of the locale change nothing.
  SnmpVar bad = Snmp_Text("0", "\xff\xfe");
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ::unlink(store_.ini_path.c_str());
  ASSERT_EQ(handle(kBerSetRequest, "1.3.6.1.2.1.1.4.0", &bad), -kSnmpWrongValue);
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(handle(kBerGetRequest, "1.3.6.1.2.1.1.4.0"), 1);
  EXPECT_EQ(text(), "ops@example.org");
  EXPECT_NE(::access(store_.ini_path.c_str(), F_OK), 0);

  SnmpVar descr = Snmp_Text("0", "Other");
  ASSERT_EQ(handle(kBerSetRequest, "1.3.6.1.2.1.1.1.0", &descr), 1);
  EXPECT_EQ(text(), "Corvane");
}

// Control characters become one space each, so CR LF gives two. A line break in a contact would
// otherwise start a new line in agent.ini, and "[Web]" would read there as a section. The row with
// a NUL gives its length, 13, to keep what follows it.
TEST_F(MibTest, TextSetsStoreControlCharactersAsSpaces) {
  Mib_Init();
  struct Case {
    const char* oid;
    std::string sent;
    const char* stored;
    const char* key;
  } cases[] = {
      {"1.3.6.1.2.1.1.6.0", "Room\x1b[2J 4", "Room [2J 4", "Location="},
      {"1.3.6.1.2.1.1.5.0", "a\vb\fc\x7f", "a b c ", "Name="},
      {"1.3.6.1.2.1.1.4.0", "ops\r\n[Web]", "ops  [Web]", "Contactor="},
      {"1.3.6.1.2.1.1.6.0", std::string("tab\there\0zero", 13), "tab here zero", "Location="},
      {"1.3.6.1.2.1.1.5.0", "n\xc2\x85\xc3\xa9\xe2\x80\xa8", "n \xc3\xa9 ", "Name="},  // NEL, e acute, LINE SEPARATOR
  };
  // Under UTF-8 the two bytes of NEL and the three of LINE SEPARATOR are one character each and
  // become one space, while the e acute is kept.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  for (const auto& c : cases) {
    SnmpVar value = Snmp_Text("0", c.sent);
    ASSERT_EQ(handle(kBerSetRequest, c.oid, &value), 1) << c.stored;
    EXPECT_EQ(text(), c.stored) << c.oid;
    EXPECT_EQ(handle(kBerGetRequest, c.oid), 1);
    EXPECT_EQ(text(), c.stored) << c.oid;
    // The newlines on both sides make sure that the text fills its whole line and was not broken
    // in two.
    EXPECT_NE(Test_ReadFile(store_.ini_path).find(std::string("\n") + c.key + c.stored + "\n"), std::string::npos)
        << c.stored;
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST_F(MibTest, ShippedModuleNamesEveryObjectOfTheSubtree) {
  if (Test_Run({"sh", "-c", "command -v snmptranslate"}).status != 0) GTEST_SKIP() << "snmptranslate is missing";
  Mib_Init();
  const char* names[] = {
      "corvaneOsDescription", "corvaneAgentVersion", "corvaneCountdownState", "corvaneRemainingTime",
      "corvaneShutdownReason", "corvaneHostName", "corvaneShutdownType", "corvanePowerFailEnable",
      "corvanePowerFailDelay", "corvaneBatteryLowEnable", "corvaneBatteryLowDelay", "corvaneOverloadEnable",
      "corvaneOverloadDelay", "corvaneBypassEnable", "corvaneBypassDelay", "corvaneSmartShutdownEnable",
      "corvaneSmartShutdownDelay", "corvaneCountdownHold"};
  // The leading + adds the directory to the tool's default search path, and -On prints numeric
  // OIDs, one line for each name.
  std::vector<std::string> argv = {"env", "MIBS=", "snmptranslate", "-M", std::string("+") + HALVEX_SOURCE_DIR + "/install/mib",
                                   "-m", "CORVANE-AGENT-MIB", "-On"};
  for (const char* n : names) argv.push_back(std::string("CORVANE-AGENT-MIB::") + n + ".0");
  CommandResult r = Test_Run(argv);
  ASSERT_EQ(r.status, 0) << r.output;
  // Only the translations: a module that does not load cleanly adds errors.
  std::vector<std::string> oids;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // net-snmp notes the first creation of its own state directory.
    if (line.empty() || line.starts_with("Created directory:")) continue;
    // A numeric OID starts with a dot, so an error or warning line among the output fails here.
    // The dot is then dropped, because Snmp_Oid is given names without one.
    ASSERT_EQ(line[0], '.') << r.output;
    oids.push_back(line.substr(1));
  }
  ASSERT_EQ(oids.size(), std::size(names)) << r.output;
  // The names are those of rows 1 to 18, in order.
  for (std::size_t i = 0; i < oids.size(); ++i) {
    // Find returns the number under which the object was registered. Index 0 must give object 1,
    // so the names above have to stay in the order of the registered rows.
    auto arcs = Snmp_Oid(oids[i]);
    EXPECT_EQ(g_snmp_agent.Find(arcs.data(), arcs.size()), static_cast<int>(i + 1)) << names[i] << " " << oids[i];
  }
}

}  // namespace
