// The agent MIB: the table of 25 scalar objects and the one handler that
// reads and sets them. Values come straight from the settings record, the
// countdown state and the host facts; wide texts are converted to the
// locale's multibyte text into one buffer per object, which stays valid
// until the answer has been sent.
#include "snmp/mib.h"

#include <arpa/inet.h>

#include <array>
#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>

#include "config/settings.h"
#include "core/poll_state.h"
#include "core/shutdown.h"
#include "eventlog/event_log.h"
#include "util/host_info.h"

namespace {

enum class Type : std::uint8_t { kInteger, kText, kOid, kTicks };

struct Row {
  const char* oid;
  Type type;
};

// Registered in this order; the object number is the position from 1.
constexpr Row kRows[kMibObjectCount] = {
    {"1.3.6.1.4.1.3725.2.200.1.1.0", Type::kText},     // 1 OS description
    {"1.3.6.1.4.1.3725.2.200.1.2.0", Type::kText},     // 2 agent version
    {"1.3.6.1.4.1.3725.2.200.1.3.0", Type::kInteger},  // 3 countdown running
    {"1.3.6.1.4.1.3725.2.200.1.4.0", Type::kInteger},  // 4 remaining seconds
    {"1.3.6.1.4.1.3725.2.200.1.5.0", Type::kInteger},  // 5 nearest reason + 1
    {"1.3.6.1.4.1.3725.2.200.1.6.0", Type::kText},     // 6 host name
    {"1.3.6.1.4.1.3725.2.200.2.1.0", Type::kInteger},  // 7 shutdown type + 1
    {"1.3.6.1.4.1.3725.2.200.2.2.0", Type::kInteger},  // 8 power fail enable
    {"1.3.6.1.4.1.3725.2.200.2.3.0", Type::kInteger},  // 9 power fail delay
    {"1.3.6.1.4.1.3725.2.200.2.4.0", Type::kInteger},  // 10 battery low enable
    {"1.3.6.1.4.1.3725.2.200.2.5.0", Type::kInteger},  // 11 battery low delay
    {"1.3.6.1.4.1.3725.2.200.2.6.0", Type::kInteger},  // 12 overload enable
    {"1.3.6.1.4.1.3725.2.200.2.7.0", Type::kInteger},  // 13 overload delay
    {"1.3.6.1.4.1.3725.2.200.2.8.0", Type::kInteger},  // 14 bypass enable
    {"1.3.6.1.4.1.3725.2.200.2.9.0", Type::kInteger},  // 15 bypass delay
    {"1.3.6.1.4.1.3725.2.200.2.10.0", Type::kInteger},  // 16 smart shutdown enable
    {"1.3.6.1.4.1.3725.2.200.2.11.0", Type::kInteger},  // 17 smart shutdown delay
    {"1.3.6.1.4.1.3725.2.200.3.1.0", Type::kInteger},  // 18 countdown hold
    {"1.3.6.1.2.1.1.1.0", Type::kText},                // 19 sysDescr
    {"1.3.6.1.2.1.1.2.0", Type::kOid},                 // 20 sysObjectID
    {"1.3.6.1.2.1.1.3.0", Type::kTicks},               // 21 sysUpTime
    {"1.3.6.1.2.1.1.4.0", Type::kText},                // 22 sysContact
    {"1.3.6.1.2.1.1.5.0", Type::kText},                // 23 sysName
    {"1.3.6.1.2.1.1.6.0", Type::kText},                // 24 sysLocation
    {"1.3.6.1.2.1.1.7.0", Type::kInteger},             // 25 sysServices
};

constexpr char kProductName[] = "Corvane";
constexpr std::int64_t kMaxDelay = 99999;

std::array<std::uint32_t, kBerMaxArcs> g_object_id{1, 3, 6, 1, 4, 1, 3725, 2, 200};
constexpr std::uint16_t kObjectIdCount = 9;

SettingsStore* g_store = nullptr;
// The request whose SET is being applied (for the change record).
const SnmpRequest* g_request = nullptr;

// One text buffer per object: a wide text of up to 128 characters converted
// to multibyte text takes at most 128 * MB_LEN_MAX octets.
using TextBuffer = std::array<char, 128 * MB_LEN_MAX + 1>;
std::array<TextBuffer, kMibObjectCount + 1> g_texts;

SettingsStore& store() { return g_store ? *g_store : Settings_Store(); }
AgentSettings& settings() { return *store().record; }

// Converts a wide text to the locale's multibyte text into out; characters
// the locale cannot represent become '?'. Returns the octets written.
std::size_t to_multibyte(const wchar_t* text, std::size_t capacity, TextBuffer& out) {
  std::mbstate_t state{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < capacity && text[i] != L'\0'; ++i) {
    char piece[MB_LEN_MAX];
    std::size_t n = std::wcrtomb(piece, text[i], &state);
    if (n == static_cast<std::size_t>(-1)) {
      piece[0] = '?';
      n = 1;
      state = std::mbstate_t{};
    }
    if (used + n > out.size() - 1) break;
    std::memcpy(out.data() + used, piece, n);
    used += n;
  }
  out[used] = '\0';
  return used;
}

// C0 and C1 controls, DEL, and whatever else the locale classes as a control
// character (line and paragraph separators in UTF-8).
bool is_control(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::iswcntrl(static_cast<wint_t>(c));
}

// Converts octets of multibyte text into a wide field of at most `limit`
// characters. Control characters (a zero octet included) become spaces, as
// the settings file would store them: a line break or an escape sequence set
// over the network must not reach the file, the pages or later answers.
// Octets that are not valid text in the locale change nothing: returns false.
template <std::size_t N>
bool from_multibyte(const BerOctets& octets, std::array<wchar_t, N>& field, std::size_t limit) {
  std::array<wchar_t, kSnmpSetValueArea + 1> wide{};
  std::size_t left = std::min<std::size_t>(octets.length, kSnmpSetValueArea);
  const char* at = reinterpret_cast<const char*>(octets.data);
  std::mbstate_t state{};
  std::size_t n = 0;
  while (left > 0) {
    wchar_t wc = 0;
    std::size_t used = std::mbrtowc(&wc, at, left, &state);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) return false;
    if (used == 0) used = 1;  // a zero octet
    wide[n++] = is_control(wc) ? L' ' : wc;
    at += used;
    left -= used;
  }
  n = std::min<std::size_t>({n, limit, N - 1});
  std::wmemcpy(field.data(), wide.data(), n);
  field[n] = L'\0';
  return true;
}

// Who sent the SET being applied: its SNMPv3 user, or for SNMPv1 the access
// entry whose community it used (the community itself is a secret).
std::string requester(const AgentSettings& s) {
  if (!g_request) return "SNMP";
  const SnmpRequest& r = *g_request;
  if (r.version != 0)
    return "SNMP user \"" +
           std::string(reinterpret_cast<const char*>(r.user_name.data()),
                       std::min<std::size_t>(r.user_name_length, r.user_name.size())) +
           "\"";
  if (r.access_index < 0 || static_cast<std::size_t>(r.access_index) >= s.snmp_access.size()) return "SNMP community";
  const SnmpAccessEntry& e = s.snmp_access[static_cast<std::size_t>(r.access_index)];
  return "SNMP community of access entry " + std::to_string(r.access_index + 1) + " (" +
         std::string(e.ip.data(), ::strnlen(e.ip.data(), e.ip.size())) + ")";
}

std::string peer_text() {
  char text[INET6_ADDRSTRLEN] = {};
  if (!g_request || (g_request->peer_family != AF_INET && g_request->peer_family != AF_INET6) ||
      !::inet_ntop(g_request->peer_family, g_request->peer_address.data(), text, sizeof text))
    return {};
  return text;
}

// Rewrites agent.ini after a SET and records the change. When it cannot be
// written the change is taken back, so what the agent runs with is what the
// file holds, and the failure is recorded; the manager gets commitFailed.
template <typename T>
int save_or_undo(T& field, const T& before) {
  if (Settings_Save(store()) == 1) {
    const T after = field;
    field = before;
    auto old = std::make_unique<AgentSettings>(settings());
    field = after;
    Settings_RecordChanges(*old, settings(), peer_text().c_str(), requester(*old));
    return 0;
  }
  field = before;
  if (g_eventlog.Add)
    g_eventlog.Add("0.0.0.0", 3, "Can't write agent.ini (%s): the SNMP SET was not applied.",
                   Settings_SaveError().c_str(), nullptr);
  return kSnmpCommitFailed;
}

// Reaction index of rows 8 to 17 (enable rows even, delay rows odd).
std::size_t reaction_of(int number) { return static_cast<std::size_t>((number - 8) / 2); }

bool writable(int number) { return (number >= 7 && number <= 18) || (number >= 22 && number <= 24); }

// Whether a SET value may be applied to a writable object, against the
// settings as they are now: 0, or the error-status that refuses it (the
// value's type is not the object's, it is out of the object's range, or an
// enabled reaction would get a delay of 0, which starts nothing).
int check_value(int number, const BerValue& value) {
  if (kRows[number - 1].type == Type::kText) {
    if (value.tag != kBerOctetString) return kSnmpWrongType;
    std::array<wchar_t, 65> text{};
    return from_multibyte(value.octets, text, text.size() - 1) ? 0 : kSnmpWrongValue;
  }
  if (value.tag != kBerInteger) return kSnmpWrongType;
  const std::int64_t v = value.integer;
  if (number == 7) return v >= 1 && v <= 3 ? 0 : kSnmpWrongValue;
  if (number == 18 || number % 2 == 0) {
    if (v != 1 && v != 2) return kSnmpWrongValue;
    if (number != 18 && v == 1 && settings().reactions[reaction_of(number)].delay == 0) return kSnmpInconsistentValue;
    return 0;
  }
  if (v < 0 || v > kMaxDelay) return kSnmpWrongValue;
  if (v == 0 && settings().reactions[reaction_of(number)].enable) return kSnmpInconsistentValue;
  return 0;
}

// Applies an INTEGER SET that check_value let through; returns 0, or the
// error-status that refuses it.
int apply_integer(int number, std::int64_t v) {
  AgentSettings& s = settings();
  if (number == 7) {
    std::uint8_t before = s.shutdown_type;
    s.shutdown_type = static_cast<std::uint8_t>(v - 1);
    return save_or_undo(s.shutdown_type, before);
  }
  if (number >= 8 && number <= 17 && number % 2 == 0) {
    ReactionSetting& r = s.reactions[reaction_of(number)];
    std::uint8_t before = r.enable;
    r.enable = v == 1 ? 1 : 0;
    return save_or_undo(r.enable, before);
  }
  if (number >= 9 && number <= 17) {
    ReactionSetting& r = s.reactions[reaction_of(number)];
    std::uint32_t before = r.delay;
    r.delay = static_cast<std::uint32_t>(v);
    return save_or_undo(r.delay, before);
  }
  if (number == 18) {
    // Unlike the web page's hold button, no event is recorded.
    if (v == 1) Shutdown_Hold();
    if (v == 2) g_countdown.hold = 0;
    return Settings_Save(store()) == 1 ? 0 : kSnmpCommitFailed;
  }
  return 0;
}

template <std::size_t N>
int apply_wide(const BerOctets& octets, std::array<wchar_t, N>& field, std::size_t limit) {
  std::array<wchar_t, N> before = field;
  if (!from_multibyte(octets, field, limit)) return kSnmpWrongValue;
  return save_or_undo(field, before);
}

int apply_text(int number, const BerOctets& octets) {
  AgentSettings& s = settings();
  if (number == 22) return apply_wide(octets, s.contactor, 32);
  if (number == 23) return apply_wide(octets, s.name, 32);
  if (number == 24) return apply_wide(octets, s.location, 64);
  return 0;
}

void set_text(BerValue& value, int number, const char* text, std::size_t length) {
  TextBuffer& buffer = g_texts[static_cast<std::size_t>(number)];
  length = std::min(length, buffer.size() - 1);
  std::memcpy(buffer.data(), text, length);
  value.tag = kBerOctetString;
  value.octets = BerOctets{reinterpret_cast<std::uint8_t*>(buffer.data()), static_cast<std::uint16_t>(length),
                           static_cast<std::uint16_t>(length)};
}

void set_wide_text(BerValue& value, int number, const wchar_t* text, std::size_t capacity) {
  TextBuffer& buffer = g_texts[static_cast<std::size_t>(number)];
  std::size_t length = to_multibyte(text, capacity, buffer);
  value.tag = kBerOctetString;
  value.octets = BerOctets{reinterpret_cast<std::uint8_t*>(buffer.data()), static_cast<std::uint16_t>(length),
                           static_cast<std::uint16_t>(length)};
}

void set_integer(BerValue& value, std::int64_t v, std::uint8_t tag = kBerInteger) {
  value.tag = tag;
  value.integer = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

void current_value(int number, BerValue& value) {
  const AgentSettings& s = settings();
  value = BerValue{};
  switch (number) {
    case 1:
      set_wide_text(value, number, g_host.os_description, std::size(g_host.os_description));
      break;
    case 2:
      set_text(value, number, kMibAgentVersion, sizeof kMibAgentVersion - 1);
      break;
    case 3:
      set_integer(value, g_countdown.remaining >= 0 ? 1 : 2);
      break;
    case 4:
      set_integer(value, g_countdown.remaining);
      break;
    case 5:
      set_integer(value, g_countdown.nearest_reason + 1);
      break;
    case 6:
      set_text(value, number, g_host.host_name, ::strnlen(g_host.host_name, sizeof g_host.host_name));
      break;
    case 7:
      set_integer(value, s.shutdown_type + 1);
      break;
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
      set_integer(value, s.reactions[reaction_of(number)].enable ? 1 : 2);
      break;
    case 9:
    case 11:
    case 13:
    case 15:
    case 17:
      set_integer(value, s.reactions[reaction_of(number)].delay);
      break;
    case 18:
      set_integer(value, g_countdown.hold ? 1 : 2);
      break;
    case 19:
      set_text(value, number, kProductName, sizeof kProductName - 1);
      break;
    case 20:
      value.tag = kBerOid;
      value.oid = BerOid{kObjectIdCount, g_object_id.data()};
      break;
    case 21:
      set_integer(value, static_cast<std::uint64_t>(g_host.seconds) * 100 % 0x100000000ull, kBerTimeTicks);
      break;
    case 22:
      set_wide_text(value, number, s.contactor.data(), s.contactor.size());
      break;
    case 23:
      set_wide_text(value, number, s.name.data(), s.name.size());
      break;
    case 24:
      set_wide_text(value, number, s.location.data(), s.location.size());
      break;
    default:
      set_integer(value, 0);
      break;
  }
}

// The source index (0..31) of a poll-state row's object number, -1 for
// any other object.
int source_row(int number) {
  return number >= kMibFirstSourceObject && number < kMibFirstSourceObject + kMibSourceObjectCount
             ? number - kMibFirstSourceObject
             : -1;
}

// The name of the table's last row (corvaneSourcePollState.32), where a
// walk that reached the rows of absent sources goes on from.
constexpr std::array<std::uint32_t, 14> kLastSourceRow = {1, 3, 6, 1, 4, 1, 3725, 2, 200, 4, 1, 1, 2,
                                                          kMibSourceObjectCount};

// The dotted name of row n (1..32) of the table.
std::string source_row_name(int n) {
  std::string name;
  for (std::size_t i = 0; i + 1 < kLastSourceRow.size(); ++i) name += std::to_string(kLastSourceRow[i]) + ".";
  return name + std::to_string(n);
}

void value_of_poll(BerValue& value, bool polled, bool lost) {
  value = BerValue{};
  set_integer(value, !polled ? 3 : lost ? 2 : 1);
}

}  // namespace

void Mib_UseStore(SettingsStore* s) { g_store = s; }

int Mib_Init() {
  for (int i = 0; i < kMibObjectCount; ++i)
    if (!g_snmp_agent.Register || g_snmp_agent.Register(kRows[i].oid, static_cast<std::uint16_t>(i + 1)) != 1)
      return 0;
  for (int n = 1; n <= kMibSourceObjectCount; ++n) {
    const std::string oid = source_row_name(n);
    if (g_snmp_agent.Register(oid.c_str(), static_cast<std::uint16_t>(kMibFirstSourceObject + n - 1)) != 1) return 0;
  }
  return 1;
}

int Mib_Handler(const SnmpRequest& request, VarBind& binding) {
  int number = -1;
  if (request.pdu_type == kBerGetRequest || request.pdu_type == kBerSetRequest) {
    if (g_snmp_agent.Find) number = g_snmp_agent.Find(binding.name.arcs, binding.name.count);
  } else if (request.pdu_type == kBerGetNextRequest) {
    std::array<std::uint32_t, kMibMaxArcs> next{};
    std::size_t count = 0;
    if (g_snmp_agent.FindNext)
      number = g_snmp_agent.FindNext(binding.name.arcs, binding.name.count, next.data(), &count);
    // The poll-state table has rows for the configured sources only: a walk
    // goes on past the rows of sources that are not there.
    if (source_row(number) >= settings().source_count && g_snmp_agent.FindNext)
      number = g_snmp_agent.FindNext(kLastSourceRow.data(), kLastSourceRow.size(), next.data(), &count);
    if (number >= 0) {
      std::copy(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(count), binding.name.arcs);
      binding.name.count = static_cast<std::uint16_t>(count);
    }
  }
  if (const int row = source_row(number); row >= 0) {
    if (row >= settings().source_count) return 0;  // no such source
    // Read-only: a SET changes nothing and is answered with the value.
    const PollView& view = Poll_View(row);
    value_of_poll(binding.value, view.polled, view.lost);
    return 1;
  }
  if (number < 1 || number > kMibObjectCount) return 0;

  if (request.pdu_type == kBerSetRequest && writable(number)) {
    int error = check_value(number, binding.value);
    g_request = &request;
    if (!error && !request.set_checking)
      error = kRows[number - 1].type == Type::kText ? apply_text(number, binding.value.octets)
                                                    : apply_integer(number, binding.value.integer);
    g_request = nullptr;
    if (error) return -error;
  }
  if (request.set_checking) return 1;
  current_value(number, binding.value);
  return 1;
}
