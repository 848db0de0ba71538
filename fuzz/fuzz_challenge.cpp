// Arbitrary bytes as a login challenge and response. Input: the challenge
// text up to the first line feed, the response after it. Checks: no text
// the agent did not make passes the challenge check, under a fixed key or
// the session module's own; no response opens a session, through the check
// or the whole login form; a challenge made from the input's bytes passes
// for its address in its minute only, and never for another address.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "util/host_info.h"
#include "web/form.h"
#include "web/session.h"
#include "web/web_reply.h"

namespace {

constexpr std::uint8_t kAddress[16] = {192, 0, 2, 7};
constexpr std::uint8_t kOther[16] = {192, 0, 2, 8};
constexpr std::uint32_t kNow = 100000;

struct Setup {
  std::uint8_t key[kChallengeKeySize];
  Setup() {
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    Crypto_Init();
  }
};

bool any_session() {
  for (int i = 0; i < kSessionSlots; ++i)
    if (Session_Table()[i].active) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string challenge = input.substr(0, split);
  const std::string response = split == std::string::npos ? std::string() : input.substr(split + 1);

  std::uint8_t proof[kChallengeProofSize];
  for (std::uint32_t now : {0u, kNow, 0xFFFFFFFFu})
    if (Session_ChallengeValid(setup.key, challenge.c_str(), kAddress, now, proof)) __builtin_trap();
  if (Session_ResponseMatches(response.c_str(), "admin", "password", challenge.c_str()) &&
      Session_ChallengeValid(setup.key, challenge.c_str(), kAddress, kNow, proof))
    __builtin_trap();

  // A genuine challenge from the input's first bytes as nonce and second.
  std::uint8_t nonce[kChallengeNonceSize] = {};
  std::memcpy(nonce, data, std::min(size, sizeof nonce));
  std::uint32_t made = 0;
  for (std::size_t i = sizeof nonce; i < sizeof nonce + 4 && i < size; ++i) made = (made << 8) | data[i];
  char text[kChallengeLength + 1];
  Session_ChallengeText(setup.key, nonce, made, kAddress, text);
  if (std::strlen(text) != kChallengeLength) __builtin_trap();
  if (!Session_ChallengeValid(setup.key, text, kAddress, made, proof)) __builtin_trap();
  if (Session_ChallengeValid(setup.key, text, kOther, made, proof)) __builtin_trap();
  if (made <= 0xFFFFFFFFu - kChallengeLifetime - 1 &&
      Session_ChallengeValid(setup.key, text, kAddress, made + kChallengeLifetime + 1, proof))
    __builtin_trap();
  if (made > 0 && Session_ChallengeValid(setup.key, text, kAddress, made - 1, proof)) __builtin_trap();

  // The whole login form with the input's fields and the module's own key.
  Settings_Defaults(g_settings, 0);
  g_host.seconds = kNow;
  Session_Init();
  web_reply.client_family = 2;
  std::memcpy(web_reply.client_addr.data(), kAddress, 16);
  std::string body = "Username=admin&Response=" + response + "&Challenge=" + challenge;
  Form_Parse(body.data(), body.size(), nullptr);
  WebReply_Clear();
  Session_LoginForm();
  if (any_session()) __builtin_trap();
  return 0;
}
