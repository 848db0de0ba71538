// Escaping of values at the place where they land in a page. Every value a
// provider writes into a page goes through the helper of its context, so no
// setting or request text can change the page's markup or script.
#pragma once

#include <string>
#include <string_view>

// For HTML element content: & < > " ' become character references.
std::string Escape_HtmlText(std::string_view text);

// For a quoted HTML attribute value: as Escape_HtmlText, and also ` and =,
// so the value stays inert even where a page forgets the quotes.
std::string Escape_HtmlAttribute(std::string_view text);

// For a JavaScript string literal (single or double quoted) inside an HTML
// attribute such as onclick: backslash, quotes, < > &, control characters and
// the line separators U+2028/U+2029 become \xNN or \uNNNN escapes. The result
// holds no character that HTML or the string literal would interpret.
std::string Escape_JsInAttribute(std::string_view text);
