// Conversions between the wide texts of the settings record and the
// multibyte form of the current locale, as the web pages and the login use
// them: bounded by bytes (or characters) and always terminated.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <span>

// Writes the wide text as multibyte characters into out, at most limit bytes
// (a character that would not fit whole is left out) and a terminator; out
// must hold limit + 1 bytes. Characters the locale cannot express end the
// text. Returns the bytes written.
inline std::size_t Web_WideToBytes(const wchar_t* text, char* out, std::size_t limit) {
  std::mbstate_t state{};
  std::size_t used = 0;
  for (; *text; ++text) {
    char piece[MB_LEN_MAX];
    std::size_t n = std::wcrtomb(piece, *text, &state);
    if (n == static_cast<std::size_t>(-1) || used + n > limit) break;
    std::memcpy(out + used, piece, n);
    used += n;
  }
  out[used] = '\0';
  return used;
}

// Replaces the wide field with the multibyte text, at most field.size() - 1
// characters; an invalid sequence ends the text.
inline void Web_BytesToWide(const char* text, std::span<wchar_t> field) {
  std::mbstate_t state{};
  std::size_t used = 0;
  std::size_t left = std::strlen(text);
  while (left > 0 && used + 1 < field.size()) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, text, left, &state);
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) break;
    field[used++] = wc;
    text += n;
    left -= n;
  }
  field[used] = L'\0';
}
