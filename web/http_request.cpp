// Request head parsing, path steps and routing of the web server; pure
// functions over bytes, the route context's hooks aside.
#include "web/http_request.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "web/access.h"
#include "web/certificate.h"

// The web settings form carries the certificate file beside its other fields.
static_assert(kHttpCertificateFormLimit >= static_cast<long>(kCertificateMaxSize) + kHttpFormBodyLimit);

namespace {

// Splits a request head into its pieces, cleans the path and decides how the request is to be
// answered. Http_ParseHead fills the head with header values that are views into the received
// bytes, so those bytes must outlive it. Http_Route takes that head, decodes and normalises the
// path before comparing it with anything, and asks the context's hooks about sessions and files. A
// header that was not sent is a view with null data, which is why the code tests data() and not
// empty().
constexpr std::string_view kCrlf = "\r\n";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an optionally signed decimal number the way the C conversions do
// (leading white space skipped), saturating instead of overflowing. Returns
// the number of characters used, 0 when there are no digits.
std::size_t read_decimal(std::string_view text, long& value) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t digits_from = i;
  long v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    int d = text[i] - '0';
    // The limit is tested before multiplying, so the product cannot overflow. With a LONG_MAX of
    // 2147483647 and v at 214748364, a 7 still fits exactly while an 8 saturates; further digits
    // then leave the value at LONG_MAX.
    v = (v > (LONG_MAX - d) / 10) ? LONG_MAX : v * 10 + d;
    ++i;
  }
  // Without digits the caller's value is left untouched.
  if (i == digits_from) return 0;
  value = negative ? -v : v;
  return i;
}

// Clamping keeps a huge number huge; a plain cast could turn 4294967297 into 1 and make a nonsense
// version look valid.
int clamp_int(long v) { return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX)); }

// "HTTP/%d.%d" as sscanf reads it: trailing text is not looked at.
bool parse_version(std::string_view text, int& major, int& minor) {
  if (text.substr(0, 5) != "HTTP/") return false;
  text.remove_prefix(5);
  long a = 0, b = 0;
  std::size_t used = read_decimal(text, a);
  if (!used) return false;
  text.remove_prefix(used);
  if (text.empty() || text[0] != '.') return false;
  text.remove_prefix(1);
  if (!read_decimal(text, b)) return false;
  // Both results are written only after both numbers were read, so a failed parse changes neither.
  major = clamp_int(a);
  minor = clamp_int(b);
  return true;
}

std::string_view* header_slot(HttpRequestHead& head, std::string_view name) {
  struct Slot {
    std::string_view name;
    std::string_view HttpRequestHead::*field;
  };
  // Each row ties a header name to the member that receives its value; headers without a row are
  // ignored by the parser.
  static constexpr Slot kSlots[] = {
      {"Host", &HttpRequestHead::host},
      {"Accept", &HttpRequestHead::accept},
      {"Cookie", &HttpRequestHead::cookie},
      {"Content-Type", &HttpRequestHead::content_type},
      {"Content-Length", &HttpRequestHead::content_length_text},
      {"Referer", &HttpRequestHead::referer},
      {"User-Agent", &HttpRequestHead::user_agent},
      {"Connection", &HttpRequestHead::connection},
      {"X-Auth-Token", &HttpRequestHead::auth_token},
      {"Origin", &HttpRequestHead::origin},
      {"Authorization", &HttpRequestHead::authorization},
  };
  for (const Slot& slot : kSlots)
    if (equal_nocase(name, slot.name)) return &(head.*slot.field);
  return nullptr;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string cut(std::string text, std::size_t capacity) {
  if (text.size() > capacity) text.resize(capacity);
  return text;
}

}  // namespace

HttpHeadResult Http_ParseHead(std::string_view received, HttpRequestHead& head) {
  head = HttpRequestHead{};
  if (received.size() > kHttpHeaderCapacity) received = received.substr(0, kHttpHeaderCapacity);
  std::size_t blank = received.find("\r\n\r\n");
  if (blank == std::string_view::npos)
    return received.size() >= kHttpHeaderCapacity ? HttpHeadResult::kClose : HttpHeadResult::kNeedMore;
  head.header_length = blank + 4;
  // The head proper: every line with its CR LF, the blank line left out.
  std::string_view text = received.substr(0, blank + 2);

  std::size_t line_end = text.find(kCrlf);
  std::string_view line = text.substr(0, line_end);
  std::size_t m = line.find_first_of(" :");
  if (m == std::string_view::npos) return HttpHeadResult::kClose;
  head.method = line.substr(0, m);
  std::size_t p = line.find_first_not_of(' ', m + 1);
  if (p == std::string_view::npos) return HttpHeadResult::kClose;
  std::size_t p_end = line.find(' ', p);
  if (p_end == std::string_view::npos) return HttpHeadResult::kClose;
  head.target = line.substr(p, p_end - p);
  std::size_t v = line.find_first_not_of(' ', p_end);
  if (v == std::string_view::npos) return HttpHeadResult::kClose;
  head.version_text = line.substr(v);
  head.version_valid = parse_version(head.version_text, head.version_major, head.version_minor);

  for (std::size_t at = line_end + 2; at < text.size();) {
    std::size_t end = text.find(kCrlf, at);
    std::string_view header = text.substr(at, end - at);
    at = end + 2;
    std::size_t name_end = header.find_first_of(" :");
    if (name_end == std::string_view::npos) continue;
    std::string_view* slot = header_slot(head, header.substr(0, name_end));
    if (!slot) continue;
    std::size_t value = header.find_first_not_of(' ', name_end + 1);
    if (header[name_end] == ' ' && value != std::string_view::npos && header[value] == ':')
      value = header.find_first_not_of(' ', value + 1);
    // An empty value is present, not absent: point at the line's end.
    *slot = value == std::string_view::npos ? header.substr(header.size()) : header.substr(value);
  }
  head.host_line = head.host;
  if (head.host.data()) head.host = head.host.substr(0, head.host.find(':'));

  long announced = 0;
  if (head.content_length_text.data()) read_decimal(head.content_length_text, announced);
  head.content_length = announced;
  // HTTP/1.1 keeps the connection unless the client says "close"; HTTP/1.0
  // only when it asks for "Keep-Alive". The header may list several tokens.
  bool close = false, keep = false;
  for (std::string_view rest = head.connection.data() ? head.connection : std::string_view(); !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    close = close || equal_nocase(token, "close");
    keep = keep || equal_nocase(token, "Keep-Alive");
  }
  const bool http11 = head.version_valid && (head.version_major > 1 || (head.version_major == 1 && head.version_minor >= 1));
  head.keep_alive = !close && (keep || http11);
  return HttpHeadResult::kComplete;
}

long Http_BodyLimit(const HttpRequestHead& head) {
  if (!equal_nocase(head.method, "POST")) return kHttpFormBodyLimit;
  // The path as the router makes it, down to its last component.
  std::string path(head.target.substr(0, head.target.find('?')));
  Http_PercentDecode(path);
  Http_NormalisePath(path);
  const std::size_t slash = path.rfind('/');
  const std::string_view page = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (starts_nocase(page, "sys_batch")) return kHttpBodyLimit;
  if (starts_nocase(page, "sys_web")) return kHttpCertificateFormLimit;
  return kHttpFormBodyLimit;
}

HttpBodyVerdict Http_BodyVerdict(const HttpRequestHead& head, long held) {
  const long length = head.content_length;
  if (length <= 0) return HttpBodyVerdict::kRead;
  if (length > Http_BodyLimit(head)) return HttpBodyVerdict::kTooLarge;
  if (held < 0 || held > kHttpBodyBudget || length > kHttpBodyBudget - held) return HttpBodyVerdict::kBusy;
  return HttpBodyVerdict::kRead;
}

std::array<std::uint8_t, 16> Http_AddressKey(int family, const std::array<std::uint8_t, 16>& address) {
  std::array<std::uint8_t, 16> key{};
  const std::size_t kept = family == AF_INET6 ? 8 : 4;
  std::copy_n(address.begin(), kept, key.begin());
  return key;
}

bool Http_MethodKnown(std::string_view method) {
  for (std::string_view known : {"GET", "POST", "HEAD", "PUT"})
    if (equal_nocase(method, known)) return true;
  return false;
}

void Http_PercentDecode(std::string& path) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // Both digits must lie inside the path; an incomplete or invalid escape is kept as it is. The
    // result is not decoded again, so "%2541" ends as "%41" and not as "A".
    if (c == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    }
    // The path ends at a NUL, written plainly or as %00, so the later checks see the same text as
    // a hook that is handed a C string.
    if (c == '\0') break;
    path[out++] = c;
  }
  path.resize(out);
}

void Http_NormalisePath(std::string& path) {
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    char c = path[i++];
    path[out++] = c;
    // After a separator, further separators and pairs of dots are dropped. They are not resolved
    // against the step before: "/a/../b" becomes "/a//b", not "/b".
    if (!is_separator(c)) continue;
    while (i < path.size() && is_separator(path[i])) ++i;
    while (i + 1 < path.size() && path[i] == '.' && path[i + 1] == '.') i += 2;
  }
  path.resize(out);
}

bool Http_PathInsideRoot(std::string_view path) {
  if (path.empty() || !is_separator(path[0])) return false;
  // The length is given because a view made from the plain literal would be empty, and an empty
  // text is found in every path.
  if (contains(path, std::string_view("\0", 1))) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    // Only a whole step of two dots is refused, so "/a..b" passes. The path must also begin with a
    // separator, because it is appended directly to the web root.
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Labels of letters, digits and inner '-', joined by single dots.
bool plain_host_name(std::string_view name) {
  // 253 characters for the name and 63 for a label are the limits of DNS.
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // Running up to and including the size lets a trailing dot show up as an empty label, so "a." is
  // refused.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!alnum(c) && c != '-') return false;
    start = end + 1;
  }
  return true;
}

// "[" hexadecimal digits, ':' and '.' "]".
bool bracketed_ipv6(std::string_view text) {
  // The shortest form is "[::]" with 4 characters; the longest address text has 45, plus the two
  // brackets. Only the characters are checked, not the grouping of the digits.
  if (text.size() < 4 || text.size() > 47 || text.front() != '[' || text.back() != ']') return false;
  for (char c : text.substr(1, text.size() - 2))
    if (hex_value(c) < 0 && c != ':' && c != '.') return false;
  return text.find(':') != std::string_view::npos;
}

bool port_text(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A request with a session whose level the authorisation table refuses
// for the path (a post without a session is the login's alone).
bool refused(const HttpRoute& route) {
  // A request whose session was never looked up is judged as kAccessNoSession, whatever
  // session_level holds.
  return !Access_PageAllows(route.looked_up ? route.session_level : kAccessNoSession, route.path);
}

// The address a text (IPv4, or IPv6 with or without brackets) stands for.
bool address_of(std::string_view text, int& family, std::uint8_t (&bytes)[16]) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 45) return false;
  const std::string s(text);
  std::fill(std::begin(bytes), std::end(bytes), 0);
  if (::inet_pton(AF_INET, s.c_str(), bytes) == 1) family = AF_INET;
  else if (::inet_pton(AF_INET6, s.c_str(), bytes) == 1) family = AF_INET6;
  else return false;
  return true;
}

// True when the host (a plain name or an address) is one of the names.
bool names_this_host(std::string_view host, std::span<const std::string> own_names) {
  int family = 0;
  std::uint8_t bytes[16];
  const bool address = address_of(host, family, bytes);
  for (const std::string& name : own_names) {
    int own_family = 0;
    std::uint8_t own[16];
    if (address ? address_of(name, own_family, own) && own_family == family && std::equal(own, own + 16, bytes)
                : equal_nocase(name, host))
      return true;
  }
  return false;
}

}  // namespace

std::string Http_RedirectHost(std::string_view host_line, std::string_view own_name,
                              std::span<const std::string> own_names) {
  const std::string fallback = plain_host_name(own_name) ? std::string(own_name) : "localhost";
  std::string_view host = host_line;
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    if (!port_text(host.substr(colon + 1))) return fallback;
    host = host.substr(0, colon);
  }
  if (host_line.data() && (plain_host_name(host) || bracketed_ipv6(host)) && names_this_host(host, own_names))
    return std::string(host);
  return fallback;
}

bool Http_SameOrigin(const HttpRequestHead& head, bool tls) {
  // Referer is consulted only when no Origin was sent. With neither header the request passes, as
  // there is nothing to compare.
  std::string_view source = head.origin.data() ? head.origin : head.referer;
  if (!source.data()) return true;
  if (!head.host_line.data() || head.host_line.empty()) return false;
  const std::size_t scheme_end = source.find("://");
  // This also turns down the literal Origin "null", which browsers send when they withhold the
  // origin.
  if (scheme_end == std::string_view::npos) return false;
  if (!equal_nocase(source.substr(0, scheme_end), tls ? "https" : "http")) return false;
  std::string_view authority = source.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  // A port the scheme implies may be written or left out on either side.
  const std::string_view implied = tls ? ":443" : ":80";
  // The colon is part of the compared ending, so over TLS "box:443" is shortened to "box" but
  // "box:8443" stays whole.
  const auto bare = [&](std::string_view a) {
    return a.size() > implied.size() && a.substr(a.size() - implied.size()) == implied
               ? a.substr(0, a.size() - implied.size())
               : a;
  };
  return equal_nocase(bare(authority), bare(head.host_line));
}

HttpRoute Http_Route(const HttpRequestHead& head, const HttpRouteContext& context) {
  HttpRoute route;
  // Whatever answers a HEAD, only the head of that answer is sent.
  route.head_only = equal_nocase(head.method, "HEAD");
  if (!Http_MethodKnown(head.method)) {
    route.kind = HttpRouteKind::kBadRequest;
    return route;
  }
  if (!head.version_valid || head.version_major != 1 || head.version_minor > 1) {
    route.kind = HttpRouteKind::kBadVersion;
    return route;
  }
  std::string_view target = head.target;
  std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    route.query.assign(target.substr(question + 1));
    route.has_query = true;
    target = target.substr(0, question);
  }
  route.path.assign(target);
  Http_PercentDecode(route.path);
  Http_NormalisePath(route.path);
  // With HTTPS forced, a plain request is never served, handled or looked
  // up: no page, form, logout or cookie travels over HTTP.
  if (context.force_https && !context.tls && context.https_enabled) {
    route.kind = HttpRouteKind::kHttpsRedirect;
    return route;
  }

  // The monitoring endpoints are answered from the status snapshot, never
  // from a file or template; their access check needs the client's address.
  const bool head_method = route.head_only;
  if ((head_method || equal_nocase(head.method, "GET")) && (route.path == "/metrics" || route.path == "/api/status")) {
    route.kind = route.path == "/metrics" ? HttpRouteKind::kMetrics : HttpRouteKind::kApiStatus;
    if (route.kind == HttpRouteKind::kApiStatus && head.cookie.data()) {
      route.looked_up = true;
      const std::string cookie(head.cookie);
      route.session_level = context.session_from_cookie ? context.session_from_cookie(cookie.c_str(), 0) : -1;
    }
    return route;
  }

  const bool post = equal_nocase(head.method, "POST");
  if (post && !Http_SameOrigin(head, context.tls)) {
    route.kind = HttpRouteKind::kCrossOrigin;
    return route;
  }
  const bool has_cookie = head.cookie.data() != nullptr;
  const std::string cookie = has_cookie ? std::string(head.cookie) : std::string();
  const long length_limit = 243 - static_cast<long>(context.install_dir_length);
  const bool short_enough = static_cast<long>(route.path.size()) < length_limit;
  auto lookup = [&]() {
    route.looked_up = true;
    route.session_level = context.session_from_cookie ? context.session_from_cookie(cookie.c_str(), 0) : -1;
    return route.session_level >= 0;
  };
  if (post) {
    route.allowed = equal_nocase(route.path, "/tarvo/login") || (has_cookie && lookup());
  } else if (equal_nocase(route.path, "/message.asp")) {
    // Open to all; the cookie only tells whose answer the page shows.
    route.allowed = short_enough;
    if (has_cookie) lookup();
  } else if (contains(route.path, ".asp") || contains(route.path, ".xml") || contains(route.path, ".csv") ||
             contains(route.path, ".ini") || contains(route.path, ".txt") || Access_Guarded(route.path)) {
    route.allowed = has_cookie && lookup();
  } else {
    route.allowed = short_enough;
  }
  // Whatever the rules say, nothing outside the web root is ever a target.
  const bool inside = Http_PathInsideRoot(route.path);
  if (!inside) route.allowed = false;

  std::string root(context.web_root);
  if (route.allowed)
    route.target = cut(root + route.path, kHttpTargetCapacity);
  else
    route.target = cut(root + "/login.asp", kHttpTargetCapacity);

  if (post) {
    std::string_view type = head.content_type;
    if (head.content_type.data() && starts_nocase(type, "multipart/form-data")) {
      std::size_t semicolon = type.find(';');
      if (semicolon != std::string_view::npos) {
        route.boundary.assign(type.substr(semicolon + 1));
        route.has_boundary = true;
      }
    }
    std::size_t slash = route.path.rfind('/');
    if (slash != std::string::npos) route.path.erase(0, slash + 1);
    if (!route.allowed && route.path.compare(0, 5, "login") != 0) {
      route.kind = HttpRouteKind::kLoginRedirect;
      return route;
    }
    route.kind = refused(route) ? HttpRouteKind::kRefused : HttpRouteKind::kForm;
    return route;
  }
  if (equal_nocase(head.method, "PUT")) {
    route.kind = HttpRouteKind::kNothing;
    return route;
  }
  if (route.allowed && Access_Guarded(route.path) && refused(route)) {
    route.kind = HttpRouteKind::kRefused;
    return route;
  }
  if (!context.file_usable || !context.file_usable(route.target.c_str())) {
    route.target = cut(root + "/login.asp", kHttpTargetCapacity);
  }
  route.kind = HttpRouteKind::kFile;
  return route;
}
