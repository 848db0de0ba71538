// Page template expansion and the mapping of form answers to redirects.
//
// A page is parsed once into its pieces (kept while its file is unchanged):
// text is copied, each "<% NAME %>" is resolved from the query pairs, the
// message texts or the value provider. While parsing, a small tokenizer
// follows where in the markup the page is, so a variable
// is written only where its value stays inert: element text, or a quoted
// attribute value that is neither an event handler nor a style, and in a
// URL attribute only one of the agent's own paths. Anywhere else (script and
// style bodies, comments, tag and attribute names, unquoted values) it
// writes nothing and its provider is not asked. Query values stand only for
// the page's query variables (names that begin with a lower-case letter) and
// are HTML-escaped; they are otherwise used as they came (not
// percent-decoded), also when handed to the provider.
#include "web/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/escape.h"
#include "util/slots.h"
#include "web/http_response.h"
#include "web/static_cache.h"

namespace {

// A kept message answer: its owner (a session identifier or a client
// address) and the order it was set in.
constexpr std::size_t kOwnerSize = 32;
struct KeptAnswer {
  bool used = false;
  std::uint8_t owner[kOwnerSize] = {};
  std::uint32_t serial = 0;
  MessageTexts texts;
};
KeptAnswer g_session_answers[kSessionAnswerSlots];
KeptAnswer g_address_answers[kAddressAnswerSlots];
std::uint32_t g_answer_serial = 0;
// The current owner: its session's key (empty without one) and address key.
std::uint8_t g_owner_session[kOwnerSize] = {};
bool g_owner_has_session = false;
std::uint8_t g_owner_address[kOwnerSize] = {};
const MessageTexts kNoMessage;
DeviceValueCallback g_provider = nullptr;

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

// True for a non-empty text of decimal digits only.
bool decimal_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Replaces the '#'-separated pieces that name a query pair whose value is a
// number (a page or entry index) by that number, so the query can choose
// among a page's numbered names but never name another value. True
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
    if (value != nullptr && decimal_digits(value)) {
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

// Where a variable stands in the markup, as far as its value is concerned.
enum class Placement {
  kText,       // element text
  kAttribute,  // a quoted attribute value that runs nothing
  kUrlStart,   // the start of a quoted URL attribute value
  kNowhere,    // any other place: nothing is written
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Attributes whose value the browser loads or follows as a URL.
bool url_attribute(std::string_view name) {
  static constexpr std::string_view kNames[] = {"href",   "src",        "action", "formaction", "poster",
                                                 "data",   "cite",       "ping",   "background", "xlink:href",
                                                 "srcset", "manifest",   "codebase", "longdesc", "usemap"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Follows the page's own markup (never the values written into it) far
// enough to tell element text and quoted attribute values from the places
// where a value could become markup or script.
class MarkupContext {
 public:
  void Feed(std::string_view text) {
    for (char c : text) step(c);
  }

  Placement Where() const {
    switch (spot_) {
      case Spot::kText:
        return Placement::kText;
      case Spot::kValueDouble:
      case Spot::kValueSingle:
        if (attribute_.starts_with("on") || attribute_ == "style" || attribute_ == "srcdoc") return Placement::kNowhere;
        if (url_attribute(attribute_) && value_empty_) return Placement::kUrlStart;
        return Placement::kAttribute;
      default:
        return Placement::kNowhere;
    }
  }

  // A value was written at the current place.
  void Written() { value_empty_ = false; }

 private:
  enum class Spot {
    kText, kTagOpen, kTagName, kTag, kAttrName, kAfterAttrName, kBeforeValue, kValueDouble, kValueSingle,
    kValueUnquoted, kDeclaration, kDeclarationDash, kComment, kBogusComment, kRawText,
  };

  void end_tag() {
    spot_ = Spot::kText;
    if (!closing_ && (tag_ == "script" || tag_ == "style")) {
      raw_end_ = "</" + tag_;
      raw_matched_ = 0;
      spot_ = Spot::kRawText;
    }
  }

  void start_attribute(char c) {
    attribute_.assign(1, lower(c));
    spot_ = Spot::kAttrName;
  }

  void step(char c) {
    switch (spot_) {
      case Spot::kText:
        if (c == '<') spot_ = Spot::kTagOpen;
        return;
      case Spot::kTagOpen:
        closing_ = c == '/';
        tag_.clear();
        if (c == '!') {
          spot_ = Spot::kDeclaration;
        } else if (closing_) {
          spot_ = Spot::kTagName;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
          tag_ += lower(c);
          spot_ = Spot::kTagName;
        } else {
          spot_ = c == '<' ? Spot::kTagOpen : Spot::kText;
        }
        return;
      case Spot::kTagName:
        if (c == '>') return end_tag();
        if (is_space(c) || c == '/') {
          spot_ = Spot::kTag;
        } else {
          tag_ += lower(c);
        }
        return;
      case Spot::kTag:
        if (c == '>') return end_tag();
        if (!is_space(c) && c != '/') start_attribute(c);
        return;
      case Spot::kAttrName:
        if (c == '>') return end_tag();
        if (c == '=') {
          spot_ = Spot::kBeforeValue;
        } else if (c == '/') {
          spot_ = Spot::kTag;
        } else if (is_space(c)) {
          spot_ = Spot::kAfterAttrName;
        } else {
          attribute_ += lower(c);
        }
        return;
      case Spot::kAfterAttrName:
        if (c == '>') return end_tag();
        if (c == '=') {
          spot_ = Spot::kBeforeValue;
        } else if (c == '/') {
          spot_ = Spot::kTag;
        } else if (!is_space(c)) {
          start_attribute(c);
        }
        return;
      case Spot::kBeforeValue:
        value_empty_ = true;
        if (c == '>') return end_tag();
        if (c == '"') {
          spot_ = Spot::kValueDouble;
        } else if (c == '\'') {
          spot_ = Spot::kValueSingle;
        } else if (!is_space(c)) {
          spot_ = Spot::kValueUnquoted;
        }
        return;
      case Spot::kValueDouble:
      case Spot::kValueSingle:
        if (c == (spot_ == Spot::kValueDouble ? '"' : '\'')) {
          spot_ = Spot::kTag;
        } else {
          value_empty_ = false;
        }
        return;
      case Spot::kValueUnquoted:
        if (c == '>') return end_tag();
        if (is_space(c)) spot_ = Spot::kTag;
        return;
      case Spot::kDeclaration:
        spot_ = c == '-' ? Spot::kDeclarationDash : (c == '>' ? Spot::kText : Spot::kBogusComment);
        return;
      case Spot::kDeclarationDash:
        dashes_ = 0;
        spot_ = c == '-' ? Spot::kComment : (c == '>' ? Spot::kText : Spot::kBogusComment);
        return;
      case Spot::kComment:
        if (c == '>' && dashes_ >= 2) spot_ = Spot::kText;
        dashes_ = c == '-' ? dashes_ + 1 : 0;
        return;
      case Spot::kBogusComment:
        if (c == '>') spot_ = Spot::kText;
        return;
      case Spot::kRawText:
        if (lower(c) == raw_end_[raw_matched_]) {
          if (++raw_matched_ == raw_end_.size()) {
            closing_ = true;
            tag_.clear();
            spot_ = Spot::kTag;
          }
        } else {
          raw_matched_ = c == '<' ? 1 : 0;
        }
        return;
    }
  }

  Spot spot_ = Spot::kText;
  std::string tag_;
  bool closing_ = false;
  std::string attribute_;
  bool value_empty_ = true;
  std::string raw_end_;
  std::size_t raw_matched_ = 0;
  int dashes_ = 0;
};

// A value that may begin a URL attribute: empty, a fragment of the page
// itself, or a path on this server (one '/' first, so neither a scheme nor
// another host).
bool own_path(std::string_view value) {
  return value.empty() || value[0] == '#' ||
         (value[0] == '/' && (value.size() == 1 || (value[1] != '/' && value[1] != '\\')));
}

KeptAnswer* kept_for(std::span<KeptAnswer> table, const std::uint8_t* owner) {
  for (KeptAnswer& a : table)
    if (a.used && std::memcmp(a.owner, owner, kOwnerSize) == 0) return &a;
  return nullptr;
}

// The newest answer kept for the current owner's session or address.
const KeptAnswer* shown_answer() {
  const KeptAnswer* by_session = g_owner_has_session ? kept_for(g_session_answers, g_owner_session) : nullptr;
  const KeptAnswer* by_address = kept_for(g_address_answers, g_owner_address);
  if (by_session && by_address) return by_session->serial > by_address->serial ? by_session : by_address;
  return by_session ? by_session : by_address;
}

// The current owner's answer to set: its own, else a free slot of its kind,
// else the oldest of its kind, emptied.
MessageTexts& owner_answer() {
  const std::span<KeptAnswer> table = g_owner_has_session ? std::span<KeptAnswer>(g_session_answers)
                                                          : std::span<KeptAnswer>(g_address_answers);
  const std::uint8_t* owner = g_owner_has_session ? g_owner_session : g_owner_address;
  KeptAnswer* pick = kept_for(table, owner);
  if (!pick) {
    pick = &Slots_FreeOrFirst(table, [](const KeptAnswer& a, const KeptAnswer& b) { return a.serial < b.serial; });
    *pick = KeptAnswer{};
    pick->used = true;
    std::memcpy(pick->owner, owner, kOwnerSize);
  }
  pick->serial = ++g_answer_serial;
  return pick->texts;
}

// Names the query may stand for: the page's query variables, which begin
// with a lower-case letter. The agent's own values are all named in capitals.
bool query_variable(std::string_view name) { return !name.empty() && name[0] >= 'a' && name[0] <= 'z'; }

void resolve(std::string_view name, const QueryPairs& pairs, int message_page, std::FILE* out) {
  std::string substituted;
  std::string key(name);
  if (pairs.count() > 0) {
    if (substitute_hashes(name, pairs, substituted)) key = substituted;
    if (query_variable(key)) {
      if (const char* value = pairs.find(key)) return put(out, Escape_HtmlText(value));
    }
  }
  if (message_page) {
    const MessageTexts& shown = Template_Messages();
    if (key == "ERR_TITLE") return put(out, shown.title);
    if (key == "ERR_MSG") return put(out, shown.body);
    if (key == "ERR_PATH") return put(out, shown.path);
  }
  if (g_provider != nullptr) g_provider(out, key.c_str(), pairs.count(), pairs.data());
}

// Resolves a variable at the start of a URL attribute: written only when
// its whole value is a path on this server.
void resolve_url(std::string_view name, const QueryPairs& pairs, int message_page, std::FILE* out) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* value = ::open_memstream(&data, &size);
  if (value == nullptr) return;
  resolve(name, pairs, message_page, value);
  std::fclose(value);
  const std::string_view text(data, size);
  if (own_path(text)) put(out, text);
  std::free(data);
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
bool read_page(const std::string& path, std::string& page) {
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

// A page split once into what its expansion writes: runs of the page's own
// text, and the variables between them with the place each stands in the
// markup. The place depends on the page's text alone (never on a value
// written), so a page is parsed once and expanded for every request.
struct TemplatePiece {
  bool variable = false;
  std::string_view text;  // the text to copy, or the variable's name
  Placement where = Placement::kNowhere;
};

std::vector<TemplatePiece> parse_page(std::string_view page) {
  page = page.substr(0, page.find('\0'));
  std::vector<TemplatePiece> pieces;
  MarkupContext context;
  std::size_t text_from = 0;
  std::size_t p = 0;
  while (p < page.size()) {
    const std::size_t open = page.find(kOpen, p);
    if (open == std::string_view::npos) break;
    context.Feed(page.substr(p, open - p));
    const std::size_t name = open + kOpen.size();
    const std::size_t close = page.find(kClose, name);
    // An opening without its close is text.
    if (close == std::string_view::npos) {
      context.Feed(kOpen);
      p = name;
      continue;
    }
    const std::size_t next = close + kClose.size();
    // So is a name too long to resolve, with its brackets.
    if (close - name > kTemplateNameMax) {
      context.Feed(page.substr(open, next - open));
      p = next;
      continue;
    }
    if (open > text_from) pieces.push_back({false, page.substr(text_from, open - text_from)});
    pieces.push_back({true, page.substr(name, close - name), context.Where()});
    context.Written();
    text_from = p = next;
  }
  if (page.size() > text_from) pieces.push_back({false, page.substr(text_from)});
  return pieces;
}

void expand_pieces(const std::vector<TemplatePiece>& pieces, const char* query, int message_page, std::FILE* out) {
  const QueryPairs pairs(query);
  for (const TemplatePiece& piece : pieces) {
    if (!piece.variable) {
      put(out, piece.text);
      continue;
    }
    switch (piece.where) {
      case Placement::kText:
      case Placement::kAttribute:
        resolve(piece.text, pairs, message_page, out);
        break;
      case Placement::kUrlStart:
        resolve_url(piece.text, pairs, message_page, out);
        break;
      case Placement::kNowhere:
        break;
    }
  }
}

// The pages parsed so far, by path, with the bytes they were parsed from
// (those the file cache gave; other bytes mean the file changed).
struct KeptPage {
  std::shared_ptr<const std::string> bytes;
  std::vector<TemplatePiece> pieces;
};
std::unordered_map<std::string, KeptPage> g_pages;

}  // namespace

void Template_SetAnswerOwner(const char* session, const std::uint8_t* address) {
  std::memset(g_owner_session, 0, kOwnerSize);
  g_owner_has_session = session != nullptr && session[0] != '\0';
  if (g_owner_has_session) std::memcpy(g_owner_session, session, ::strnlen(session, kOwnerSize));
  std::memset(g_owner_address, 0, kOwnerSize);
  if (address != nullptr) std::memcpy(g_owner_address, address, 16);
}

const MessageTexts& Template_Messages() {
  const KeptAnswer* shown = shown_answer();
  return shown ? shown->texts : kNoMessage;
}

void Template_SetMessages(const char* path, const char* title, const char* body) {
  MessageTexts& m = owner_answer();
  if (path != nullptr) set_text(m.path, path);
  if (title != nullptr) set_text(m.title, title);
  if (body != nullptr) set_text(m.body, body);
}

void Template_SetValueProvider(DeviceValueCallback provider) { g_provider = provider; }

DeviceValueCallback Template_ValueProvider() { return g_provider; }

void Template_ExpandText(std::string_view page, const char* query, int message_page, std::FILE* out) {
  expand_pieces(parse_page(page), query, message_page, out);
}

int Template_Expand(const char* page_path, const char* query, int message_page, std::string& out,
                    const struct stat* looked) {
  out.clear();
  if (page_path == nullptr) return 0;
  std::string path(page_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  // The page's bytes come from the file cache, which checks the file with
  // the request's one stat; its pieces are parsed again only when those
  // bytes were read again.
  std::vector<TemplatePiece> own;
  const std::vector<TemplatePiece>* pieces = &own;
  std::string page;
  if (std::shared_ptr<const std::string> bytes = StaticCache_Get(path, looked)) {
    KeptPage& kept = g_pages[path];
    if (kept.bytes != bytes) {
      kept.pieces = parse_page(*bytes);
      kept.bytes = std::move(bytes);
    }
    pieces = &kept.pieces;
  } else {
    // A page too large to keep is read for this request alone.
    g_pages.erase(path);
    if (!read_page(path, page)) return 0;
    own = parse_page(page);
  }
  // The page is written into memory: no file to create, to fail on a full
  // disk or to leave behind.
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&data, &size);
  if (stream == nullptr) return 0;
  expand_pieces(*pieces, query, message_page, stream);
  const bool written = std::ferror(stream) == 0;
  const bool closed = std::fclose(stream) == 0;
  if (written && closed && data != nullptr) out.assign(data, size);
  std::free(data);
  return written && closed ? 1 : 0;
}

int Template_AgentPath(std::string_view path) {
  static constexpr std::string_view kPaths[] = {
      "/login.asp",           "/home.asp",                  "/logout.asp",
      "/debug.asp",           "/en/device/index.asp",       "/en/device/menu.asp",
      "/en/device/dev_config.asp", "/en/device/dev_control.asp", "/en/device/dev_forward.asp",
      "/en/device/dev_snmpv1.asp", "/en/device/dev_snmpv3.asp",  "/en/device/dev_drill.asp",
      "/en/hist_log.asp",     "/en/hist_config.asp",        "/en/sys_user.asp",
      "/en/sys_info.asp",     "/en/sys_web.asp",            "/en/sys_batch.asp",
      "/en/language.asp",     "/tempage/agent.ini",
  };
  return std::find(std::begin(kPaths), std::end(kPaths), path) != std::end(kPaths) ? 1 : 0;
}

std::string Template_AnswerResponse(const char* answer, std::string_view base, const char* referer, int tls) {
  const std::string_view text = answer != nullptr ? answer : "";
  constexpr std::string_view kRedirect = "Redirect=";

  if (text.starts_with("OK")) {
    const std::size_t at = text.find(kRedirect);
    if (at == std::string_view::npos) return {};
    std::string_view target = text.substr(at + kRedirect.size());
    target = target.substr(0, target.find('\n'));
    if (!Template_AgentPath(target)) return {};
    return Http_FormRedirect(base, target);
  }
  if (text.starts_with("Set Cookie: ")) {
    return Http_CookieRedirect(base, "/home.asp", text.substr(12), tls);
  }
  if (text.starts_with("Message: ")) {
    MessageTexts& m = owner_answer();
    std::size_t from = 0;
    std::string_view value;
    if (line_value(text, kRedirect, from, value) && Template_AgentPath(value)) {
      set_text(m.path, value);
    } else {
      set_text(m.path, kMessageBack);
    }
    if (line_value(text, "Title=", from, value)) set_text(m.title, value);
    if (line_value(text, "Body=", from, value)) set_text(m.body, value);
    return Http_FormRedirect(base, "/message.asp");
  }
  if (text.starts_with("Resp: ")) {
    const std::size_t at = text.find(kRedirect);
    if (at != std::string_view::npos) {
      const std::string_view target = text.substr(at + kRedirect.size());
      const std::string_view path = target.substr(0, target.find_first_of("?\n"));
      return Template_AgentPath(path) ? Http_FormRedirect(base, target) : std::string();
    }
    if (referer == nullptr) return {};
    // Back to the referring page by its path on this server, only when it
    // is one of the agent's own: the Referer's host is never followed.
    std::string_view from_page = referer;
    const std::size_t scheme_end = from_page.find("://");
    if (scheme_end != std::string_view::npos) {
      const std::size_t path_at = from_page.find('/', scheme_end + 3);
      from_page = path_at == std::string_view::npos ? std::string_view() : from_page.substr(path_at);
    }
    from_page = from_page.substr(0, from_page.find('#'));
    if (!Template_AgentPath(from_page.substr(0, from_page.find('?')))) return {};
    return Http_RefererRedirect(std::string(base) + std::string(from_page), text, text.substr(6));
  }
  MessageTexts& m = owner_answer();
  set_text(m.title, "Error Message");
  set_text(m.body, "upsd reply: Not defined.");
  set_text(m.path, kMessageBack);
  return Http_FormRedirect(base, "/message.asp");
}
