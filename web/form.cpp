// Form body parsing, in place. URL-encoded bodies are text and are scanned
// as C strings; multipart bodies may carry binary file content (NUL bytes,
// CR LF pairs), so they are searched by length and only the CR in front of
// each delimiter is overwritten.
#include "web/form.h"

#include <cstring>
#include <string>
#include <string_view>

#include "web/web_reply.h"

// Turns a request body into a table of pointers and answers questions about that table. Form_Parse
// empties the table, then one of two parsers cuts the body into strings by writing NUL bytes into
// it and appends an entry per field. Form_Find and Form_RejectMarkup look only at the first
// FormFieldCount entries, so they speak of the last parse. Table and count are globals, so a
// second parse replaces the first one's result.
std::array<FormField, kFormFieldMax> FormFields;
int FormFieldCount = 0;

namespace {

// Name of a multipart part that carries none.
char g_no_name[1] = "";

// The NUL byte gives -1 like any other non-digit, which decode_value relies on at the end of a
// string.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// '+' to space, then %XX to its byte when the value is short enough.
void decode_value(char* value) {
  std::size_t length = 0;
  for (char* p = value; *p != '\0'; ++p, ++length) {
    if (*p == '+') *p = ' ';
  }
  // The '+' pass has already run here, so a value above the limit has its spaces but keeps its
  // %XX.
  if (length > kFormDecodeMax) return;
  char* out = value;
  for (const char* in = value; *in != '\0';) {
    // Each byte is read only when the one before it fitted, so a value ending in "%" or "%4" is
    // not read past its NUL. Such a rest is copied as it stands, while "%41b" becomes "Ab".
    const int high = in[0] == '%' ? hex_digit(in[1]) : -1;
    const int low = high >= 0 ? hex_digit(in[2]) : -1;
    if (low >= 0) {
      *out++ = static_cast<char>(high * 16 + low);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

void parse_urlencoded(char* body) {
  char* p = body;
  while (*p != '\0' && FormFieldCount < kFormFieldMax) {
    char* name = p;
    char* equals = std::strchr(p, '=');
    // A rest without '=' adds no field and ends the parse.
    if (equals == nullptr) return;
    *equals = '\0';
    char* value = equals + 1;
    // With "a=1&b=2" the first round stores a and 1 and goes on at b. A CR is looked for only when
    // no '&' follows, that is, in the last value.
    char* amp = std::strchr(value, '&');
    char* next = nullptr;
    if (amp != nullptr) {
      *amp = '\0';
      next = amp + 1;
      if (next[0] == '\r' && next[1] == '\n') next += 2;
    } else if (char* cr = std::strchr(value, '\r')) {
      *cr = '\0';
    }
    // Decoding waits until the separators are found and cut, so a "%26" becomes an '&' inside the
    // value and does not split it.
    decode_value(value);
    FormFields[static_cast<std::size_t>(FormFieldCount++)] = FormField{name, nullptr, value, nullptr};
    if (next == nullptr) return;
    p = next;
  }
}

// Position of `needle` in body[from, length), or npos.
std::size_t find(std::string_view body, std::string_view needle, std::size_t from) {
  return from > body.size() ? std::string_view::npos : body.find(needle, from);
}

// Reads the parameters of a Content-Disposition line [start, end) into the
// field, terminating each value in place.
void read_disposition(char* line, std::size_t length, FormField& field) {
  std::size_t p = 0;
  const char* semicolon = static_cast<const char*>(std::memchr(line, ';', length));
  if (semicolon == nullptr) return;
  p = static_cast<std::size_t>(semicolon - line) + 1;
  while (p < length) {
    while (p < length && (line[p] == ' ' || line[p] == ';')) ++p;
    const std::size_t key = p;
    while (p < length && line[p] != '=') ++p;
    if (p >= length) return;
    std::string_view name(line + key, p - key);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    ++p;
    while (p < length && line[p] == ' ') ++p;
    char* value = line + p;
    if (p < length && line[p] == '"') {
      ++value;
      const void* quote = std::memchr(line + p + 1, '"', length - p - 1);
      // An unclosed quote ends the reading; parameters stored before it stay in the field.
      if (quote == nullptr) return;
      p = static_cast<std::size_t>(static_cast<const char*>(quote) - line);
    } else {
      while (p < length && line[p] != ';') ++p;
    }
    // The terminator lands on the closing quote, the ';' or the line's CR.
    line[p] = '\0';
    ++p;
    // "filename" also ends with "name", so the longer word has to be tested first.
    if (name.ends_with("filename")) {
      field.filename = value;
    } else if (name.ends_with("name")) {
      field.name = value;
    } else {
      return;
    }
  }
}

void parse_multipart(char* body, std::size_t length, const char* boundary_param) {
  const std::string_view text(body, length);
  std::string_view boundary;
  std::size_t p = 0;
  if (boundary_param != nullptr) {
    const char* equals = std::strchr(boundary_param, '=');
    if (equals == nullptr) return;
    boundary = equals + 1;
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
  } else {
    // The first five characters are the "MIME:" that Form_Parse matched; the line reads "MIME:
    // Boundary=xyz" and the search for parts starts behind it.
    const std::size_t equals = text.find('=', 5);
    if (equals == std::string_view::npos || text.substr(5, equals - 5) != " Boundary") return;
    const std::size_t lf = text.find('\n', equals);
    if (lf == std::string_view::npos) return;
    boundary = text.substr(equals + 1, lf - equals - 1);
    if (!boundary.empty() && boundary.back() == '\r') boundary.remove_suffix(1);
    p = lf + 1;
  }
  // With an empty boundary the delimiter would be a bare "--", and any double dash in the content
  // would split a part.
  if (boundary.empty()) return;
  std::string delimiter = "--";
  delimiter.append(boundary.substr(0, kFormBoundaryMax));

  std::size_t at = find(text, delimiter, p);
  while (at != std::string_view::npos && FormFieldCount < kFormFieldMax) {
    p = at + delimiter.size();
    // A delimiter followed by "--" closes the whole body.
    if (text.substr(p, 2) == "--") return;
    const std::size_t header = find(text, "\r\n", p);
    if (header == std::string_view::npos) return;
    const std::size_t line = header + 2;
    if (!text.substr(line).starts_with("Content-Disposition")) return;
    const std::size_t line_end = find(text, "\r\n", line);
    if (line_end == std::string_view::npos) return;
    // The search starts at the CR LF that ends the disposition line, so it also matches when no
    // further header follows.
    const std::size_t blank = find(text, "\n\r\n", line_end);
    if (blank == std::string_view::npos) return;
    const std::size_t content = blank + 3;
    const std::size_t next = find(text, delimiter, content);
    // The two bytes before the next delimiter are its CR LF and no content. With content at 100
    // and next at 107, the value is 100 to 104 and the NUL lands on 105. An empty part has next at
    // 102, which puts value_end one before value.
    if (next == std::string_view::npos || next < content + 2) return;

    FormField& field = FormFields[static_cast<std::size_t>(FormFieldCount)];
    // The name starts as an empty string and not as null, because Form_Find and Form_RejectMarkup
    // compare it unchecked.
    field = FormField{g_no_name, nullptr, body + content, body + next - 3};
    body[next - 2] = '\0';
    read_disposition(body + line, line_end - line, field);
    ++FormFieldCount;
    // The delimiter that ends this part also opens the next one.
    at = next;
  }
}

bool holds_markup(const FormField& field) {
  // Multipart content is scanned by its length, so a NUL inside it does not end the check; an
  // empty part gives end equal to value and no rounds.
  const char* end = field.value_end != nullptr ? field.value_end + 1 : field.value + std::strlen(field.value);
  for (const char* c = field.value; c < end; ++c) {
    if (*c == '<' || *c == '>' || *c == '&' || *c == '\'' || *c == '"') return true;
  }
  return false;
}

}  // namespace

void Form_Parse(char* body, std::size_t length, const char* boundary) {
  FormFieldCount = 0;
  if (body == nullptr) return;
  if (boundary == nullptr && std::strncmp(body, "MIME:", 5) != 0) {
    parse_urlencoded(body);
  } else {
    parse_multipart(body, length, boundary);
  }
}

int Form_Find(const char* name) {
  for (int i = 0; i < FormFieldCount; ++i) {
    // "address1" and "address2" agree in seven characters, so either name finds whichever field
    // comes first in the body.
    if (std::strncmp(FormFields[static_cast<std::size_t>(i)].name, name, 7) == 0) return i;
  }
  return -1;
}

int Form_RejectMarkup(std::span<const char* const> names) {
  if (names.size() > 15) return 1;
  for (int i = 0; i < FormFieldCount; ++i) {
    const FormField& field = FormFields[static_cast<std::size_t>(i)];
    for (const char* name : names) {
      // Fields that match none of the names are not examined.
      if (std::strncmp(field.name, name, 7) == 0 && holds_markup(field)) {
        WebReply_Set(kFormMarkupAnswer);
        return 1;
      }
    }
  }
  return 0;
}

int Form_RejectMarkup(std::initializer_list<const char*> names) {
  return Form_RejectMarkup(std::span<const char* const>(names.begin(), names.size()));
}
