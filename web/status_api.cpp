// The monitoring endpoints' responses: refused ones carry no data, allowed
// ones are rendered from one snapshot taken for the request.
#include "web/status_api.h"

#include <ctime>
#include <string_view>

#include "config/settings.h"
#include "web/http_response.h"
#include "web/status_access.h"
#include "web/status_render.h"
#include "web/status_snapshot.h"

// Turns a routed monitoring request into the complete HTTP response text. The metrics settings,
// the client's address and the request's credentials go into the access check that fits the route
// kind, and its verdict leads either to an error response or on to the rendering. The same route
// kind then selects content type and body format, so check and output belong to the same endpoint.
std::string StatusApi_Response(const HttpRoute& route, const HttpRequestHead& head, int family,
                               const std::array<std::uint8_t, 16>& address) {
  StatusAccessRules rules;
  rules.enabled = g_settings.metrics_enable != 0;
  rules.token = std::string_view(g_settings.metrics_token.data());
  rules.allow = std::string_view(g_settings.metrics_allow.data());
  StatusClient client;
  client.family = family;
  client.address = address;
  client.authorization = head.authorization;
  // A session level counts only when the route says the session was looked up; otherwise -1 stands
  // for no session.
  client.session_level = route.looked_up ? route.session_level : -1;
  const bool metrics = route.kind == HttpRouteKind::kMetrics;
  switch (metrics ? StatusAccess_Metrics(rules, client) : StatusAccess_Api(rules, client)) {
    case StatusAccess::kDisabled:
      return Http_ErrorResponse(404, "Not Found", "The metrics are off ([Metrics] Enable=Yes in agent.ini).");
    case StatusAccess::kUnauthorized:
      return Http_UnauthorizedResponse(metrics ? "A bearer token is needed." : "A login or a bearer token is needed.");
    case StatusAccess::kForbidden:
      return Http_ErrorResponse(403, "Forbidden", "This address may not read the status.");
    case StatusAccess::kAllowed:
      break;
  }
  // Reached only through kAllowed, so a refused request takes no snapshot.
  const StatusSnapshot snapshot = StatusSnapshot_Take();
  return Http_DataResponse(metrics ? kPrometheusContentType : kJsonContentType,
                           metrics ? Status_Prometheus(snapshot) : Status_Json(snapshot),
                           Http_DateText(std::time(nullptr)), route.head_only);
}
