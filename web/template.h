// Page templates. A page under the web root carries variables written
// "<% NAME %>" (one space inside each bracket); expansion copies the page to
// a new temporary file with every variable replaced by its value. Values come
// from the request's query pairs (they win over everything), the message page
// texts on the message page, and otherwise the value provider (the system
// pages, which pass other names on to the device pages).
//
// A value lands only where it stays inert: element text, or a quoted
// attribute value that is no event handler or style, and at the start of a
// URL attribute only a path on this server. In a script or style body, a
// comment, a tag or attribute name or an unquoted value nothing is written.
// A query pair stands only for a query variable of the page (a name that
// begins with a lower-case letter), HTML-escaped; the agent's own values
// (names in capitals) never come from the query.
//
// The other direction: a form handler's answer text in web_reply becomes one
// of the redirect responses (Template_AnswerResponse); every redirect goes to
// one of the agent's own pages (Template_AgentPath). A message answer is
// kept for the one who caused it (Template_SetAnswerOwner), and only they
// see it on the message page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "web/web_reply.h"

struct stat;

// Longest variable name that is resolved; longer ones are copied as text.
inline constexpr std::size_t kTemplateNameMax = 512;
// Most query pairs taken from a query.
inline constexpr int kTemplateQueryPairs = 16;

// Capacities of the message page texts, terminator included.
inline constexpr std::size_t kMessagePathSize = 128;
inline constexpr std::size_t kMessageTitleSize = 128;
inline constexpr std::size_t kMessageBodySize = 256;

// ERR_PATH when the message names no page: the button goes back.
inline constexpr char kMessageBack[] = "#back";

// Message answers kept for sessions and, apart, for client addresses
// without a session; a new one replaces its owner's, else the oldest of its
// kind, so no client without a session can push out a session's answer.
inline constexpr int kSessionAnswerSlots = 16;
inline constexpr int kAddressAnswerSlots = 16;

// The texts of the message page, kept between requests (with none kept, no
// title or text, and a button that goes back).
struct MessageTexts {
  char path[kMessagePathSize] = "#back";    // ERR_PATH: the button's page (one of Template_AgentPath) or kMessageBack
  char title[kMessageTitleSize] = {};  // ERR_TITLE
  char body[kMessageBodySize] = {};    // ERR_MSG (HTML)
};
// Who the answers of the request being handled belong to: the session's
// identifier (null or empty: none) and the client's address (16 bytes).
// A message answer is kept for the session, or without one for the
// address; the message page shows the newest answer kept for either, and
// with none kept for them the empty texts. Until it is first called the
// owner is no session at the all-zero address.
void Template_SetAnswerOwner(const char* session, const std::uint8_t* address);
// The texts the message page shows the current owner.
const MessageTexts& Template_Messages();
// Sets the three texts of the current owner's answer, each cut to its
// capacity less one; null keeps a text.
void Template_SetMessages(const char* path, const char* title, const char* body);

// The provider asked for every name that is no query pair (SystemPage_Value
// in the agent). Null, the default, writes nothing for such names.
void Template_SetValueProvider(DeviceValueCallback provider);
DeviceValueCallback Template_ValueProvider();

// Expands the page text (up to its first NUL byte) into out. `query` is the
// request's query without the '?' (null: none); message_page enables the
// ERR_TITLE, ERR_MSG and ERR_PATH names. Pure apart from the provider.
void Template_ExpandText(std::string_view page, const char* query, int message_page, std::FILE* out);

// Expands the page file at page_path ('\\' read as '/') into out, in memory.
// The file comes from the file cache (web/static_cache.h) and its pieces
// are kept with it, so a page is parsed again only after its file changed;
// `looked` is the request's stat of the file (null: the cache takes one).
// Returns 1, or 0 when the page cannot be read (out is then empty).
int Template_Expand(const char* page_path, const char* query, int message_page, std::string& out,
                    const struct stat* looked = nullptr);

// 1 when path is one of the agent's own pages that a form answer may send
// the browser to (a fixed list), else 0.
int Template_AgentPath(std::string_view path);

// Turns a form handler's answer into response bytes: "OK" with "Redirect=",
// "Set Cookie: ", "Message: " (fills the current owner's message texts), "Resp: " and the
// generic error page. A redirect target that is not Template_AgentPath counts
// as none: "OK" and "Resp: " then send nothing, the message page's button
// goes back (kMessageBack). `base` is put before every Location path (the
// server passes an empty one: a path on the server asked), `referer` the
// request's Referer header (null: none; only its path is used), tls 1 on an
// HTTPS connection. An empty
// result means no response is sent. Every response closes the connection.
std::string Template_AnswerResponse(const char* answer, std::string_view base, const char* referer, int tls);
