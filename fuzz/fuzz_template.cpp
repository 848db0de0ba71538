// Feeds a page template and a query to the template expander, and the same
// bytes as a form answer to the answer mapping. The input's first line is
// the query (empty: none) and the Referer; the rest is the page text and the
// answer. Properties: query values never add markup to a page (every '<' in
// the output comes from the page), the pieces the page is parsed into keep
// its text in order (with values that write nothing the output is the page
// less some of its bytes), and an answer's response is one header ending in
// one blank line, every line ended by CR LF.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "web/template.h"

namespace {

void provider(std::FILE* out, const char* name, int pair_count, const char* const* pairs) {
  for (int k = 0; k < 2 * pair_count; ++k) {
    if (pairs[k] == nullptr) __builtin_trap();
  }
  WebReply_Emit(out, std::strlen(name) % 2 ? "v" : "");
}

std::string expand(std::string_view page, const char* query, int message_page) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  if (out == nullptr) return {};
  Template_ExpandText(page, query, message_page, out);
  std::fclose(out);
  std::string result(data, size);
  std::free(data);
  return result;
}

void silent(std::FILE*, const char*, int, const char* const*) {}

// True when every byte of `part` stands in `whole`, in the same order.
bool in_order(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : part) {
    while (at < whole.size() && whole[at] != c) ++at;
    if (at++ >= whole.size()) return false;
  }
  return true;
}

void check_response(const std::string& r) {
  if (r.empty()) return;
  const std::size_t blank = r.find("\r\n\r\n");
  if (blank == std::string::npos || blank + 4 != r.size()) __builtin_trap();
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '\0') __builtin_trap();
    if (r[i] == '\r' && (i + 1 >= r.size() || r[i + 1] != '\n')) __builtin_trap();
    if (r[i] == '\n' && (i == 0 || r[i - 1] != '\r')) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Template_SetValueProvider(provider);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  std::string query;
  std::string_view page = input;
  if (newline != std::string_view::npos) {
    query = std::string(input.substr(0, newline));
    page = input.substr(newline + 1);
  }
  const char* query_arg = newline != std::string_view::npos && !query.empty() ? query.c_str() : nullptr;

  const std::string_view text = page.substr(0, page.find('\0'));
  const std::string out = expand(page, query_arg, 0);
  std::size_t page_markup = 0, out_markup = 0;
  for (char c : text) page_markup += c == '<';
  for (char c : out) out_markup += c == '<';
  if (out_markup > page_markup) __builtin_trap();
  expand(page, query_arg, 1);

  Template_SetValueProvider(silent);
  if (!in_order(expand(page, nullptr, 0), text)) __builtin_trap();
  Template_SetValueProvider(provider);

  const std::string answer(text);
  check_response(Template_AnswerResponse(answer.c_str(), "http://h", query_arg, 0));
  check_response(Template_AnswerResponse(answer.c_str(), "https://h", nullptr, 1));
  return 0;
}
