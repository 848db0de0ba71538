// The status snapshot as text: Prometheus' text exposition format (version
// 0.0.4) for /metrics, a JSON document of fixed shape for /api/status, and
// the few lines of "halvex-agent status" with its exit status. Pure
// functions of the snapshot.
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

// Exit statuses of "halvex-agent status", as service scripts read them.
inline constexpr int kStatusExitNormal = 0;      // running, nothing to report
inline constexpr int kStatusExitAlarm = 1;       // running, an alarm or a countdown
inline constexpr int kStatusExitNotRunning = 3;  // no agent runs
inline constexpr int kStatusExitUnknown = 4;     // the status cannot be read

// kStatusExitAlarm while a countdown runs, the sources combined report a
// condition, or a source has a condition, an alarm or a lost card;
// kStatusExitNormal otherwise.
int Status_ExitCode(const StatusSnapshot& snapshot);

// The status in a few lines (README shows them): the agent, the countdown,
// how the sources combine, one line per source with its alarms below it,
// and the sockets. Times are local, "MM/DD/YYYY hh:mm:ss".
std::string Status_Text(const StatusSnapshot& snapshot);

// A wall-clock second as local "MM/DD/YYYY hh:mm:ss"; "-1" for none (0 or
// less, or a time the C library cannot convert).
std::string Status_LocalTime(std::int64_t seconds);

// A label value as the exposition format writes it between quotes:
// backslash, double quote and line feed escaped; bytes that are not UTF-8
// become U+FFFD.
std::string Prometheus_LabelValue(std::string_view text);

// A JSON string literal with its quotes: '"', '\\' and control characters
// escaped; bytes that are not UTF-8 become U+FFFD.
std::string Json_String(std::string_view text);
