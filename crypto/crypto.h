// Digests, ciphers and text encodings shared by the SNMPv3 security code,
// the stored passwords of agent.ini and the web sessions: MD5, HMAC-MD5,
// the SNMPv3 password-to-key transform, single DES and AES-256 blocks, the
// 3-bytes-to-4-characters text form, 6-bit number text and hexadecimal.
// The primitives come from libcrypto; every user calls through g_crypto,
// which Crypto_Init fills.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

// The 64-character alphabet of the text forms (index 0 is '.').
inline constexpr char kText6Alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

inline constexpr std::size_t kMd5DigestSize = 16;
inline constexpr std::size_t kDesBlockSize = 8;
inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kAesKeySize = 32;

// Characters Text_Encode writes for length bytes: 4 per started group of 3.
constexpr std::size_t Text_EncodedSize(std::size_t length) { return (length + 2) / 3 * 4; }

// A running MD5 computation, owned by the caller. Not copyable; the digest
// state lives in libcrypto and is released with the context.
struct Md5Context {
  Md5Context() = default;
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;
  ~Md5Context();
  EVP_MD_CTX* evp = nullptr;
};

// The operations table, in the order of its thirteen slots. Fixed-size
// arguments are noted as (n); the caller provides that many bytes.
struct CryptoOps {
  // count characters, each the alphabet entry of the number's low 6 bits,
  // the number shifted right by 6 after each. No terminator.
  void (*Text6_FromNumber)(char* out, std::uint32_t number, int count);
  // The two hex digits of byte into out (2), upper case when uppercase != 0.
  void (*Hex_FromByte)(std::uint8_t byte, char* out, int uppercase);
  void (*Md5_Init)(Md5Context& context);
  void (*Md5_Update)(Md5Context& context, const void* data, std::uint16_t length);
  // Writes the digest (16) and leaves the context to be initialised again.
  void (*Md5_Final)(Md5Context& context, std::uint8_t* out);
  // SNMPv3 password to localized key with MD5 (1 MB of the repeated
  // password, then MD5(Ku, engine ID, Ku)) into key (16). An empty password
  // has no key: the key is then all zero.
  void (*Usm_PasswordToKey)(Md5Context& context, std::uint8_t* key, const char* password,
                            std::uint8_t password_length, const std::uint8_t* engine_id,
                            std::size_t engine_id_length);
  // HMAC-MD5 of the message under the 16-byte key into out (16); SNMP uses
  // the first 12 bytes.
  void (*Usm_AuthDigest)(Md5Context& context, const std::uint8_t* message, std::size_t length,
                         const std::uint8_t* key, std::uint8_t* out);
  // Text form of length bytes (zero-extended to a multiple of 3), no
  // terminator. Returns the characters written, or 0 when length is 0, the
  // output capacity is below Text_EncodedSize(length), or memory is short.
  std::size_t (*Text_Encode)(char* out, std::size_t capacity, const std::uint8_t* in, std::size_t length);
  // Inverse of Text_Encode: 3 bytes per 4 characters. Returns the bytes
  // written, or 0 when length is not a multiple of 4, a character is not in
  // the alphabet (bytes already decoded stay written) or the capacity is short.
  std::size_t (*Text_Decode)(std::uint8_t* out, std::size_t capacity, const char* text, std::size_t length);
  // One DES block: in (8) under the first 8 bytes of key into out (8).
  void (*Des_EncryptBlock)(const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out);
  void (*Des_DecryptBlock)(const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out);
  // One AES-256 block (16), in place, under key (32).
  void (*Aes256_EncryptBlock)(std::uint8_t* block, const std::uint8_t* key);
  void (*Aes256_DecryptBlock)(std::uint8_t* block, const std::uint8_t* key);
};

extern CryptoOps g_crypto;

// Fills g_crypto and prepares the ciphers and the AES key; called once at
// start before anything uses the table (calling it again is harmless).
void Crypto_Init();

// The agent's 32-byte key of stored passwords and session identifiers (the
// build-time key). Never shown, logged or written to a file.
const std::array<std::uint8_t, kAesKeySize>& Crypto_AesKey();
