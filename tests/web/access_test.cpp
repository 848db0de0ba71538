#include <gtest/gtest.h>

#include <string>

#include "web/access.h"

namespace {

// Every page and generated file as the browser asks for it, with the
// levels (none, 0, 1, 2) that may get it: a page is a level's exactly when
// its menu shows it.
TEST(AccessTest, PagesOfEachLevel) {
  const struct {
    const char* path;
    bool allowed[4];  // no session, 0, 1, 2
  } cases[] = {
      {"/login.asp", {true, true, true, true}},
      {"/logout.asp", {false, true, true, true}},
      {"/message.asp", {true, true, true, true}},
      {"/home.asp", {false, true, true, true}},
      {"/en/device/index.asp", {false, true, true, true}},
      {"/en/device/menu.asp", {false, true, true, true}},
      {"/en/hist_log.asp", {false, true, true, true}},
      {"/en/language.asp", {false, true, true, true}},
      {"/tempage/iframe_log.htm", {false, true, true, true}},
      {"/tempage/event_log.csv", {false, true, true, true}},
      {"/en/hist_config.asp", {false, true, true, false}},
      {"/en/device/dev_control.asp", {false, true, true, false}},
      {"/en/device/dev_config.asp", {false, true, true, false}},
      {"/en/device/dev_forward.asp", {false, true, false, false}},
      {"/en/sys_info.asp", {false, true, true, false}},
      {"/en/device/dev_snmpv1.asp", {false, true, false, false}},
      {"/en/device/dev_snmpv3.asp", {false, true, false, false}},
      {"/en/device/dev_drill.asp", {false, true, false, false}},
      {"/en/sys_user.asp", {false, true, false, false}},
      {"/en/sys_web.asp", {false, true, false, false}},
      {"/en/sys_batch.asp", {false, true, false, false}},
      {"/debug.asp", {false, true, false, false}},
      {"/tempage/agent.ini", {false, true, false, false}},
      {"/tempage/other.htm", {false, true, false, false}},
      {"/en\\sys_user.asp", {false, true, false, false}},
      {"/en/unknown.asp", {false, true, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Access_Guarded(c.path)) << c.path;
    for (int level = -1; level <= 2; ++level)
      EXPECT_EQ(Access_PageAllows(level, c.path), c.allowed[level + 1]) << c.path << " level " << level;
    EXPECT_FALSE(Access_PageAllows(3, c.path) && !c.allowed[0]) << c.path;
  }
  for (const char* path : {"/app.js", "/template.css", "/lib/md5/md5.js"}) EXPECT_FALSE(Access_Guarded(path)) << path;
  for (const char* path : {"/tempage/x", "/TEMPAGE/x", "/a/./tempage/x", "\\tempage\\x"})
    EXPECT_TRUE(Access_Guarded(path)) << path;
}

// The fields of the shutdown page that are the administrator's although the
// device manager may post the page.
TEST(AccessTest, FieldsOfTheAdministrator) {
  for (const char* field : {"CFG_CMD_FILE", "CFG_CMD_BEFORE", "SUB_MAG", "CFG_MAG_EN", "SUB_VM", "SUB_TSH",
                            "CFG_VM_HOST", "CFG_VM_PASSWORD", "CFG_GS_EN", "CFG_EXIT_DELAY", "SUB_NOTIFY", "CFG_EVT_CMD",
                            "CFG_EVT_LEVEL"})
    EXPECT_EQ(Access_FieldLevel("dev_config.asp", field), 0) << field;
  for (const char* field : {"SUB_SHUTDOWN", "CFG_OSD_PF", "CFG_CMD_EN", "CFG_MSG_PERIOD", "CFG_TRAP_PORT", "CFG_RUNTIME_LOW",
                            "CFG_CHARGE_LOW", "SYS_UCTOKEN"})
    EXPECT_EQ(Access_FieldLevel("dev_config.asp", field), 1) << field;
  EXPECT_EQ(Access_FieldLevel("dev_isource.asp", "CFG_DEV_COMM"), 1);
  EXPECT_EQ(Access_FieldLevel("hist_log.asp", "CFG_CMD_FILE"), 2);
}

}  // namespace
