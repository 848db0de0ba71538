/*
 * Feeds form bodies to Form_Parse and checks the fields it leaves in the global FormFields table,
 * then runs the lookup and the markup check on that table. A field holds pointers into the body,
 * so the fixture keeps its copy in storage_ until the next parse replaces it. Form_Find and
 * Form_RejectMarkup work on what the last parse left, which is why a parse comes before each group
 * of checks.
 */
#include "web/form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/web_reply.h"

namespace {

// Parses a copy of the body (kept alive for the fields) and returns the
// fields as "name=value" texts; multipart values by their exact length.
class FormTest : public ::testing::Test {
 protected:
  std::vector<std::string> parse(const std::string& body, const char* boundary = nullptr) {
    storage_.assign(body.begin(), body.end());
    // The NUL lies behind the body and is not part of the length handed to the parser.
    storage_.push_back('\0');
    Form_Parse(storage_.data(), body.size(), boundary);
    std::vector<std::string> out;
    for (int i = 0; i < FormFieldCount; ++i) {
      const FormField& f = FormFields[static_cast<std::size_t>(i)];
      // value_end points at the last byte, not behind it, hence the + 1; an empty multipart value
      // has value_end = value - 1 and comes out with length 0. It is null for URL-encoded fields,
      // whose value is a C string.
      std::string value = f.value_end ? std::string(f.value, static_cast<std::size_t>(f.value_end - f.value + 1))
                                      : std::string(f.value);
      out.push_back(std::string(f.name) + "=" + value);
    }
    return out;
  }
  // A member and not a local of parse, because tests read FormFields after parse has returned.
  std::vector<char> storage_;
};

using Fields = std::vector<std::string>;

// Plus signs and escapes must not be decoded one over the other: in 1+2%2B3 the first plus becomes
// a blank, while the one that comes out of %2B stays a plus.
TEST_F(FormTest, UrlEncodedBodies) {
  struct Case {
    std::string body;
    Fields fields;
  };
  const Case cases[] = {
      {"a=1&b=2", {"a=1", "b=2"}},
      {"a=1&b", {"a=1"}},                                   // no '=': not counted
      {"x=1+2%2B3", {"x=1 2+3"}},
      {"x=%2b%2F%zz%4", {"x=+/%zz%4"}},                      // either case; bad escapes kept
      {"k=QUJD==", {"k=QUJD=="}},                            // Base64 padding stays in one field
      {"a=1&\r\nb=2\r\n", {"a=1", "b=2"}},                   // CR LF after '&' skipped, CR ends the last
      {"a=&=b", {"a=", "=b"}},
      {"", {}},
      {"USR_ACCOUNT=admin&USR_PASSWD=p%40ss+word&SYS_UCTOKEN=0f3c", {"USR_ACCOUNT=admin", "USR_PASSWD=p@ss word",
                                                                      "SYS_UCTOKEN=0f3c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.body), c.fields) << c.body;
}

// The limit is 2047 characters as sent: %41 and 2044 letters are decoded, one letter more leaves
// the whole value raw. Of the 301 fields f0 to f300 the last one is dropped.
TEST_F(FormTest, LongValuesStayUndecodedAndTheTableHoldsThreeHundred) {
  const std::string at_limit = "%41" + std::string(2044, 'x');
  const std::string over = "%41" + std::string(2045, 'x');
  EXPECT_EQ(parse("v=" + at_limit), Fields{"v=A" + std::string(2044, 'x')});
  EXPECT_EQ(parse("v=" + over), Fields{"v=" + over});
  std::string body;
  for (int i = 0; i < 301; ++i) body += "f" + std::to_string(i) + "=" + std::to_string(i) + "&";
  const Fields fields = parse(body);
  ASSERT_EQ(fields.size(), 300u);
  EXPECT_EQ(fields.back(), "f299=299");
}

// A body as curl -F sends it: a text field and a file whose content holds
// CR LF pairs, a NUL byte and text that looks like a part header.
const std::string kCurlBoundary = "------------------------d74496d66958873e";
// The length is given because the literal holds a NUL byte, where a C-string constructor would
// stop.
const std::string kFileContent = std::string("line1\r\nline2\0bin\r\n\r\nContent-Disposition: x\r\n", 43);

// Each delimiter is two dashes and the boundary, with two more dashes on the last. The CR LF in
// front of a delimiter belongs to it and not to the value, so the part named empty has no bytes at
// all.
std::string curl_body() {
  return "--" + kCurlBoundary + "\r\n"
         "Content-Disposition: form-data; name=\"SYS_UCTOKEN\"\r\n\r\n"
         "abc123\r\n"
         "--" + kCurlBoundary + "\r\n"
         "Content-Disposition: form-data; name=\"CFG_FILE\"; filename=\"agent.ini\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         kFileContent + "\r\n"
         "--" + kCurlBoundary + "\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
         "\r\n"
         "--" + kCurlBoundary + "--\r\n";
}

TEST_F(FormTest, MultipartKeepsFileContentByteForByte) {
  const std::string param = " boundary=" + kCurlBoundary;
  EXPECT_EQ(parse(curl_body(), param.c_str()),
            (Fields{"SYS_UCTOKEN=abc123", "CFG_FILE=" + kFileContent, "empty="}));
  const FormField& file = FormFields[1];
  ASSERT_NE(file.filename, nullptr);
  EXPECT_STREQ(file.filename, "agent.ini");
  EXPECT_EQ(file.value_end - file.value + 1, static_cast<long>(kFileContent.size()));
  EXPECT_EQ(FormFields[0].filename, nullptr);
  EXPECT_STREQ(FormFields[0].value, "abc123");  // text fields read as C strings
  EXPECT_EQ(FormFields[2].value_end, FormFields[2].value - 1);
}

TEST_F(FormTest, MultipartBoundaryForms) {
  // As Chromium sends it, and the same parts announced by a "MIME:" line.
  const std::string chromium =
      "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
      "Content-Disposition: form-data; name=\"INF_NAME\"\r\n\r\n"
      "ups room\r\n"
      "------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n";
  EXPECT_EQ(parse(chromium, " boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW"), Fields{"INF_NAME=ups room"});
  EXPECT_EQ(parse(chromium, " boundary=\"----WebKitFormBoundary7MA4YWxkTrZu0gW\""), Fields{"INF_NAME=ups room"});
  // Without a boundary argument the body may name it in a first line, but only with a capital B in
  // Boundary and a line end of CR LF or LF behind it; otherwise no field is found.
  EXPECT_EQ(parse("MIME: Boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW\r\n" + chromium), Fields{"INF_NAME=ups room"});
  EXPECT_EQ(parse("MIME: Boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW\n" + chromium), Fields{"INF_NAME=ups room"});
  EXPECT_EQ(parse("MIME: boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW\n" + chromium), Fields{});
  EXPECT_EQ(parse("MIME: Boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW" + chromium), Fields{});
  EXPECT_EQ(parse(chromium, " boundary"), Fields{});
  EXPECT_EQ(parse(chromium, " boundary=other"), Fields{});
}

// Fields finished before the misfit are kept, so the good part gives a=1 while the part after it
// is dropped. An unfinished last part, with no delimiter behind its value, does not count.
TEST_F(FormTest, MalformedMultipartStopsAtTheFirstMisfit) {
  const std::string d = "--B";
  const std::string good = d + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  struct Case {
    const char* label;
    std::string body;
    Fields fields;
  };
  const Case cases[] = {
      {"type first", good + d + "\r\nContent-Type: text/plain\r\n\r\n2\r\n" + d + "--", {"a=1"}},
      {"no closing delimiter", good + d + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2", {"a=1"}},
      {"no blank line", good + d + "\r\nContent-Disposition: form-data; name=\"b\"\r\n2\r\n" + d, {"a=1"}},
      {"lower-case header", d + "\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + d, {}},
      {"unquoted values", d + "\r\nContent-Disposition: form-data; name=a; filename=f.txt\r\n\r\nx\r\n" + d,
       {"a=x"}},
      {"unterminated quote", d + "\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n" + d, {"=x"}},
      {"other key first", d + "\r\nContent-Disposition: form-data; size=1; name=\"a\"\r\n\r\nx\r\n" + d, {"=x"}},
      {"delimiter right after headers", d + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + d, {}},
      {"no delimiter", "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.body, " boundary=B"), c.fields) << c.label;
}

// The comparison takes in the closing NUL of a name shorter than seven: USR_PASSWD finds USR_PAS,
// as all seven characters agree, but USR_PA ends where the field has an S and finds nothing.
TEST_F(FormTest, FindComparesTheFirstSevenCharacters) {
  parse("USR_PAS=1&SYS_UCTOKEN=t&ab=2&abc=3");
  EXPECT_EQ(Form_Find("USR_PASSWD"), 0);
  EXPECT_EQ(Form_Find("SYS_UCTOKEN"), 1);
  EXPECT_EQ(Form_Find("SYS_UCT"), 1);
  EXPECT_EQ(Form_Find("abc"), 3);   // short names compare whole
  EXPECT_EQ(Form_Find("ab"), 2);
  EXPECT_EQ(Form_Find("USR_PA"), -1);
  EXPECT_EQ(Form_Find("nothing"), -1);
}

TEST_F(FormTest, RejectMarkupFindsForbiddenCharacters) {
  for (const char* bad : {"%3C", "%3E", "%26", "'", "%22"}) {
    WebReply_Clear();
    // The & has to arrive as %26, since a plain one would start a new field.
    parse(std::string("INF_NAME=ups") + bad + "&INF_LOCATION=ok");
    EXPECT_EQ(Form_RejectMarkup({"INF_NAME"}), 1) << bad;
    EXPECT_STREQ(web_reply.text, kFormMarkupAnswer);
    EXPECT_EQ(web_reply.length, sizeof kFormMarkupAnswer);
    EXPECT_EQ(Form_RejectMarkup({"INF_LOCATION"}), 0) << bad;
  }
  WebReply_Clear();
  parse("INF_NAMEX=a<b&CFG_DEV1=ok&CFG_DEV2=a\"b");
  EXPECT_EQ(Form_RejectMarkup({"INF_NAME"}), 1);            // seven characters agree
  EXPECT_EQ(Form_RejectMarkup({"CFG_DEVICE_NAME"}), 1);     // any CFG_DEV field
  EXPECT_EQ(Form_RejectMarkup({"SYS_UCTOKEN", "X"}), 0);
  // More than 15 names: rejected without an answer.
  WebReply_Clear();
  const std::vector<const char*> many(16, "nothing");
  EXPECT_EQ(Form_RejectMarkup(std::span<const char* const>(many)), 1);
  EXPECT_EQ(web_reply.length, 0);
  // A multipart value is examined over its whole length, past a NUL byte.
  const char raw[] = "--B\r\nContent-Disposition: form-data; name=\"INF_NAME\"\r\n\r\nok\0<\r\n--B--";
  // sizeof raw - 1 leaves out the literal's closing NUL but keeps the one inside the value.
  parse(std::string(raw, sizeof raw - 1), " boundary=B");
  ASSERT_EQ(FormFieldCount, 1);
  EXPECT_EQ(Form_RejectMarkup({"INF_NAME"}), 1);
}

}  // namespace
