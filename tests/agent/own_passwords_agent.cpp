// The agent as a build without explicitly set default passwords has it: the
// same program, started in the background, whose new agent.ini gets
// passwords of its own. Given a test port base as its argument, a new
// agent.ini takes the ports of that range instead of the well-known ones.
#include <cstdlib>

#include "config/settings.h"
#include "daemon/agent.h"

namespace {

int g_port_base = 0;

// The ports of the range, as the tests' TestPorts names them.
void test_ports(AgentSettings& s) {
  s.trap_port = static_cast<std::uint16_t>(g_port_base + 62);
  s.snmp_port = static_cast<std::uint16_t>(g_port_base + 61);
  s.http_port = static_cast<std::uint16_t>(g_port_base + 80);
  s.https_port = static_cast<std::uint16_t>(g_port_base + 43);
  s.force_https = 0;
}

}  // namespace

int main(int argc, char** argv) {
  Agent_SetFirstPasswords(true);
  if (argc > 1) {
    g_port_base = std::atoi(argv[1]);
    Settings_Store().adjust_defaults = test_ports;
  }
  return Agent_Start();
}
