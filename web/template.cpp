// Page template expansion and the mapping of form answers to redirects.
#include "web/template.h"

namespace {
MessageTexts g_messages;
DeviceValueCallback g_provider = nullptr;
}  // namespace

const MessageTexts& Template_Messages() { return g_messages; }

void Template_SetMessages(const char* /*path*/, const char* /*title*/, const char* /*body*/) {}

void Template_SetValueProvider(DeviceValueCallback provider) { g_provider = provider; }

DeviceValueCallback Template_ValueProvider() { return g_provider; }

void Template_ExpandText(std::string_view /*page*/, const char* /*query*/, int /*message_page*/, std::FILE* /*out*/) {}

int Template_Expand(const char* /*page_path*/, const char* /*query*/, int /*message_page*/, char* out_path,
                    std::size_t out_size) {
  if (out_size > 0) out_path[0] = '\0';
  return 0;
}

std::string Template_AnswerResponse(const char* /*answer*/, std::string_view /*base*/, const char* /*referer*/,
                                    int /*tls*/) {
  return {};
}
