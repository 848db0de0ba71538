// The agent's own pages: the template values of the login, accounts, system
// information and web settings pages (names beginning LIN, SYS, USR, INF,
// WEB) and their form posts, plus the language choice and the logout. Every
// form but the login needs the form token of the request's session. Every
// other variable goes on to the device pages' value callback and every other
// post to their form callback. Before any post is handled, the account level
// of the request's session must allow that page (the authorisation table of
// web/access.h); a refused post changes nothing and is answered
// kSystemRefusedAnswer, as is a page the level may not get.
#pragma once

#include <cstdio>

#include "web/web_reply.h"

struct HttpConnection;
struct SettingsStore;

inline constexpr char kSystemRefusedAnswer[] =
    "Message: Title=Access Denied\nBody=<font color=#F00000>This account may not make this change.</font>\n";
inline constexpr char kCertificateRefusedAnswer[] =
    "Message: Redirect=/en/sys_web.asp\nTitle=Certificate Error\nBody=<font color=#F00000>The file must hold a "
    "certificate and its matching private key.</font>\n";

// Template values of the system pages; other names go to the device value
// callback. Provider convention of the template engine.
void SystemPage_Value(std::FILE* out, const char* name, int pair_count, const char* const* pairs);

// Form posts of the system pages (login, sys_user, sys_info, sys_web,
// language, logout); other pages go to the device form callback. Leaves the
// answer in web_reply.
void SystemPage_Form(HttpConnection* connection);

// 1 when an account of the level (-1: no session) may post the page (the
// last path component, matched by prefix as the handlers match it), as the
// authorisation table says.
int SystemPage_LevelAllows(int level, const char* page);

// Hooks the session lookup, this module's value provider and form handler
// into the web server, keeping the device callbacks Web_Init was given.
// Call after Web_Init and Session_Init.
void SystemPage_Init();

// The device callbacks that other names and pages go to (tests; null: none).
void SystemPage_SetDeviceCallbacks(DeviceValueCallback value, DeviceFormCallback form);

// The settings store that the forms save (null: the agent's own).
void SystemPage_UseStore(SettingsStore* store);
