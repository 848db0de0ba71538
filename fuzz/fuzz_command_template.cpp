// Feeds arbitrary bytes as a command template (an installed file an
// administrator may edit) to the template formatter, with the values of the
// ESXi and the vCenter templates. A template must be refused or formatted,
// never read past its values; and in a formatted script every value must be
// a self-contained stretch: scanned afresh, the script's quoting never closes
// inside a value what was open before it, and is the same after the value as
// before it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command_template.h"

namespace {

using Frames = std::vector<ShellScanner::Frame>;

Frames frames_of(const ShellScanner& s) { return Frames(s.Frames().begin(), s.Frames().end()); }

void check_structure(const std::string& out, const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                     const ShellScanner& formatter_end) {
  ShellScanner scan;
  std::size_t at = 0;
  for (const auto& [begin, end] : spans) {
    if (begin < at || end < begin || end > out.size()) std::abort();
    scan.Feed(std::string_view(out).substr(at, begin - at));
    Frames before = frames_of(scan);
    for (std::size_t i = begin; i < end; ++i) {
      scan.Feed(out[i]);
      Frames now = frames_of(scan);
      // Never below, nor beside, the context the value was put in.
      if (now.size() < before.size() || !std::equal(before.begin(), before.end(), now.begin())) std::abort();
    }
    if (frames_of(scan) != before) std::abort();
    at = end;
  }
  scan.Feed(std::string_view(out).substr(at));
  if (!scan.Broken() && frames_of(scan) != frames_of(formatter_end)) std::abort();
}

void format_and_check(std::string_view tmpl, const std::vector<TemplateArg>& args) {
  std::string out;
  ShellScanner scanner;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (Template_Format(tmpl, args, out, &scanner, &spans)) check_structure(out, spans, scanner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view tmpl(reinterpret_cast<const char*>(data), size);
  const std::vector<TemplateArg> esx = {TemplateText("root"), TemplateText("p'w$(x)"), TemplateText("e\"s`x\\"),
                                        TemplateInteger(1)};
  const std::vector<TemplateArg> vcenter = {TemplateText("a\nb"), TemplateText("b'"),     TemplateText("#c"),
                                            TemplateText("d)"),   TemplateText("<<EOF"), TemplateText("f g")};
  format_and_check(tmpl, esx);
  format_and_check(tmpl, vcenter);
  return 0;
}
