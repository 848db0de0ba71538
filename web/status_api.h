// The answers of /metrics and /api/status: the access check of section
// "Metrics", then the status snapshot as Prometheus text or JSON.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "web/http_request.h"

// The whole response to a request routed kMetrics or kApiStatus from the
// client at (family, address).
std::string StatusApi_Response(const HttpRoute& route, const HttpRequestHead& head, int family,
                               const std::array<std::uint8_t, 16>& address);
