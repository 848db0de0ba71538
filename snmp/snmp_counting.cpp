// The SNMP port's request counts: the version from the request, the result
// from the answer (or its absence) and the engine's report counters.
#include "snmp/snmp_counting.h"

#include "util/counters.h"

std::uint32_t SnmpCount_Reports(const SnmpEngine& engine) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kUsmStatCount; ++i) sum += engine.counter(static_cast<UsmStat>(i));
  return sum;
}

void SnmpCount_Message(const SnmpEngine& engine, SnmpStep step, std::size_t consumed, std::size_t answer_length,
                       std::uint32_t reports_before) {
  const SnmpRequest& req = engine.request();
  SnmpVersion version = SnmpVersion::kOther;
  if (consumed > 0) {
    if (req.version == 0) version = SnmpVersion::kV1;
    else if (req.version == 1) version = SnmpVersion::kV2c;
    else if (req.version == 3) version = SnmpVersion::kV3;
  }
  const bool reported = SnmpCount_Reports(engine) != reports_before;
  SnmpResult result = SnmpResult::kDropped;
  if (answer_length > 0)
    result = reported ? SnmpResult::kReport : req.error_status != 0 ? SnmpResult::kError : SnmpResult::kOk;
  else if (step == SnmpStep::kEndPoll)
    result = req.version == 0 ? SnmpResult::kBadCommunity : SnmpResult::kUnsupportedVersion;
  Counters_AddSnmp(version, result);
}
