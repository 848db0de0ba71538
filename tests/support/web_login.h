// What the web tests share: the login page's response to a challenge, the
// minimal login and home pages of the agent-level tests and the pieces of
// the test pages they read back.
#pragma once

#include <string>

// Lowercase hex MD5 of the text: the login page's response is this over
// account name, password and challenge.
std::string Test_Md5Hex(const std::string& text);

// The text between `key` and the next ';' in a test page, or "".
std::string Test_FieldAfter(const std::string& text, const std::string& key);

// The login form's fields ("Username=...&Response=...") for `user` with the
// default web password, answering `challenge`.
std::string Test_LoginFields(const std::string& user, const std::string& challenge);

// Writes a minimal login.asp ("challenge=<challenge>;") and home.asp
// ("level=<level>;token=<token>;") into the test installation's web root;
// false when a page could not be written.
bool Test_WriteLoginPages();
