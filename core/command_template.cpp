// Our own formatter for command templates: unlike printf it knows exactly
// which conversions each template may use, so a stray or extra conversion
// in an edited template is refused instead of reading garbage.
#include "core/command_template.h"

#include <string>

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

int Template_Format(std::string_view tmpl, std::span<const TemplateArg> args, std::string& out) {
  out.clear();
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%') {
      out += c;
      continue;
    }
    std::string_view rest = tmpl.substr(i + 1);
    if (rest.starts_with('%')) {
      out += '%';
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
    if (wanted == TemplateArg::Kind::Text) {
      out += Template_ShellQuote(arg.text);
    } else {
      out += std::to_string(arg.integer);
    }
  }
  return 1;
}
