// Response bytes and the MIME table.
#include "web/http_response.h"

const std::array<MimeType, kMimeTypeCount> kMimeTypes = {{
    {".asp", 4, "text/html", true, true},
}};

const MimeType& Mime_ForPath(std::string_view /*path*/) { return kMimeTypes[0]; }

std::string Http_DateText(std::time_t /*when*/) { return {}; }

std::string Http_FileResponse(const MimeType& /*mime*/, long /*length*/, std::string_view /*date_text*/) { return {}; }

std::string Http_ErrorResponse(int /*status*/, std::string_view /*reason*/, std::string_view /*text*/) { return {}; }

std::string Http_HttpsRedirect(const char* /*host*/, int /*https_port*/, const char* /*query*/) { return {}; }

std::string Http_FormRedirect(std::string_view /*base*/, std::string_view /*target*/) { return {}; }

std::string Http_CookieRedirect(std::string_view /*base*/, std::string_view /*target*/, std::string_view /*cookie*/,
                                int /*tls*/) {
  return {};
}

std::string Http_RefererRedirect(std::string_view /*referer*/, std::string_view /*answer*/,
                                 std::string_view /*args*/) {
  return {};
}

std::string Http_RedirectBase(const char* /*referer*/, const char* /*host*/, int /*tls*/) { return {}; }
