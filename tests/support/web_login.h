// What the web tests share: the login page's response to a challenge, the
// minimal login and home pages of the agent-level tests, the pieces of the
// test pages and responses they read back, and the web certificate.
#pragma once

#include <string>
#include <vector>

// Lowercase hex MD5 of the text: the login page's response is this over
// account name, password and challenge.
std::string Test_Md5Hex(const std::string& text);

// The text between `key` and the next ';' in a test page, or "".
std::string Test_FieldAfter(const std::string& text, const std::string& key);

// The login form's fields ("Username=...&Response=...&Challenge=...") for
// `user` with the password (default: the build's default web password),
// answering `challenge`.
std::string Test_LoginFields(const std::string& user, const std::string& challenge,
                             const std::string& password = "");

// Writes a minimal login.asp ("challenge=<challenge>;") and home.asp
// ("level=<level>;token=<token>;") into the test installation's web root;
// false when a page could not be written.
bool Test_WriteLoginPages();

// curl's whole response (head and body) to a GET of `path` on the agent's
// HTTP port, with the extra arguments before the address.
std::string Test_CurlHttp(int http_port, const std::string& path, const std::vector<std::string>& extra = {});

// The path of a file under the test installation's web root.
std::string Test_Htdocs(const std::string& relative);

// The header line "Name: value" of an HTTP response, or "" without one.
std::string Test_HeaderLine(const std::string& response, const std::string& name);

// Makes a self-signed RSA certificate for localhost (in the scratch
// directory `scratch`) and installs it with its key as the agent's web
// certificate; false when openssl or the write failed.
bool Test_WriteWebCertificate(const std::string& scratch);
