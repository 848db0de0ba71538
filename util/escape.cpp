// Escaping helpers per output context.
#include "util/escape.h"

#include <cstdio>

namespace {

// A null result tells the callers to copy the character unchanged.
const char* html_reference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

}  // namespace

// Each input character is visited once and the output is never scanned again, so the & of a new
// reference is not escaped twice: a<b& becomes a&lt;b&amp;.
std::string Escape_HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (const char* ref = html_reference(c)) {
      out += ref;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Escape_HtmlAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (const char* ref = html_reference(c)) {
      out += ref;
    } else if (c == '`') {
      out += "&#96;";
    } else if (c == '=') {
      out += "&#61;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Escape_JsInAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a signed char would make UTF-8 bytes negative: they would pass the c <
    // 0x20 test and print as more than two hex digits.
    const auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line inside a script string literal.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own increment this steps over all three bytes of the separator.
      i += 2;
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' ||
        c == '`') {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      // Other bytes from 0x80 up are copied as they are, which keeps multibyte UTF-8 text intact.
      out += static_cast<char>(c);
    }
  }
  return out;
}
