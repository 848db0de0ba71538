// The monitoring endpoints' responses: refused ones carry no data, allowed
// ones are rendered from one snapshot taken for the request.
#include "web/status_api.h"

#include <arpa/inet.h>

#include <ctime>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "eventlog/event_log.h"
#include "web/http_response.h"
#include "web/status_access.h"
#include "web/status_render.h"
#include "web/status_snapshot.h"

namespace {

StatusFailures g_failures;

std::string address_text(int family, const std::array<std::uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, address.data(), text, sizeof text)) return "?";
  return text;
}

void log_summary(const StatusFailureSlot& slot) {
  if (!slot.used || slot.counted == 0) return;
  const std::string count = std::to_string(slot.counted);
  const std::string from = address_text(slot.family, slot.address);
  EventLog_Add("0.0.0.0", 2, "%s more status requests with a wrong token from %s within one minute.", count.c_str(),
               from.c_str(), nullptr);
}

void count_failure(int family, const std::array<std::uint8_t, 16>& address, std::int64_t now) {
  StatusFailureSlot summary;
  const bool first = g_failures.Count(family, address, now, &summary);
  log_summary(summary);
  if (first) {
    const std::string from = address_text(family, address);
    EventLog_Add("0.0.0.0", 2, "Status request with a wrong token from %s.", from.c_str(), nullptr);
  }
}

}  // namespace

void StatusApi_Tick(std::int64_t now) {
  StatusFailureSlot summary;
  while (g_failures.TakeDue(now, &summary)) log_summary(summary);
}

std::string StatusApi_Response(const HttpRoute& route, const HttpRequestHead& head, int family,
                               const std::array<std::uint8_t, 16>& address, std::int64_t now) {
  StatusAccessRules rules;
  rules.enabled = g_settings.metrics_enable != 0;
  rules.token = std::string_view(g_settings.metrics_token.data());
  rules.allow = std::string_view(g_settings.metrics_allow.data());
  StatusClient client;
  client.family = family;
  client.address = address;
  client.authorization = head.authorization;
  client.session_level = route.looked_up ? route.session_level : -1;
  const bool metrics = route.kind == HttpRouteKind::kMetrics;
  // Only a request that carries a token can guess one: those of an address
  // that failed too often this second are refused before any comparison.
  const bool presented = head.authorization.data() != nullptr && client.session_level < 0 && rules.enabled;
  if (presented && !g_failures.Allowed(family, address, now)) {
    count_failure(family, address, now);
    return Http_ErrorResponse(429, "Too Many Requests", "Too many wrong tokens from this address; try again later.");
  }
  const StatusAccess access = metrics ? StatusAccess_Metrics(rules, client) : StatusAccess_Api(rules, client);
  if (access == StatusAccess::kUnauthorized && presented) count_failure(family, address, now);
  switch (access) {
    case StatusAccess::kDisabled:
      return Http_ErrorResponse(404, "Not Found", "The metrics are off ([Metrics] Enable=Yes in agent.ini).");
    case StatusAccess::kUnauthorized:
      return Http_UnauthorizedResponse(metrics ? "A bearer token is needed." : "A login or a bearer token is needed.");
    case StatusAccess::kForbidden:
      return Http_ErrorResponse(403, "Forbidden", "This address may not read the status.");
    case StatusAccess::kAllowed:
      break;
  }
  const StatusSnapshot snapshot = StatusSnapshot_Take();
  return Http_DataResponse(metrics ? kPrometheusContentType : kJsonContentType,
                           metrics ? Status_Prometheus(snapshot) : Status_Json(snapshot),
                           Http_DateText(std::time(nullptr)), route.head_only);
}
