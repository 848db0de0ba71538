// The SNMPv3 User-based Security steps the agent engine, the trap receiver
// and trap forwarding share: localizing keys, checking and writing the
// HMAC-MD5-96 digest of a whole message, the DES-CBC privacy of a scoped
// PDU, and the privacy parameters built from the engine boots and a salt
// counter. Thin functions over the crypto table; they keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

inline constexpr std::size_t kUsmKeySize = 16;
inline constexpr std::size_t kUsmAuthParamsSize = 12;
inline constexpr std::size_t kUsmPrivParamsSize = 8;

using UsmKey = std::array<std::uint8_t, kUsmKeySize>;

// Localizes a password (at most 16 characters are used) for the engine ID.
// Returns 0 and leaves key untouched when the password is empty: an empty
// password has no key.
int Usm_LocalizeKey(Md5Context& md5, const char* password, std::size_t password_capacity,
                    const std::uint8_t* engine_id, std::size_t engine_id_length, UsmKey& key);

// The last few localized keys by password and engine ID, so that a stream of
// authenticated traps from one card does not cost a megabyte of MD5 each.
class UsmKeyCache {
 public:
  // As Usm_LocalizeKey, answered from the cache when the same password and
  // engine ID were localized lately.
  int Localize(Md5Context& md5, const char* password, std::size_t password_capacity,
               const std::uint8_t* engine_id, std::size_t engine_id_length, UsmKey& key);

 private:
  struct Entry {
    bool used = false;
    std::array<char, 16> password{};
    std::size_t password_length = 0;
    std::array<std::uint8_t, 32> engine_id{};
    std::size_t engine_id_length = 0;
    UsmKey key{};
  };
  std::array<Entry, 8> entries_{};
  std::size_t next_ = 0;  // the entry replaced next
};

// True when the first 12 octets of HMAC-MD5(key, message) equal received.
// The message must already hold zeros in place of its digest parameters.
bool Usm_CheckDigest(Md5Context& md5, const UsmKey& key, const std::uint8_t* message,
                     std::size_t length, const std::uint8_t* received);

// Computes HMAC-MD5 of the finished message (whose 12 digest octets are
// zero) and writes its first 12 octets at digest, which points into message.
void Usm_SignMessage(Md5Context& md5, const UsmKey& key, std::uint8_t* message, std::size_t length,
                     std::uint8_t* digest);

// The 8 privacy parameters of an enciphered message: boots and salt
// interleaved, least significant octet first, then four zero octets.
std::array<std::uint8_t, kUsmPrivParamsSize> Usm_PrivacyParameters(std::uint16_t boots, std::uint16_t salt);

// DES-CBC in place under the privacy key (octets 0-7 the DES key, octets
// 8-15 XOR the privacy parameters the IV). length must be a multiple of 8;
// returns 0 (and changes nothing) otherwise, else 1.
int Usm_DesCbcEncrypt(const UsmKey& key, const std::uint8_t* params, std::uint8_t* data, std::size_t length);
int Usm_DesCbcDecrypt(const UsmKey& key, const std::uint8_t* params, std::uint8_t* data, std::size_t length);
