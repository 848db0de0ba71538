// Filling the fixed text fields of the settings record in tests,
// benchmarks and fuzz targets. Header-only: benchmarks and fuzz targets use
// it without the test support library.
#pragma once

#include <array>
#include <cstddef>
#include <string>

// Copies text into a fixed byte-text field of the settings: at most N - 1
// characters, the rest of the field zero.
template <std::size_t N>
void Test_SetText(std::array<char, N>& field, const std::string& text) {
  field.fill('\0');
  text.copy(field.data(), N - 1);
}

// The same for a wide text field, from ASCII text.
template <std::size_t N>
void Test_SetWide(std::array<wchar_t, N>& field, const std::string& text) {
  field.fill(L'\0');
  for (std::size_t i = 0; i < text.size() && i + 1 < N; ++i) field[i] = static_cast<wchar_t>(text[i]);
}
