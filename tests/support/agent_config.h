// agent.ini of the test installation, written with the agent's own settings
// writer: defaults, every port the agent may open moved into the test's
// range, then the test's own changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/settings_text.h"

struct AgentSettings;

// Ports of one test range: base + 62 traps, + 61 SNMP, + 80 HTTP, + 43 HTTPS.
struct TestPorts {
  int base;
  int trap() const { return base + 62; }
  int snmp() const { return base + 61; }
  int http() const { return base + 80; }
  int https() const { return base + 43; }
};

// Writes agent.ini (defaults with "Force HTTPS" off, the test's ports, then
// the test's changes); returns false when it could not be written.
bool Test_WriteAgentSettings(TestPorts ports, const std::function<void(AgentSettings&)>& change = {});
// The same for the installation in directory `root` (its path ends in "/").
bool Test_WriteAgentSettingsIn(const std::string& root, TestPorts ports,
                               const std::function<void(AgentSettings&)>& change = {});
// Adds a configured card at `ip` with the community "upsnet".
void Test_AddSource(AgentSettings& s, const std::string& ip = "127.0.0.1");
// Writes agent.ini with the card at 127.0.0.1, the power failure delay in
// seconds, the walls on or off, then the test's own changes.
bool Test_WriteCardSettings(TestPorts ports, std::uint32_t delay, bool notify,
                            const std::function<void(AgentSettings&)>& change = {});

// Sends a v1 MIBv4 event (specific trap `event`) from the card at 127.0.0.1,
// naming it as agent-addr, to the agent's trap port with net-snmp's
// snmptrap. Returns snmptrap's output on failure, "" on success.
std::string Test_SendCardTrap(TestPorts ports, int event);

// The agent's event log file and its lines' messages.
std::string Test_EventLog();
// How many times `text` stands in the event log; in `log`.
int Test_CountInLog(const std::string& text);
int Test_CountIn(const std::string& log, const std::string& text);
// Waits until `text` stands in the event log at least `count` times; false
// on timeout.
bool Test_WaitForLog(const std::string& text, int count = 1, int timeout_ms = 15000);
// The calls the stub command files recorded (stub-calls.log), one a line.
std::vector<std::string> Test_StubCalls();
// How many recorded stub calls begin with `prefix` ("command.shutdown").
int Test_CountStubCalls(const std::string& prefix);
// Removes the event log, the stub call log, the stubs' delay and exit
// status files (every stub's and each one's own), agent.ini with its last good and damaged copies, the kept
// alarm state with its damaged copies, and other leftovers of earlier runs.
void Test_ClearRunFiles();
// The same for the installation in directory `root` (its path ends in "/").
void Test_ClearRunFilesIn(const std::string& root);
