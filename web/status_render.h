// The status snapshot as text: Prometheus' text exposition format (version
// 0.0.4) for /metrics and a JSON document of fixed shape for /api/status.
// Pure functions of the snapshot.
#pragma once

#include <string>
#include <string_view>

#include "web/status_snapshot.h"

// Content types of the two renderings.
inline constexpr char kPrometheusContentType[] = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr char kJsonContentType[] = "application/json";

// Every metric family with its HELP and TYPE lines; families of the polled
// values only when a source has such a value.
std::string Status_Prometheus(const StatusSnapshot& snapshot);

// The JSON document (README describes its shape).
std::string Status_Json(const StatusSnapshot& snapshot);

// A label value as the exposition format writes it between quotes:
// backslash, double quote and line feed escaped; bytes that are not UTF-8
// become U+FFFD.
std::string Prometheus_LabelValue(std::string_view text);

// A JSON string literal with its quotes: '"', '\\' and control characters
// escaped; bytes that are not UTF-8 become U+FFFD.
std::string Json_String(std::string_view text);
