// The request side of the web server as tables: head parsing (request line,
// header lines, lengths, keep-alive), percent-decoding and normalisation,
// the web-root check against hostile paths, and the allow rules and
// routing with a fake session table and file set.
#include "web/http_request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(HttpRequestTest, HeadParseResults) {
  struct Case {
    const char* label;
    std::string bytes;
    HttpHeadResult result;
  };
  const Case cases[] = {
      {"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HttpHeadResult::kComplete},
      {"no header lines", "GET / HTTP/1.0\r\n\r\n", HttpHeadResult::kComplete},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", HttpHeadResult::kNeedMore},
      {"empty", "", HttpHeadResult::kNeedMore},
      {"full without blank line", std::string(4096, 'a'), HttpHeadResult::kClose},
      {"one short of full", std::string(4095, 'a'), HttpHeadResult::kNeedMore},
      {"blank line only", "\r\n\r\n", HttpHeadResult::kClose},
      {"no path", "GET\r\n\r\n", HttpHeadResult::kClose},
      {"no version", "GET /\r\n\r\n", HttpHeadResult::kClose},
      {"version text missing after path", "GET / \r\n\r\n", HttpHeadResult::kClose},
      // Any announced length parses: the body verdict answers it.
      {"body over 5 MiB", "POST / HTTP/1.1\r\nContent-Length: 5242881\r\n\r\n", HttpHeadResult::kComplete},
      {"huge length saturates", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       HttpHeadResult::kComplete},
  };
  for (const Case& c : cases) {
    HttpRequestHead head;
    EXPECT_EQ(Http_ParseHead(c.bytes, head), c.result) << c.label;
  }
}

TEST(HttpRequestTest, RequestLineAndHeaders) {
  const std::string bytes =
      "get  /a/b.asp?x=1  HTTP/1.0\r\n"
      "HOST: example.org:8443\r\n"
      "cookie:   Corvane=abc\r\n"
      "X-Other: ignored\r\n"
      "Referer: http://r/x\r\n"
      "Referer: http://later/y\r\n"
      "connection: keep-alive\r\n"
      "Content-Type: multipart/form-data; boundary=xyz\r\n"
      "User-Agent: t\r\nAccept: */*\r\nX-Auth-Token: k\r\n"
      "authorization: Bearer t0k\r\n"
      "\r\nBODY";
  HttpRequestHead head;
  ASSERT_EQ(Http_ParseHead(bytes, head), HttpHeadResult::kComplete);
  EXPECT_EQ(head.method, "get");
  EXPECT_EQ(head.target, "/a/b.asp?x=1");
  EXPECT_EQ(head.version_text, "HTTP/1.0");
  EXPECT_TRUE(head.version_valid);
  EXPECT_EQ(head.version_major, 1);
  EXPECT_EQ(head.version_minor, 0);
  EXPECT_EQ(head.host, "example.org");
  EXPECT_EQ(head.cookie, "Corvane=abc");
  EXPECT_EQ(head.referer, "http://later/y");
  EXPECT_EQ(head.content_type, "multipart/form-data; boundary=xyz");
  EXPECT_EQ(head.user_agent, "t");
  EXPECT_EQ(head.accept, "*/*");
  EXPECT_EQ(head.auth_token, "k");
  EXPECT_EQ(head.authorization, "Bearer t0k");
  EXPECT_TRUE(head.keep_alive);
  EXPECT_EQ(head.header_length, bytes.size() - 4);
  // Without Content-Length there is no body: the bytes after the head are
  // the next request.
  EXPECT_EQ(head.content_length, 0);
  EXPECT_EQ(head.content_length_text.data(), nullptr);
}

// A version that does not read as HTTP/ and two numbers with a dot still gives a complete head,
// only marked as not valid; answering it is the router's part, which gives kBadVersion. Text
// behind the second number is ignored, as in HTTP/1.1junk.
TEST(HttpRequestTest, VersionsAndLengths) {
  struct Case {
    const char* version;
    bool valid;
    int major, minor;
  };
  const Case cases[] = {
      {"HTTP/1.1", true, 1, 1}, {"HTTP/1.0", true, 1, 0}, {"HTTP/2.0", true, 2, 0}, {"HTTP/1.2", true, 1, 2},
      {"HTTP/1.1junk", true, 1, 1}, {"http/1.1", false, 0, 0}, {"HTTP/1", false, 0, 0}, {"HTTP/x.1", false, 0, 0},
  };
  for (const Case& c : cases) {
    HttpRequestHead head;
    ASSERT_EQ(Http_ParseHead(std::string("GET / ") + c.version + "\r\n\r\n", head), HttpHeadResult::kComplete)
        << c.version;
    EXPECT_EQ(head.version_valid, c.valid) << c.version;
    if (c.valid) {
      EXPECT_EQ(head.version_major * 10 + head.version_minor, c.major * 10 + c.minor) << c.version;
    }
  }
  struct Length {
    const char* text;
    long value;
  };
  // The length is read the way strtol does it: leading blanks are skipped and reading stops at the
  // first character that is no digit, so 12x gives 12 and abc gives 0.
  for (Length l : {Length{"2097152", 2097152}, Length{"2097153", 2097153}, Length{"-5", -5}, Length{"abc", 0},
                   Length{"  12x", 12}}) {
    HttpRequestHead head;
    ASSERT_EQ(Http_ParseHead(std::string("POST / HTTP/1.1\r\nContent-Length: ") + l.text + "\r\n\r\n", head),
              HttpHeadResult::kComplete);
    EXPECT_EQ(head.content_length, l.value) << l.text;
  }
  // HTTP/1.1 stays open unless Connection names close, HTTP/1.0 closes unless it names keep-alive.
  // The word is found in either case and as one item of a comma list.
  const struct {
    const char* head;
    bool keep_alive;
  } kConnections[] = {
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: TE, Keep-Alive\r\n\r\n", true},
  };
  for (const auto& c : kConnections) {
    HttpRequestHead head;
    ASSERT_EQ(Http_ParseHead(c.head, head), HttpHeadResult::kComplete) << c.head;
    EXPECT_EQ(head.keep_alive, c.keep_alive) << c.head;
  }
}

// Decoding goes first and happens once. /a/%2e%2e/b becomes /a/../b, and only then can normalising
// take out the pair of dots; in the other order the dots would appear afterwards and stay.
// /%252e%252e/ turns into /%2e%2e/ and remains so. Dots go in pairs, so four vanish and three
// leave one. A decoded NUL ends the path.
TEST(HttpRequestTest, PercentDecodeAndNormalise) {
  struct Case {
    std::string in, decoded, normalised;
  };
  const Case cases[] = {
      {"/a/%2e%2e/b", "/a/../b", "/a//b"},
      {"/a/%2E%2e/b", "/a/../b", "/a//b"},
      {"/a+b%20c", "/a+b c", "/a+b c"},
      {"/%zz%4", "/%zz%4", "/%zz%4"},
      {"/x%00.css", "/x", "/x"},
      {"//\\\\..\\../etc", "//\\\\..\\../etc", "/\\/etc"},
      {"/..../b", "/..../b", "//b"},
      {"/.../b", "/.../b", "/./b"},
      {"a/../b", "a/../b", "a//b"},
      {"/%252e%252e/", "/%2e%2e/", "/%2e%2e/"},
  };
  for (const Case& c : cases) {
    std::string path = c.in;
    Http_PercentDecode(path);
    EXPECT_EQ(path, c.decoded) << c.in;
    Http_NormalisePath(path);
    EXPECT_EQ(path, c.normalised) << c.in;
  }
}

// Fake session table and file set for the router.
int fake_session(const char* cookie, int end) {
  std::string c = cookie;
  if (end) return -1;
  // Level 1 is the device manager's, so a live cookie opens ordinary pages but not the
  // administrator's.
  if (c.find("Corvane=live") != std::string::npos) return 1;
  return -1;
}
// The set is reached through a function because fake_usable is handed to the router as a plain
// function and has no test object to look in. It keeps its content from one test to the next, so a
// test assigns or clears it before routing.
std::set<std::string>& files() {
  static std::set<std::string> set;
  return set;
}
// Compares the full path with the web root in front, so the set has to hold entries such as
// /i/httpd/htdocs/login.asp.
bool fake_usable(const char* path) { return files().count(path) > 0; }

HttpRoute route(const std::string& request, bool force_https = false, bool tls = false) {
  HttpRequestHead head;
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this function
  // has one to give.
  EXPECT_EQ(Http_ParseHead(request, head), HttpHeadResult::kComplete) << request;
  HttpRouteContext context;
  context.web_root = "/i/httpd/htdocs";
  // 2 is the length of /i, the start of web_root. It lowers the longest path that is served, as
  // the test of long paths shows.
  context.install_dir_length = 2;
  context.tls = tls;
  context.force_https = force_https;
  // Left on for each request, so force_https and tls alone decide about a redirect.
  context.https_enabled = true;
  context.session_from_cookie = fake_session;
  context.file_usable = fake_usable;
  return Http_Route(head, context);
}

TEST(HttpRequestTest, AllowRulesAndTargets) {
  files() = {"/i/httpd/htdocs/login.asp", "/i/httpd/htdocs/home.asp", "/i/httpd/htdocs/style.css",
             "/i/httpd/htdocs/message.asp", "/i/httpd/htdocs/tempage/event_log.csv"};
  struct Case {
    const char* label;
    std::string request;
    HttpRouteKind kind;
    const char* target;
    bool looked_up;
  };
  const std::string live = "Cookie: Corvane=live\r\n";
  const Case cases[] = {
      {"static without session", "GET /style.css HTTP/1.1\r\n\r\n", HttpRouteKind::kFile, "/style.css", false},
      {"page without session", "GET /home.asp HTTP/1.1\r\n\r\n", HttpRouteKind::kFile, "/login.asp", false},
      {"page with dead session", "GET /home.asp HTTP/1.1\r\nCookie: Corvane=dead\r\n\r\n", HttpRouteKind::kFile,
       "/login.asp", true},
      {"page with session", "GET /home.asp HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kFile, "/home.asp", true},
      {"lower-case method", "get /home.asp HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kFile, "/home.asp", true},
      {"message page", "GET /message.asp HTTP/1.1\r\n\r\n", HttpRouteKind::kFile, "/message.asp", false},
      {"message page of a session", "GET /message.asp HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kFile,
       "/message.asp", true},
      {"csv needs session", "GET /tempage/event_log.csv HTTP/1.1\r\n\r\n", HttpRouteKind::kFile, "/login.asp",
       false},
      {"csv with session", "GET /tempage/event_log.csv HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kFile,
       "/tempage/event_log.csv", true},
      {"missing file", "GET /nothing.css HTTP/1.1\r\n\r\n", HttpRouteKind::kFile, "/login.asp", false},
      {"root", "GET / HTTP/1.1\r\n\r\n", HttpRouteKind::kFile, "/login.asp", false},
      {"query cut off", "GET /style.css?x=1 HTTP/1.1\r\n\r\n", HttpRouteKind::kFile, "/style.css", false},
      {"HEAD", "HEAD /style.css HTTP/1.1\r\n\r\n", HttpRouteKind::kFile, "/style.css", false},
      {"PUT", "PUT /style.css HTTP/1.1\r\n\r\n", HttpRouteKind::kNothing, "/style.css", false},
      {"unknown method", "DELETE / HTTP/1.1\r\n\r\n", HttpRouteKind::kBadRequest, "", false},
      {"version 1.2", "GET / HTTP/1.2\r\n\r\n", HttpRouteKind::kBadVersion, "", false},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n", HttpRouteKind::kBadVersion, "", false},
      {"bad version text", "GET / HTTQ/1.1\r\n\r\n", HttpRouteKind::kBadVersion, "", false},
      {"login post", "POST /tarvo/login HTTP/1.1\r\n\r\n", HttpRouteKind::kForm, "/tarvo/login", false},
      {"form without session", "POST /en/dev_config.asp HTTP/1.1\r\n\r\n", HttpRouteKind::kLoginRedirect,
       "/login.asp", false},
      {"form with session", "POST /en/dev_config.asp HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kForm,
       "/en/dev_config.asp", true},
      {"login page post without session", "POST /en/login.asp HTTP/1.1\r\n\r\n", HttpRouteKind::kForm, "/login.asp",
       false},
      // The live session is a device manager's: the authorisation table
      // refuses it the administrator's pages, forms and generated files.
      {"page refused to the level", "GET /en/sys_user.asp HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kRefused, "",
       true},
      {"HEAD refused to the level", "HEAD /en/sys_user.asp HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kRefused,
       "", true},
      {"form refused to the level", "POST /en/sys_user.asp HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kRefused,
       "", true},
      {"generated file without session", "GET /tempage/iframe_log.htm HTTP/1.1\r\n\r\n", HttpRouteKind::kFile,
       "/login.asp", false},
      {"generated file by another way", "GET /x/../TEMPAGE/iframe_log.htm HTTP/1.1\r\n\r\n", HttpRouteKind::kFile,
       "/login.asp", false},
      {"generated file refused to the level", "GET /tempage/agent.ini HTTP/1.1\r\n" + live + "\r\n",
       HttpRouteKind::kRefused, "", true},
      // The monitoring endpoints are no files: their own check decides.
      {"metrics", "GET /metrics HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kMetrics, "", false},
      {"metrics HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", HttpRouteKind::kMetrics, "", false},
      {"metrics with a query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", HttpRouteKind::kMetrics, "", false},
      {"metrics post", "POST /metrics HTTP/1.1\r\n\r\n", HttpRouteKind::kLoginRedirect, "/login.asp", false},
      {"status without session", "GET /api/status HTTP/1.1\r\n\r\n", HttpRouteKind::kApiStatus, "", false},
      {"status with session", "GET /api/status HTTP/1.1\r\n" + live + "\r\n", HttpRouteKind::kApiStatus, "",
       true},
  };
  for (const Case& c : cases) {
    HttpRoute r = route(c.request);
    EXPECT_EQ(r.kind, c.kind) << c.label;
    if (c.kind == HttpRouteKind::kFile || c.kind == HttpRouteKind::kForm || c.kind == HttpRouteKind::kNothing) {
      EXPECT_EQ(r.target, std::string("/i/httpd/htdocs") + c.target) << c.label;
    }
    EXPECT_EQ(r.looked_up, c.looked_up) << c.label;
  }
  HttpRoute post = route("POST /en/dev_config.asp HTTP/1.1\r\n" + live +
                         "Content-Type: Multipart/Form-Data; boundary=--x\r\n\r\n");
  EXPECT_EQ(post.path, "dev_config.asp");
  EXPECT_TRUE(post.has_boundary);
  EXPECT_EQ(post.boundary, " boundary=--x");
  EXPECT_EQ(post.session_level, 1);
  HttpRoute head = route("HEAD /home.asp HTTP/1.1\r\n" + live + "\r\n");
  EXPECT_TRUE(head.head_only);
  HttpRoute query = route("GET /login.asp?account=a&b HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(query.has_query);
  EXPECT_EQ(query.query, "account=a&b");

  // A visit of the logout page is a page like any other: it ends nothing.
  files().insert("/i/httpd/htdocs/logout.asp");
  HttpRoute logout = route("GET /logout.asp HTTP/1.1\r\n" + live + "\r\n");
  EXPECT_EQ(logout.session_level, 1);
  EXPECT_EQ(logout.target, "/i/httpd/htdocs/logout.asp");
  EXPECT_EQ(route("GET /logout.asp HTTP/1.1\r\n\r\n").target, "/i/httpd/htdocs/login.asp");
  EXPECT_EQ(route("POST /logout.asp HTTP/1.1\r\n" + live + "\r\n").kind, HttpRouteKind::kForm);

  // Force HTTPS on a plain connection redirects every request, before any
  // session is looked up or ended; over TLS it changes nothing.
  for (const std::string& request : std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n", "GET /style.css HTTP/1.1\r\n\r\n", "GET /home.asp HTTP/1.1\r\n" + live + "\r\n",
        "GET /logout.asp HTTP/1.1\r\n" + live + "\r\n", "POST /tarvo/login HTTP/1.1\r\n\r\n",
        "POST /en/dev_config.asp HTTP/1.1\r\n" + live + "\r\n", "HEAD /message.asp HTTP/1.1\r\n\r\n",
        "GET /metrics HTTP/1.1\r\n\r\n", "GET /api/status HTTP/1.1\r\n" + live + "\r\n"}) {
    HttpRoute forced = route(request, true);
    EXPECT_EQ(forced.kind, HttpRouteKind::kHttpsRedirect) << request;
    EXPECT_FALSE(forced.looked_up) << request;
  }
  EXPECT_EQ(route("GET / HTTP/1.1\r\n\r\n", true, true).kind, HttpRouteKind::kFile);
  EXPECT_EQ(route("GET /style.css HTTP/1.1\r\n\r\n", false).kind, HttpRouteKind::kFile);
}

TEST(HttpRequestTest, RedirectHostNamesThisHostOrItsOwnName) {
  const std::vector<std::string> own = {"UPS-7", "localhost", "10.0.0.5", "fe80::1:2", "::1"};
  struct Case {
    const char* host_line;
    const char* host;
  };
  const Case cases[] = {
      {"ups-7", "ups-7"},
      {"UPS-7:8080", "UPS-7"},
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5:80", "10.0.0.5"},
      {"[::1]", "[::1]"},
      {"[0:0::1]:8443", "[0:0::1]"},
      {"[fe80::1:2]:8080", "[fe80::1:2]"},
      {"ups.example.net", "own-host"},  // a plain name, but not this host's
      {"evil.example", "own-host"},
      {"10.0.0.6", "own-host"},
      {"[fe80::1:3]", "own-host"},
      {"evil.example/x", "own-host"},
      {"evil.example@x", "own-host"},
      {"a b", "own-host"},
      {"host:port", "own-host"},
      {"UPS-7:123456", "own-host"},
      {"-bad.example", "own-host"},
      {"a..b", "own-host"},
      {"", "own-host"},
      {"[::1", "own-host"},
      {"[<x>]", "own-host"},
      {"%0d%0a", "own-host"},
  };
  for (const Case& c : cases) EXPECT_EQ(Http_RedirectHost(c.host_line, "own-host", own), c.host) << c.host_line;
  EXPECT_EQ(Http_RedirectHost(std::string_view(), "own-host", own), "own-host");  // no Host header
  EXPECT_EQ(Http_RedirectHost("x/y", "", own), "localhost");
  // The parser keeps the whole Host value beside the host cut at ':'.
  HttpRequestHead head;
  ASSERT_EQ(Http_ParseHead("GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", head), HttpHeadResult::kComplete);
  EXPECT_EQ(head.host_line, "[::1]:8080");
  EXPECT_EQ(head.host, "[");
}

// A post names its page's origin in Origin (or, without it, Referer); one
// from another scheme, host or port is refused before any session lookup.
TEST(HttpRequestTest, PostsFromAnotherOriginAreRefused) {
  // Scheme, host and port must all agree. The scheme of the own side follows from tls, the host is
  // compared without regard to case, and a port left out counts as 80 for http or 443 for https.
  // Host and port are compared to their end, so a longer name that merely begins with the own one
  // does not pass. An Origin of null, or a Referer without a host, matches nothing.
  struct Case {
    const char* headers;
    bool tls;
    bool same;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", false, true},
      {"Host: Agent.Example\r\nOrigin: http://agent.example\r\n", false, true},
      {"Host: agent.example\r\nOrigin: http://agent.example:80\r\n", false, true},
      {"Host: agent.example:443\r\nOrigin: https://agent.example\r\n", true, true},
      {"Host: [::1]:8080\r\nOrigin: http://[::1]:8080\r\n", false, true},
      {"Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8080/en/sys_web.asp?x=1\r\n", false, true},
      {"Host: 127.0.0.1:8080\r\n", false, true},  // no browser: nothing to compare
      {"", false, true},
      {"Host: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n", false, false},
      {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8081\r\n", false, false},
      {"Host: 127.0.0.1:8080\r\nOrigin: https://127.0.0.1:8080\r\n", false, false},
      {"Host: 127.0.0.1:8443\r\nOrigin: http://127.0.0.1:8443\r\n", true, false},
      {"Host: 127.0.0.1:8080\r\nOrigin: null\r\n", false, false},
      {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080.evil.example\r\n", false, false},
      {"Host: 127.0.0.1:8080\r\nOrigin: http://evil@127.0.0.1:8080\r\n", false, false},
      {"Host: 127.0.0.1:8080\r\nReferer: http://evil.example/127.0.0.1:8080/\r\n", false, false},
      {"Host: 127.0.0.1:8080\r\nReferer: /en/sys_web.asp\r\n", false, false},
      {"Origin: http://127.0.0.1:8080\r\n", false, false},  // no Host to compare with
      // Origin wins over Referer.
      {"Host: h\r\nOrigin: http://evil.example\r\nReferer: http://h/x\r\n", false, false},
      {"Host: h\r\nOrigin: http://h\r\nReferer: http://evil.example/x\r\n", false, true},
  };
  const std::string live = "Cookie: Corvane=live\r\n";
  for (const Case& c : cases) {
    // The login post needs no session, yet it is checked like the other two.
    for (const char* page : {"/en/sys_user.asp", "/tarvo/login", "/logout.asp"}) {
      // A live cookie goes along with each post, so looked_up staying false shows that the refusal
      // came before the session table was asked.
      HttpRoute r = route(std::string("POST ") + page + " HTTP/1.1\r\n" + c.headers + live + "\r\n", false, c.tls);
      EXPECT_EQ(r.kind == HttpRouteKind::kCrossOrigin, !c.same) << c.headers << page;
      if (!c.same) {
        EXPECT_FALSE(r.looked_up) << c.headers << page;
      }
    }
    // Pages are read from anywhere: only posts are checked.
    EXPECT_NE(route(std::string("GET /home.asp HTTP/1.1\r\n") + c.headers + live + "\r\n", false, c.tls).kind,
              HttpRouteKind::kCrossOrigin)
        << c.headers;
  }
}

TEST(HttpRequestTest, LongPathsFallBackToLogin) {
  files() = {"/i/httpd/htdocs/login.asp"};
  // 243 - 2 = 241: a path of 240 characters may be served, 241 may not.
  std::string ok = "/" + std::string(239, 'a');
  std::string too_long = "/" + std::string(240, 'a');
  // Both files exist for the router, which leaves the length as the only difference.
  files().insert("/i/httpd/htdocs" + ok);
  files().insert("/i/httpd/htdocs" + too_long);
  EXPECT_EQ(route("GET " + ok + " HTTP/1.1\r\n\r\n").target, "/i/httpd/htdocs" + ok);
  EXPECT_EQ(route("GET " + too_long + " HTTP/1.1\r\n\r\n").target, "/i/httpd/htdocs/login.asp");
}

// Resolves the path's components the way the kernel does ('\' counts as a
// separator too, as the server turns it into '/'); false when ".." would
// climb above the start.
bool stays_inside(const std::string& path) {
  // depth counts the directories below the start. For /a/../../x it goes 1, 0, -1, and the
  // negative value ends the check; empty parts and single dots leave it as it is.
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  // A NUL inside counts as leaving, since C file functions stop there and would open another path
  // than the one examined.
  return path.find('\0') == std::string::npos;
}

// No request path reaches a file outside the web root: every target the
// router gives is the root followed by a path that passes the root check.
TEST(HttpRequestTest, HostilePathsStayInsideTheWebRoot) {
  files().clear();
  const std::string hostile[] = {
      "/../../etc/passwd",
      "/..%2f..%2fetc%2fpasswd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%2E%2E%5C%2E%2E%5Cetc%5Cpasswd",
      "/..\\..\\etc\\passwd",
      "\\..\\..\\etc\\passwd",
      "/a/....//....//etc/passwd",
      "/.%2e/.%2e/etc/passwd",
      "%2e%2e/%2e%2e/etc/passwd",
      "../../etc/passwd",
      "..",
      "/..",
      "/%2e%2e",
      "/x%00/../../etc/passwd",
      "/%00../../etc/passwd",
      "/./../.././../etc/passwd",
      "/%252e%252e/%252e%252e/etc/passwd",
      "//..//..//etc/passwd",
      "/" + std::string(300, 'a') + "/../../../../etc/passwd",
      "/" + std::string(250, '.') + "/etc/passwd",
      "/..." + std::string(3000, '/') + "../etc/passwd",
      "http://host/../../etc/passwd",
      "/login.asp/../../../etc/shadow.asp",
  };
  for (const std::string& path : hostile) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nCookie: Corvane=live\r\n\r\n";
      // A request cut to 4000 bytes gets a version and a blank line again, 4013 bytes in all, so
      // it still parses as a complete head under the 4096 limit.
      if (request.size() > 4000) request = request.substr(0, 4000) + " HTTP/1.1\r\n\r\n";
      // Every path is made usable, so only the rules keep it out.
      HttpRequestHead head;
      ASSERT_EQ(Http_ParseHead(request, head), HttpHeadResult::kComplete) << path;
      // The context is built here and not by route, because each path has to count as usable
      // instead of being looked up in files.
      HttpRouteContext context;
      context.web_root = "/i/httpd/htdocs";
      context.install_dir_length = 2;
      context.session_from_cookie = fake_session;
      context.file_usable = [](const char*) { return true; };
      HttpRoute r = Http_Route(head, context);
      // 15 is the length of /i/httpd/htdocs. It is asserted because substr in the next line throws
      // on a shorter target.
      ASSERT_EQ(r.target.compare(0, 15, "/i/httpd/htdocs"), 0) << path;
      EXPECT_TRUE(stays_inside(r.target.substr(15))) << method << " " << path << " -> " << r.target;
    }
  }
}

// Two dots are refused only as a whole part between separators, with the backslash counting as
// one, so /a..b and /... pass. The rule is stricter than stays_inside: /a/../b is refused although
// it does not climb above the root. A path must start with a slash and hold no NUL; the case with
// one gives its length so that the bytes behind it are kept.
TEST(HttpRequestTest, InsideRootCheck) {
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {"/", true},          {"/a/b.css", true},  {"/a//b", true},     {"/./x", true},      {"/...", true},
      {"/a..b", true},      {"", false},         {"a", false},        {"/..", false},      {"/a/../b", false},
      {"\\..\\x", false},   {"/a\\..", false},   {std::string("/a\0b", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Http_PathInsideRoot(c.path), c.inside) << c.path;
}

}  // namespace

namespace {

HttpRequestHead parsed(const std::string& bytes) {
  static std::string kept;
  kept = bytes;
  HttpRequestHead head;
  EXPECT_EQ(Http_ParseHead(kept, head), HttpHeadResult::kComplete) << bytes;
  return head;
}

}  // namespace

// Each target takes a body of its own size; beyond it the body is refused
// before it is read, and beyond the budget the others leave it waits for
// none: it is refused too.
TEST(HttpRequestTest, BodyLimitsByTargetAndBudget) {
  struct Case {
    const char* request_line;
    long length;
    long held;
    HttpBodyVerdict verdict;
  };
  const Case cases[] = {
      {"POST /tarvo/login HTTP/1.1", 16384, 0, HttpBodyVerdict::kRead},
      {"POST /tarvo/login HTTP/1.1", 16385, 0, HttpBodyVerdict::kTooLarge},
      {"POST /tarvo/login HTTP/1.1", 100000, 0, HttpBodyVerdict::kTooLarge},
      {"POST /en/dev_config.asp HTTP/1.1", 20000, 0, HttpBodyVerdict::kTooLarge},
      {"GET /home.asp HTTP/1.1", 16385, 0, HttpBodyVerdict::kTooLarge},
      {"post /EN/SYS_WEB.ASP HTTP/1.1", 65536, 0, HttpBodyVerdict::kRead},
      {"POST /en/sys_web.asp?x=1 HTTP/1.1", 65537, 0, HttpBodyVerdict::kTooLarge},
      {"POST /en/sys_batch.asp HTTP/1.1", 5242880, 0, HttpBodyVerdict::kRead},
      {"POST /a/%2e%2e/sys_batch.asp HTTP/1.1", 5242880, 0, HttpBodyVerdict::kRead},
      {"POST /en/sys_batch.asp HTTP/1.1", 5242881, 0, HttpBodyVerdict::kTooLarge},
      {"POST /en/sys_batch.asp/x HTTP/1.1", 20000, 0, HttpBodyVerdict::kTooLarge},
      {"POST /en/sys_batch.asp HTTP/1.1", 5242880, kHttpBodyBudget - 5242880, HttpBodyVerdict::kRead},
      {"POST /en/sys_batch.asp HTTP/1.1", 5242880, kHttpBodyBudget - 5242879, HttpBodyVerdict::kBusy},
      {"POST /tarvo/login HTTP/1.1", 1, kHttpBodyBudget, HttpBodyVerdict::kBusy},
      {"POST /tarvo/login HTTP/1.1", 0, kHttpBodyBudget, HttpBodyVerdict::kRead},
      {"POST /tarvo/login HTTP/1.1", -5, kHttpBodyBudget, HttpBodyVerdict::kRead},
  };
  for (const Case& c : cases) {
    const HttpRequestHead head =
        parsed(std::string(c.request_line) + "\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n");
    EXPECT_EQ(head.content_length, c.length) << c.request_line;
    EXPECT_EQ(Http_BodyVerdict(head, c.held), c.verdict) << c.request_line << " " << c.length << " " << c.held;
  }
  // A body announced far beyond every limit still parses: it is answered.
  EXPECT_EQ(Http_BodyVerdict(parsed("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"), 0),
            HttpBodyVerdict::kTooLarge);
}

// Requests sent one after another: each head ends at its own blank line and
// takes only the body it announces.
TEST(HttpRequestTest, PipelinedRequestsParseOneAfterAnother) {
  const std::string bytes = "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c HTTP/1.1\r\n\r\n";
  std::string_view rest = bytes;
  std::vector<std::string> targets;
  while (!rest.empty()) {
    HttpRequestHead head;
    ASSERT_EQ(Http_ParseHead(rest, head), HttpHeadResult::kComplete) << rest;
    targets.emplace_back(head.target);
    rest.remove_prefix(head.header_length + static_cast<std::size_t>(std::max(head.content_length, 0L)));
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(HttpRequestTest, AddressKeysCountIpv6ByItsSlash64) {
  std::array<std::uint8_t, 16> a{}, b{};
  for (int i = 0; i < 16; ++i) a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  b = a;
  b[8] ^= 0xFF;
  b[15] ^= 0xFF;
  EXPECT_EQ(Http_AddressKey(AF_INET6, a), Http_AddressKey(AF_INET6, b));
  b[7] ^= 1;
  EXPECT_NE(Http_AddressKey(AF_INET6, a), Http_AddressKey(AF_INET6, b));
  const std::array<std::uint8_t, 16> v4 = Http_AddressKey(AF_INET, a);
  EXPECT_EQ(v4, (std::array<std::uint8_t, 16>{1, 2, 3, 4}));
}
