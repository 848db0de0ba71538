// The messages of the poll of a UPS card: the SNMP GET of sysUpTime.0 and
// four UPS-MIB objects (output source, battery status, estimated minutes
// and charge remaining) in an SNMPv1 or SNMPv2c message with the source's
// community, and the decoder of the card's Response. Pure: bytes in, bytes
// or values out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/poll_state.h"
#include "snmp/ber.h"

// Message versions of the poll (the version field's value).
inline constexpr int kPollVersion1 = 0;
inline constexpr int kPollVersion2c = 1;
// Largest poll datagram sent or read.
inline constexpr std::size_t kPollDatagramSize = 1500;

// The five objects asked for, in the order of the request.
inline constexpr std::uint32_t kPollSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
inline constexpr std::uint32_t kPollOutputSource[] = {1, 3, 6, 1, 2, 1, 33, 1, 4, 1, 0};
inline constexpr std::uint32_t kPollBatteryStatus[] = {1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0};
inline constexpr std::uint32_t kPollMinutesRemaining[] = {1, 3, 6, 1, 2, 1, 33, 1, 2, 3, 0};
inline constexpr std::uint32_t kPollChargeRemaining[] = {1, 3, 6, 1, 2, 1, 33, 1, 2, 4, 0};

// Builds the GET into out; returns its length, 0 when out is too small or
// the community is longer than 64 octets.
std::size_t PollMessage_EncodeGet(int version, std::string_view community, std::int32_t request_id,
                                  std::span<std::uint8_t> out);

// A decoded Response.
struct PollResponse {
  int version = 0;
  std::array<char, 64> community{};
  std::size_t community_length = 0;
  std::int32_t request_id = 0;
  std::int32_t error_status = 0;
  PollReading reading;  // values as given, unchecked; objects missing stay -1
  std::uint32_t report_stat = 0;  // a Report's usmStats counter (1.3.6.1.6.3.15.1.1.N.0): N, else 0
};

// Puts the GetRequest PDU of the five objects in front of what the writer
// holds.
void PollMessage_PutGetPdu(BerWriter& w, std::int32_t request_id);

// Decodes a v1 or v2c Response message of `length` octets (read only, never
// outside). Bindings of other objects, and values of a type other than the
// object's (INTEGER, TimeTicks for sysUpTime), are skipped. Returns false
// for anything that is not a whole Response.
bool PollMessage_DecodeResponse(const std::uint8_t* data, std::size_t length, PollResponse& out);

// Decodes the contents of a Response or Report PDU element (request-id,
// error-status, error-index, bindings) into out's request-id, error-status
// and reading. False when it is not whole.
bool PollMessage_DecodePdu(const BerElement& pdu, PollResponse& out);

// The community of a response equals the one asked with.
bool PollMessage_SameCommunity(const PollResponse& response, std::string_view community);
