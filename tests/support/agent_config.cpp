// Writes the test installation's agent.ini through the settings module.
#include "tests/support/agent_config.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "config/settings.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

// The static object is shared by all calls, so each one starts over from the defaults. The
// caller's change runs last, just before saving, and can therefore override the ports and the
// HTTPS switch.
bool Test_WriteAgentSettings(TestPorts ports, const std::function<void(AgentSettings&)>& change) {
  static AgentSettings settings;  // large: keep it off the stack
  Settings_Defaults(settings, std::time(nullptr));
  settings.trap_port = static_cast<std::uint16_t>(ports.trap());
  settings.snmp_port = static_cast<std::uint16_t>(ports.snmp());
  settings.http_port = static_cast<std::uint16_t>(ports.http());
  settings.https_port = static_cast<std::uint16_t>(ports.https());
  // Tests browse over plain HTTP; the ones about "Force HTTPS" turn it on.
  settings.force_https = 0;
  // Calling an empty std::function throws, and empty is the default argument.
  if (change) change(settings);
  SettingsStore store{&settings, Test_InstallPath("agent.ini"), Test_InstallPath("agent_upload.ini"), 0};
  return Settings_Save(store) == 1;
}

// Generic trap 6 means enterprise specific, which makes `event` the specific trap number. An empty
// result says only that snmptrap sent the datagram: v1 traps are not acknowledged, so a test has
// to wait for the effect, for example with Test_WaitForLog.
std::string Test_SendCardTrap(TestPorts ports, int event) {
  CommandResult r = Test_Run({"snmptrap", "-m", "", "-Ln", "-v1", "-c", "upsnet",
                              "127.0.0.1:" + std::to_string(ports.trap()), "1.3.6.1.4.1.3725.2.4", "127.0.0.1", "6",
                              std::to_string(event), ""});
  return r.status == 0 ? std::string() : "snmptrap failed (" + std::to_string(r.status) + "): " + r.output;
}

// Appends at source_count and then raises it, so the settings must still have a free slot.
void Test_AddSource(AgentSettings& s, const std::string& ip) {
  auto& source = s.sources[s.source_count++];
  Test_SetText(source.ip, ip);
  Test_SetText(source.community, "upsnet");
}

// The card is added before the caller's change runs, so that change can edit or remove it.
bool Test_WriteCardSettings(TestPorts ports, std::uint32_t delay, bool notify,
                            const std::function<void(AgentSettings&)>& change) {
  return Test_WriteAgentSettings(ports, [&](AgentSettings& s) {
    Test_AddSource(s);
    s.reactions[kReactionPowerFail].delay = delay;
    s.notify_enable = notify ? 1 : 0;
    if (change) change(s);
  });
}

std::string Test_EventLog() { return Test_ReadFile(Test_InstallPath("_FILE_LOG.TXT")); }

int Test_CountInLog(const std::string& text) {
  std::string log = Test_EventLog();
  int n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" stands twice in
  // "aaa".
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The whole log is counted, including lines from before the call. To wait for a second occurrence,
// pass a count of 2 or clear the files first.
bool Test_WaitForLog(const std::string& text, int count, int timeout_ms) {
  return Test_WaitFor([&] { return Test_CountInLog(text) >= count; }, timeout_ms);
}

std::vector<std::string> Test_StubCalls() { return Test_Lines(Test_ReadFile(Test_InstallPath("stub-calls.log"))); }

int Test_CountStubCalls(const std::string& prefix) {
  auto calls = Test_StubCalls();
  return static_cast<int>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

void Test_ClearRunFiles() {
  for (const char* name : {"_FILE_LOG.TXT", "stub-calls.log", "stub-delay", "agent.ini", "qx_cmd_shut",
                           "qx_cmd_hibernate", "qx_cmd_vm", "qx_cmd_vcentertest", "qx_cmd_external",
                           "stub-wall-messages.log", "agent.state", "agent.status"})
    ::unlink(Test_InstallPath(name).c_str());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Test_InstallPath(""), error))
    for (const char* prefix : {"stub-exit-", "stub-delay.", "agent.ini.", "agent.state."})
      if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), error);
}
