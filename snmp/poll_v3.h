// The SNMPv3 side of the poll: a GET under the User-based Security Model as
// a manager sends it to the card (noAuthNoPriv, authNoPriv with
// HMAC-MD5-96, or authPriv with DES-CBC), the discovery request that learns
// the card's engine ID, boots and time, and the decoder of the card's
// Response or Report. Pure: keys and bytes in, bytes or values out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/crypto.h"
#include "snmp/poll_message.h"
#include "snmp/usm.h"

inline constexpr std::size_t kPollEngineIdSize = 32;

// The usmStats counters a card's Report names.
inline constexpr std::uint32_t kUsmStatNotInTimeWindows = 2;
inline constexpr std::uint32_t kUsmStatUnknownUserNames = 3;
inline constexpr std::uint32_t kUsmStatUnknownEngineIds = 4;
inline constexpr std::uint32_t kUsmStatWrongDigests = 5;

// What a v3 request carries about the card and the user.
struct PollV3Request {
  std::span<const std::uint8_t> engine_id;  // the card's; empty for discovery
  std::int32_t boots = 0;
  std::int32_t time = 0;
  std::string_view user;
  std::string_view context;
  int level = 0;                 // 0 noAuthNoPriv, 1 authNoPriv, 2 authPriv
  const UsmKey* auth = nullptr;  // localized for engine_id; needed from level 1
  const UsmKey* priv = nullptr;  // needed at level 2
  std::uint16_t salt = 0;        // the privacy parameters' local part
  std::int32_t msg_id = 0;
  std::int32_t request_id = 0;
};

// Builds the GET (or, with an empty engine ID, the discovery request: no
// user, no security, reportable) into out; returns its length, 0 when it
// does not fit or a key the level needs is missing.
std::size_t PollV3_EncodeGet(Md5Context& md5, const PollV3Request& request, std::span<std::uint8_t> out);

// A decoded v3 answer.
struct PollV3Answer {
  std::int32_t msg_id = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, kPollEngineIdSize> engine_id{};
  std::size_t engine_id_length = 0;
  std::int32_t boots = 0;
  std::int32_t time = 0;
  bool report = false;  // a Report PDU (pdu.report_stat names why)
  PollResponse pdu;     // request-id, error-status, values
};

// The keys an authenticated answer is checked and deciphered with, both
// localized for the engine ID they belong to.
struct PollV3Keys {
  std::span<const std::uint8_t> engine_id;
  const UsmKey* auth = nullptr;
  const UsmKey* priv = nullptr;
};

// Decodes a v3 Response or Report of `length` octets; data is changed in
// place (digest zeroed, scoped PDU deciphered). An authenticated message is
// taken only when its engine ID is the keys' and its digest checks; an
// enciphered one only with the privacy key. A message without
// authentication is taken only as a Report (discovery). False for anything
// else.
bool PollV3_DecodeAnswer(Md5Context& md5, std::uint8_t* data, std::size_t length, const PollV3Keys& keys,
                         PollV3Answer& out);
