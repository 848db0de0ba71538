// Form bodies of POST requests: URL-encoded (name=value joined by '&') or
// multipart/form-data (file uploads). The body is parsed in place into one
// table of fields that points into it; the table is valid until the body is
// released. Malformed bodies never fail: parsing stops at the first thing
// that does not fit and the fields counted so far stay usable.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

struct FormField {
  char* name = nullptr;
  char* filename = nullptr;   // multipart file part: the file name, else null
  char* value = nullptr;      // NUL-terminated text; multipart: first content byte
  char* value_end = nullptr;  // multipart: LAST content byte (inclusive); null for URL-encoded
};

inline constexpr int kFormFieldMax = 300;
// Longest URL-encoded value that is percent-decoded; longer ones stay as sent.
inline constexpr std::size_t kFormDecodeMax = 2047;
// Longest boundary used; a longer one is cut to this length.
inline constexpr std::size_t kFormBoundaryMax = 2046;

// The fields of the last parse, in body order, and their number.
extern std::array<FormField, kFormFieldMax> FormFields;
extern int FormFieldCount;

// Parses body[0, length) in place; body[length] must be a NUL byte. The form
// is multipart when `boundary` is given (the text after the first ';' of the
// Content-Type value, " boundary=...") or the body begins with "MIME:";
// URL-encoded otherwise, where '+' becomes a space and %XX (either case) the
// byte, for values up to kFormDecodeMax characters.
void Form_Parse(char* body, std::size_t length, const char* boundary);

// Index of the first field whose name agrees with `name` in the first seven
// characters (shorter names: in all of theirs, terminator included), or -1.
int Form_Find(const char* name);

// The answer left in web_reply when a field holds markup characters.
inline constexpr char kFormMarkupAnswer[] = "Message: Title=Error\nBody=<font color=#F00000>Incorrect input!</font>\n";

// 1 when a field whose name agrees with one of `names` in the first seven
// characters holds < > & ' or "; web_reply then carries kFormMarkupAnswer.
// More than 15 names: 1 without an answer. Otherwise 0.
int Form_RejectMarkup(std::span<const char* const> names);
int Form_RejectMarkup(std::initializer_list<const char*> names);
