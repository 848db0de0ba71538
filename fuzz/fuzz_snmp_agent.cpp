// Feeds arbitrary datagrams to the SNMP agent engine with the real MIB
// behind it, as the poll would: up to 10 messages per datagram, each served
// and answered. Communities of every permission and SNMPv3 users of all
// three levels are configured so that every parsing and serving path is
// reachable; SETs are checked and applied to the settings record, but their
// file cannot be written (the store points into a missing directory), so
// every SET must be taken back: the settings it may touch never change.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "snmp/mib.h"
#include "snmp/snmp_agent.h"
#include "tests/support/settings_text.h"
#include "util/host_info.h"

namespace {

void configure() {
  Crypto_Init();
  AgentSettings& s = g_settings;
  s.snmp_access_count = 2;
  Test_SetText(s.snmp_access[0].ip, "0.0.0.0");
  Test_SetText(s.snmp_access[0].community, "public");
  s.snmp_access[0].permission = 1;
  Test_SetText(s.snmp_access[1].ip, "127.0.0.1");
  Test_SetText(s.snmp_access[1].community, "private");
  s.snmp_access[1].permission = 2;
  Test_SetText(s.usm_context, "cn1027");
  s.usm_count = 3;
  const char* names[] = {"manager", "signer", "plain"};
  for (int i = 0; i < 3; ++i) {
    Test_SetText(s.usm_users[i].user, names[i]);
    s.usm_users[i].security = static_cast<std::uint8_t>(2 - i);
    Test_SetText(s.usm_users[i].auth, "authpass123");
    Test_SetText(s.usm_users[i].priv, "privpass123");
    s.usm_users[i].permission = 2;
  }
  g_host.address_count = 0;
  SnmpAgent_Init(Mib_Handler);
  Mib_Init();
  static SettingsStore store{&g_settings, "/nonexistent-halvex-fuzz/agent.ini", "/nonexistent-halvex-fuzz/tmp.ini", 0};
  Mib_UseStore(&store);
}

// The settings a SET may change.
struct Settable {
  std::uint8_t shutdown_type;
  std::array<ReactionSetting, kReactionCount> reactions;
  decltype(AgentSettings::name) name;
  decltype(AgentSettings::location) location;
  decltype(AgentSettings::contactor) contactor;
  bool operator==(const Settable& other) const {
    auto same = [](const ReactionSetting& a, const ReactionSetting& b) {
      return a.enable == b.enable && a.delay == b.delay;
    };
    return shutdown_type == other.shutdown_type &&
           std::equal(reactions.begin(), reactions.end(), other.reactions.begin(), same) && name == other.name &&
           location == other.location && contactor == other.contactor;
  }
};

Settable settable() {
  const AgentSettings& s = g_settings;
  Settable out{s.shutdown_type, {}, s.name, s.location, s.contactor};
  std::copy(s.reactions.begin(), s.reactions.end(), out.reactions.begin());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (configure(), true);
  (void)ready;
  static std::array<std::uint8_t, kSnmpDatagramSize> datagram;
  static std::array<std::uint8_t, kSnmpAnswerSize> answer;
  if (size > datagram.size()) size = datagram.size();
  std::memcpy(datagram.data(), data, size);
  SnmpPeer peer;
  peer.family = AF_INET;
  peer.address = {127, 0, 0, 1};
  const Settable before = settable();
  std::size_t offset = 0;
  for (std::size_t m = 0; m < kSnmpMessagesPerDatagram && offset < size; ++m) {
    std::size_t consumed = 0, length = 0;
    SnmpStep step = SnmpAgent_Engine().ServeMessage(datagram.data() + offset, size - offset, peer, consumed, answer, length);
    if (step != SnmpStep::kNext || consumed == 0) break;
    offset += consumed;
  }
  if (!(settable() == before)) std::abort();
  return 0;
}
