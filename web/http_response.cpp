// Response bytes and the MIME table. Every builder writes its lines in the
// one fixed order the pages and browsers have been tested with; values taken
// from a request lose their CR, LF and NUL bytes on the way into a header.
#include "web/http_response.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Mime_ForPath scans these rows from the top and falls back to row 0, so ".asp" has to stay first.
// The length column is how many characters get compared and must match the extension with its dot.
// kMimeTypeCount must equal the number of rows: a row left unfilled would have length 0 and match
// whatever non-empty path reached it.
const std::array<MimeType, kMimeTypeCount> kMimeTypes = {{
    {".asp", 4, "text/html", true, true},
    {".xml", 4, "text/xml", true, true},
    {".pro", 4, "text/xml", false, false},
    {".html", 5, "text/html", false, true},
    {".htm", 4, "text/html", false, true},
    {".shtm", 5, "text/html", false, false},
    {".shtml", 6, "text/html", false, false},
    {".css", 4, "text/css", false, false},
    {".js", 3, "application/x-javascript", false, false},
    {".ico", 4, "image/x-icon", false, false},
    {".gif", 4, "image/gif", false, false},
    {".jpg", 4, "image/jpeg", false, false},
    {".jpeg", 5, "image/jpeg", false, false},
    {".png", 4, "image/png", false, false},
    {".svg", 4, "image/svg+xml", false, false},
    {".wav", 4, "audio/x-wav", false, false},
    {".mp3", 4, "audio/x-mp3", false, false},
    {".mid", 4, "audio/mid", false, false},
    {".m3u", 4, "audio/x-mpegurl", false, false},
    {".ram", 4, "audio/x-pn-realaudio", false, false},
    {".ra", 3, "audio/x-pn-realaudio", false, false},
    {".doc", 4, "application/msword", false, false},
    {".exe", 4, "application/octet-stream", false, false},
    {".zip", 4, "application/x-zip-compressed", false, false},
    {".xls", 4, "application/excel", false, false},
    {".tgz", 4, "application/x-tar-gz", false, false},
    {".tar", 4, "application/x-tar", false, false},
    {".gz", 3, "application/x-gunzip", false, false},
    {".arj", 4, "application/x-arj-compressed", false, false},
    {".rar", 4, "application/x-arj-compressed", false, false},
    {".rtf", 4, "application/rtf", false, false},
    {".pdf", 4, "application/pdf", false, false},
    {".swf", 4, "application/x-shockwave-flash", false, false},
    {".mpg", 4, "video/mpeg", false, false},
    {".mpeg", 5, "video/mpeg", false, false},
    {".asf", 4, "video/x-ms-asf", false, false},
    {".avi", 4, "video/x-msvideo", false, false},
    {".bmp", 4, "image/bmp", false, false},
    {".txt", 4, "text/plain", false, true},
    {".mib", 4, "text/plain", false, true},
    // The event log export and the settings download are data: sent as they
    // are, never expanded as pages or shown as HTML.
    {".csv", 4, "text/csv; charset=utf-8", false, true},
    {".ini", 4, "text/plain; charset=utf-8", false, true},
}};

namespace {

constexpr char kHsts[] = "strict-transport-security: max-age=31536000; includeSubDomains\r\n";
constexpr char kNoSniff[] = "x-content-type-options: nosniff\r\n";
constexpr char kXss[] = "x-xss-protection: 1; mode=block\r\n";
// The policy's header line.
const std::string& policy_line() {
  // Built on the first call and kept, so later responses only append the finished line.
  static const std::string line = std::string("Content-Security-Policy: ") + kHttpContentSecurityPolicy + "\r\n";
  return line;
}
constexpr char kNoCache[] = "Cache-Control: private, no-store, no-cache\r\nPragma: no-cache\r\n";

// Folds ASCII letters only, independent of the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends a request-supplied value to a header line without its line breaks.
void append_value(std::string& out, std::string_view value) {
  // The bytes are dropped, not replaced, and the rest is kept: "a\r\nB: c" becomes "aB: c" and
  // stays within its own header line.
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
}

// The start shared by the form, cookie and referer redirects, up to and
// including the Connection line.
std::string redirect_head() {
  // The head is left open: each caller adds its own lines, ending with Location and the blank line
  // that closes the head.
  std::string out = "HTTP/1.1 302 Redirect\r\n";
  out += kNoCache;
  out += kHsts;
  out += kNoSniff;
  out += kXss;
  out += policy_line();
  out += "Content-Type: text/html\r\nConnection: close\r\n";
  return out;
}

}  // namespace

const MimeType& Mime_ForPath(std::string_view path) {
  for (const MimeType& row : kMimeTypes) {
    const auto n = static_cast<std::size_t>(row.extension_length);
    // Keeps the substr below from starting before the text, and needs at least one character ahead
    // of the extension: "/.js" matches the ".js" row, a bare ".js" does not.
    if (path.size() <= n) continue;
    const std::string_view tail = path.substr(path.size() - n);
    bool same = true;
    // Only the path side is folded, so an extension written with capitals in the table would never
    // match. "/LOGO.PNG" finds ".png" this way.
    for (std::size_t i = 0; i < n && same; ++i) same = lower(tail[i]) == row.extension[i];
    if (same) return row;
  }
  // An unknown or missing extension, as in "/status", is therefore treated as text/html, expanded
  // as a template and sent with the no-cache lines.
  return kMimeTypes[0];
}

std::string Http_DateText(std::time_t when) {
  std::tm local{};
  // A time that cannot be converted gives an empty text, which leaves the Date line without a
  // value.
  if (localtime_r(&when, &local) == nullptr) return {};
  char text[128];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return std::string(text, n);
}

namespace {

// The head of a 200 answer: security headers, date, caching, type and length.
std::string ok_head(std::string_view content_type, std::size_t length, std::string_view date_text, bool no_cache) {
  // The result ends with the blank line, so a caller appends the body directly and can add no
  // further header after it.
  std::string out = "HTTP/1.1 200 OK\r\n";
  out += kHsts;
  out += kNoSniff;
  out += kXss;
  out += policy_line();
  out += "Date: ";
  append_value(out, date_text);
  out += "\r\n";
  if (no_cache) out += kNoCache;
  out += "Content-Type: ";
  append_value(out, content_type);
  out += "\r\nContent-Length: ";
  out += std::to_string(length);
  out += "\r\n\r\n";
  return out;
}

}  // namespace

std::string Http_FileResponse(const MimeType& mime, long length, std::string_view date_text) {
  // A negative length becomes 0; cast directly to size_t it would announce an enormous body.
  return ok_head(mime.content_type, static_cast<std::size_t>(std::max(length, 0L)), date_text, mime.no_cache);
}

std::string Http_ErrorResponse(int status, std::string_view reason, std::string_view text) {
  std::string body;
  if (status >= 200 && status != 204 && status != 304) {
    body = "Error " + std::to_string(status) + ": ";
    body.append(reason);
    body += '\n';
    body.append(text);
    // The cut comes before Content-Length is written, so the announced size matches what is sent.
    // With 404 "Not Found" the first line takes 21 bytes, which leaves 234 for the text.
    if (body.size() > 255) body.resize(255);
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  append_value(out, reason);
  out += "\r\n";
  out += kHsts;
  out += kNoSniff;
  out += kXss;
  out += policy_line();
  out += "Content-Type: text/plain\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string Http_DataResponse(std::string_view content_type, std::string_view body, std::string_view date_text,
                              bool head_only) {
  // The length is that of the full body even when head_only leaves it out, so HEAD announces the
  // same size as GET.
  std::string out = ok_head(content_type, body.size(), date_text, true);
  if (!head_only) out.append(body);
  return out;
}

std::string Http_UnauthorizedResponse(std::string_view text) {
  std::string out = Http_ErrorResponse(401, "Unauthorized", text);
  // The search text must match the line Http_ErrorResponse writes, or insert would throw on npos.
  // The header precedes the body, so the same words inside `text` are not the ones found.
  const std::size_t at = out.find("Connection: close\r\n");
  out.insert(at, "WWW-Authenticate: Bearer realm=\"halvex\"\r\n");
  return out;
}

std::string Http_HttpsRedirect(std::string_view host, int https_port, std::string_view target) {
  // "/a?b=1" is kept, while an empty target, "//x", "/\x" or one with a blank, control or
  // non-ASCII byte is replaced by "/".
  const bool path = !target.empty() && target[0] == '/' && (target.size() == 1 || (target[1] != '/' && target[1] != '\\')) &&
                    std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; });
  std::string out = "HTTP/1.1 302 Redirect\r\n";
  out += kHsts;
  out += kNoSniff;
  out += policy_line();
  out += kXss;
  out += "Content-Type: text/html\r\nConnection: close\r\nLocation: https://";
  append_value(out, host);
  // The port is always written, so `host` must arrive without one.
  out += ':';
  out += std::to_string(https_port);
  append_value(out, path ? target : "/");
  out += "\r\n\r\n";
  return out;
}

std::string Http_FormRedirect(std::string_view base, std::string_view target) {
  std::string out = redirect_head();
  out += "Location: ";
  append_value(out, base);
  append_value(out, target);
  out += "\r\n\r\n";
  return out;
}

std::string Http_CookieRedirect(std::string_view base, std::string_view target, std::string_view cookie, int tls) {
  std::string out = redirect_head();
  out += "Set-Cookie: ";
  append_value(out, cookie);
  // These attributes follow whatever the cookie text already carries, such as a path.
  out += tls ? "; Secure; HttpOnly\r\n" : "; HttpOnly\r\n";
  out += "Location: ";
  append_value(out, base);
  append_value(out, target);
  out += "\r\n\r\n";
  return out;
}

std::string Http_RefererRedirect(std::string_view referer, std::string_view answer, std::string_view args) {
  std::string out = redirect_head();
  out += "meta: [";
  append_value(out, referer);
  out += "] [";
  append_value(out, answer);
  out += "]\r\nLocation: ";
  append_value(out, referer);
  // "/a.asp?x=1" with "y=2" gives "/a.asp?x=1&y=2"; without a query the arguments start one with
  // '?'.
  out += referer.find('?') != std::string_view::npos ? '&' : '?';
  append_value(out, args);
  out += "\r\n\r\n";
  return out;
}
