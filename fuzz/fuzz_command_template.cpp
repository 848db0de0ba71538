// Feeds arbitrary bytes as a command template (an installed file an
// administrator may edit) to the template formatter, with the values of the
// ESXi and the vCenter templates. A formatted template must be refused or
// formatted, never read past its values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view tmpl(reinterpret_cast<const char*>(data), size);
  const std::vector<TemplateArg> esx = {TemplateText("root"), TemplateText("p'w$(x)"), TemplateText("esx"),
                                        TemplateInteger(1)};
  const std::vector<TemplateArg> vcenter = {TemplateText("a"), TemplateText("b'"), TemplateText("c"),
                                            TemplateText("d"), TemplateText(""), TemplateText("f g")};
  std::string out;
  Template_Format(tmpl, esx, out);
  Template_Format(tmpl, vcenter, out);
  return 0;
}
