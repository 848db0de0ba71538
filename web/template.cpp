// Page template expansion and the mapping of form answers to redirects.
//
// A page is scanned once: text is copied, each "<% NAME %>" is resolved from
// the query pairs, the message texts or the value provider. Query values are
// HTML-escaped where they land in the page; inside a script element, where
// HTML escaping protects nothing, only a plain token (letters, digits and
// "_.+-") is written. They are otherwise used as they came (not
// percent-decoded), also when handed to the provider.
#include "web/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/escape.h"
#include "util/paths.h"
#include "web/http_response.h"

namespace {

MessageTexts g_messages;
DeviceValueCallback g_provider = nullptr;
unsigned g_expansions = 0;

constexpr std::string_view kOpen = "<% ";
constexpr std::string_view kClose = " %>";

// The query split into at most 16 items at runs of '&' (the last keeps the
// rest), each item split at its first run of '=' into name and value; only
// items with both become pairs. Owns its text.
class QueryPairs {
 public:
  explicit QueryPairs(const char* query) {
    if (query == nullptr) return;
    text_ = query;
    const std::size_t n = text_.size();
    std::size_t p = 0;
    int items = 0;
    while (items < kTemplateQueryPairs) {
      while (p < n && text_[p] == '&') ++p;
      if (p >= n) break;
      std::size_t end = n;
      if (++items < kTemplateQueryPairs) {
        end = text_.find('&', p);
        if (end == std::string::npos) end = n;
      }
      split_item(p, end);
      p = end + 1;
    }
    for (const auto& [name, value] : spans_) {
      pointers_.push_back(text_.c_str() + name);
      pointers_.push_back(text_.c_str() + value);
    }
  }

  int count() const { return static_cast<int>(spans_.size()); }
  const char* name(int k) const { return pointers_[2 * static_cast<std::size_t>(k)]; }
  const char* value(int k) const { return pointers_[2 * static_cast<std::size_t>(k) + 1]; }
  const char* const* data() const { return pointers_.empty() ? nullptr : pointers_.data(); }

  // The value of the first pair named exactly `key`, or null.
  const char* find(std::string_view key) const {
    for (int k = 0; k < count(); ++k) {
      if (key == name(k)) return value(k);
    }
    return nullptr;
  }

 private:
  void split_item(std::size_t start, std::size_t end) {
    std::size_t p = start;
    while (p < end && text_[p] == '=') ++p;
    const std::size_t name = p;
    while (p < end && text_[p] != '=') ++p;
    if (p == name || p >= end) return;
    const std::size_t name_end = p;
    while (p < end && text_[p] == '=') ++p;
    if (p >= end) return;
    text_[name_end] = '\0';
    if (end < text_.size()) text_[end] = '\0';
    spans_.emplace_back(name, p);
  }

  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<const char*> pointers_;
};

void put(std::FILE* out, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
}

// Replaces the '#'-separated pieces that name a query pair by its value. True
// when the name holds a '#', at least one piece was replaced and the result
// fits. A name without '#' is no piece of itself: it is looked up as it is.
bool substitute_hashes(std::string_view name, const QueryPairs& pairs, std::string& result) {
  bool replaced = false;
  if (name.find('#') == std::string_view::npos) return false;
  result.clear();
  std::size_t p = 0;
  while (true) {
    const std::size_t hash = name.find('#', p);
    const std::string_view piece = name.substr(p, hash == std::string_view::npos ? std::string_view::npos : hash - p);
    const char* value = (!piece.empty() && piece.back() != ' ') ? pairs.find(piece) : nullptr;
    if (value != nullptr) {
      result += value;
      replaced = true;
    } else {
      result += piece;
    }
    if (hash == std::string_view::npos) break;
    p = hash + 1;
  }
  return replaced && result.size() <= kTemplateNameMax;
}

// True when a query value may be written into script code: no quote,
// bracket, operator of a call or statement, or space.
bool plain_token(std::string_view value) {
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool tag_at(std::string_view text, std::size_t at, std::string_view tag) {
  if (text.size() - at < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tag[i]) return false;
  }
  const char after = text[at + tag.size()];
  return after == '>' || after == ' ' || after == '\t' || after == '\r' || after == '\n' || after == '/';
}

// Follows script elements through the copied page text.
void track_script(std::string_view text, bool& in_script) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (tag_at(text, at, "<script")) in_script = true;
    if (tag_at(text, at, "</script")) in_script = false;
  }
}

void resolve(std::string_view name, const QueryPairs& pairs, int message_page, bool in_script, std::FILE* out) {
  std::string substituted;
  std::string key(name);
  if (pairs.count() > 0) {
    if (substitute_hashes(name, pairs, substituted)) key = substituted;
    if (const char* value = pairs.find(key)) {
      if (!in_script || plain_token(value)) put(out, Escape_HtmlText(value));
      return;
    }
  }
  if (message_page) {
    if (key == "ERR_TITLE") return put(out, g_messages.title);
    if (key == "ERR_MSG") return put(out, g_messages.body);
    if (key == "ERR_PATH") return put(out, g_messages.path);
  }
  if (g_provider != nullptr) g_provider(out, key.c_str(), pairs.count(), pairs.data());
}

template <std::size_t N>
void set_text(char (&field)[N], std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// The text after `key`, found at or after `from`, up to the next line feed
// (or the end). Sets `line_end` to where the next search starts.
bool line_value(std::string_view text, std::string_view key, std::size_t& from, std::string_view& value) {
  const std::size_t at = text.find(key, from);
  if (at == std::string_view::npos) return false;
  const std::size_t start = at + key.size();
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  value = text.substr(start, end - start);
  from = end;
  return true;
}

// Reads a whole regular file; false when it cannot be opened or read.
bool read_page(const char* page_path, std::string& page) {
  std::string path(page_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  page.clear();
  char chunk[65536];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    page.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

// Creates the next free "tmp_web_<n>.asp" in the temporary directory,
// exclusively and readable by the agent alone.
std::FILE* create_output(std::string& path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    path = Path_Tmp("tmp_web_" + std::to_string(++g_expansions) + ".asp");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      std::FILE* out = ::fdopen(fd, "wb");
      if (out == nullptr) {
        ::close(fd);
        ::unlink(path.c_str());
      }
      return out;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace

const MessageTexts& Template_Messages() { return g_messages; }

void Template_SetMessages(const char* path, const char* title, const char* body) {
  if (path != nullptr) set_text(g_messages.path, path);
  if (title != nullptr) set_text(g_messages.title, title);
  if (body != nullptr) set_text(g_messages.body, body);
}

void Template_SetValueProvider(DeviceValueCallback provider) { g_provider = provider; }

DeviceValueCallback Template_ValueProvider() { return g_provider; }

void Template_ExpandText(std::string_view page, const char* query, int message_page, std::FILE* out) {
  page = page.substr(0, page.find('\0'));
  const QueryPairs pairs(query);
  bool in_script = false;
  std::size_t p = 0;
  while (p < page.size()) {
    const std::size_t open = page.find(kOpen, p);
    if (open == std::string_view::npos) {
      put(out, page.substr(p));
      return;
    }
    put(out, page.substr(p, open - p));
    track_script(page.substr(p, open - p), in_script);
    const std::size_t name = open + kOpen.size();
    const std::size_t close = page.find(kClose, name);
    if (close == std::string_view::npos) {
      put(out, kOpen);
      p = name;
      continue;
    }
    const std::size_t next = close + kClose.size();
    if (close - name > kTemplateNameMax) {
      put(out, page.substr(open, next - open));
    } else {
      resolve(page.substr(name, close - name), pairs, message_page, in_script, out);
    }
    p = next;
  }
}

int Template_Expand(const char* page_path, const char* query, int message_page, char* out_path,
                    std::size_t out_size) {
  if (out_size > 0) out_path[0] = '\0';
  std::string page;
  if (page_path == nullptr || !read_page(page_path, page)) return 0;
  std::string path;
  std::FILE* out = create_output(path);
  if (out == nullptr) return 0;
  Template_ExpandText(page, query, message_page, out);
  const bool written = std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !written || path.size() >= out_size) {
    ::unlink(path.c_str());
    return 0;
  }
  std::memcpy(out_path, path.c_str(), path.size() + 1);
  return 1;
}

std::string Template_AnswerResponse(const char* answer, std::string_view base, const char* referer, int tls) {
  const std::string_view text = answer != nullptr ? answer : "";
  constexpr std::string_view kRedirect = "Redirect=";

  if (text.starts_with("OK")) {
    const std::size_t at = text.find(kRedirect);
    if (at == std::string_view::npos) return {};
    std::string_view target = text.substr(at + kRedirect.size());
    target = target.substr(0, target.find('\n'));
    return Http_FormRedirect(base, target);
  }
  if (text.starts_with("Set Cookie: ")) {
    return Http_CookieRedirect(base, "/home.asp", text.substr(12), tls);
  }
  if (text.starts_with("Message: ")) {
    std::size_t from = 0;
    std::string_view value;
    if (line_value(text, kRedirect, from, value)) {
      set_text(g_messages.path, "window.location='" + Escape_JsInAttribute(value) + "'");
    } else {
      set_text(g_messages.path, "window.history.back()");
    }
    if (line_value(text, "Title=", from, value)) set_text(g_messages.title, value);
    if (line_value(text, "Body=", from, value)) set_text(g_messages.body, value);
    return Http_FormRedirect(base, "/message.asp");
  }
  if (text.starts_with("Resp: ")) {
    const std::size_t at = text.find(kRedirect);
    if (at != std::string_view::npos) return Http_FormRedirect(base, text.substr(at + kRedirect.size()));
    if (referer == nullptr) return {};
    return Http_RefererRedirect(referer, text, text.substr(6));
  }
  set_text(g_messages.title, "Error Message");
  set_text(g_messages.body, "upsd reply: Not defined.");
  set_text(g_messages.path, "window.history.back()");
  return Http_FormRedirect(base, "/message.asp");
}
