// Sending the polls, matching their answers and acting on what they tell.
#include "snmp/poll_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/poll_state.h"
#include "core/shutdown.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_log.h"
#include "snmp/poll_message.h"
#include "snmp/poll_v3.h"
#include "snmp/udp_socket.h"
#include "util/wait_set.h"

namespace {

// Common events of the poll.
constexpr int kEventLost = 16;
constexpr int kEventBack = 17;
constexpr int kEventRestarted = 18;
constexpr int kEventPolledNote = 19;
constexpr int kEventMinutesLeft = 20;
constexpr int kEventChargeLeft = 21;

// Flag bits and events of the two conditions the poll learns (the same in
// the MIBv4 and MIBv5 families).
constexpr int kPowerFailBit = 1;
constexpr int kBatteryLowBit = 2;
constexpr int kPowerFailSet = 3, kPowerFailClear = 4;
constexpr int kBatteryLowSet = 5, kBatteryLowClear = 6;

// A source polled with SNMPv3: its user, and what discovery learnt of the
// card's engine.
struct V3State {
  std::string user;
  std::string auth_password;
  std::string priv_password;
  int level = 0;
  bool discovered = false;
  std::array<std::uint8_t, kPollEngineIdSize> engine{};
  std::size_t engine_length = 0;
  std::int32_t boots = 0;
  std::int32_t time = 0;
  std::int64_t time_at = 0;  // loop time the card's time was learnt
  UsmKey auth{};
  UsmKey priv{};
  std::int32_t msg_id = 0;
  std::uint16_t salt = 0;
  int resends = 0;  // at once after a Report, within one request
};

struct Slot {
  PollSource decide;
  // What the slot was set up for; a change of any starts it anew.
  std::string ip;
  std::string community;
  bool v3 = false;
  V3State usm;
  std::uint32_t period = 0;
  std::uint16_t port = 0;
  bool usable = false;  // the address parsed
  sockaddr_storage to{};
  socklen_t to_length = 0;
  // The next request goes out at next_send; the current one waits for its
  // answer until then.
  std::int64_t next_send = 0;
  bool waiting = false;
  std::int32_t request_id = 0;
  std::int64_t sent = 0;  // send of the current request
  std::int64_t last_trap = INT64_MIN;
  int trap_family = 0;  // family of the source's last trap (MIBv4 before any)
};

PollClock g_clock = nullptr;
std::array<Slot, kMaxSources> g_slots{};
int g_fd4 = -1;
int g_fd6 = -1;
bool g_any = false;  // a source was polled at the last service

std::int64_t now_ms() { return g_clock ? g_clock() : 0; }

std::string_view text_of(const char* p, std::size_t capacity) { return {p, ::strnlen(p, capacity)}; }

int sources_in_use() { return std::min<int>(g_settings.source_count, kMaxSources); }

std::string_view community_of(const SourceEntry& e) {
  std::string_view c = text_of(e.community.data(), e.community.size());
  // A source that accepts any community is asked with the usual one.
  return c.empty() ? std::string_view("public") : c;
}

// The agent's SNMPv3 user that a source names, or null.
const UsmUserEntry* usm_user_of(const SourceEntry& e) {
  const std::string_view name = text_of(e.usm_user.data(), e.usm_user.size());
  const std::size_t users = std::min<std::size_t>(g_settings.usm_count, g_settings.usm_users.size());
  for (std::size_t u = 0; u < users; ++u)
    if (!name.empty() && text_of(g_settings.usm_users[u].user.data(), g_settings.usm_users[u].user.size()) == name)
      return &g_settings.usm_users[u];
  return nullptr;
}

// A source with a community is polled with it (v2c); one known only by its
// SNMPv3 user with that user (v3), when the agent's user list has it.
bool uses_v3(const SourceEntry& e) { return e.community[0] == '\0' && e.usm_user[0] != '\0'; }

bool polled(const SourceEntry& e) { return e.poll > 0 && (!uses_v3(e) || usm_user_of(e) != nullptr); }

std::string text_string(const char* p, std::size_t capacity) { return std::string(text_of(p, capacity)); }

// The user's name, passwords and level as the settings hold them now.
V3State usm_settings_of(const SourceEntry& e) {
  V3State v;
  const UsmUserEntry* u = usm_user_of(e);
  if (!u) return v;
  v.user = text_string(u->user.data(), u->user.size());
  v.auth_password = text_string(u->auth.data(), u->auth.size());
  v.priv_password = text_string(u->priv.data(), u->priv.size());
  v.level = std::min<int>(u->security, 2);
  return v;
}

void open_sockets() {
  for (auto [fd, family] : {std::pair{&g_fd4, AF_INET}, std::pair{&g_fd6, AF_INET6}}) {
    if (*fd >= 0) continue;
    *fd = Udp_Open(family);
    if (*fd >= 0) ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  }
}

void close_sockets() {
  Udp_Close(g_fd4);
  Udp_Close(g_fd6);
}

// Starts the slot anew for the source's current settings.
void setup(Slot& slot, int s, const SourceEntry& e) {
  const std::int64_t last_trap = slot.last_trap;
  const int trap_family = slot.trap_family;
  const std::int64_t last_trap_wall = Poll_View(s).last_trap;
  slot = Slot{};
  slot.last_trap = last_trap;
  slot.trap_family = trap_family;
  slot.ip.assign(text_of(e.ip.data(), e.ip.size()));
  slot.community.assign(community_of(e));
  slot.period = e.poll;
  slot.port = e.poll_port ? e.poll_port : kPollPortDefault;
  slot.v3 = uses_v3(e);
  if (slot.v3) slot.usm = usm_settings_of(e);
  PollView& view = Poll_MutableView(s);
  view = PollView{};
  view.last_trap = last_trap_wall;
  view.polled = polled(e);
  if (!view.polled) return;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&slot.to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&slot.to);
  if (::inet_pton(AF_INET, slot.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(slot.port);
    slot.to_length = sizeof(sockaddr_in);
    slot.usable = true;
  } else if (::inet_pton(AF_INET6, slot.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(slot.port);
    slot.to_length = sizeof(sockaddr_in6);
    slot.usable = true;
  }
  // The first request goes out at once.
  slot.next_send = now_ms();
}

bool matches_settings(const Slot& slot, const SourceEntry& e) {
  if (!(slot.period == e.poll && slot.port == (e.poll_port ? e.poll_port : kPollPortDefault) &&
        slot.ip == text_of(e.ip.data(), e.ip.size()) && slot.community == community_of(e) && slot.v3 == uses_v3(e)))
    return false;
  if (!slot.v3) return true;
  const V3State now = usm_settings_of(e);
  return now.user == slot.usm.user && now.auth_password == slot.usm.auth_password &&
         now.priv_password == slot.usm.priv_password && now.level == slot.usm.level;
}

// Brings the slots in line with the settings; true when any source is polled.
bool sync_settings() {
  bool any = false;
  const int count = sources_in_use();
  for (int s = 0; s < kMaxSources; ++s) {
    Slot& slot = g_slots[static_cast<std::size_t>(s)];
    if (s >= count) {
      if (slot.period || !slot.ip.empty()) {
        slot = Slot{};
        Poll_MutableView(s) = PollView{};
      }
      continue;
    }
    const SourceEntry& e = g_settings.sources[static_cast<std::size_t>(s)];
    if (!matches_settings(slot, e)) setup(slot, s, e);
    any = any || (polled(e) && slot.usable);
  }
  return any;
}

PollAlarms alarms_of(int s) {
  PollAlarms a;
  for (int family = 0; family < 2; ++family) {
    a.power_fail = a.power_fail || Source_FlagSet(s, family, kPowerFailBit);
    a.battery_low = a.battery_low || Source_FlagSet(s, family, kBatteryLowBit);
  }
  return a;
}

const char* address_of(int s) { return g_settings.sources[static_cast<std::size_t>(s)].ip.data(); }

void record(int s, int event) {
  if (!g_eventlog.Add) return;
  const char* text = Catalogue_Text(EventTable::Common, event);
  g_eventlog.Add(address_of(s), Catalogue_Level(EventTable::Common, event), text ? text : "", nullptr);
}

// Conditions (in the alarm state's order) of the two the poll learns.
constexpr std::size_t kConditionPowerFail = 0;
constexpr std::size_t kConditionBatteryLow = 1;

// Records that the card's answer contradicts the trap that ended its power
// failure or battery low (`continued`: their starts, 0 when not contradicted).
void record_contradiction(int s, const std::array<std::int64_t, 2>& continued) {
  if (!g_eventlog.Add) return;
  if (continued[kPollEndedPowerFail])
    g_eventlog.Add(address_of(s), 3,
                   "The UPS card still reports battery power: the power restore trap is contradicted and the power "
                   "failure continues.",
                   nullptr);
  if (continued[kPollEndedBatteryLow])
    g_eventlog.Add(address_of(s), 3,
                   "The UPS card still reports a low battery: the battery restore trap is contradicted and the battery "
                   "low condition continues.",
                   nullptr);
}

const char* polled_note() {
  const char* note = Catalogue_Text(EventTable::Common, kEventPolledNote);
  return note ? note : "(learnt by polling the UPS card)";
}

// The reason of a battery low the runtime left raised, with the polled note:
// "12 minutes left, below 15 (learnt by polling the UPS card)".
std::string runtime_note(const PollRuntime& runtime) {
  const char* format = Catalogue_Text(EventTable::Common, runtime.by_charge ? kEventChargeLeft : kEventMinutesLeft);
  if (!format) format = runtime.by_charge ? "%s %% charge left, below %s" : "%s minutes left, below %s";
  const std::string value = std::to_string(runtime.value), floor = std::to_string(runtime.floor);
  const char* const args[] = {value.c_str(), floor.c_str()};
  char text[kEventLineBuffer];
  EventLog_Compose(text, sizeof text, format, args, 2);
  return std::string(text) + " " + polled_note();
}

// Acts on the decisions for source s: records them and changes the alarm
// state as the card's traps would; the conditions follow at once.
void act(int s, unsigned decision) {
  Slot& slot = g_slots[static_cast<std::size_t>(s)];
  PollView& view = Poll_MutableView(s);
  const int family = slot.trap_family == 1 ? 1 : 0;
  bool changed = false;
  if (decision & kPollLost) {
    view.lost = true;
    record(s, kEventLost);
    if ((decision & kPollLostOnBattery) && g_settings.poll_lost_shutdown && !alarms_of(s).battery_low) {
      Source_ApplyPolled(s, family, kBatteryLowSet, polled_note());
      slot.decide.assumed_low = true;
      changed = true;
    }
  }
  if (decision & kPollBack) {
    view.lost = false;
    record(s, kEventBack);
  }
  if (decision & kPollRestarted) record(s, kEventRestarted);
  if (decision & kPollContradicted) {
    record_contradiction(s, slot.decide.continued);
    // The old starts go in before the flags are set again, so the state
    // file, written before the event is logged, holds them.
    std::array<std::int64_t, 5> since{};
    since[kConditionPowerFail] = slot.decide.continued[kPollEndedPowerFail];
    since[kConditionBatteryLow] = slot.decide.continued[kPollEndedBatteryLow];
    Source_ContinueConditions(s, since);
  }
  if (decision & kPollOnBattery) {
    Source_ApplyPolled(s, family, kPowerFailSet, polled_note());
    changed = true;
  }
  if (decision & kPollBatteryLow) {
    const std::string note = (decision & kPollRuntimeLow) ? runtime_note(slot.decide.runtime) : polled_note();
    Source_ApplyPolled(s, family, kBatteryLowSet, note.c_str());
    changed = true;
  }
  if (decision & (kPollNormal | kPollLowWithdrawn)) {
    for (int f = 0; f < 2; ++f) {
      if (Source_FlagSet(s, f, kBatteryLowBit)) Source_ApplyPolled(s, f, kBatteryLowClear, polled_note());
      if ((decision & kPollNormal) && Source_FlagSet(s, f, kPowerFailBit))
        Source_ApplyPolled(s, f, kPowerFailClear, polled_note());
    }
    changed = true;
  }
  if (changed) Source_Scan();
  // A countdown the trap's end released from its hold is held again.
  if ((decision & kPollContradicted) && slot.decide.continued_held) Shutdown_Hold();
}

Md5Context g_md5;

// The v3 GET, or the discovery request while the card's engine is unknown.
std::size_t encode_v3(Slot& slot, std::span<std::uint8_t> out) {
  V3State& v = slot.usm;
  PollV3Request r;
  if (v.discovered) {
    r.engine_id = std::span<const std::uint8_t>(v.engine.data(), v.engine_length);
    r.boots = v.boots;
    r.time = static_cast<std::int32_t>(v.time + (now_ms() - v.time_at) / 1000);
  }
  r.user = v.user;
  // A card serves its UPS-MIB in the default (empty) context.
  r.context = "";
  r.level = v.level;
  r.auth = &v.auth;
  r.priv = &v.priv;
  r.salt = ++v.salt;
  // A fresh msgID for every message, resends included: an answer must name
  // the one message it answers.
  r.msg_id = v.msg_id = Usm_RandomId();
  if (r.msg_id == 0) return 0;
  r.request_id = slot.request_id;
  return PollV3_EncodeGet(g_md5, r, out);
}

void send_request(Slot& slot) {
  std::array<std::uint8_t, kPollDatagramSize> out{};
  const std::size_t n =
      slot.v3 ? encode_v3(slot, out) : PollMessage_EncodeGet(kPollVersion2c, slot.community, slot.request_id, out);
  const int fd = slot.to.ss_family == AF_INET6 ? g_fd6 : g_fd4;
  if (n == 0 || fd < 0) return;
  Udp_Send(fd, std::span<const std::uint8_t>(out.data(), n), reinterpret_cast<const sockaddr*>(&slot.to),
           slot.to_length);
}

bool same_peer(const Slot& slot, const sockaddr_storage& from) {
  if (from.ss_family != slot.to.ss_family) return false;
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in&>(slot.to);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(slot.to);
  return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

void answered(int s, Slot& slot, const PollReading& reading, bool newer_than_trap) {
  const PollFloors floors{g_settings.runtime_low_minutes, g_settings.charge_low_percent};
  const unsigned decision = Poll_Answer(slot.decide, reading, alarms_of(s), newer_than_trap, floors);
  PollView& view = Poll_MutableView(s);
  view.last_answer = std::time(nullptr);
  view.output = slot.decide.last.output;
  view.battery = slot.decide.last.battery;
  view.minutes = slot.decide.last.minutes;
  view.charge = slot.decide.last.charge;
  act(s, decision);
}

// Localizes the user's keys for the engine discovery found.
void localize(V3State& v) {
  const std::span<const std::uint8_t> engine(v.engine.data(), v.engine_length);
  if (v.level >= 1)
    Usm_LocalizeKey(g_md5, v.auth_password.c_str(), v.auth_password.size(), engine.data(), engine.size(), v.auth);
  if (v.level >= 2)
    Usm_LocalizeKey(g_md5, v.priv_password.c_str(), v.priv_password.size(), engine.data(), engine.size(), v.priv);
}

// A v3 answer for the slot's request: a Report teaches the card's engine
// (discovery) or its clock (out of the time window) and the request goes
// again at once; a Response is the answer.
void take_v3(int s, Slot& slot, std::uint8_t* data, std::size_t length) {
  V3State& v = slot.usm;
  PollV3Keys keys;
  if (v.discovered) keys = {std::span<const std::uint8_t>(v.engine.data(), v.engine_length), &v.auth, &v.priv};
  PollV3Answer answer;
  if (!PollV3_DecodeAnswer(g_md5, data, length, keys, answer) || answer.msg_id != v.msg_id) return;
  if (answer.report) {
    const bool learn_engine = !v.discovered || answer.pdu.report_stat == kUsmStatUnknownEngineIds;
    const bool learn_time = answer.pdu.report_stat == kUsmStatNotInTimeWindows && (answer.flags & 0x01);
    if ((!learn_engine && !learn_time) || v.resends >= 2 || answer.engine_id_length == 0) return;
    if (learn_engine) {
      std::copy_n(answer.engine_id.begin(), answer.engine_id_length, v.engine.begin());
      v.engine_length = answer.engine_id_length;
      localize(v);
      v.discovered = true;
    }
    v.boots = answer.boots;
    v.time = answer.time;
    v.time_at = now_ms();
    ++v.resends;
    send_request(slot);
    return;
  }
  // A Response must carry the security the user asks for.
  if (answer.pdu.request_id != slot.request_id || (v.level >= 1 && !(answer.flags & 0x01))) return;
  v.boots = answer.boots;
  v.time = answer.time;
  v.time_at = now_ms();
  slot.waiting = false;
  answered(s, slot, answer.pdu.reading, slot.sent > slot.last_trap);
}

void take_answer(std::uint8_t* data, std::size_t length, const sockaddr_storage& from) {
  PollResponse response;
  const bool community = PollMessage_DecodeResponse(data, length, response);
  for (int s = 0; s < sources_in_use(); ++s) {
    Slot& slot = g_slots[static_cast<std::size_t>(s)];
    if (!slot.waiting || !slot.usable || !same_peer(slot, from)) continue;
    if (slot.v3) {
      if (!community) take_v3(s, slot, data, length);
      return;
    }
    if (!community || response.request_id != slot.request_id || !PollMessage_SameCommunity(response, slot.community))
      continue;
    slot.waiting = false;
    answered(s, slot, response.reading, slot.sent > slot.last_trap);
    return;
  }
}

void read_socket(int fd) {
  if (fd < 0 || !(Loop_Revents(fd) & POLLIN)) return;
  std::array<std::uint8_t, kPollDatagramSize> buffer{};
  // A bounded number per pass: the rest waits for the next pass.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t n = Udp_Receive(fd, buffer, MSG_DONTWAIT, &from, &from_length);
    if (n <= 0) return;
    take_answer(buffer.data(), static_cast<std::size_t>(n), from);
  }
}

void silence(int s, Slot& slot) {
  slot.waiting = false;
  act(s, Poll_Timeout(slot.decide, alarms_of(s)));
}

}  // namespace

void PollClient_Init(PollClock clock) {
  g_clock = clock;
}

void PollClient_AddWait(WaitSet& set) {
  if (!g_any) return;
  set.Add(g_fd4, POLLIN);
  set.Add(g_fd6, POLLIN);
}

void PollClient_Service() {
  // Off, the pass costs one look at each source's period.
  if (!g_any) {
    bool wanted = false;
    for (int s = 0; s < sources_in_use() && !wanted; ++s) wanted = g_settings.sources[static_cast<std::size_t>(s)].poll > 0;
    if (!wanted) return;
  }
  const bool any = sync_settings();
  if (!any) {
    if (g_any) close_sockets();
    g_any = false;
    return;
  }
  if (!g_any) open_sockets();
  g_any = true;
  read_socket(g_fd4);
  read_socket(g_fd6);
  const std::int64_t now = now_ms();
  for (int s = 0; s < sources_in_use(); ++s) {
    Slot& slot = g_slots[static_cast<std::size_t>(s)];
    if (!slot.usable || !polled(g_settings.sources[static_cast<std::size_t>(s)])) continue;
    // One request per period, never repeated within it: a slow card keeps
    // the whole period to answer and is not asked twice for the same work.
    if (now >= slot.next_send) {
      if (slot.waiting) silence(s, slot);
      slot.next_send = std::max(slot.next_send + static_cast<std::int64_t>(slot.period) * 1000, now);
      slot.usm.resends = 0;
      // Each request-id is drawn at random: a forged answer from the card's
      // address has no way to guess the id of the request it waits for.
      // Without random bytes nothing is asked this period, and no silence
      // is counted for it.
      slot.request_id = Usm_RandomId();
      slot.waiting = slot.request_id != 0;
      slot.sent = now;
      if (slot.waiting) send_request(slot);
    }
  }
}

std::int64_t PollClient_NextDueMs() {
  if (!g_any) return INT64_MAX;
  std::int64_t due = INT64_MAX;
  for (int s = 0; s < sources_in_use(); ++s) {
    const Slot& slot = g_slots[static_cast<std::size_t>(s)];
    if (!slot.usable || !slot.period) continue;
    due = std::min(due, slot.next_send);
  }
  return due;
}

void PollClient_NoteTrap(int source, int family) {
  if (source < 0 || source >= kMaxSources) return;
  Slot& slot = g_slots[static_cast<std::size_t>(source)];
  slot.last_trap = now_ms();
  if (family == 0 || family == 1) slot.trap_family = family;
  Poll_MutableView(source).last_trap = std::time(nullptr);
  if (!slot.usable || !slot.period) return;
  // A condition the last scan found and whose flags the trap cleared was
  // ended by it; the card's next answer confirms or contradicts that.
  const PollAlarms alarms = alarms_of(source);
  std::array<std::int64_t, 2> ended{};
  if (!alarms.power_fail) ended[kPollEndedPowerFail] = Source_ConditionSince(source, kConditionPowerFail);
  if (!alarms.battery_low) ended[kPollEndedBatteryLow] = Source_ConditionSince(source, kConditionBatteryLow);
  Poll_NoteTrapEnded(slot.decide, ended, g_countdown.hold != 0);
}

void PollClient_Simulate(int source, const PollReading* reading) {
  if (source < 0 || source >= kMaxSources) return;
  Slot& slot = g_slots[static_cast<std::size_t>(source)];
  Poll_MutableView(source).polled = true;
  if (reading) answered(source, slot, *reading, true);
  else silence(source, slot);
}

void PollClient_Close() {
  close_sockets();
  g_any = false;
  for (Slot& slot : g_slots) {
    const std::int64_t last_trap = slot.last_trap;
    const int family = slot.trap_family;
    slot = Slot{};
    slot.last_trap = last_trap;
    slot.trap_family = family;
  }
}
