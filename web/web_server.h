// The web server's stateful shell: the four listeners (HTTP and HTTPS over
// IPv4 and IPv6) with their status text, the TLS context, and the table of
// connections, each an explicit state machine (FREE, HANDSHAKE, RECEIVING,
// SENDING) over a non-blocking socket. Every socket and TLS call returns at
// once; what a connection waits for (readable or writable) goes into the
// main loop's wait set, so a request is served as soon as it arrives and no
// client can hold the loop. No address can hold the table either: one
// address (an IPv6 client by its /64) keeps at most
// kWebConnectionsPerAddress connections; a whole request, head and body
// (with the TLS handshake before it), must be in within kWebRequestSeconds
// of its first byte; and when every record is taken, a client of an address
// that holds none (or fewer than another) takes the longest idle record of
// the address that holds most. A body longer than its target takes is answered 413 before it is
// read, and the bodies of all connections together hold at most
// kHttpBodyBudget bytes (a request beyond is answered 503). Requests sent
// one after another on a connection are answered in their order. Nor can the connections take the
// descriptors the process keeps in reserve (util/fd_budget.h): accepting
// pauses before they would, and after accept found no descriptor, without
// waking the loop meanwhile. Parsing and routing are the pure
// functions of web/http_request.h, the response bytes those of
// web/http_response.h.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "web/http_request.h"
#include "web/web_reply.h"

typedef struct ssl_st SSL;
struct MimeType;

inline constexpr int kWebMaxConnections = 128;
inline constexpr int kWebConnectionsPerAddress = 4;
// Per connection: the response bytes in flight and a small body. Larger
// bodies get a block of their own (within the body budget), larger
// responses go out through it piece by piece.
inline constexpr std::size_t kWebBufferSize = static_cast<std::size_t>(kHttpBodyInBuffer);
inline constexpr int kWebIdleSeconds = 20;
inline constexpr int kWebRequestSeconds = 10;  // from the first byte of a request to its last body byte
// Descriptors one connection may hold: its socket and the file it sends.
inline constexpr long kWebDescriptorsPerConnection = 2;
// How long accepting pauses when descriptors run short (a connection that
// ends resumes it sooner).
inline constexpr int kWebAcceptPauseMs = 1000;

enum class ConnState : std::uint8_t { kFree = 0, kHandshake, kReceiving, kSending };

// One connection record. The buffer is allocated when a connection is
// accepted into the record and released when it ends, so only the
// connections in use hold one.
struct HttpConnection {
  int slot = 0;
  ConnState state = ConnState::kFree;
  int socket = -1;
  int family = 0;
  std::array<std::uint8_t, 16> peer{};
  char* buffer = nullptr;       // outgoing bytes; also a body of up to kWebBufferSize
  std::size_t sent = 0;         // bytes of buffer already sent
  std::size_t pending = 0;      // bytes of buffer after `sent` still to send
  const MimeType* mime = nullptr;
  bool keep_alive = false;
  std::int64_t last_activity = 0;  // monotonic second of the last accept, data or response
  bool head_begun = false;         // a byte of the request (or TLS handshake) has come
  std::int64_t head_started = 0;   // monotonic second of that byte
  int local_family = 0;            // the address the client connected to
  std::array<std::uint8_t, 16> local{};
  bool tls = false;
  SSL* ssl = nullptr;
  short wait_events = 0;        // POLLIN or POLLOUT: what the next step waits for

  std::size_t header_length = 0;                 // bytes of header received
  char header[kHttpHeaderCapacity + 1] = {};
  HttpRequestHead head;                          // views into `header`
  bool head_complete = false;
  std::size_t consumed = 0;     // bytes of `header` the request took (head and its first body bytes)
  bool buffered = false;        // `header` holds bytes of the next request, not yet parsed
  long body_reserved = 0;       // bytes of the body budget this request holds
  char* body = nullptr;                          // buffer, or large_body for bodies beyond it
  char* large_body = nullptr;
  long content_length = 0;
  long body_length = 0;

  // Routing results of the request being handled (for the form handlers).
  HttpRoute route;

  std::FILE* file = nullptr;                     // file being sent
  std::string page;                              // the expanded page being sent
  std::shared_ptr<const std::string> kept;       // the cached static file being sent
  std::string_view rest;                         // bytes of `page` or `kept` still to go into buffer
};

// Hooks of the modules that are not part of the server: the session lookup
// and the system pages' form handler. Web_Init fills stand-ins (no session
// is ever live; a form leaves no answer); the owners replace them.
struct WebHooks {
  int (*session_from_cookie)(const char* cookie, int end);
  void (*system_form)(HttpConnection* connection);
  // A file kept outside the web root for one session (null: none): 1 when
  // the route is such a file, with *file open to send or null to refuse.
  int (*private_file)(const HttpRoute& route, std::FILE** file);
  // The identifier of the session the cookie lookup made current, or null
  // (null hook: no sessions); the request's answers belong to it.
  const char* (*current_session)();
};
extern WebHooks g_web_hooks;

// The server's operations, filled by Web_Init.
struct WebServerOps {
  // Opens the listeners that are closed (of the enabled protocols), records
  // the status text when the set of listening sockets changed, and creates
  // the TLS context when there is none.
  void (*OpenListeners)(std::uint16_t http_port, std::uint16_t https_port, int http_enabled, int https_enabled);
  // Hard-closes every connection, closes the listeners and frees the TLS
  // context.
  void (*CloseAll)();
  // One pass: accepts, handshakes, reads, handles and sends what is ready.
  void (*Poll)();
  // The send step of sending connections and the idle close.
  void (*Timeouts)();
  // CloseAll and release of the connection table.
  void (*Shutdown)();
};
extern WebServerOps g_web;

// Remembers the installation directory and the device callbacks, allocates
// the table of max_connections records, initialises TLS and fills g_web and
// g_web_hooks. Registers the server with the main loop's wait set. Returns
// 1, or 0 when the table cannot be allocated.
int Web_Init(const char* install_dir, DeviceValueCallback value_callback, DeviceFormCallback form_callback,
             int max_connections);

void Web_OpenListeners(std::uint16_t http_port, std::uint16_t https_port, int http_enabled, int https_enabled);
void Web_CloseAll();
void Web_Poll();
void Web_Timeouts();
void Web_Shutdown();

struct FormField;

// Stores an uploaded certificate (a multipart file field: content from value
// to value_end, both inclusive) as httpd/cert_web.pem. Returns 1 when
// written, 0 for more than 20,000 bytes or a file that cannot be written.
// The running context keeps the old certificate until Web_CloseAll.
int Web_SaveCertificate(const FormField& field);

// The web server's certificate file (httpd/cert_web.pem of the installation).
std::string Web_CertificateFile();

// Where the listener status and certificate texts go (the event log, source
// "0.0.0.0", level System). Null prints nothing.
using WebStatusLog = void (*)(const char* text);
void Web_SetStatusLog(WebStatusLog log);

// The device form callback given to Web_Init (for the system pages' switch).
DeviceFormCallback Web_DeviceFormCallback();

// True while accepting is paused because descriptors ran short.
bool Web_AcceptPaused();

// One gathering write (writev, as sendmsg without SIGPIPE) of `head` then
// `body` to the (non-blocking) socket; the bytes
// it took are removed from the front of the two, head first, so a partial
// write continues where it stopped. Returns the count written (0 when both
// are empty), or -1 with errno set (EAGAIN: the socket takes nothing now).
long Web_SendTogether(int socket, std::string_view& head, std::string_view& body);

// The connection table (for tests): its records and their number.
HttpConnection* Web_Connections();
int Web_ConnectionCount();
