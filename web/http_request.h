// The web server's request side as pure functions: the request head parser
// (bytes in, parsed head, "need more" or "close" out), the path steps
// (query split, percent-decoding, normalisation, the web-root check), the
// allow rules and the routing of a request to a file, a page template, a
// form handler or one of the fixed responses. Nothing here sees a socket;
// the session lookup and the file check come in as hooks, so tests and the
// fuzzer drive every decision with bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::size_t kHttpHeaderCapacity = 4096;
inline constexpr long kHttpBodyInBuffer = 65536;     // 64 KiB: kept in the connection buffer
inline constexpr long kHttpBodyLimit = 5242880;      // 5 MiB: the settings upload's largest file
// The web settings form with a certificate of up to 20,000 bytes (its PEM
// file field and the form's other fields).
inline constexpr long kHttpCertificateFormLimit = 65536;
inline constexpr long kHttpFormBodyLimit = 16384;    // 16 KiB: a login or any other form
// Body bytes all connections together may hold: one settings upload of the
// largest size and some forms beside it.
inline constexpr long kHttpBodyBudget = 8388608;     // 8 MiB
inline constexpr std::size_t kHttpTargetCapacity = 255;

// Result of parsing the bytes of a request head received so far.
enum class HttpHeadResult : std::uint8_t {
  kComplete,  // the blank line was found and the head parsed
  kNeedMore,  // no blank line yet and room for more
  kClose,     // the head is full without a blank line, or a request line part is missing
};

// One parsed request head. Every view points into the text given to
// Http_ParseHead; a header that was absent has a null data().
struct HttpRequestHead {
  std::string_view method;
  std::string_view target;  // request target as sent: path, then '?' and query
  std::string_view version_text;
  int version_major = 0;
  int version_minor = 0;
  bool version_valid = false;  // version text has the form "HTTP/%d.%d"

  std::string_view host;  // cut at its first ':'
  std::string_view host_line;  // the whole Host value, port included
  std::string_view origin;
  std::string_view accept;
  std::string_view cookie;
  std::string_view content_type;
  std::string_view content_length_text;
  std::string_view referer;
  std::string_view user_agent;
  std::string_view connection;
  std::string_view auth_token;
  std::string_view authorization;

  std::size_t header_length = 0;  // bytes of the head including the blank line
  long content_length = 0;        // announced; 0 when not announced (what follows is the next request)
  bool keep_alive = false;        // HTTP/1.1 without Connection: close, or Connection: Keep-Alive
};

// Parses the head at the start of `received` (everything read so far, at
// most kHttpHeaderCapacity bytes). Bytes after the blank line are the first
// body bytes (as many as Content-Length announces), then the next request.
HttpHeadResult Http_ParseHead(std::string_view received, HttpRequestHead& head);

// What the reader does with the body a complete head announces.
enum class HttpBodyVerdict : std::uint8_t {
  kRead,      // none announced, or one the target takes and memory allows: read it
  kTooLarge,  // longer than the target takes: 413 before a byte of it is read
  kBusy,      // the bodies other connections hold leave no room for it: 503
};

// The most body bytes the request's target takes, by the last component of
// its path (as the form handlers see it): a post of the settings upload
// ("sys_batch...") kHttpBodyLimit, of the web settings with their certificate
// ("sys_web...") kHttpCertificateFormLimit, anything else kHttpFormBodyLimit.
long Http_BodyLimit(const HttpRequestHead& head);

// The verdict on the head's body while other connections hold `held` body
// bytes (of kHttpBodyBudget).
HttpBodyVerdict Http_BodyVerdict(const HttpRequestHead& head, long held);

// The key a client address counts under (for the share of connections and
// the failure counts): an IPv4 address as it is, an IPv6 address by its /64
// prefix (one host may hold a whole /64), the rest zero.
std::array<std::uint8_t, 16> Http_AddressKey(int family, const std::array<std::uint8_t, 16>& address);

// True for GET, POST, HEAD and PUT in any letter case.
bool Http_MethodKnown(std::string_view method);

// Percent-decodes in place: '%' and two hexadecimal digits become that
// byte, everything else ('+' included) stays. The text ends at the first
// decoded NUL, as it would for the C string the path is used as.
void Http_PercentDecode(std::string& path);

// Normalises in place: after a '/' or '\' further separators are skipped
// and every ".." pair that follows directly is dropped (/a/../b -> /a//b).
void Http_NormalisePath(std::string& path);

// True when root + path names the root itself or something below it: the
// path begins with a separator and no component (split at '/' and '\') is
// "..". Every target the router hands out passes this check.
bool Http_PathInsideRoot(std::string_view path);

// The host name for a redirect to this server: the Host value (host_line,
// its port dropped) when it is a plain host name, IPv4 address or bracketed
// IPv6 address with an optional port that names this host (one of
// `own_names`: names compared without regard to letter case, addresses by
// value), otherwise own_name (the host's own name; "localhost" when that is
// no plain name either).
std::string Http_RedirectHost(std::string_view host_line, std::string_view own_name,
                              std::span<const std::string> own_names);

// What the server does with a complete request.
enum class HttpRouteKind : std::uint8_t {
  kBadRequest,     // 400, unknown method
  kBadVersion,     // 505, unsupported version
  kFile,           // send `target` (expanded when a template and not HEAD)
  kHttpsRedirect,  // the HTTPS redirect response: every plain request while "Force HTTPS" is on
  kLoginRedirect,  // a form post without a session: form redirect to base + "/login.asp"
  kCrossOrigin,    // a form post sent from another site's page: 403
  kForm,           // hand the post to the form handler
  kRefused,        // a session whose level may not get or post the path: the refused answer
  kNothing,        // PUT: no response
  kMetrics,        // GET or HEAD of /metrics: the Prometheus text, after its access check
  kApiStatus,      // GET or HEAD of /api/status: the JSON status, after its access check
};

// Hooks and facts the router needs from outside.
struct HttpRouteContext {
  std::string_view web_root;     // installation directory + "/httpd/htdocs"
  std::size_t install_dir_length = 0;
  bool tls = false;              // the request came over TLS
  bool force_https = false;      // "Force HTTPS": with HTTPS enabled, a plain request is only redirected
  bool https_enabled = false;    // HTTPS enabled by the last Web_OpenListeners
  // Session_FromCookie: the level of the cookie's session or -1; with end
  // set, ends that session.
  int (*session_from_cookie)(const char* cookie, int end) = nullptr;
  // True when the path names a file that can be served (exists, not a
  // directory).
  bool (*file_usable)(const char* path) = nullptr;
};

struct HttpRoute {
  HttpRouteKind kind = HttpRouteKind::kNothing;
  std::string path;         // decoded and normalised; for a form post its last component
  std::string query;        // text after the first '?', not decoded
  bool has_query = false;
  std::string target;       // file to send (web root + path, cut to 255 characters)
  bool allowed = false;
  bool looked_up = false;   // a Cookie lookup took place; `session_level` holds its result
  int session_level = -1;
  bool head_only = false;   // HEAD: the response's head alone is sent
  std::string boundary;     // multipart boundary text (after the first ';'); empty when none
  bool has_boundary = false;
};

// True when a post may change something: its Origin header (or, without
// one, its Referer) names the scheme of the connection (tls) and the
// authority of its own Host header, or it has neither header (a client
// that is not a browser). Origin "null", a source without "://" or with
// user information, and a missing Host are foreign.
bool Http_SameOrigin(const HttpRequestHead& head, bool tls);

// Routes a complete request (allow rules, target, POST dispatch). Calls the
// hooks of the context; never touches files or sockets itself. A post from
// another origin is refused before its session is looked up.
HttpRoute Http_Route(const HttpRequestHead& head, const HttpRouteContext& context);
