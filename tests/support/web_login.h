// What the web tests share: the login page's response to a challenge and
// the pieces of the minimal test pages they read back.
#pragma once

#include <string>

// Lowercase hex MD5 of the text: the login page's response is this over
// account name, password and challenge.
std::string Test_Md5Hex(const std::string& text);

// The text between `key` and the next ';' in a test page, or "".
std::string Test_FieldAfter(const std::string& text, const std::string& key);
