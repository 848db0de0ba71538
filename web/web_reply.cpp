// The shared reply record and session level of the request being handled.
#include "web/web_reply.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

// Keeps one text at a time: setting or emitting a new one overwrites the last.
WebReply web_reply;
int session_level = -1;

std::string WebReply_ClientText() {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = web_reply.client_family == AF_INET6 ? AF_INET6 : AF_INET;
  if (!::inet_ntop(family, web_reply.client_addr.data(), text, sizeof text)) return {};
  return text;
}

void WebReply_Clear() {
  web_reply.length = 0;
  web_reply.text[0] = '\0';
}

void WebReply_Set(std::string_view text) {
  const std::size_t n = std::min(text.size(), kWebReplyTextSize - 1);
  std::memcpy(web_reply.text, text.data(), n);
  web_reply.text[n] = '\0';
  // Counts the terminator: "OK" gives 3, a cut text 4096.
  web_reply.length = static_cast<std::uint16_t>(n + 1);
}

void WebReply_Emit(std::FILE* out, std::string_view text) {
  WebReply_Set(text);
  // Length 1 is the terminator alone, so an empty text writes nothing.
  if (out != nullptr && web_reply.length > 1) std::fwrite(web_reply.text, 1, web_reply.length - 1u, out);
}
