// The digest, cipher and text-encoding table. MD5, HMAC-MD5 and AES come
// from libcrypto's EVP interface, DES from des_block.cpp; the SNMPv3 key
// composition, the text forms and the hexadecimal digits are done here.
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "build_config.h"
#include "crypto/des_block.h"

// Callers reach the routines here through function pointers that stay null until Crypto_Init
// assigns the whole table, so it has to run first. Digest work goes init, update, final on a
// caller-owned Md5Context, whose libcrypto state is made at the first init and reused until the
// destructor frees it. The key derivation is built on those same steps, while HMAC and DES keep
// nothing here between calls. AES blocks share one process-wide cipher context, so two threads
// must not use them at once.
CryptoOps g_crypto{};

namespace {

// A multiple of the 64-byte piece used below, so the loop hashes exactly 16384 full pieces.
constexpr std::size_t kPasswordToKeyBytes = 1048576;

std::array<std::uint8_t, kAesKeySize> g_aes_key{};
// One cipher context reused for every AES block: the key is set up again on
// each call, so no state carries over between blocks.
EVP_CIPHER_CTX* g_aes_context = nullptr;

// Index of a character in the alphabet, or -1.
int alphabet_index(char c) {
  // The offsets must follow the order of kText6Alphabet: digits give 2 to 11, capitals 12 to 37,
  // small letters 38 to 63.
  if (c == '.') return 0;
  if (c == '/') return 1;
  if (c >= '0' && c <= '9') return 2 + (c - '0');
  if (c >= 'A' && c <= 'Z') return 12 + (c - 'A');
  if (c >= 'a' && c <= 'z') return 38 + (c - 'a');
  return -1;
}

// Least significant digit first: 70 with count 2 gives "4/", as 70 & 63 is 6 and 70 >> 6 is 1. Six
// characters hold all 32 bits; further ones are '.'.
void text6_from_number(char* out, std::uint32_t number, int count) {
  for (int i = 0; i < count; ++i) {
    out[i] = kText6Alphabet[number & 63u];
    number >>= 6;
  }
}

void hex_from_byte(std::uint8_t byte, char* out, int uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  out[0] = digits[byte >> 4];
  out[1] = digits[byte & 15u];
}

void md5_init(Md5Context& context) {
  // If this allocation fails, evp stays null: updates are then skipped and md5_final writes zeros.
  if (!context.evp) context.evp = EVP_MD_CTX_new();
  if (context.evp) EVP_DigestInit_ex2(context.evp, EVP_md5(), nullptr);
}

void md5_update(Md5Context& context, const void* data, std::uint16_t length) {
  if (context.evp && length) EVP_DigestUpdate(context.evp, data, length);
}

void md5_final(Md5Context& context, std::uint8_t* out) {
  unsigned int size = 0;
  // There is no return value, so a failure shows only as a zeroed digest.
  if (!context.evp || EVP_DigestFinal_ex(context.evp, out, &size) != 1) std::memset(out, 0, kMd5DigestSize);
}

// Feeds any length through the 16-bit update.
void md5_feed(Md5Context& context, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    // 70000 bytes go in as 65535 and then 4465.
    auto piece = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFFF));
    md5_update(context, data, piece);
    data += piece;
    length -= piece;
  }
}

void usm_password_to_key(Md5Context& context, std::uint8_t* key, const char* password, std::uint8_t password_length,
                         const std::uint8_t* engine_id, std::size_t engine_id_length) {
  // Also keeps the modulo below from dividing by zero.
  if (password_length == 0) {
    std::memset(key, 0, kMd5DigestSize);
    return;
  }
  md5_init(context);
  std::uint8_t piece[64];
  std::size_t index = 0;
  for (std::size_t count = 0; count < kPasswordToKeyBytes; count += sizeof piece) {
    // index runs on across pieces, so the repetition is unbroken: a 3-character password ends the
    // first piece on its first character and starts the next on its second.
    for (std::uint8_t& b : piece) b = static_cast<std::uint8_t>(password[index++ % password_length]);
    md5_update(context, piece, sizeof piece);
  }
  std::uint8_t ku[kMd5DigestSize];
  md5_final(context, ku);

  // The finished context is started again for the second digest, which ties the key to one engine
  // ID.
  md5_init(context);
  md5_update(context, ku, sizeof ku);
  md5_feed(context, engine_id, engine_id_length);
  md5_update(context, ku, sizeof ku);
  md5_final(context, key);
  // OPENSSL_cleanse, because a plain memset of a dying local may be optimised away.
  OPENSSL_cleanse(ku, sizeof ku);
  OPENSSL_cleanse(piece, sizeof piece);
}

// The context goes unused, since HMAC keeps its own state; the parameter is there to match the
// table slot.
void usm_auth_digest(Md5Context&, const std::uint8_t* message, std::size_t length, const std::uint8_t* key,
                     std::uint8_t* out) {
  unsigned int size = 0;
  if (!HMAC(EVP_md5(), key, static_cast<int>(kMd5DigestSize), message, length, out, &size))
    std::memset(out, 0, kMd5DigestSize);
}

std::size_t text_encode(char* out, std::size_t capacity, const std::uint8_t* in, std::size_t length) {
  std::size_t needed = Text_EncodedSize(length);
  if (length == 0 || capacity < needed) return 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; i += 3) {
    std::uint32_t w = in[i];
    // Missing bytes count as zero: a lone 0xFF becomes "z1..", which decodes to FF 00 00, so the
    // caller must keep the true length.
    if (i + 1 < length) w |= static_cast<std::uint32_t>(in[i + 1]) << 8;
    if (i + 2 < length) w |= static_cast<std::uint32_t>(in[i + 2]) << 16;
    for (int k = 0; k < 4; ++k) {
      out[written++] = kText6Alphabet[w & 63u];
      w >>= 6;
    }
  }
  return written;
}

std::size_t text_decode(std::uint8_t* out, std::size_t capacity, const char* text, std::size_t length) {
  if (length % 4 != 0 || capacity < length / 4 * 3) return 0;
  std::size_t written = 0;
  for (std::size_t i = 0; i < length; i += 4) {
    std::uint32_t w = 0;
    // The first character holds the lowest bits, so the group is read backwards: "/6k." gives
    // 0x030201, stored as 01 02 03.
    for (int k = 3; k >= 0; --k) {
      int v = alphabet_index(text[i + static_cast<std::size_t>(k)]);
      if (v < 0) return 0;
      w = (w << 6) | static_cast<std::uint32_t>(v);
    }
    out[written++] = static_cast<std::uint8_t>(w);
    out[written++] = static_cast<std::uint8_t>(w >> 8);
    out[written++] = static_cast<std::uint8_t>(w >> 16);
  }
  return written;
}

void des_encrypt_block(const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out) {
  Des_Block(in, key, out, 1);
}

void des_decrypt_block(const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out) {
  Des_Block(in, key, out, 0);
}

void aes256_block(std::uint8_t* block, const std::uint8_t* key, int encrypt) {
  int size = 0;
  // Padding is switched off so that a single update returns the full block; with it on,
  // deciphering would hold the last block back.
  if (g_aes_context &&
      EVP_CipherInit_ex2(g_aes_context, EVP_aes_256_ecb(), key, nullptr, encrypt, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(g_aes_context, 0) == 1 &&
      EVP_CipherUpdate(g_aes_context, block, &size, block, static_cast<int>(kAesBlockSize)) == 1 &&
      size == static_cast<int>(kAesBlockSize))
    return;
  // Only an allocation failure inside libcrypto gets here; never leave the
  // plain text in a buffer meant for enciphered bytes.
  std::memset(block, 0, kAesBlockSize);
}

void aes256_encrypt_block(std::uint8_t* block, const std::uint8_t* key) { aes256_block(block, key, 1); }

void aes256_decrypt_block(std::uint8_t* block, const std::uint8_t* key) { aes256_block(block, key, 0); }

}  // namespace

// Freeing a null evp does nothing, so a context that was never initialised may be destroyed.
Md5Context::~Md5Context() { EVP_MD_CTX_free(evp); }

void Crypto_Init() {
  g_aes_key = build_config::kAesKey;
  // A repeated call keeps the existing context instead of leaking it.
  if (!g_aes_context) g_aes_context = EVP_CIPHER_CTX_new();
  g_crypto = CryptoOps{
      .Text6_FromNumber = text6_from_number,
      .Hex_FromByte = hex_from_byte,
      .Md5_Init = md5_init,
      .Md5_Update = md5_update,
      .Md5_Final = md5_final,
      .Usm_PasswordToKey = usm_password_to_key,
      .Usm_AuthDigest = usm_auth_digest,
      .Text_Encode = text_encode,
      .Text_Decode = text_decode,
      .Des_EncryptBlock = des_encrypt_block,
      .Des_DecryptBlock = des_decrypt_block,
      .Aes256_EncryptBlock = aes256_encrypt_block,
      .Aes256_DecryptBlock = aes256_decrypt_block,
  };
}

const std::array<std::uint8_t, kAesKeySize>& Crypto_AesKey() { return g_aes_key; }
