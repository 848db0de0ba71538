#include "tests/support/web_login.h"

#include <openssl/evp.h>

#include "build_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

std::string Test_Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    // High nibble first, so a byte 0x0a gives "0a" and the 16 digest bytes give 32 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string Test_FieldAfter(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  std::size_t end = text.find(';', at);
  // A value without its closing ';' counts as absent. From "level=1;token=ab;" the key "token="
  // gives "ab".
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

std::string Test_LoginFields(const std::string& user, const std::string& challenge, const std::string& password) {
  const std::string used = password.empty() ? std::string(build_config::kDefaultWebPassword) : password;
  return "Username=" + user + "&Response=" + Test_Md5Hex(user + used + challenge) + "&Challenge=" + challenge;
}

bool Test_WriteLoginPages() {
  const std::string root = Test_InstallPath("httpd/htdocs/");
  return Test_WriteFile(root + "login.asp",
                        "<html><body><form>challenge=<% LIN_CHALLENGE_VALUE %>;</form></body></html>\n") &&
         Test_WriteFile(root + "home.asp",
                        "<html><body>level=<% LIN_LOGIN_LEVEL %>;token=<% SYS_UCTOKEN %>;</body></html>\n");
}

std::string Test_Htdocs(const std::string& relative) { return Test_InstallPath("httpd/htdocs/" + relative); }

std::string Test_HeaderLine(const std::string& response, const std::string& name) {
  std::size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the line break that anchored the match at a line start.
  at += 2;
  return response.substr(at, response.find("\r\n", at) - at);
}

bool Test_WriteWebCertificate(const std::string& scratch) {
  const std::string dir = Test_ScratchDir(scratch.c_str());
  CommandResult r = Test_Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem",
                              "-out", dir + "/cert.pem", "-subj", "/CN=localhost", "-days", "2"},
                             60000);
  // Certificate first, then its key, joined in one PEM file.
  return r.status == 0 && Test_WriteFile(Test_InstallPath("httpd/cert_web.pem"),
                                         Test_ReadFile(dir + "/cert.pem") + Test_ReadFile(dir + "/key.pem"));
}

std::string Test_CurlHttp(int http_port, const std::string& path, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "10"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(http_port) + path);
  return Test_Run(argv).output;
}
