// The agent's own settings for a measurement program: the defaults with the
// program's ports, no warnings to the logged-in users, and reactions whose
// delay outlasts any measurement (a power failure left over from a lost
// restore trap never ends in a shutdown); the program adds the rest. Written
// to the installation's agent.ini, which the program has set aside.
#pragma once

#include <ctime>
#include <functional>
#include <memory>

#include "bench/installed_agent.h"
#include "config/settings.h"

// The agent's ports in a measurement.
struct BenchAgentPorts {
  std::uint16_t trap;
  std::uint16_t snmp;
  std::uint16_t http;
  std::uint16_t https;
};

// Writes agent.ini; false when it cannot be written.
inline bool Bench_WriteSettings(const BenchAgentPorts& ports, const std::function<void(AgentSettings&)>& adjust = {}) {
  auto settings = std::make_unique<AgentSettings>();
  Settings_Defaults(*settings, std::time(nullptr));
  settings->trap_port = ports.trap;
  settings->snmp_port = ports.snmp;
  settings->http_port = ports.http;
  settings->https_port = ports.https;
  settings->notify_enable = 0;
  for (ReactionSetting& reaction : settings->reactions) reaction.delay = 99999;
  if (adjust) adjust(*settings);
  SettingsStore store{settings.get(), Bench_InstallPath("agent.ini"), Bench_InstallPath("agent_upload.ini"), 0};
  return Settings_Save(store) == 1;
}
