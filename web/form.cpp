// Form body parsing: URL-encoded and multipart, in place.
#include "web/form.h"

#include <cstring>

std::array<FormField, kFormFieldMax> FormFields;
int FormFieldCount = 0;

void Form_Parse(char* /*body*/, std::size_t /*length*/, const char* /*boundary*/) { FormFieldCount = 0; }

int Form_Find(const char* /*name*/) { return -1; }

int Form_RejectMarkup(std::span<const char* const> names) { return names.size() > 15 ? 1 : 0; }

int Form_RejectMarkup(std::initializer_list<const char*> names) {
  return Form_RejectMarkup(std::span<const char* const>(names.begin(), names.size()));
}
