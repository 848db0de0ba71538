// agent.ini of the test installation, written with the agent's own settings
// writer: defaults, every port the agent may open moved into the test's
// range, then the test's own changes.
#pragma once

#include <functional>
#include <string>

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

// Writes agent.ini; returns false when it could not be written.
bool Test_WriteAgentSettings(TestPorts ports, const std::function<void(AgentSettings&)>& change = {});

// The agent's event log file and its lines' messages.
std::string Test_EventLog();
// Removes the event log, the stub call log, the stubs' delay and exit
// status files and other leftovers of earlier runs.
void Test_ClearRunFiles();
