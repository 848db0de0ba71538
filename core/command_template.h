// Formatting of command templates. A template is a shell script with
// conversions that take the settings in a fixed order: "%s" or "%ls" a text,
// "%d" the one integer, "%%" a percent sign. Each text is quoted for the
// shell context its conversion stands in, so no setting can change what the
// script runs:
//   - outside quotes: as one single-quoted word ('it'\''s');
//   - inside double quotes: with \, $, ` and " escaped by a backslash;
//   - in a comment: single-quoted, line feeds turned into spaces.
// A text conversion inside single quotes, inside backquotes or a here-document,
// right after a backslash or a "$", is refused, as is a template with any
// other conversion or with more conversions than arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TemplateArg {
  enum class Kind { Text, Integer } kind;
  std::string_view text;  // Kind::Text
  long integer = 0;       // Kind::Integer
};

inline TemplateArg TemplateText(std::string_view text) { return {TemplateArg::Kind::Text, text, 0}; }
inline TemplateArg TemplateInteger(long value) { return {TemplateArg::Kind::Integer, {}, value}; }

// Where a conversion stands, as far as quoting goes.
enum class ShellContext { Plain, DoubleQuoted, SingleQuoted, Comment, Refused };

// Follows the quoting structure of a POSIX shell script one character at a
// time: quotes, backslashes, comments, $( ) and backquote substitutions and
// here-documents. What it does not understand it reports as Refused, so a
// value is only ever inserted where its quoting is known to hold.
class ShellScanner {
 public:
  enum class Frame : std::uint8_t { Top, Substitution, Backquote, Double, Single, Comment, HereDoc };

  void Feed(char c);
  void Feed(std::string_view text) {
    for (char c : text) Feed(c);
  }
  ShellContext Context() const;
  // The nesting of quotes and substitutions, outermost first.
  std::span<const Frame> Frames() const { return {frames_.data(), depth_}; }
  bool Broken() const { return broken_; }

 private:
  static constexpr std::size_t kMaxDepth = 32;
  static constexpr std::size_t kMaxPendingHereDocs = 4;
  struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;
  };
  Frame top() const { return frames_[depth_ - 1]; }
  void push(Frame f, std::uint16_t parens = 0);
  void pop();
  bool in_backquote() const;
  void close_backquote();
  void feed_plain(char c);
  void feed_delimiter(char c);
  void start_here_doc();

  std::array<Frame, kMaxDepth> frames_{Frame::Top};
  std::array<std::uint16_t, kMaxDepth> parens_{};
  std::size_t depth_ = 1;
  bool escaped_ = false;
  char previous_ = '\n';
  bool broken_ = false;
  // A here-document operator whose delimiter word is being read.
  bool reading_delimiter_ = false;
  bool delimiter_started_ = false;
  HereDoc word_;
  std::vector<HereDoc> pending_;
  std::string line_;
};

// The text as one shell word: in single quotes, embedded quotes as '\''.
std::string Template_ShellQuote(std::string_view text);

// The text for the inside of double quotes: \, $, ` and " escaped.
std::string Template_DoubleQuoteEscape(std::string_view text);

// Formats the template into out (cleared first). Returns 1 on success, 0 when
// the template holds a conversion that the arguments or its shell context do
// not allow. With a scanner, the template continues the script it has
// scanned so far (a second pass of a split template) and the scanner is left
// at the end of the output. With value_spans, the [begin, end) offsets of
// every inserted value in out are stored there.
int Template_Format(std::string_view tmpl, std::span<const TemplateArg> args, std::string& out,
                    ShellScanner* scanner = nullptr,
                    std::vector<std::pair<std::size_t, std::size_t>>* value_spans = nullptr);
