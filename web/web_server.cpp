// The web server's listeners, TLS context and connection table. Every
// connection moves through FREE -> [HANDSHAKE ->] RECEIVING -> SENDING ->
// RECEIVING (keep-alive) or FREE; each step is one non-blocking call whose
// "would block" becomes the direction the connection waits for.
#include "web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/settings.h"
#include "eventlog/event_log.h"
#include "util/counters.h"
#include "util/fd_budget.h"
#include "util/host_info.h"
#include "util/socket_status.h"
#include "util/wait_set.h"
#include "web/certificate.h"
#include "web/form.h"
#include "web/http_response.h"
#include "web/status_api.h"
#include "web/system_page.h"
#include "web/static_cache.h"
#include "web/template.h"
#include "web/tls.h"

WebHooks g_web_hooks{};
WebServerOps g_web{};

namespace {

enum Listener { kHttp4 = 0, kHttp6, kHttps4, kHttps6, kListenerCount };

const char* g_install_dir = "";
std::string g_web_root;
DeviceFormCallback g_device_form = nullptr;
HttpConnection* g_table = nullptr;
int g_count = 0;
int g_listeners[kListenerCount] = {-1, -1, -1, -1};
std::uint8_t g_status_bits = 0;
std::uint16_t g_https_port = 0;
bool g_https_enabled = false;
SSL_CTX* g_context = nullptr;
WebStatusLog g_status_log = nullptr;
long g_body_held = 0;  // body bytes reserved by all connections (of kHttpBodyBudget)

std::int64_t now_seconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

std::int64_t now_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Accepting pauses while one more connection would take descriptors from
// the reserve, or after accept found none: the listeners leave the wait set
// (a connection waiting in their queue would wake every pass) until a
// connection ends or kWebAcceptPauseMs have passed.
bool g_accept_paused = false;
std::int64_t g_accept_resume_ms = 0;

void pause_accepting() {
  g_accept_paused = true;
  g_accept_resume_ms = now_ms() + kWebAcceptPauseMs;
}

bool accept_paused() {
  if (g_accept_paused && now_ms() >= g_accept_resume_ms) g_accept_paused = false;
  return g_accept_paused;
}

void status_log(const char* text) {
  if (g_status_log) g_status_log(text);
}

// Stand-ins until sessions and system pages exist: no session is ever live,
// and a form is passed to the device pages when they are there.
int no_session(const char*, int) { return -1; }
void device_form_only(HttpConnection* connection) {
  if (g_device_form) g_device_form(connection);
}

std::string text_of(std::string_view view) { return std::string(view); }

// What the route's check of the request's file found: the file cache takes
// it instead of a stat of its own, so a request costs one stat.
struct FileLook {
  std::string path;  // empty: nothing looked at for this request
  struct stat st {};
};
FileLook g_look;

bool file_usable(const char* path) {
  g_look.path = path;
  std::replace(g_look.path.begin(), g_look.path.end(), '\\', '/');
  if (::stat(g_look.path.c_str(), &g_look.st) != 0) {
    g_look.path.clear();
    return false;
  }
  return !S_ISDIR(g_look.st.st_mode);
}

// The check's stat when it was of `path` (with '/' separators), else null.
const struct stat* looked_at(const std::string& path) { return g_look.path == path ? &g_look.st : nullptr; }

// Releases what belongs to the request: its share of the body budget, a
// large body, the file being sent and the expanded page.
void release_request(HttpConnection& c) {
  g_body_held -= c.body_reserved;
  c.body_reserved = 0;
  delete[] c.large_body;
  c.large_body = nullptr;
  c.body = nullptr;
  if (c.file) {
    std::fclose(c.file);
    c.file = nullptr;
  }
  c.rest = {};
  c.kept.reset();
  std::string().swap(c.page);
}

void close_connection(HttpConnection& c, bool hard) {
  if (c.state == ConnState::kFree) return;
  release_request(c);
  if (c.ssl) {
    // An orderly end tells the client the response is complete and keeps
    // the session resumable.
    if (!hard) Tls_Shutdown(c.ssl);
    Tls_FreeSession(c.ssl);
    c.ssl = nullptr;
  }
  if (c.socket >= 0) {
    if (hard) ::shutdown(c.socket, SHUT_RDWR);
    ::close(c.socket);
  }
  c.socket = -1;
  c.state = ConnState::kFree;
  // Its descriptors are free again: the next accept looks afresh.
  g_accept_paused = false;
  c.wait_events = 0;
  c.pending = 0;
  c.sent = 0;
  c.head_begun = false;
  c.buffered = false;
  delete[] c.buffer;
  c.buffer = nullptr;
}

void hard_close(HttpConnection& c) { close_connection(c, true); }

// After a complete response: wait for the next request on a keep-alive
// connection, otherwise close. Bytes that came after the request (the next
// one, sent without waiting for this answer) move to the start of the
// header and are parsed before anything more is read.
void soft_reset(HttpConnection& c) {
  if (c.state == ConnState::kFree) return;
  if (c.state == ConnState::kSending && c.keep_alive) {
    release_request(c);
    c.state = ConnState::kReceiving;
    const std::size_t next = c.consumed < c.header_length ? c.header_length - c.consumed : 0;
    std::memmove(c.header, c.header + c.consumed, next);
    c.header_length = next;
    c.consumed = 0;
    c.buffered = next > 0;
    c.head_complete = false;
    c.head_begun = next > 0;
    c.head_started = now_seconds();
    c.body_length = 0;
    c.content_length = 0;
    c.pending = 0;
    c.sent = 0;
    c.wait_events = POLLIN;
    return;
  }
  close_connection(c, false);
}

// Bytes received, 0 when the connection must wait (wait_events set), -1
// when it ended or failed.
long receive_some(HttpConnection& c, char* data, std::size_t room) {
  if (room == 0) return -1;
  if (c.ssl) {
    std::size_t moved = 0;
    switch (Tls_Read(c.ssl, data, room, &moved)) {
      case TlsStatus::kDone:
        return static_cast<long>(moved);
      case TlsStatus::kWantRead:
        c.wait_events = POLLIN;
        return 0;
      case TlsStatus::kWantWrite:
        c.wait_events = POLLOUT;
        return 0;
      default:
        return -1;
    }
  }
  ssize_t n = ::recv(c.socket, data, room, 0);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    c.wait_events = POLLIN;
    return 0;
  }
  return -1;
}

void queue_response(HttpConnection& c, const std::string& bytes, std::int64_t now);

// Read step: 1 when the request (head and announced body) is in, 0 to wait,
// -1 after closing, 2 when the head alone was answered (a body refused
// before it is read; the connection ends with that answer).
int read_step(HttpConnection& c, std::int64_t now) {
  if (!c.head_complete) {
    if (c.buffered) {
      c.buffered = false;
    } else {
      long n = receive_some(c, c.header + c.header_length, kHttpHeaderCapacity - c.header_length);
      if (n < 0) {
        hard_close(c);
        return -1;
      }
      if (n == 0) return 0;
      c.last_activity = now;
      if (!c.head_begun) {
        c.head_begun = true;
        c.head_started = now;
      }
      c.header_length += static_cast<std::size_t>(n);
    }
    c.header[c.header_length] = '\0';
    HttpHeadResult result = Http_ParseHead(std::string_view(c.header, c.header_length), c.head);
    if (result == HttpHeadResult::kNeedMore) return 0;
    if (result == HttpHeadResult::kClose) {
      hard_close(c);
      return -1;
    }
    c.head_complete = true;
    c.route = HttpRoute{};
    c.content_length = c.head.content_length;
    c.keep_alive = c.head.keep_alive;
    switch (Http_BodyVerdict(c.head, g_body_held)) {
      case HttpBodyVerdict::kTooLarge:
        c.keep_alive = false;
        queue_response(c, Http_ErrorResponse(413, "Content Too Large", "The request body is longer than this page takes."),
                       now);
        return 2;
      case HttpBodyVerdict::kBusy:
        c.keep_alive = false;
        queue_response(c, Http_ErrorResponse(503, "Service Unavailable", "Too many requests are being sent; try again."),
                       now);
        return 2;
      case HttpBodyVerdict::kRead:
        break;
    }
    std::size_t extra = c.header_length - c.head.header_length;
    c.consumed = c.head.header_length;
    if (c.content_length > 0) {
      c.body_reserved = c.content_length;
      g_body_held += c.body_reserved;
      if (c.content_length > kHttpBodyInBuffer) {
        c.large_body = new (std::nothrow) char[static_cast<std::size_t>(c.content_length) + 1];
        if (!c.large_body) {
          hard_close(c);
          return -1;
        }
        c.body = c.large_body;
      } else {
        c.body = c.buffer;
      }
      std::size_t first = std::min(extra, static_cast<std::size_t>(c.content_length));
      std::memcpy(c.body, c.header + c.head.header_length, first);
      c.body_length = static_cast<long>(first);
      c.consumed += first;
    } else {
      c.body = c.buffer;
      c.body_length = 0;
    }
    c.body[c.body_length] = '\0';
    return c.body_length >= c.content_length ? 1 : 0;
  }
  // A request that got no response leaves nothing to read: more bytes end it.
  long room = c.content_length - c.body_length;
  long n = room > 0 ? receive_some(c, c.body + c.body_length, static_cast<std::size_t>(room)) : -1;
  if (n < 0) {
    hard_close(c);
    return -1;
  }
  if (n == 0) return 0;
  c.last_activity = now;
  c.body_length += n;
  c.body[c.body_length] = '\0';
  return c.body_length >= c.content_length ? 1 : 0;
}

void queue_response(HttpConnection& c, const std::string& bytes, std::int64_t now) {
  // A response that announces the end of the connection (errors, redirects
  // without a body length) ends it, whatever the request asked for.
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (bytes.substr(0, head_end).find("\r\nConnection: close") != std::string::npos) c.keep_alive = false;
  Counters_AddWeb(bytes.size() > 12 && bytes.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(bytes.c_str() + 9) : 0);
  std::size_t n = std::min(bytes.size(), kWebBufferSize);
  // A HEAD gets the head of the answer a GET would get, its Content-Length
  // included, and nothing of the body.
  if (c.route.head_only) {
    if (head_end != std::string::npos) n = std::min(n, head_end + 4);
    c.rest = {};
    c.kept.reset();
    std::string().swap(c.page);
    if (c.file) {
      std::fclose(c.file);
      c.file = nullptr;
    }
  }
  std::memcpy(c.buffer, bytes.data(), n);
  // What does not fit the buffer follows it as the body does.
  if (n < bytes.size() && !c.route.head_only && c.rest.empty() && !c.file) {
    c.page.assign(bytes, n);
    c.rest = c.page;
  }
  c.sent = 0;
  c.pending = n;
  c.state = ConnState::kSending;
  c.last_activity = now;
  c.wait_events = POLLOUT;
}

// Moves the next bytes of the body (the page or cached file in memory, or
// the file on disk) into the buffer's free room.
void refill(HttpConnection& c) {
  char* room = c.buffer + c.sent + c.pending;
  const std::size_t space = kWebBufferSize - c.sent - c.pending;
  if (!c.rest.empty()) {
    const std::size_t n = std::min(space, c.rest.size());
    std::memcpy(room, c.rest.data(), n);
    c.rest.remove_prefix(n);
    c.pending += n;
    return;
  }
  if (!c.file) return;
  std::size_t got = std::fread(room, 1, space, c.file);
  if (got == 0) {
    std::fclose(c.file);
    c.file = nullptr;
  }
  c.pending += got;
}

// A send that would block waits for the socket to take more (0); any other
// failure closes the connection (-1).
int send_failed(HttpConnection& c) {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    c.wait_events = POLLOUT;
    return 0;
  }
  hard_close(c);
  return -1;
}

// Send step: 1 when the response is complete, 0 when more remains (wait_events
// set), -1 after closing. On a plain socket a body in memory goes out with
// the head in one call, straight from where it is kept; a file on disk and
// a TLS session go through the buffer, which is refilled once it is sent,
// so a slow reader costs no copying.
int send_step(HttpConnection& c) {
  for (int round = 0; round < 8; ++round) {
    const bool together = !c.ssl && !c.rest.empty();
    if (!together) {
      const bool more = c.file || !c.rest.empty();
      if (more && (c.pending == 0 || (c.sent == 0 && c.pending < kWebBufferSize))) {
        if (c.pending == 0) c.sent = 0;
        refill(c);
      }
      if (c.pending == 0) return (c.file || !c.rest.empty()) ? 0 : 1;
    }
    std::size_t moved = 0;
    if (together) {
      std::string_view head(c.buffer + c.sent, c.pending);
      const long n = Web_SendTogether(c.socket, head, c.rest);
      if (n < 0) return send_failed(c);
      moved = static_cast<std::size_t>(n);
      c.sent += c.pending - head.size();
      c.pending = head.size();
    } else if (c.ssl) {
      const char* data = c.buffer + c.sent;
      TlsStatus status = Tls_Write(c.ssl, data, c.pending, &moved);
      if (status == TlsStatus::kWantWrite || status == TlsStatus::kWantRead) {
        c.wait_events = status == TlsStatus::kWantWrite ? POLLOUT : POLLIN;
        return 0;
      }
      if (status != TlsStatus::kDone) {
        hard_close(c);
        return -1;
      }
      c.sent += moved;
      c.pending -= moved;
    } else {
      ssize_t n = ::send(c.socket, c.buffer + c.sent, c.pending, MSG_NOSIGNAL);
      if (n < 0) return send_failed(c);
      moved = static_cast<std::size_t>(n);
      c.sent += moved;
      c.pending -= moved;
    }
    // Bytes the client took count as activity: a slow reader gets its whole
    // response, one that stops reading is closed by the idle rule.
    if (moved) c.last_activity = now_seconds();
  }
  c.wait_events = POLLOUT;
  return 0;
}

// Sends the route's private file when the route names one; false when it
// does not.
bool serve_private_file(HttpConnection& c, std::int64_t now) {
  const HttpRoute& route = c.route;
  std::FILE* own = nullptr;
  if (!g_web_hooks.private_file || !g_web_hooks.private_file(route, &own)) return false;
  if (!own) {
    queue_response(c, Http_ErrorResponse(404, "Not Found", "File not found"), now);
    return true;
  }
  c.mime = &Mime_ForPath(route.path);
  c.file = own;
  struct stat st {};
  const long size = ::fstat(::fileno(own), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  queue_response(c, Http_FileResponse(*c.mime, size, Http_DateText(std::time(nullptr))), now);
  return true;
}

void serve_file(HttpConnection& c, std::int64_t now) {
  const HttpRoute& route = c.route;
  if (serve_private_file(c, now)) return;
  const MimeType& mime = Mime_ForPath(route.target);
  c.mime = &mime;
  std::string path = route.target;
  std::replace(path.begin(), path.end(), '\\', '/');
  const struct stat* looked = looked_at(path);
  if (mime.is_template) {
    const int message_page = route.target.find("/message.asp") != std::string::npos;
    if (!Template_Expand(path.c_str(), route.has_query ? route.query.c_str() : nullptr, message_page, c.page,
                         looked)) {
      queue_response(c,
                     Http_ErrorResponse(500, "Internal Server Error",
                                        "can't prepare file " + route.target + ", ROOT = /httpd/htdocs"),
                     now);
      return;
    }
    c.rest = c.page;
    queue_response(c, Http_FileResponse(mime, static_cast<long>(c.page.size()), Http_DateText(std::time(nullptr))),
                   now);
    return;
  }
  c.kept = StaticCache_Get(path, looked);
  if (c.kept) {
    c.rest = *c.kept;
    queue_response(c, Http_FileResponse(mime, static_cast<long>(c.kept->size()), Http_DateText(std::time(nullptr))),
                   now);
    return;
  }
  c.file = std::fopen(path.c_str(), "rbe");
  if (!c.file) return;  // nothing is sent; the idle close ends the connection
  struct stat st {};
  long size = ::fstat(::fileno(c.file), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  queue_response(c, Http_FileResponse(mime, size, Http_DateText(std::time(nullptr))), now);
}

// The names a redirect may give this host: its name, its interface
// addresses, the loopback names and the address the client connected to.
std::vector<std::string> own_names(const HttpConnection& c) {
  std::vector<std::string> names = {std::string(g_host.host_name, ::strnlen(g_host.host_name, sizeof g_host.host_name)),
                                    "localhost", "127.0.0.1", "::1"};
  for (std::size_t i = 0; i < g_host.address_count && i < kMaxHostAddresses; ++i)
    names.emplace_back(g_host.addresses[i].address, ::strnlen(g_host.addresses[i].address, sizeof g_host.addresses[i].address));
  char text[INET6_ADDRSTRLEN] = {};
  if (c.local_family && ::inet_ntop(c.local_family, c.local.data(), text, sizeof text)) names.emplace_back(text);
  return names;
}

void handle_request(HttpConnection& c, std::int64_t now) {
  g_look.path.clear();
  HttpRouteContext context;
  context.web_root = g_web_root;
  context.install_dir_length = std::strlen(g_install_dir);
  context.tls = c.tls;
  context.force_https = g_settings.force_https != 0;
  context.https_enabled = g_https_enabled;
  context.session_from_cookie = g_web_hooks.session_from_cookie;
  context.file_usable = file_usable;
  c.route = Http_Route(c.head, context);
  const HttpRoute& route = c.route;
  // A request without a session lookup has no level: nothing of the last
  // request's session may show in its page.
  session_level = route.looked_up ? route.session_level : -1;
  web_reply.client_family = c.family;
  web_reply.client_addr = c.peer;
  // Nor may the session of the last request stay current for this one.
  if (!route.looked_up && g_web_hooks.session_from_cookie) g_web_hooks.session_from_cookie("", 0);
  // A form's answer is shown to its session, or without one to its address.
  Template_SetAnswerOwner(g_web_hooks.current_session ? g_web_hooks.current_session() : nullptr, c.peer.data());

  const std::string referer = text_of(c.head.referer);
  const char* referer_text = c.head.referer.data() ? referer.c_str() : nullptr;
  switch (route.kind) {
    case HttpRouteKind::kBadRequest:
      queue_response(c,
                     Http_ErrorResponse(400, "Bad Request",
                                        std::string("Can not parse request: [") + (c.body ? c.body : "") + "]"),
                     now);
      break;
    case HttpRouteKind::kBadVersion:
      queue_response(c, Http_ErrorResponse(505, "HTTP version not supported", "Can't support HTTP version"), now);
      break;
    case HttpRouteKind::kHttpsRedirect: {
      const std::string_view own_name(g_host.host_name, ::strnlen(g_host.host_name, sizeof g_host.host_name));
      queue_response(
          c, Http_HttpsRedirect(Http_RedirectHost(c.head.host_line, own_name, own_names(c)), g_https_port, c.head.target),
          now);
      break;
    }
    case HttpRouteKind::kCrossOrigin:
      c.keep_alive = false;
      queue_response(c, Http_ErrorResponse(403, "Forbidden", "A form of another site may not post here."), now);
      break;
    case HttpRouteKind::kLoginRedirect:
      c.keep_alive = false;
      queue_response(c, Http_FormRedirect("", "/login.asp"), now);
      break;
    case HttpRouteKind::kForm: {
      c.keep_alive = false;
      WebReply_Clear();
      if (g_web_hooks.system_form) g_web_hooks.system_form(&c);
      // The form handler may have closed every connection (web settings).
      if (c.state == ConnState::kFree) break;
      // Every redirect is a path on the server asked: neither Referer nor
      // Host chooses where the browser goes.
      std::string response = Template_AnswerResponse(web_reply.text, "", referer_text, c.tls);
      if (!response.empty()) queue_response(c, response, now);
      break;
    }
    case HttpRouteKind::kRefused:
      // Answered as a refused post, with the message page named by its
      // path alone: a link followed without a Referer would otherwise be
      // sent to the Host without its port. Nothing of the page is read.
      c.keep_alive = false;
      WebReply_Clear();
      queue_response(c, Template_AnswerResponse(kSystemRefusedAnswer, "", referer_text, c.tls), now);
      break;
    case HttpRouteKind::kFile:
      serve_file(c, now);
      break;
    case HttpRouteKind::kMetrics:
    case HttpRouteKind::kApiStatus:
      queue_response(c, StatusApi_Response(route, c.head, c.family, c.peer, now), now);
      break;
    case HttpRouteKind::kNothing:
      break;
  }
}

// Runs the steps of one connection as far as they go without waiting.
void advance(HttpConnection& c, std::int64_t now) {
  if (c.state == ConnState::kHandshake) {
    switch (Tls_Handshake(c.ssl)) {
      case TlsStatus::kDone:
        c.state = ConnState::kReceiving;
        c.wait_events = POLLIN;
        break;
      case TlsStatus::kWantRead:
        c.wait_events = POLLIN;
        return;
      case TlsStatus::kWantWrite:
        c.wait_events = POLLOUT;
        return;
      default:
        hard_close(c);
        return;
    }
  }
  if (c.state == ConnState::kReceiving) {
    const int read = read_step(c, now);
    if (read == 1)
      handle_request(c, now);
    else if (read != 2)
      return;
  }
  if (c.state == ConnState::kSending && send_step(c) == 1) soft_reset(c);
}

// Connections count by address, an IPv6 client by its /64.
bool same_peer(const HttpConnection& a, int family, const std::array<std::uint8_t, 16>& key) {
  return a.state != ConnState::kFree && a.family == family && Http_AddressKey(a.family, a.peer) == key;
}

// Between requests: nothing of a request (or handshake) has come.
bool between_requests(const HttpConnection& r) {
  return (r.state == ConnState::kReceiving || r.state == ConnState::kHandshake) && !r.head_begun && !r.head_complete;
}

// Makes room for one more connection of the peer: true when it holds fewer
// than its share, or after closing its connection that has waited longest
// between requests (a browser opens that one again when it needs it); false
// when every connection it holds is busy with a request.
bool room_for_peer(int family, const std::array<std::uint8_t, 16>& key) {
  int held = 0;
  HttpConnection* idle = nullptr;
  for (int i = 0; i < g_count; ++i) {
    HttpConnection& r = g_table[i];
    if (!same_peer(r, family, key)) continue;
    ++held;
    if (between_requests(r) && (!idle || r.last_activity < idle->last_activity)) idle = &r;
  }
  if (held < kWebConnectionsPerAddress) return true;
  if (!idle) return false;
  hard_close(*idle);
  return true;
}

// With every record taken, the record a new client of (family, key) takes:
// its own longest waiting between requests when it holds any such; else
// the longest idle record, busy or not, of the address that holds most (of
// several such, the one idle longest) when that address holds more than
// the client's does (always, for a client that holds none); else null.
HttpConnection* record_to_take(int family, const std::array<std::uint8_t, 16>& key) {
  HttpConnection* own = nullptr;
  HttpConnection* most = nullptr;
  int own_held = 0;
  int most_held = 0;
  for (int i = 0; i < g_count; ++i) {
    HttpConnection& r = g_table[i];
    if (r.state == ConnState::kFree) continue;
    if (same_peer(r, family, key)) {
      ++own_held;
      if (between_requests(r) && (!own || r.last_activity < own->last_activity)) own = &r;
      continue;
    }
    const std::array<std::uint8_t, 16> other = Http_AddressKey(r.family, r.peer);
    int held = 0;
    for (int j = 0; j < g_count; ++j) held += same_peer(g_table[j], r.family, other) ? 1 : 0;
    if (!most || held > most_held || (held == most_held && r.last_activity < most->last_activity)) {
      most = &r;
      most_held = held;
    }
  }
  if (own) return own;
  return most_held > own_held ? most : nullptr;
}

// A connection holds at most two descriptors: its socket and the file it
// sends. One more is taken only while its two, and the file that each
// connection not sending one may still open, leave the reserve untouched;
// so the number of connections follows the process's descriptor limit.
bool descriptors_for_one_more() {
  long may_take = kWebDescriptorsPerConnection;
  for (int i = 0; i < g_count; ++i)
    if (g_table[i].state != ConnState::kFree && !g_table[i].file) ++may_take;
  return Fd_Spare() >= may_take;
}

// The address bytes of a socket address (IPv4: the 4 octets first).
std::array<std::uint8_t, 16> address_bytes(const sockaddr_storage& a) {
  std::array<std::uint8_t, 16> bytes{};
  if (a.ss_family == AF_INET)
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, 4);
  else if (a.ss_family == AF_INET6)
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, 16);
  return bytes;
}

HttpConnection* free_record() {
  HttpConnection* c =
      std::find_if(g_table, g_table + g_count, [](const HttpConnection& r) { return r.state == ConnState::kFree; });
  return c == g_table + g_count ? nullptr : c;
}

void accept_one(int listener, bool tls, std::int64_t now) {
  if (accept_paused()) return;
  HttpConnection* c = free_record();
  // With every record taken, the new client replaces one of them (or is
  // closed): it needs a descriptor only for that moment.
  if (c ? !descriptors_for_one_more() : Fd_Spare() < 1) {
    pause_accepting();
    return;
  }
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors or memory: the connection stays queued, and
    // trying again at once would only fail again.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
    return;
  }
  const std::array<std::uint8_t, 16> peer = address_bytes(from);
  const std::array<std::uint8_t, 16> key = Http_AddressKey(from.ss_family, peer);
  if (!room_for_peer(from.ss_family, key)) {
    ::close(fd);
    return;
  }
  if (!c) c = free_record();
  if (!c) {
    c = record_to_take(from.ss_family, key);
    if (!c) {
      ::close(fd);
      return;
    }
    hard_close(*c);
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0;
  c->local_family = named ? local.ss_family : 0;
  c->local = named ? address_bytes(local) : std::array<std::uint8_t, 16>{};
  c->buffer = new (std::nothrow) char[kWebBufferSize + 1];
  if (!c->buffer) {
    ::close(fd);
    return;
  }
  c->socket = fd;
  c->family = from.ss_family;
  c->peer = peer;
  c->header_length = 0;
  c->consumed = 0;
  c->buffered = false;
  c->head_complete = false;
  c->head_begun = false;
  c->body = nullptr;
  c->body_length = 0;
  c->content_length = 0;
  c->file = nullptr;
  c->keep_alive = false;
  c->sent = c->pending = 0;
  c->tls = tls;
  c->last_activity = now;
  c->state = tls ? ConnState::kHandshake : ConnState::kReceiving;
  c->wait_events = POLLIN;
  if (tls) {
    c->ssl = Tls_NewSession(g_context, fd);
    if (!c->ssl) {
      hard_close(*c);
      return;
    }
  }
  advance(*c, now);
}

// Idle for kWebIdleSeconds, or a request (head and body, with its TLS
// handshake) still incomplete kWebRequestSeconds after its first byte:
// however slowly its bytes trickle in, a client cannot keep a record for
// long.
bool overdue(const HttpConnection& c, std::int64_t now) {
  if (now - c.last_activity >= kWebIdleSeconds) return true;
  const bool in_request = c.state == ConnState::kHandshake || c.state == ConnState::kReceiving;
  return in_request && c.head_begun && now - c.head_started >= kWebRequestSeconds;
}

// The listeners while accepting is not paused (with every record taken, a
// new client replaces one or is closed at once, so none waits in the queue).
void add_wait_descriptors(WaitSet& set) {
  if (!g_table) return;
  if (!accept_paused())
    for (int fd : g_listeners)
      if (fd > 0) set.Add(fd, POLLIN);
  for (int i = 0; i < g_count; ++i) {
    const HttpConnection& c = g_table[i];
    if (c.state == ConnState::kFree) continue;
    short events = c.wait_events ? c.wait_events : POLLIN;
    // Decrypted bytes already inside the session, or the next request
    // already in the header: the writable socket ends the wait at once.
    if (c.state == ConnState::kReceiving && (c.buffered || Tls_HasPending(c.ssl))) events |= POLLOUT;
    set.Add(c.socket, events);
  }
}

// Opens a closed listener. A failure goes to the socket status of `slot`
// (recorded there at level 3); true when it opened after such a record.
bool open_listener(int& fd, int family, std::uint16_t port, const char* label, SocketSlot slot, std::uint8_t bit,
                   std::string& text, std::uint8_t& bits) {
  if (fd != -1) return false;
  int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    // A host without this family (IPv6 switched off) has nothing to open.
    if (errno != EAFNOSUPPORT) SocketStatus_Failed(slot, port, errno);
    return false;
  }
  int one = 1;
  // A restarted agent binds again while its old connections linger.
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // Both families hold the same port, as the UDP sockets do.
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (bound != 0 || ::listen(s, 128) != 0) {
    const int error = errno;
    ::close(s);
    SocketStatus_Failed(slot, port, error);
    return false;
  }
  fd = s;
  text += label;
  text += ": OK";
  bits |= bit;
  return SocketStatus_Opened(slot);
}

constexpr SocketSlot kListenerSlots[kListenerCount] = {SocketSlot::kHttp4, SocketSlot::kHttp6, SocketSlot::kHttps4,
                                                       SocketSlot::kHttps6};

void close_listeners() {
  for (int l = 0; l < kListenerCount; ++l) {
    SocketStatus_Closed(kListenerSlots[l]);
    if (g_listeners[l] >= 0) ::close(g_listeners[l]);
    g_listeners[l] = -1;
  }
}

}  // namespace

int Web_Init(const char* install_dir, DeviceValueCallback value_callback, DeviceFormCallback form_callback,
             int max_connections) {
  g_install_dir = install_dir;
  g_web_root = std::string(install_dir) + "/httpd/htdocs";
  g_device_form = form_callback;
  Template_SetValueProvider(value_callback);
  g_web_hooks = WebHooks{.session_from_cookie = no_session,
                         .system_form = device_form_only,
                         .private_file = nullptr,
                         .current_session = nullptr};
  if (g_table) Web_Shutdown();
  g_table = new (std::nothrow) HttpConnection[static_cast<std::size_t>(max_connections > 0 ? max_connections : 0)];
  if (!g_table) return 0;
  g_count = max_connections;
  for (int i = 0; i < g_count; ++i) g_table[i].slot = i;
  for (int& fd : g_listeners) fd = -1;
  g_context = nullptr;
  Tls_Init();
  g_web = WebServerOps{
      .OpenListeners = Web_OpenListeners,
      .CloseAll = Web_CloseAll,
      .Poll = Web_Poll,
      .Timeouts = Web_Timeouts,
      .Shutdown = Web_Shutdown,
  };
  static bool waiting = false;
  if (!waiting) waiting = Loop_AddWaitContributor(add_wait_descriptors) == 1;
  return 1;
}

void Web_OpenListeners(std::uint16_t http_port, std::uint16_t https_port, int http_enabled, int https_enabled) {
  g_https_port = https_port;
  g_https_enabled = https_enabled != 0;
  std::string text;
  std::uint8_t bits = g_status_bits;
  bool reopened = false;
  if (http_enabled) {
    reopened |= open_listener(g_listeners[kHttp4], AF_INET, http_port, "IPv4-HTTP", SocketSlot::kHttp4, 1, text, bits);
    reopened |= open_listener(g_listeners[kHttp6], AF_INET6, http_port, " IPv6-HTTP", SocketSlot::kHttp6, 2, text, bits);
  } else {
    SocketStatus_Closed(SocketSlot::kHttp4, true);
    SocketStatus_Closed(SocketSlot::kHttp6, true);
  }
  if (https_enabled) {
    reopened |=
        open_listener(g_listeners[kHttps4], AF_INET, https_port, " IPv4-HTTPS", SocketSlot::kHttps4, 4, text, bits);
    reopened |=
        open_listener(g_listeners[kHttps6], AF_INET6, https_port, " IPv6-HTTPS", SocketSlot::kHttps6, 8, text, bits);
  } else {
    SocketStatus_Closed(SocketSlot::kHttps4, true);
    SocketStatus_Closed(SocketSlot::kHttps6, true);
  }
  if (!text.empty() && (bits != g_status_bits || reopened)) {
    g_status_bits = bits;
    status_log(text.c_str());
  }
  if (!g_context) g_context = Tls_CreateContext((std::string(g_install_dir) + "/httpd/cert_web.pem").c_str(), status_log);
}

void Web_CloseAll() {
  for (int i = 0; i < g_count; ++i) hard_close(g_table[i]);
  close_listeners();
  if (g_context) Tls_FreeContext(g_context);
  g_context = nullptr;
}

void Web_Poll() {
  if (!g_table) return;
  const std::int64_t now = now_seconds();
  // What the loop's wait found on every web descriptor: the records taken
  // by this pass's accepts were not in that wait and count as not ready.
  const int slots = g_count;
  static std::vector<bool> waited;
  waited.assign(static_cast<std::size_t>(slots), false);
  for (int i = 0; i < slots; ++i) waited[static_cast<std::size_t>(i)] = g_table[i].state != ConnState::kFree;
  for (int l : {kHttp4, kHttps4, kHttp6, kHttps6})
    if (g_listeners[l] > 0 && (Loop_Revents(g_listeners[l]) & POLLIN))
      accept_one(g_listeners[l], l == kHttps4 || l == kHttps6, now);
  for (int i = 0; i < slots; ++i) {
    HttpConnection& c = g_table[i];
    if (c.state == ConnState::kFree || !waited[static_cast<std::size_t>(i)]) continue;
    const short revents = Loop_Revents(c.socket);
    // The handshake's first bytes start the head's time.
    if (c.state == ConnState::kHandshake && (revents & POLLIN) && !c.head_begun) {
      c.head_begun = true;
      c.head_started = now;
    }
    if (overdue(c, now)) {
      hard_close(c);
      continue;
    }
    const bool ready = revents != 0 || (c.state == ConnState::kReceiving && (c.buffered || Tls_HasPending(c.ssl)));
    if (ready) advance(c, now);
  }
}

void Web_Timeouts() {
  if (!g_table) return;
  const std::int64_t now = now_seconds();
  StatusApi_Tick(now);
  for (int i = 0; i < g_count; ++i) {
    HttpConnection& c = g_table[i];
    if (c.state == ConnState::kFree) continue;
    if (c.state == ConnState::kSending && send_step(c) == 1) {
      soft_reset(c);
      continue;
    }
    if (c.state != ConnState::kFree && overdue(c, now)) hard_close(c);
  }
}

void Web_Shutdown() {
  if (!g_table) return;
  Web_CloseAll();
  for (int i = 0; i < g_count; ++i) delete[] g_table[i].buffer;
  delete[] g_table;
  g_table = nullptr;
  g_count = 0;
}

long Web_SendTogether(int socket, std::string_view& head, std::string_view& body) {
  iovec pieces[2];
  int count = 0;
  if (!head.empty()) pieces[count++] = {const_cast<char*>(head.data()), head.size()};
  if (!body.empty()) pieces[count++] = {const_cast<char*>(body.data()), body.size()};
  if (count == 0) return 0;
  // writev's gather, with MSG_NOSIGNAL: a client gone meanwhile fails the
  // call with EPIPE instead of raising SIGPIPE.
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = static_cast<std::size_t>(count);
  const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  if (n < 0) return -1;
  std::size_t left = static_cast<std::size_t>(n);
  const std::size_t from_head = std::min(left, head.size());
  head.remove_prefix(from_head);
  left -= from_head;
  body.remove_prefix(std::min(left, body.size()));
  return static_cast<long>(n);
}

int Web_SaveCertificate(const FormField& field) {
  if (!field.value || !field.value_end || field.value_end < field.value - 1) return 0;
  const std::size_t size = static_cast<std::size_t>(field.value_end - field.value + 1);
  if (size > 20000) return 0;
  // Replaced whole (mode 0600): a failed write keeps the working certificate.
  return Certificate_ReplaceFile((std::string(g_install_dir) + "/httpd/cert_web.pem").c_str(), field.value, size);
}

std::string Web_CertificateFile() { return std::string(g_install_dir) + "/httpd/cert_web.pem"; }

void Web_SetStatusLog(WebStatusLog log) { g_status_log = log; }

DeviceFormCallback Web_DeviceFormCallback() { return g_device_form; }

bool Web_AcceptPaused() { return accept_paused(); }

HttpConnection* Web_Connections() { return g_table; }
int Web_ConnectionCount() { return g_count; }
