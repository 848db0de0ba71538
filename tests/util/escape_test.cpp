/*
 * Runs one table of inputs through the three escapers, because each context gives other characters
 * a meaning. HTML text leaves '=' and the backtick alone, while an attribute encodes both. The
 * script form uses backslash escapes in place of entities and also covers control characters.
 */
#include "util/escape.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeTest, EachContextEscapesWhatItInterprets) {
  struct Case {
    std::string in;
    const char* text;
    const char* attribute;
    const char* js;
  };
  const Case cases[] = {
      {"plain text 123", "plain text 123", "plain text 123", "plain text 123"},
      {"<script>", "&lt;script&gt;", "&lt;script&gt;", "\\x3cscript\\x3e"},
      {"a&b", "a&amp;b", "a&amp;b", "a\\x26b"},
      {"'\"", "&#39;&quot;", "&#39;&quot;", "\\x27\\x22"},
      {"x=`y`", "x=`y`", "x&#61;&#96;y&#96;", "x=\\x60y\\x60"},
      {"back\\slash", "back\\slash", "back\\slash", "back\\x5cslash"},
      {"line\nbreak\t", "line\nbreak\t", "line\nbreak\t", "line\\x0abreak\\x09"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9", "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9", "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9",
       "\\u2028\\u2029\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escape_HtmlText(c.in), c.text) << c.in;
    EXPECT_EQ(Escape_HtmlAttribute(c.in), c.attribute) << c.in;
    EXPECT_EQ(Escape_JsInAttribute(c.in), c.js) << c.in;
  }
  // The explicit length of 4 keeps the zero byte, which a C string would lose.
  EXPECT_EQ(Escape_JsInAttribute(std::string("nul\0", 4)), "nul\\x00");
}

}  // namespace
