#include "web/http_response.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

const std::string kSecurity =
    "strict-transport-security: max-age=31536000; includeSubDomains\r\n"
    "x-content-type-options: nosniff\r\n"
    "x-xss-protection: 1; mode=block\r\n"
    "Content-Security-Policy: script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'self'\r\n";

// Must stay below kSecurity: both are dynamically initialised in order of definition, and this one
// copies the other's text. It stops before the blank line so that tests can add Set-Cookie, meta
// and Location lines.
const std::string kRedirectHead =
    "HTTP/1.1 302 Redirect\r\n"
    "Cache-Control: private, no-store, no-cache\r\n"
    "Pragma: no-cache\r\n" +
    kSecurity +
    "Content-Type: text/html\r\n"
    "Connection: close\r\n";

TEST(HttpResponseTest, FileResponseCarriesNoCacheLinesOnlyForPagesAndTexts) {
  EXPECT_EQ(Http_FileResponse(Mime_ForPath("/home.asp"), 1234, "Mon, 14 Dec 2026 08:00:00 UTC"),
            "HTTP/1.1 200 OK\r\n" + kSecurity +
                "Date: Mon, 14 Dec 2026 08:00:00 UTC\r\n"
                "Cache-Control: private, no-store, no-cache\r\n"
                "Pragma: no-cache\r\n"
                "Content-Type: text/html\r\n"
                "Content-Length: 1234\r\n\r\n");
  // The upper-case extension still finds the PNG row, the date text is copied as given, and an
  // empty file still gets a Content-Length line.
  EXPECT_EQ(Http_FileResponse(Mime_ForPath("/img/logo.PNG"), 0, "D"),
            "HTTP/1.1 200 OK\r\n" + kSecurity +
                "Date: D\r\n"
                "Content-Type: image/png\r\n"
                "Content-Length: 0\r\n\r\n");
}

TEST(HttpResponseTest, DateIsLocalTimeInTheHeaderFormat) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library reread TZ; localtime_r is not required to do so by itself.
  tzset();
  EXPECT_EQ(Http_DateText(1797235200), "Mon, 14 Dec 2026 08:00:00 UTC");
  // A variable that was unset is removed again rather than left empty, since an empty TZ is a
  // setting of its own. The check above is an EXPECT, so a failure still reaches this restore.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(HttpResponseTest, ErrorResponsesCarryTheirStatusAndText) {
  const std::string body505 = "Error 505: HTTP version not supported\nCan't support HTTP version";
  EXPECT_EQ(Http_ErrorResponse(505, "HTTP version not supported", "Can't support HTTP version"),
            "HTTP/1.1 505 HTTP version not supported\r\n" + kSecurity +
                "Content-Type: text/plain\r\n"
                "Content-Length: " + std::to_string(body505.size()) + "\r\n"
                "Connection: close\r\n\r\n" + body505);
  // The body is cut to 255 bytes in all.
  const std::string long_text(400, 'x');
  // Uncut, this body would be 448 bytes: 23 for the status line with its newline, 24 up to the
  // bracket, 400 x and the closing bracket. The cut keeps 208 of the x and loses the bracket.
  const std::string cut = Http_ErrorResponse(400, "Bad Request", "Can not parse request: [" + long_text + "]");
  EXPECT_NE(cut.find("Content-Length: 255\r\n"), std::string::npos);
  // The first blank line ends the head; its 4 bytes are subtracted so that what remains is the
  // body length, which must agree with the Content-Length above.
  EXPECT_EQ(cut.size() - cut.find("\r\n\r\n") - 4, 255u);
  EXPECT_NE(cut.find("\r\n\r\nError 400: Bad Request\nCan not parse request: [xxx"), std::string::npos);
  // No body for 1xx, 204 and 304.
  for (int status : {100, 204, 304}) {
    const std::string r = Http_ErrorResponse(status, "R", "text");
    // Matching the end of the response proves both the zero length and that the text passed in was
    // dropped.
    EXPECT_TRUE(r.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n")) << status;
  }
}

TEST(HttpResponseTest, HttpsRedirectKeepsThePathOnThisServer) {
  // Spelled out because this redirect puts x-xss-protection after the Content-Security-Policy and
  // sends no cache lines, so neither shared constant fits.
  const std::string head =
      "HTTP/1.1 302 Redirect\r\n"
      "strict-transport-security: max-age=31536000; includeSubDomains\r\n"
      "x-content-type-options: nosniff\r\n"
      "Content-Security-Policy: script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
      "frame-ancestors 'self'\r\n"
      "x-xss-protection: 1; mode=block\r\n"
      "Content-Type: text/html\r\n"
      "Connection: close\r\n";
  struct Case {
    const char* target;
    const char* location;
  };
  // A target is kept, query included, when it is a plain local path. Browsers read "//" and "/\"
  // at the start as the beginning of another host, so these fall back to "/", as do an empty
  // target, an absolute URL and one with a control character.
  const Case cases[] = {
      {"/", "https://ups.local:8443/"},
      {"/en/sys_web.asp", "https://ups.local:8443/en/sys_web.asp"},
      {"/?page=2&x=1", "https://ups.local:8443/?page=2&x=1"},
      {"", "https://ups.local:8443/"},
      {"//elsewhere.example/x", "https://ups.local:8443/"},
      {"/\\elsewhere.example", "https://ups.local:8443/"},
      {"http://elsewhere.example/", "https://ups.local:8443/"},
      {"/a\x7f", "https://ups.local:8443/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Http_HttpsRedirect("ups.local", 8443, c.target), head + "Location: " + c.location + "\r\n\r\n")
        << c.target;
}

TEST(HttpResponseTest, FormCookieAndRefererRedirects) {
  EXPECT_EQ(Http_FormRedirect("http://10.0.0.5", "/message.asp"),
            kRedirectHead + "Location: http://10.0.0.5/message.asp\r\n\r\n");
  // The last argument decides whether "Secure; " goes in front of HttpOnly.
  EXPECT_EQ(Http_CookieRedirect("https://h", "/home.asp", "Corvane=ABC", 1),
            kRedirectHead + "Set-Cookie: Corvane=ABC; Secure; HttpOnly\r\nLocation: https://h/home.asp\r\n\r\n");
  EXPECT_EQ(Http_CookieRedirect("http://h", "/home.asp", "Corvane=ABC", 0),
            kRedirectHead + "Set-Cookie: Corvane=ABC; HttpOnly\r\nLocation: http://h/home.asp\r\n\r\n");
  EXPECT_EQ(Http_RefererRedirect("http://h/a.asp", "Resp: x=1", "x=1"),
            kRedirectHead + "meta: [http://h/a.asp] [Resp: x=1]\r\nLocation: http://h/a.asp?x=1\r\n\r\n");
  // The Referer already has a query, so the result is joined with "&" instead of "?".
  EXPECT_EQ(Http_RefererRedirect("http://h/a.asp?p=2", "Resp: x=1", "x=1"),
            kRedirectHead + "meta: [http://h/a.asp?p=2] [Resp: x=1]\r\nLocation: http://h/a.asp?p=2&x=1\r\n\r\n");
}

TEST(HttpResponseTest, RequestValuesCannotAddHeaderLines) {
  // CR and LF are dropped and the rest is kept, so the would-be header stays inside the value of
  // the meta or Location line.
  const std::string r = Http_RefererRedirect("http://h/\r\nSet-Cookie: evil", "Resp: a\nb", "a\r\nX: y");
  EXPECT_EQ(r, kRedirectHead +
                   "meta: [http://h/Set-Cookie: evil] [Resp: ab]\r\nLocation: http://h/Set-Cookie: evil?aX: y\r\n\r\n");
  EXPECT_EQ(Http_HttpsRedirect("h\r\nX: 1", 443, "/q"), Http_HttpsRedirect("hX: 1", 443, "/q"));
}

TEST(HttpResponseTest, MimeRowsFollowTheTableOrder) {
  struct Case {
    const char* path;
    const char* type;
    bool is_template;
    bool no_cache;
  };
  const Case cases[] = {
      {"/home.asp", "text/html", true, true},
      {"/status.XML", "text/xml", true, true},
      {"/x.pro", "text/xml", false, false},
      {"/index.html", "text/html", false, true},
      {"/index.htm", "text/html", false, true},
      {"/a.shtml", "text/html", false, false},
      {"/style.css", "text/css", false, false},
      {"/app.js", "application/x-javascript", false, false},
      {"/favicon.ico", "image/x-icon", false, false},
      {"/a.tgz", "application/x-tar-gz", false, false},   // before ".gz"
      {"/a.gz", "application/x-gunzip", false, false},
      {"/a.ram", "audio/x-pn-realaudio", false, false},   // before ".ra"
      {"/a.rar", "application/x-arj-compressed", false, false},
      {"/a.JPEG", "image/jpeg", false, false},
      {"/notes.txt", "text/plain", false, true},
      {"/agent.mib", "text/plain", false, true},
      {"/tempage/event_log.csv", "text/csv; charset=utf-8", false, true},
      {"/tempage/agent.ini", "text/plain; charset=utf-8", false, true},
      {"/tempage/debug.log", "text/html", true, true},      // unlisted: a template
      {"/noextension", "text/html", true, true},
      {".css", "text/html", true, true},                   // not longer than the extension
      {"", "text/html", true, true},
  };
  for (const Case& c : cases) {
    const MimeType& m = Mime_ForPath(c.path);
    EXPECT_STREQ(m.content_type, c.type) << c.path;
    EXPECT_EQ(m.is_template, c.is_template) << c.path;
    EXPECT_EQ(m.no_cache, c.no_cache) << c.path;
  }
  // Summing the flags over the whole table catches a row that the cases above miss. The eight
  // no-cache rows are .asp, .xml, .html, .htm, .txt, .mib, .csv and .ini; the first two are the
  // templates. A new row with either flag needs these totals changed.
  int templates = 0, no_cache = 0;
  for (const MimeType& m : kMimeTypes) {
    templates += m.is_template;
    no_cache += m.no_cache;
    EXPECT_EQ(static_cast<std::size_t>(m.extension_length), std::string(m.extension).size()) << m.extension;
  }
  EXPECT_EQ(templates, 2);
  EXPECT_EQ(no_cache, 8);
}

}  // namespace
