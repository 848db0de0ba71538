// The passwords an installation makes for itself when the build did not fix
// them: random ones for the three web accounts and the first SNMPv3 user,
// listed for the administrator in a root-only file beside agent.ini.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "util/file_util.h"

namespace {

// Random passwords are drawn first, then listed in a file, and only once that file is written are
// they copied into the settings record, so a failure leaves the record as it was. The listing is
// also read back: a web account's password is found by counting the lines that begin with the
// shared prefix. Writer and reader therefore depend on the same prefix, the same account order and
// the same ": " before the password.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof kAlphabet - 1 == 64, "six bits a character, so every character is equally likely");

constexpr std::string_view kWebLine = "Web account ";

template <std::size_t N>
void set_bytes(std::array<char, N>& field, const std::string& text) {
  // Text longer than N - 1 is cut to leave room for the terminator; a 16-character password
  // exactly fills a ByteText<16>, whose N is 17.
  std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field.data(), text.data(), n);
  field[n] = '\0';
}

template <std::size_t N>
void set_wide_ascii(std::array<wchar_t, N>& field, const std::string& text) {
  std::size_t i = 0;
  for (; i + 1 < N && i < text.size(); ++i) field[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  field[i] = L'\0';
}

// Account names are wide text; the listing holds their ASCII form.
template <std::size_t N>
std::string narrow(const std::array<wchar_t, N>& field) {
  std::string out;
  for (std::size_t i = 0; i < N && field[i]; ++i) out += field[i] < 0x80 ? static_cast<char>(field[i]) : '?';
  return out;
}

}  // namespace

std::string Settings_RandomPassword(std::size_t length) {
  std::string bytes(length, '\0');
  // An empty result signals failure, so a length of 0 looks the same to the caller.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) return {};
  // The low six bits pick the character: byte 193 & 63 is 1, which gives 'B'. Each character comes
  // from exactly four of the 256 byte values.
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) & 63];
  return bytes;
}

int Settings_MakeFirstPasswords(AgentSettings& settings, const std::string& path) {
  std::string web[kWebAccountCount];
  for (std::string& p : web) p = Settings_RandomPassword(kFirstPasswordLength);
  std::string auth = Settings_RandomPassword(kFirstPasswordLength);
  std::string priv = Settings_RandomPassword(kFirstPasswordLength);
  std::string token = Settings_RandomPassword(kMetricsTokenLength);
  bool made = !auth.empty() && !priv.empty() && !token.empty();
  for (const std::string& p : web) made = made && !p.empty();
  if (!made) return 0;

  const UsmUserEntry& usm = settings.usm_users[0];
  std::string text =
      "# The first passwords of this installation, made for it on its first start.\n"
      "# Change them (web: the accounts page; SNMPv3: the SNMP page), then delete this file.\n"
      "# The metrics token opens /metrics and /api/status once [Metrics] Enable=Yes in agent.ini.\n";
  for (std::size_t i = 0; i < kWebAccountCount; ++i)
    text += std::string(kWebLine) + narrow(settings.web_accounts[i].user) + ": " + web[i] + "\n";
  text += "SNMPv3 user: " + std::string(usm.user.data()) + " (authPriv, MD5 and DES)\n";
  text += "SNMPv3 authentication password: " + auth + "\n";
  text += "SNMPv3 privacy password: " + priv + "\n";
  text += "SNMPv3 context: " + std::string(settings.usm_context.data()) + "\n";
  text += "Metrics bearer token: " + token + "\n";
  int written = UF_FileReplace(path.c_str(), text.data(), text.size());
  OPENSSL_cleanse(text.data(), text.size());
  // Unlisted, they are known to nobody: better than defaults everyone knows.
  for (std::size_t i = 0; i < kWebAccountCount; ++i) set_wide_ascii(settings.web_accounts[i].password, web[i]);
  set_bytes(settings.usm_users[0].auth, auth);
  set_bytes(settings.usm_users[0].priv, priv);
  set_bytes(settings.metrics_token, token);
  for (std::string* p : {&web[0], &web[1], &web[2], &auth, &priv, &token}) OPENSSL_cleanse(p->data(), p->size());
  return written;
}

std::string Settings_ListedWebPassword(const std::string& path, std::size_t account) {
  std::size_t length = 0;
  FileBuffer text = UF_FileLoad(path.c_str(), &length);
  if (!text) return {};
  std::string_view view(text.get(), length);
  std::string found;
  std::size_t seen = 0;
  for (std::size_t at = 0; at < view.size();) {
    std::size_t end = view.find('\n', at);
    if (end == std::string_view::npos) end = view.size();
    std::string_view line = view.substr(at, end - at);
    at = end + 1;
    // The last ": " is the separator, so an account name containing ": " still splits correctly;
    // generated passwords hold neither colon nor space.
    std::size_t colon = line.rfind(": ");
    if (!line.starts_with(kWebLine) || colon == std::string_view::npos) continue;
    // The accounts are listed in their order.
    if (seen++ == account) {
      found.assign(line.substr(colon + 2));
      break;
    }
  }
  OPENSSL_cleanse(text.get(), length);
  return found;
}
