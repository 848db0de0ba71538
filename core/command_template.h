// Formatting of command templates. A template is a shell script with
// conversions that take the settings in a fixed order: "%s" or "%ls" a text,
// "%d" the one integer, "%%" a percent sign. Texts are inserted shell-quoted,
// so no setting can change what the script runs. A template with any other
// conversion, or with more conversions than arguments, is refused.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct TemplateArg {
  enum class Kind { Text, Integer } kind;
  std::string_view text;  // Kind::Text
  long integer = 0;       // Kind::Integer
};

inline TemplateArg TemplateText(std::string_view text) { return {TemplateArg::Kind::Text, text, 0}; }
inline TemplateArg TemplateInteger(long value) { return {TemplateArg::Kind::Integer, {}, value}; }

// The text as one shell word: in single quotes, embedded quotes as '\''.
std::string Template_ShellQuote(std::string_view text);

// Formats the template into out (cleared first). Returns 1 on success, 0 when
// the template holds a conversion that the arguments do not allow.
int Template_Format(std::string_view tmpl, std::span<const TemplateArg> args, std::string& out);
