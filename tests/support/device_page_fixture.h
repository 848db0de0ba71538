// The common ground of the device page tests: the agent's UTF-8 character
// type, a scratch installation with its web root, default settings without
// vCenter servers, a fresh event log, alarm and countdown state, and one
// level-0 session of an IPv4 client in 192.0.2.0/24.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/shutdown.h"
#include "eventlog/event_log.h"
#include "tests/support/scratch.h"
#include "util/host_info.h"
#include "web/session.h"
#include "web/web_reply.h"

class DevicePageFixture : public ::testing::Test {
 protected:
  // `scratch` names the scratch directory, `uptime` is the agent's uptime in
  // seconds and `client` the last byte of the client's address.
  DevicePageFixture(const char* scratch, std::uint32_t uptime, std::uint8_t client)
      : scratch_(scratch), uptime_(uptime), client_(client) {}

  void SetUp() override {
    locale_ = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C.UTF-8");
    dir_ = Test_ScratchDir(scratch_);
    std::filesystem::create_directories(dir_ + "/httpd/htdocs/tempage");
    Settings_Defaults(g_settings, std::time(nullptr));
    Settings_ClearVcenter(g_settings);
    EventLog_Init(dir_.c_str(), "English");
    Source_ResetAll();
    Shutdown_Reset();
    g_host.seconds = uptime_;
    Session_Init();
    web_reply.client_family = AF_INET;
    web_reply.client_addr = {192, 0, 2, client_};
    ASSERT_NE(Session_Create(0), nullptr);
  }
  void TearDown() override { std::setlocale(LC_CTYPE, locale_.c_str()); }

  std::string locale_, dir_;

 private:
  const char* scratch_;
  std::uint32_t uptime_;
  std::uint8_t client_;
};
