// Known answers of the digest and cipher table (RFC 1321, RFC 2104,
// RFC 3414 A.3.1, FIPS 46/81 DES, FIPS-197 AES-256) and the text forms.
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.h"

namespace {

// Reads two digits per byte. The i + 1 bound drops an odd last digit, so "abc" would give the
// single byte 0xab, and an empty string gives an empty vector.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Uses the table's own Hex_FromByte with 0 for lower case, so the expected strings in this file
// must be lower case, and an error in that function shows up in the digest and cipher tests too.
std::string to_hex(const std::uint8_t* bytes, std::size_t length) {
  std::string hex;
  char digits[2];
  for (std::size_t i = 0; i < length; ++i) {
    g_crypto.Hex_FromByte(bytes[i], digits, 0);
    hex.append(digits, 2);
  }
  return hex;
}

// md5_ is the working context that the MD5 and Usm calls take by argument. GoogleTest builds a new
// fixture object for each test, so no digest state passes from one test to the next.
class CryptoTest : public testing::Test {
 protected:
  void SetUp() override { Crypto_Init(); }
  Md5Context md5_;
};

TEST_F(CryptoTest, Md5MatchesRfc1321AndAcceptsPiecewiseInput) {
  // The 80-digit input is longer than one 64-byte MD5 block. Split into 40 + 40 bytes, its second
  // update has to complete a block that the first one left part full.
  struct Case { std::string input, digest; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    std::uint8_t out[16];
    g_crypto.Md5_Init(md5_);
    // Fed in two parts to show updates concatenate.
    std::size_t half = c.input.size() / 2;
    // The update takes a 16-bit length, so an input added here must keep each part below 65536
    // bytes. "abc" is fed as 1 + 2 bytes, and the empty input as two updates of length 0.
    g_crypto.Md5_Update(md5_, c.input.data(), static_cast<std::uint16_t>(half));
    g_crypto.Md5_Update(md5_, c.input.data() + half, static_cast<std::uint16_t>(c.input.size() - half));
    g_crypto.Md5_Final(md5_, out);
    EXPECT_EQ(to_hex(out, 16), c.digest) << '"' << c.input << '"';
  }
}

TEST_F(CryptoTest, PasswordToKeyMatchesRfc3414A31) {
  // Twelve bytes: eleven zeros and a 2. The result depends on this engine ID as well as on the
  // password, whose length 10 leaves out the terminating zero.
  std::vector<std::uint8_t> engine = from_hex("000000000000000000000002");
  std::uint8_t key[16];
  g_crypto.Usm_PasswordToKey(md5_, key, "maplesyrup", 10, engine.data(), engine.size());
  EXPECT_EQ(to_hex(key, 16), "526f5eed9fcce26f8964c2930787d82b");
}

TEST_F(CryptoTest, AuthDigestMatchesRfc2104) {
  // The 16-byte key is zero-extended, so the 4-byte key "Jefe" is the same
  // key padded with zeros.
  struct Case { std::vector<std::uint8_t> key; std::vector<std::uint8_t> data; std::string digest; } cases[] = {
      {std::vector<std::uint8_t>(16, 0x0b), {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}, "9294727a3638bb1c13f48ef8158bfc9d"},
      {{'J', 'e', 'f', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       std::vector<std::uint8_t>({'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a', ' ', 'w', 'a', 'n', 't', ' ',
                                  'f', 'o', 'r', ' ', 'n', 'o', 't', 'h', 'i', 'n', 'g', '?'}),
       "750c783e6ab0b503eaa86e310a5db738"},
      {std::vector<std::uint8_t>(16, 0xaa), std::vector<std::uint8_t>(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
  };
  for (const Case& c : cases) {
    std::uint8_t out[16];
    // The data comes with a length but the key does not, so each key in the table has to supply
    // the full 16 bytes.
    g_crypto.Usm_AuthDigest(md5_, c.data.data(), c.data.size(), c.key.data(), out);
    EXPECT_EQ(to_hex(out, 16), c.digest);
  }
}

TEST_F(CryptoTest, DesKnownAnswersBothWays) {
  // DES ignores the lowest bit of each key byte, so the key 0101010101010101 acts as an all-zero
  // key.
  struct Case { std::string key, plain, cipher; } cases[] = {
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // FIPS 81 "Now is t"
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},  // FIPS variable-plaintext table
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> key = from_hex(c.key), plain = from_hex(c.plain);
    // Only the first 8 key bytes count: a privacy key passes all 16.
    key.resize(16, 0xee);
    std::uint8_t out[8], back[8];
    g_crypto.Des_EncryptBlock(plain.data(), key.data(), out);
    EXPECT_EQ(to_hex(out, 8), c.cipher) << c.key;
    // Decrypts the block just produced, not the expected cipher text, so a wrong encryption can
    // make this second check fail as well.
    g_crypto.Des_DecryptBlock(out, key.data(), back);
    EXPECT_EQ(to_hex(back, 8), c.plain) << c.key;
  }
}

TEST_F(CryptoTest, Aes256KnownAnswerInPlace) {
  std::vector<std::uint8_t> key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<std::uint8_t> block = from_hex("00112233445566778899aabbccddeeff");
  // One 16-byte buffer is both input and output. The decryption below therefore starts from the
  // cipher text left here and must bring back the plain block with the same 32-byte key.
  g_crypto.Aes256_EncryptBlock(block.data(), key.data());
  EXPECT_EQ(to_hex(block.data(), 16), "8ea2b7ca516745bfeafc49904b496089");
  g_crypto.Aes256_DecryptBlock(block.data(), key.data());
  EXPECT_EQ(to_hex(block.data(), 16), "00112233445566778899aabbccddeeff");
}

TEST_F(CryptoTest, AesKeyIsTheBuildKey) { EXPECT_EQ(Crypto_AesKey(), build_config::kAesKey); }

TEST_F(CryptoTest, TextEncodeExamples) {
  // Three bytes become four digits of six bits, lowest bits first, with '.' as 0 and '/' as 1.
  // 0x61 is 97 = 33 + 1 * 64, so alone it gives V (33), / (1) and two zero digits. A short last
  // group is filled up with zero bits, so four bytes take eight characters.
  struct Case { std::vector<std::uint8_t> in; std::string text; } cases[] = {
      {{0x61, 0x62, 0x63}, "V7qM"},
      {{0x61}, "V/.."},
      {{0x00}, "...."},
      {{}, ""},
      {{0xff, 0xff, 0xff, 0x61}, "zzzzV/.."},
  };
  for (const Case& c : cases) {
    char out[16] = {};
    std::size_t n = g_crypto.Text_Encode(out, sizeof out, c.in.data(), c.in.size());
    EXPECT_EQ(std::string(out, n), c.text);
  }
  // Three bytes need four characters. With room for three the result is 0, the same as for empty
  // input, and not a shortened text.
  char small[3];
  const std::uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(g_crypto.Text_Encode(small, sizeof small, abc, 3), 0u) << "output too small";
}

TEST_F(CryptoTest, TextDecodeExamples) {
  // The text does not record how many bytes went in, so "V/.." decodes to three bytes, the last
  // two being fill. A length that is not a multiple of four or a character outside the alphabet
  // gives 0 for the whole text.
  struct Case { std::string text; std::size_t result; std::vector<std::uint8_t> bytes; } cases[] = {
      {"V7qM", 3, {0x61, 0x62, 0x63}},
      {"V/..", 3, {0x61, 0x00, 0x00}},
      {"zzzzV/..", 6, {0xff, 0xff, 0xff, 0x61, 0, 0}},
      {"V7q", 0, {}},
      {"V7q!", 0, {}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    std::uint8_t out[16] = {};
    std::size_t n = g_crypto.Text_Decode(out, sizeof out, c.text.data(), c.text.size());
    EXPECT_EQ(n, c.result) << c.text;
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.bytes) << c.text;
  }
  std::uint8_t tiny[2];
  EXPECT_EQ(g_crypto.Text_Decode(tiny, sizeof tiny, "V7qM", 4), 0u) << "output too small";
}

TEST_F(CryptoTest, TextRoundTripOfEveryByteValue) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  std::string text(Text_EncodedSize(all.size()), '\0');
  ASSERT_EQ(g_crypto.Text_Encode(text.data(), text.size(), all.data(), all.size()), text.size());
  // 256 bytes make 86 groups, the last one holding a single byte: 344 characters, which decode to
  // 258 bytes. The resize below cuts off the two fill bytes before comparing.
  std::vector<std::uint8_t> back(text.size() / 4 * 3);
  ASSERT_EQ(g_crypto.Text_Decode(back.data(), back.size(), text.data(), text.size()), back.size());
  back.resize(all.size());
  EXPECT_EQ(back, all);
}

TEST_F(CryptoTest, Text6AndHexExamples) {
  char out[4] = {};
  // The last argument fixes the number of digits, and the lowest digit comes first: 64 = 0 + 1 *
  // 64 gives "./", and 65 in three digits gives "//.".
  g_crypto.Text6_FromNumber(out, 64, 2);
  EXPECT_EQ(std::string(out, 2), "./");
  g_crypto.Text6_FromNumber(out, 65, 3);
  EXPECT_EQ(std::string(out, 3), "//.");
  g_crypto.Hex_FromByte(0xAB, out, 1);
  EXPECT_EQ(std::string(out, 2), "AB");
  g_crypto.Hex_FromByte(0xAB, out, 0);
  EXPECT_EQ(std::string(out, 2), "ab");
}

}  // namespace
