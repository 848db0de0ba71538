// The exact bytes of the web server's responses: the file response header,
// the error response and the four redirects, and the table of MIME types by
// file extension. Pure functions: texts in, response bytes out. Values that
// come from a request (host, referer, query, cookie) are written without any
// CR, LF or NUL byte, so no request can add a header line.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

// One row of the extension table.
struct MimeType {
  const char* extension;     // with its dot, lower case: ".asp"
  int extension_length;
  const char* content_type;
  bool is_template;          // expanded as a page template before sending
  bool no_cache;             // sent with the no-cache header lines
};

inline constexpr int kMimeTypeCount = 42;
extern const std::array<MimeType, kMimeTypeCount> kMimeTypes;

// The first row whose extension ends `path` (ASCII case ignored, path longer
// than the extension); row 0 (".asp", a template) when none matches.
const MimeType& Mime_ForPath(std::string_view path);

// The local time as the Date line shows it: "%a, %d %b %Y %H:%M:%S %Z".
std::string Http_DateText(std::time_t when);

// Status 200 header for a file of `length` bytes, with the security lines,
// the Date line (date_text as given), the no-cache lines for the row that
// asks for them, Content-Type and Content-Length; no Connection line.
std::string Http_FileResponse(const MimeType& mime, long length, std::string_view date_text);

// Plain-text error response: header and the body "Error <status>: <reason>\n"
// followed by `text`, the body cut to 255 bytes. Statuses below 200, 204 and
// 304 get an empty body.
std::string Http_ErrorResponse(int status, std::string_view reason, std::string_view text);

// The Content-Security-Policy that every response carries: scripts only
// from the agent's own files (no inline script or handler), no plugins, no
// base or foreign form targets, framed only by the agent's own pages.
inline constexpr char kHttpContentSecurityPolicy[] =
    "script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

// Status 200 with a body made in memory (`content_type`, no-cache, the
// security lines); with head_only the body is left out, its length stays.
std::string Http_DataResponse(std::string_view content_type, std::string_view body, std::string_view date_text,
                              bool head_only);

// 401 as the error response, with "WWW-Authenticate: Bearer" asking for a
// bearer token.
std::string Http_UnauthorizedResponse(std::string_view text);

// 302 to "https://<host>:<port><target>": host as Http_RedirectHost chose
// it, target the request target as sent when it is a path on this server
// (one '/' first, printable ASCII only), else "/".
std::string Http_HttpsRedirect(std::string_view host, int https_port, std::string_view target);

// 302 to base + target, not cached, connection closed. The agent's own
// answers pass an empty base: the Location is a path on the server that was
// asked, whatever a Referer or Host header claims.
std::string Http_FormRedirect(std::string_view base, std::string_view target);

// As the form redirect, with "Set-Cookie: <cookie>; [Secure; ]HttpOnly"
// (Secure on a TLS connection).
std::string Http_CookieRedirect(std::string_view base, std::string_view target, std::string_view cookie, int tls);

// As the form redirect, with the line "meta: [<referer>] [<answer>]" and the
// Location referer + ('&' when it holds '?', else '?') + args (referer: the
// path and query of the referring page).
std::string Http_RefererRedirect(std::string_view referer, std::string_view answer, std::string_view args);
