// The record through which page code hands text to the web server, and the
// account level of the request being handled. Value providers format a
// template variable's value into it; form handlers leave their answer in it.
// Both are single shared records, valid while one request is handled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

struct HttpConnection;

// Capacity of WebReply::text, terminator included.
inline constexpr std::size_t kWebReplyTextSize = 4096;

struct WebReply {
  int client_family = 0;                        // AF_INET or AF_INET6 of the request's client
  std::array<std::uint8_t, 16> client_addr{};   // IPv4: 4 address bytes, then zeros
  std::uint16_t length = 0;                     // strlen(text) + 1; 0 when empty
  char text[kWebReplyTextSize] = {};            // a variable's value or a form's answer
};

// The one reply record of the server.
extern WebReply web_reply;

// Account level of the request's session (0, 1, 2), or -1 when the last
// cookie lookup found none.
extern int session_level;

// The address of the request's client as text ("" when it has none).
std::string WebReply_ClientText();

// Empties the text (length 0).
void WebReply_Clear();

// Sets the text, cut to kWebReplyTextSize - 1 bytes, and its length.
void WebReply_Set(std::string_view text);

// Provider convention in one call: sets the text as WebReply_Set does and
// writes the (possibly cut) text to out. A null out only sets the text.
void WebReply_Emit(std::FILE* out, std::string_view text);

// Value provider: writes the value of template variable `name` to `out`
// (nothing for a name it does not know). `pairs` holds 2 * pair_count
// pointers: entry 2k is a query parameter's name, 2k + 1 its value, both as
// they came in the query (not decoded, not escaped).
using DeviceValueCallback = void (*)(std::FILE* out, const char* name, int pair_count, const char* const* pairs);

// Form handler for every posted page that is not a system page; leaves its
// answer in web_reply.text.
using DeviceFormCallback = void (*)(HttpConnection* connection);
