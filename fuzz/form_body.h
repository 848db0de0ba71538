// What the form-handler fuzz targets share: a post body that opens with the
// session's valid form token (URL-encoded or as the first multipart part),
// followed by the fuzzer's bytes, NUL-terminated as the server keeps bodies;
// the connection that carries it to a form handler; listeners that stay as
// they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "web/web_server.h"

struct FuzzFormBody {
  std::unique_ptr<char[]> buffer;
  std::size_t size = 0;
};

inline FuzzFormBody Fuzz_TokenBody(const std::string& token, bool multipart, const std::uint8_t* data,
                                   std::size_t size) {
  std::string body = multipart ? "--B\r\nContent-Disposition: form-data; name=\"SYS_UCTOKEN\"\r\n\r\n" + token + "\r\n"
                               : "SYS_UCTOKEN=" + token + "&";
  body.append(reinterpret_cast<const char*>(data), size);
  FuzzFormBody out{std::unique_ptr<char[]>(new char[body.size() + 1]), body.size()};
  std::memcpy(out.buffer.get(), body.data(), body.size());
  out.buffer[body.size()] = '\0';
  return out;
}

// Routes the connection to `page` as a post of the body, by a session of the
// level (-1: no session; the route is then not looked up), with boundary "B"
// when the body is multipart. The body must outlive the handler's call.
inline void Fuzz_RoutePost(HttpConnection& c, const char* page, int level, bool multipart, const FuzzFormBody& body) {
  c.route = HttpRoute{};
  c.route.path = page;
  c.route.looked_up = level >= 0;
  c.route.session_level = level;
  if (multipart) {
    c.route.boundary = " boundary=B";
    c.route.has_boundary = true;
  }
  c.body = body.buffer.get();
  c.body_length = static_cast<long>(body.size);
}

// Keeps a form that moves the web ports from closing or opening listeners.
inline void Fuzz_KeepListeners() {
  g_web.CloseAll = [] {};
  g_web.OpenListeners = [](std::uint16_t, std::uint16_t, int, int) {};
}
