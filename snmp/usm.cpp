// SNMPv3 USM steps over the crypto table: localized keys, HMAC-MD5-96 and
// DES-CBC as the User-based Security Model defines them.
#include "snmp/usm.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

// Turns a password and engine ID into a key, then uses that key to sign, check, encrypt or decrypt
// message buffers through g_crypto. A caller localizes first, directly or through the cache, and
// passes the resulting key to the digest and DES functions. Privacy parameters are built apart
// from the key and meet it only when the DES functions form their IV. The cache entries are the
// only state kept here between calls.
int Usm_LocalizeKey(Md5Context& md5, const char* password, std::size_t password_capacity,
                    const std::uint8_t* engine_id, std::size_t engine_id_length, UsmKey& key) {
  std::size_t length = ::strnlen(password, password_capacity);
  if (length == 0) return 0;
  if (length > 16) length = 16;
  g_crypto.Usm_PasswordToKey(md5, key.data(), password, static_cast<std::uint8_t>(length), engine_id,
                             engine_id_length);
  return 1;
}

int UsmKeyCache::Localize(Md5Context& md5, const char* password, std::size_t password_capacity,
                          const std::uint8_t* engine_id, std::size_t engine_id_length, UsmKey& key) {
  // Cut to 16 before the lookup, as Usm_LocalizeKey does, so passwords that differ only after the
  // 16th character share one entry.
  std::size_t length = std::min<std::size_t>(::strnlen(password, password_capacity), 16);
  if (length == 0) return 0;
  for (const Entry& e : entries_) {
    // The length tests must come before the memcmp calls: stored engine IDs never exceed 32
    // octets, so a longer one fails here and is not compared past the array.
    if (e.used && e.password_length == length && e.engine_id_length == engine_id_length &&
        std::memcmp(e.password.data(), password, length) == 0 &&
        std::memcmp(e.engine_id.data(), engine_id, engine_id_length) == 0) {
      key = e.key;
      return 1;
    }
  }
  Usm_LocalizeKey(md5, password, length, engine_id, engine_id_length, key);
  // A longer engine ID does not fit an entry; its key is still returned, but computed anew on each
  // call.
  if (engine_id_length <= Entry{}.engine_id.size()) {
    Entry& e = entries_[next_];
    // Replacement goes by insertion order and a hit does not renew an entry: the ninth insertion
    // overwrites the first.
    next_ = (next_ + 1) % entries_.size();
    e.used = true;
    std::memcpy(e.password.data(), password, length);
    e.password_length = length;
    std::memcpy(e.engine_id.data(), engine_id, engine_id_length);
    e.engine_id_length = engine_id_length;
    e.key = key;
  }
  return 1;
}

bool Usm_CheckDigest(Md5Context& md5, const UsmKey& key, const std::uint8_t* message,
                     std::size_t length, const std::uint8_t* received) {
  std::uint8_t digest[kMd5DigestSize];
  g_crypto.Usm_AuthDigest(md5, message, length, key.data(), digest);
  // Constant-time comparison: the digest is a secret until it matches.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kUsmAuthParamsSize; ++i) diff |= static_cast<std::uint8_t>(digest[i] ^ received[i]);
  return diff == 0;
}

void Usm_SignMessage(Md5Context& md5, const UsmKey& key, std::uint8_t* message, std::size_t length,
                     std::uint8_t* digest) {
  // The whole digest goes to a local buffer because the message has room for only 12 octets; the
  // rest would overwrite what follows.
  std::uint8_t full[kMd5DigestSize];
  g_crypto.Usm_AuthDigest(md5, message, length, key.data(), full);
  std::memcpy(digest, full, kUsmAuthParamsSize);
}

std::array<std::uint8_t, kUsmPrivParamsSize> Usm_PrivacyParameters(std::uint16_t boots, std::uint64_t salt) {
  // Boots 0x0102 with salt 0x0A0B gives 02 0B 01 0A 00 00 00 00.
  auto octet = [salt](int n) { return static_cast<std::uint8_t>((salt >> (8 * n)) & 0xFF); };
  return {static_cast<std::uint8_t>(boots & 0xFF), octet(0), static_cast<std::uint8_t>(boots >> 8), octet(1),
          octet(2), octet(3), octet(4), octet(5)};
}

int Usm_DesCbcEncrypt(const UsmKey& key, const std::uint8_t* params, std::uint8_t* data, std::size_t length) {
  // A length of 20 leaves 4 over and is refused before any write; a length of 0 passes and returns
  // 1.
  if (length % kDesBlockSize) return 0;
  std::uint8_t chain[kDesBlockSize];
  for (std::size_t i = 0; i < kDesBlockSize; ++i) chain[i] = params[i] ^ key[8 + i];
  for (std::size_t off = 0; off < length; off += kDesBlockSize) {
    std::uint8_t block[kDesBlockSize];
    for (std::size_t i = 0; i < kDesBlockSize; ++i) block[i] = data[off + i] ^ chain[i];
    g_crypto.Des_EncryptBlock(block, key.data(), data + off);
    // The next block is mixed with this ciphertext, so blocks must be processed in order.
    std::memcpy(chain, data + off, kDesBlockSize);
  }
  return 1;
}

int Usm_DesCbcDecrypt(const UsmKey& key, const std::uint8_t* params, std::uint8_t* data, std::size_t length) {
  if (length % kDesBlockSize) return 0;
  std::uint8_t chain[kDesBlockSize];
  for (std::size_t i = 0; i < kDesBlockSize; ++i) chain[i] = params[i] ^ key[8 + i];
  for (std::size_t off = 0; off < length; off += kDesBlockSize) {
    std::uint8_t cipher[kDesBlockSize];
    // Decryption overwrites data in place, so the ciphertext is saved first: the next block needs
    // it as its chain value.
    std::memcpy(cipher, data + off, kDesBlockSize);
    std::uint8_t plain[kDesBlockSize];
    g_crypto.Des_DecryptBlock(cipher, key.data(), plain);
    for (std::size_t i = 0; i < kDesBlockSize; ++i) data[off + i] = plain[i] ^ chain[i];
    std::memcpy(chain, cipher, kDesBlockSize);
  }
  return 1;
}

std::int32_t Usm_RandomId() {
  // Redrawn while the draw is 0: an id of 0 is the "nothing sent" answer.
  for (int tries = 0; tries < 4; ++tries) {
    std::uint8_t bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return 0;
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | bytes[3]) & 0x7FFFFFFFu;
    if (value) return static_cast<std::int32_t>(value);
  }
  return 0;
}
