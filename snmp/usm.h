// The SNMPv3 User-based Security steps the agent engine, the trap receiver
// and trap forwarding share: localizing keys, checking and writing the
// HMAC-MD5-96 digest of a whole message, the DES-CBC privacy of a scoped
// PDU, and the privacy parameters built from the engine boots and the
// process's one salt counter. Thin functions over the crypto table; only the
// key cache and the salt counter keep state.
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

// The 8 privacy parameters of an enciphered message: the low two octets of
// boots and salt interleaved, least significant octet first (boots 0, salt 0,
// boots 1, salt 1), then salt octets 2 to 5. The salt is a 48-bit count.
std::array<std::uint8_t, kUsmPrivParamsSize> Usm_PrivacyParameters(std::uint16_t boots, std::uint64_t salt);

// The salt counter behind the privacy parameters (and so the DES IVs) of
// every message the process enciphers under its engine's keys. Two counters
// under one key could give two messages the same IV, so the process has one,
// owned by the agent's engine; every sender of enciphered messages (agent
// answers, inform Responses, forwarded traps) takes the next value here. A
// count of 48 bits does not come round again within one boots value.
class UsmSalt {
 public:
  static constexpr std::uint64_t kMask = (std::uint64_t{1} << 48) - 1;
  // Starts the count at value (cut to 48 bits); the next message gets value + 1.
  void Seed(std::uint64_t value) { value_ = value & kMask; }
  // Counts one enciphered message and returns its privacy parameters.
  std::array<std::uint8_t, kUsmPrivParamsSize> Next(std::uint16_t boots) {
    value_ = (value_ + 1) & kMask;
    return Usm_PrivacyParameters(boots, value_);
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

// A request-id or msgID for a message this process sends: 31 bits from the
// OpenSSL generator, never 0, so that no id seen on the wire tells the next
// one. Returns 0 when no random bytes came (send nothing then).
std::int32_t Usm_RandomId();

// DES-CBC in place under the privacy key (octets 0-7 the DES key, octets
// 8-15 XOR the privacy parameters the IV). length must be a multiple of 8;
// returns 0 (and changes nothing) otherwise, else 1.
int Usm_DesCbcEncrypt(const UsmKey& key, const std::uint8_t* params, std::uint8_t* data, std::size_t length);
int Usm_DesCbcDecrypt(const UsmKey& key, const std::uint8_t* params, std::uint8_t* data, std::size_t length);
