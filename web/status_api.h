// The answers of /metrics and /api/status: the limit on wrong tokens, the
// access check of section "Metrics", then the status snapshot as Prometheus
// text or JSON. Wrong tokens go to the event log (level 2): the first of an
// address's minute as it is, the rest as one summary once the minute is over.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "web/http_request.h"

// The whole response to a request routed kMetrics or kApiStatus from the
// client at (family, address), at monotonic second `now`: 429 while the
// address has had too many wrong tokens this second.
std::string StatusApi_Response(const HttpRoute& route, const HttpRequestHead& head, int family,
                               const std::array<std::uint8_t, 16>& address, std::int64_t now);

// Logs the summaries of the minutes that are over at `now`.
void StatusApi_Tick(std::int64_t now);
