// Our own formatter for command templates: unlike printf it knows exactly
// which conversions each template may use, so a stray or extra conversion
// in an edited template is refused instead of reading garbage. A small
// scanner of the shell's quoting tells the formatter where each conversion
// stands, so every value is quoted for that place.
#include "core/command_template.h"

#include <algorithm>
#include <string>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters after which a "#" starts a comment (the start of a word).
bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

}  // namespace

void ShellScanner::push(Frame f, std::uint16_t parens) {
  if (depth_ == kMaxDepth) {
    broken_ = true;
    return;
  }
  frames_[depth_] = f;
  parens_[depth_] = parens;
  ++depth_;
}

void ShellScanner::pop() {
  if (depth_ > 1) --depth_;
}

bool ShellScanner::in_backquote() const {
  for (std::size_t i = 1; i < depth_; ++i)
    if (frames_[i] == Frame::Backquote) return true;
  return false;
}

// The shell finds the end of a backquote substitution before it looks at the
// quotes inside, so an unescaped backquote closes it from any depth.
void ShellScanner::close_backquote() {
  while (depth_ > 1 && top() != Frame::Backquote) pop();
  pop();
}

void ShellScanner::start_here_doc() {
  if (pending_.empty()) return;
  push(Frame::HereDoc);
  line_.clear();
}

// Reads the delimiter word after "<<" or "<<-". Quoting inside the word only
// matters to what the body expands, and a value never lands in a body, so
// quote characters are dropped from the word.
void ShellScanner::feed_delimiter(char c) {
  if (!delimiter_started_ && word_.delimiter.empty()) {
    if (c == '<' && previous_ == '<') {  // "<<<" is a here-string, not a here-document
      reading_delimiter_ = false;
      previous_ = 'a';
      return;
    }
    if (c == '-' && !word_.strip_tabs && previous_ == '<') {
      word_.strip_tabs = true;
      previous_ = c;
      return;
    }
    if (is_blank(c)) {
      previous_ = c;
      return;
    }
  }
  if (c == '\'' || c == '"' || c == '\\') {
    delimiter_started_ = true;
    previous_ = c;
    return;
  }
  if (!ends_word(c)) {
    delimiter_started_ = true;
    word_.delimiter += c;
    previous_ = c;
    return;
  }
  reading_delimiter_ = false;
  if (delimiter_started_) {
    if (pending_.size() == kMaxPendingHereDocs) {
      broken_ = true;
      return;
    }
    pending_.push_back(word_);
  }
  feed_plain(c);
}

void ShellScanner::feed_plain(char c) {
  char previous = previous_;
  previous_ = c;
  if (escaped_) {
    escaped_ = false;
    previous_ = 'a';  // an escaped character is an ordinary one
    return;
  }
  switch (c) {
    case '\\': escaped_ = true; break;
    case '\'': push(Frame::Single); break;
    case '"': push(Frame::Double); break;
    case '`':
      if (in_backquote()) {
        close_backquote();
      } else {
        push(Frame::Backquote);
      }
      break;
    case '#':
      if (ends_word(previous)) push(Frame::Comment);
      break;
    case '(':
      if (previous == '$') {
        push(Frame::Substitution, 1);
      } else if (top() == Frame::Substitution) {
        ++parens_[depth_ - 1];
      }
      break;
    case ')':
      if (top() == Frame::Substitution && --parens_[depth_ - 1] == 0) pop();
      break;
    case '<':
      if (previous == '<') {
        reading_delimiter_ = true;
        delimiter_started_ = false;
        word_ = HereDoc{};
        previous_ = '<';
      }
      break;
    case '\n': start_here_doc(); break;
    default: break;
  }
}

void ShellScanner::Feed(char c) {
  if (broken_) return;
  if (reading_delimiter_) {
    feed_delimiter(c);
    return;
  }
  switch (top()) {
    case Frame::Top:
    case Frame::Substitution:
    case Frame::Backquote:
      feed_plain(c);
      break;
    case Frame::Double: {
      char previous = previous_;
      previous_ = c;
      if (escaped_) {
        escaped_ = false;
        previous_ = 'a';
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        pop();
      } else if (c == '`') {
        if (in_backquote()) {
          close_backquote();
        } else {
          push(Frame::Backquote);
        }
      } else if (c == '(' && previous == '$') {
        push(Frame::Substitution, 1);
      }
      break;
    }
    case Frame::Single:
      previous_ = c;
      if (c == '\'') {
        pop();
      } else if (c == '`' && in_backquote()) {
        close_backquote();
      }
      break;
    case Frame::Comment:
      previous_ = c;
      if (c == '\n') {
        pop();
        start_here_doc();
      }
      break;
    case Frame::HereDoc: {
      if (c != '\n') {
        if (line_.size() < 4096) line_ += c;
        break;
      }
      std::string_view line(line_);
      if (pending_.front().strip_tabs)
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      if (line == pending_.front().delimiter) {
        pending_.erase(pending_.begin());
        pop();
        start_here_doc();
      }
      line_.clear();
      previous_ = '\n';
      break;
    }
  }
}

ShellContext ShellScanner::Context() const {
  if (broken_ || reading_delimiter_ || escaped_ || in_backquote()) return ShellContext::Refused;
  switch (top()) {
    case Frame::Top:
    case Frame::Substitution:
      return previous_ == '$' ? ShellContext::Refused : ShellContext::Plain;
    case Frame::Double:
      return previous_ == '$' ? ShellContext::Refused : ShellContext::DoubleQuoted;
    case Frame::Single: return ShellContext::SingleQuoted;
    case Frame::Comment: return ShellContext::Comment;
    default: return ShellContext::Refused;
  }
}

std::string Template_ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string Template_DoubleQuoteEscape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

namespace {

// The value as it is written where the scanner stands; false when no
// quoting holds there.
bool quote_for(ShellContext context, std::string_view text, std::string& value) {
  switch (context) {
    case ShellContext::Plain: value = Template_ShellQuote(text); return true;
    case ShellContext::DoubleQuoted: value = Template_DoubleQuoteEscape(text); return true;
    case ShellContext::Comment: {
      std::string flat(text);
      for (char& c : flat)
        if (c == '\n') c = ' ';
      value = Template_ShellQuote(flat);
      return true;
    }
    default: return false;
  }
}

bool same_frames(std::span<const ShellScanner::Frame> a, std::span<const ShellScanner::Frame> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

int Template_Format(std::string_view tmpl, std::span<const TemplateArg> args, std::string& out,
                    ShellScanner* scanner, std::vector<std::pair<std::size_t, std::size_t>>* value_spans) {
  out.clear();
  ShellScanner local;
  ShellScanner& scan = scanner ? *scanner : local;
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%') {
      out += c;
      scan.Feed(c);
      continue;
    }
    std::string_view rest = tmpl.substr(i + 1);
    if (rest.starts_with('%')) {
      out += '%';
      scan.Feed('%');
      i += 1;
      continue;
    }
    TemplateArg::Kind wanted;
    if (rest.starts_with("ls")) {
      wanted = TemplateArg::Kind::Text;
      i += 2;
    } else if (rest.starts_with('s')) {
      wanted = TemplateArg::Kind::Text;
      i += 1;
    } else if (rest.starts_with('d')) {
      wanted = TemplateArg::Kind::Integer;
      i += 1;
    } else {
      return 0;
    }
    if (next_arg >= args.size() || args[next_arg].kind != wanted) return 0;
    const TemplateArg& arg = args[next_arg++];
    std::string value;
    if (wanted == TemplateArg::Kind::Integer) {
      // A number needs no quoting wherever it stands.
      value = std::to_string(arg.integer);
    } else if (!quote_for(scan.Context(), arg.text, value)) {
      return 0;
    }
    // The quoted value must leave the script's structure as it found it.
    auto before = scan.Frames();
    std::vector<ShellScanner::Frame> frames(before.begin(), before.end());
    scan.Feed(value);
    if (scan.Broken() || !same_frames(frames, scan.Frames())) return 0;
    if (value_spans) value_spans->emplace_back(out.size(), out.size() + value.size());
    out += value;
  }
  return 1;
}
