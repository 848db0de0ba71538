// Feeds a form body to the form parser, both ways the server calls it. The
// input's first line is the multipart boundary parameter of the Content-Type
// (an empty line: none, so the body is URL-encoded unless it begins with
// "MIME:"); the rest is the body. The body is also parsed with no boundary.
// Every field must point inside the body, and the lookups must stay in it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "web/form.h"
#include "web/web_reply.h"

namespace {

void check_fields(const char* body, std::size_t length) {
  if (FormFieldCount < 0 || FormFieldCount > kFormFieldMax) __builtin_trap();
  const char* end = body + length;
  for (int i = 0; i < FormFieldCount; ++i) {
    const FormField& f = FormFields[static_cast<std::size_t>(i)];
    if (f.name == nullptr || f.value == nullptr) __builtin_trap();
    if (f.value < body || f.value > end) __builtin_trap();
    if (f.value_end != nullptr && (f.value_end < f.value - 1 || f.value_end >= end)) __builtin_trap();
    if (f.filename != nullptr && (f.filename < body || f.filename >= end)) __builtin_trap();
  }
  Form_Find("SYS_UCTOKEN");
  Form_RejectMarkup({"INF_NAME", "CFG_DEV", "USR_ACCOUNT"});
}

void parse(const uint8_t* data, std::size_t size, const char* boundary) {
  // An exact-size copy, so any read past the terminator is caught.
  std::unique_ptr<char[]> body(new char[size + 1]);
  if (size > 0) std::memcpy(body.get(), data, size);
  body[size] = '\0';
  Form_Parse(body.get(), size, boundary);
  check_fields(body.get(), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  if (newline != nullptr) {
    const std::string boundary(reinterpret_cast<const char*>(data), static_cast<std::size_t>(newline - data));
    const std::size_t skip = static_cast<std::size_t>(newline - data) + 1;
    parse(data + skip, size - skip, boundary.empty() ? nullptr : boundary.c_str());
  }
  parse(data, size, nullptr);
  return 0;
}
