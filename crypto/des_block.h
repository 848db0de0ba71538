// Single DES blocks with the key schedule computed per call. Kept apart from
// the other ciphers because it uses libcrypto's own DES routines, which work
// without loading the legacy provider into the process.
#pragma once

#include <cstdint>

// One 8-byte block of DES under the first 8 bytes of key (parity ignored):
// enciphered when encrypt != 0, deciphered otherwise. in and out may alias.
void Des_Block(const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out, int encrypt);
