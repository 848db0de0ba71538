// Single DES blocks through libcrypto's DES routines. OpenSSL 3 offers DES
// through EVP only with the legacy provider loaded; the block routines used
// here need no provider, so the process keeps the default configuration.
// They belong to the 1.1.1 API level, which this file declares it targets.
#define OPENSSL_API_COMPAT 0x10100000L

#include "crypto/des_block.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

void Des_Block(const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out, int encrypt) {
  DES_cblock key_block;
  std::memcpy(key_block, key, sizeof key_block);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key_block, &schedule);
  DES_cblock input, output;
  std::memcpy(input, in, sizeof input);
  DES_ecb_encrypt(&input, &output, &schedule, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  std::memcpy(out, output, sizeof output);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(key_block, sizeof key_block);
}
