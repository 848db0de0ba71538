// Page templates. A page under the web root carries variables written
// "<% NAME %>" (one space inside each bracket); expansion copies the page to
// a new temporary file with every variable replaced by its value. Values come
// from the request's query pairs (HTML-escaped, they win over everything),
// the message page texts on the message page, and otherwise the value
// provider (the system pages, which pass other names on to the device pages).
//
// The other direction: a form handler's answer text in web_reply becomes one
// of the redirect responses (Template_AnswerResponse).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "web/web_reply.h"

// Longest variable name that is resolved; longer ones are copied as text.
inline constexpr std::size_t kTemplateNameMax = 512;
// Most query pairs taken from a query.
inline constexpr int kTemplateQueryPairs = 16;

// Capacities of the message page texts, terminator included.
inline constexpr std::size_t kMessagePathSize = 128;
inline constexpr std::size_t kMessageTitleSize = 128;
inline constexpr std::size_t kMessageBodySize = 256;

// The texts of the message page, kept between requests (empty at start).
struct MessageTexts {
  char path[kMessagePathSize] = {};    // ERR_PATH: script statement of the button
  char title[kMessageTitleSize] = {};  // ERR_TITLE
  char body[kMessageBodySize] = {};    // ERR_MSG (HTML)
};
const MessageTexts& Template_Messages();
// Sets the three texts, each cut to its capacity less one; null keeps a text.
void Template_SetMessages(const char* path, const char* title, const char* body);

// The provider asked for every name that is no query pair (SystemPage_Value
// in the agent). Null, the default, writes nothing for such names.
void Template_SetValueProvider(DeviceValueCallback provider);
DeviceValueCallback Template_ValueProvider();

// Expands the page text (up to its first NUL byte) into out. `query` is the
// request's query without the '?' (null: none); message_page enables the
// ERR_TITLE, ERR_MSG and ERR_PATH names. Pure apart from the provider.
void Template_ExpandText(std::string_view page, const char* query, int message_page, std::FILE* out);

// Expands the page file at page_path ('\' read as '/') into a new file in the
// temporary directory, created exclusively with mode 0600, and stores its
// path in out_path (cut to out_size - 1). Returns 1, or 0 when the page
// cannot be read or the file cannot be created (out_path is then empty). The
// caller removes the file when its connection ends.
int Template_Expand(const char* page_path, const char* query, int message_page, char* out_path, std::size_t out_size);

// Turns a form handler's answer into response bytes: "OK" with "Redirect=",
// "Set Cookie: ", "Message: " (fills the message texts), "Resp: " and the
// generic error page. `base` is Http_RedirectBase of the request, `referer`
// its Referer header (null: none), tls 1 on an HTTPS connection. An empty
// result means no response is sent. Every response closes the connection.
std::string Template_AnswerResponse(const char* answer, std::string_view base, const char* referer, int tls);
