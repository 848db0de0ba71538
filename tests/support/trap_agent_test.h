// The fixture of the agent-level tests that send traps to the real agent:
// each test begins without the run files of earlier tests and starts the
// agent when its agent.ini is written.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"

class TrapAgentTest : public testing::Test {
 protected:
  void SetUp() override { Test_ClearRunFiles(); }
  // Starts the agent and waits until its trap socket is open.
  void StartAgent() {
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
  }
  AgentProcess agent_;
};
