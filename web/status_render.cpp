// Writing the snapshot as Prometheus text, as JSON and as the lines of
// "halvex-agent status". Metric names carry their unit; every family has
// its HELP and TYPE lines even when it has no sample yet, so a scraper
// always sees the same set of families.
#include "web/status_render.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace {

// Appends the text with every byte sequence that is not UTF-8 replaced by
// U+FFFD, passing each valid character to `put`.
template <typename Put>
void for_each_utf8(std::string_view text, Put put) {
  // The position i moves past a whole character when it is valid and by a single byte when it is
  // not, so reading resumes at the very next byte. The bytes C3 28 thus give U+FFFD and then "(".
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length: 0xC3 shifted right by 5 is 6, so 2 bytes;
    // 0xE2 by 4 is 0xE, so 3; 0xF0 by 3 is 0x1E, so 4. A continuation byte such as 0x82 matches
    // none of them and gets 0, which counts as invalid.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is compared with the end of the text first; the loop below stops once valid is
    // false, so it does not read past a character that is cut off at the end.
    bool valid = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only start a longer spelling of an ASCII character: C1 81 would be
    // another "A" (0x41).
    if (valid && n == 2) valid = c >= 0xC2;
    if (valid && n == 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      // After 0xE0 a second byte below 0xA0 would spell a code point under U+0800 in too many
      // bytes; after 0xED one from 0xA0 up would be a surrogate, U+D800 to U+DFFF. UTF-8 allows
      // neither.
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (valid && n == 4) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      // After 0xF0 a second byte below 0x90 would stay under U+10000, which needs only three
      // bytes. F4 8F BF BF is U+10FFFF, the last code point, so F4 90 and first bytes above 0xF4
      // are refused.
      valid = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!valid) {
      // Since one byte is skipped at a time, a three-byte character cut after its second byte
      // yields two replacement characters, not one.
      put(std::string_view("\xEF\xBF\xBD"));
      ++i;
      continue;
    }
    put(text.substr(i, n));
    i += n;
  }
}

// The words for NaN and the infinities are those of the Prometheus format. JSON has no such
// numbers, so Status_Json tests for a finite value before it comes here.
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // Fifteen significant digits hide binary rounding: 0.1 prints as 0.1, and 230 as 230 without a
  // decimal point. A long result such as -1.23456789012345e-308 has 22 characters, so the buffer
  // is large enough.
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Integers have their own overloads so that they stay exact; by way of the double one, a count of
// 16 digits or more would be rounded.
std::string number(std::uint64_t value) { return std::to_string(value); }
std::string number(std::int64_t value) { return std::to_string(value); }
std::string number(int value) { return std::to_string(value); }

// A metric name part made of [a-z0-9_] (other characters become '_').
std::string name_part(std::string_view text) {
  // Capitals are folded to lower case, and each byte gives one character: "Temp-1 C" becomes
  // "temp_1_c", and a two-byte UTF-8 character becomes two underscores.
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += keep ? c : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : '_';
  }
  // The result ends a metric name or serves as a JSON key, so an empty name is given a word of its
  // own.
  return out.empty() ? "value" : out;
}

// Collects exposition text in one string. Family has to be called before the samples that belong
// to it, and nothing here checks that. Names, types and label names are written as given, so
// callers must pass valid ones; help texts and label values are escaped here.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_.append(name);
    out_ += ' ';
    // HELP text escapes backslash and line feed.
    for (char c : help) {
      if (c == '\\') out_ += "\\\\";
      else if (c == '\n') out_ += "\\n";
      else out_ += c;
    }
    out_ += "\n# TYPE ";
    out_.append(name);
    out_ += ' ';
    out_.append(type);
    out_ += '\n';
  }
  // One sample; labels as (name, value) pairs.
  void Sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              const std::string& value) {
    out_.append(name);
    // Without labels the braces are left out, as in "halvex_up 1"; with one the line reads like
    // halvex_countdown_reaction{reaction="shutdown"} 1.
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [label, text] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_.append(label);
        out_ += "=\"";
        out_ += Prometheus_LabelValue(text);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // Moves the text out instead of copying it, so this is the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// A thin writer that keeps no track of nesting. Commas, braces and brackets are the caller's task
// through Raw, which escapes nothing; text from outside must go through Key or String.
class Json {
 public:
  void Raw(std::string_view text) { out_.append(text); }
  void Key(std::string_view key) {
    out_ += Json_String(key);
    out_ += ": ";
  }
  void String(std::string_view text) { out_ += Json_String(text); }
  void Bool(bool value) { out_ += value ? "true" : "false"; }
  template <typename T>
  void Number(T value) {
    out_ += number(value);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Writes every condition, set or not, in index order, so the combined object and those of the
// sources have the same keys.
void json_conditions(Json& j, const std::array<std::uint8_t, kStatusConditions>& conditions) {
  j.Raw("{");
  for (int c = 0; c < kStatusConditions; ++c) {
    if (c) j.Raw(", ");
    j.Key(Status_ConditionName(c));
    j.Bool(conditions[static_cast<std::size_t>(c)] != 0);
  }
  j.Raw("}");
}

// A text for a terminal: valid UTF-8 without control characters (each
// becomes '?'), so no name or alarm text can move the cursor or recolour it.
std::string plain(std::string_view text) {
  std::string out;
  for_each_utf8(text, [&](std::string_view ch) {
    const auto c = static_cast<unsigned char>(ch[0]);
    if (c < 0x20 || c == 0x7F) out += '?';
    else out.append(ch);
  });
  return out;
}

// "power_fail" as the status lines write it: "power fail".
std::string condition_words(int condition) {
  std::string name = Status_ConditionName(condition);
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

// The conditions set, "power fail, battery low"; "" when none.
std::string condition_list(const std::array<std::uint8_t, kStatusConditions>& conditions) {
  std::string out;
  for (int c = 0; c < kStatusConditions; ++c) {
    if (!conditions[static_cast<std::size_t>(c)]) continue;
    if (!out.empty()) out += ", ";
    out += condition_words(c);
  }
  return out;
}

bool any_condition(const std::array<std::uint8_t, kStatusConditions>& conditions) {
  for (std::uint8_t c : conditions)
    if (c) return true;
  return false;
}

std::string poll_words(const SourcePoll& poll) {
  if (!poll.polled) return "not polled";
  std::string out;
  if (poll.lost)
    out = poll.last_answer > 0 ? "poll: communication lost, last answer " + Status_LocalTime(poll.last_answer)
                               : "poll: communication lost, never answered";
  else if (poll.answered)
    out = "poll: answered " + Status_LocalTime(poll.last_answer);
  else
    out = "poll: no answer yet";
  for (std::size_t v = 0; v < poll.values.size(); ++v) {
    out += v ? ", " : " (";
    out += plain(name_part(poll.values[v].name)) + " " + number(poll.values[v].value);
  }
  if (!poll.values.empty()) out += ")";
  return out;
}

}  // namespace

std::string Status_LocalTime(std::int64_t seconds) {
  if (seconds <= 0) return "-1";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return "-1";
  char text[96];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

int Status_ExitCode(const StatusSnapshot& s) {
  bool alarm = s.countdown_running || any_condition(s.combined);
  for (const SourceSnapshot& src : s.sources)
    alarm = alarm || any_condition(src.conditions) || !src.alarms.empty() || src.poll.lost;
  return alarm ? kStatusExitAlarm : kStatusExitNormal;
}

std::string Status_Text(const StatusSnapshot& s) {
  std::string out = "halvex-agent " + plain(s.version) + " on " + plain(s.host_name) + ", running since " +
                    Status_LocalTime(s.start_time) + "\n";
  const std::string reaction = Status_ReactionName(s.reaction);
  if (s.countdown_running) {
    out += "Countdown: " + std::to_string(s.countdown_seconds) + " seconds left";
    if (s.countdown_condition >= 0) out += ", for " + condition_words(s.countdown_condition);
    out += ", then " + reaction + (s.countdown_held ? " (held)\n" : "\n");
  } else {
    out += "Countdown: none (one would end in " + reaction + ")\n";
  }
  const std::string combined = condition_list(s.combined);
  if (s.sources.empty()) {
    out += "Sources: none configured\n";
  } else {
    out += "Sources: " + std::to_string(s.sources.size()) + ", combined with " +
           (s.logical_and ? "AND (\"Logical=1\": a condition counts when every source reports it)"
                          : "OR (\"Logical=0\": any source's condition counts)") +
           ", now: " + (combined.empty() ? "normal" : combined) + "\n";
  }
  for (const SourceSnapshot& src : s.sources) {
    const std::string conditions = condition_list(src.conditions);
    out += "  " + plain(src.address) + ": " +
           (!conditions.empty()                             ? conditions
            : src.alarms.empty() && !src.poll.lost ? std::string("normal")
                                                            : std::string("no condition")) +
           "; " + (src.last_trap > 0 ? "last trap " + Status_LocalTime(src.last_trap) : std::string("no trap yet")) +
           "; " + poll_words(src.poll) + "\n";
    for (const std::string& alarm : src.alarms) out += "    " + plain(alarm) + "\n";
  }
  std::string open, closed;
  for (int slot = 0; slot < kSocketSlotCount; ++slot)
    (s.sockets[static_cast<std::size_t>(slot)] ? open : closed) += std::string(" ") + Status_SocketName(slot);
  out += "Sockets: open" + (open.empty() ? std::string(" none") : open);
  if (!closed.empty()) out += "; not open" + closed;
  out += "\n";
  return out;
}

std::string Prometheus_LabelValue(std::string_view text) {
  std::string out;
  // Characters arrive whole, so a multi-byte one can't be mistaken for a quote or backslash.
  // Control characters other than line feed pass unchanged.
  for_each_utf8(text, [&](std::string_view ch) {
    if (ch == "\\") out += "\\\\";
    else if (ch == "\"") out += "\\\"";
    else if (ch == "\n") out += "\\n";
    else out.append(ch);
  });
  return out;
}

std::string Json_String(std::string_view text) {
  std::string out = "\"";
  for_each_utf8(text, [&](std::string_view ch) {
    // The first byte is enough to spot a control character, because a multi-byte character starts
    // at 0xC2 or above.
    const auto c = static_cast<unsigned char>(ch[0]);
    if (ch == "\"") out += "\\\"";
    else if (ch == "\\") out += "\\\\";
    else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(ch);
    }
  });
  out += '"';
  return out;
}

// Writes one family completely before starting the next, since the format wants a family's samples
// together under its header. That is why the sources are walked again for each family instead of
// once.
std::string Status_Prometheus(const StatusSnapshot& s) {
  Exposition e;
  e.Family("halvex_up", "gauge", "1 while the agent answers.");
  e.Sample("halvex_up", {}, "1");
  e.Family("halvex_build_info", "gauge", "The agent's version, as a label; always 1.");
  e.Sample("halvex_build_info", {{"version", s.version}}, "1");
  e.Family("halvex_start_time_seconds", "gauge", "When the agent started, in seconds since the epoch.");
  e.Sample("halvex_start_time_seconds", {}, number(s.start_time));

  e.Family("halvex_countdown_seconds", "gauge", "Seconds left of the shutdown countdown; 0 when none runs.");
  e.Sample("halvex_countdown_seconds", {}, number(s.countdown_seconds));
  e.Family("halvex_countdown_held", "gauge", "1 while the running countdown is held.");
  e.Sample("halvex_countdown_held", {}, s.countdown_held ? "1" : "0");
  e.Family("halvex_countdown_reaction", "gauge",
           "What the end of a countdown does to this host: 1 for the configured reaction.");
  // One sample for each known reaction, of which the configured one is 1: reaction 1 gives 0 for
  // shutdown, 1 for poweroff and 0 for hibernate. A value outside the range leaves them all at 0.
  for (int r = 0; r < kStatusReactions; ++r)
    e.Sample("halvex_countdown_reaction", {{"reaction", Status_ReactionName(r)}}, s.reaction == r ? "1" : "0");
  e.Family("halvex_condition", "gauge", "1 while the sources, combined, report the condition.");
  for (int c = 0; c < kStatusConditions; ++c)
    e.Sample("halvex_condition", {{"condition", Status_ConditionName(c)}},
             s.combined[static_cast<std::size_t>(c)] ? "1" : "0");

  e.Family("halvex_source_condition", "gauge", "1 while the UPS source reports the condition.");
  for (const SourceSnapshot& src : s.sources)
    for (int c = 0; c < kStatusConditions; ++c)
      e.Sample("halvex_source_condition", {{"source", src.address}, {"condition", Status_ConditionName(c)}},
               src.conditions[static_cast<std::size_t>(c)] ? "1" : "0");
  e.Family("halvex_source_severity", "gauge", "Highest event level among the source's alarms (0 none, 3 severe).");
  for (const SourceSnapshot& src : s.sources)
    e.Sample("halvex_source_severity", {{"source", src.address}}, number(src.severity));
  e.Family("halvex_source_last_trap_timestamp_seconds", "gauge",
           "When the source's last trap was accepted, in seconds since the epoch; absent before its first.");
  // A source without a trap gets no sample, because a 0 would read as a time in 1970.
  for (const SourceSnapshot& src : s.sources)
    if (src.last_trap > 0)
      e.Sample("halvex_source_last_trap_timestamp_seconds", {{"source", src.address}}, number(src.last_trap));

  // Polled cards: whether the last poll was answered, when, and its values
  // (one family per value name).
  bool any_polled = false;
  // The names are gathered first, because a family may have only one header although several cards
  // report it. The map also puts the families in name order, whatever the order of the sources.
  // When help texts differ, emplace keeps the first one met.
  std::map<std::string, std::string> value_help;
  for (const SourceSnapshot& src : s.sources) {
    any_polled = any_polled || src.poll.polled;
    for (const PolledValue& v : src.poll.values) value_help.emplace(name_part(v.name), v.help);
  }
  // Without a polled card both families are left out, headers included.
  if (any_polled) {
    e.Family("halvex_source_poll_success", "gauge", "1 when the card answered its last poll.");
    for (const SourceSnapshot& src : s.sources)
      if (src.poll.polled)
        e.Sample("halvex_source_poll_success", {{"source", src.address}}, src.poll.answered ? "1" : "0");
    e.Family("halvex_source_last_poll_timestamp_seconds", "gauge",
             "When the card last answered a poll, in seconds since the epoch.");
    for (const SourceSnapshot& src : s.sources)
      if (src.poll.polled && src.poll.last_answer > 0)
        e.Sample("halvex_source_last_poll_timestamp_seconds", {{"source", src.address}}, number(src.poll.last_answer));
  }
  // The keys went through name_part, so the value names are converted again before they are
  // compared: a value called "Load" is found under "load".
  for (const auto& [name, help] : value_help) {
    const std::string family = "halvex_source_" + name;
    e.Family(family, "gauge", help.empty() ? "A value of the card's last poll." : help);
    for (const SourceSnapshot& src : s.sources)
      for (const PolledValue& v : src.poll.values)
        if (name_part(v.name) == name) e.Sample(family, {{"source", src.address}}, number(v.value));
  }

  const Counters& k = s.counters;
  e.Family("halvex_traps_received_total", "counter", "Trap messages received, by what became of them.");
  // The array position is the enum value, cast back for its label. Results with a count of 0 are
  // written too.
  for (std::size_t r = 0; r < k.traps.size(); ++r)
    e.Sample("halvex_traps_received_total", {{"result", Counters_TrapResultName(static_cast<TrapResult>(r))}},
             number(k.traps[r]));
  e.Family("halvex_traps_forwarded_total", "counter", "Trap datagrams sent to the forwarding targets.");
  e.Sample("halvex_traps_forwarded_total", {}, number(k.traps_forwarded));
  e.Family("halvex_commands_total", "counter", "Command file runs, by command and outcome.");
  for (const CommandCount& c : k.commands)
    for (std::size_t r = 0; r < c.results.size(); ++r)
      e.Sample("halvex_commands_total",
               {{"command", c.command}, {"outcome", Counters_CommandEndName(static_cast<CommandEnd>(r))}},
               number(c.results[r]));
  e.Family("halvex_snmp_requests_total", "counter", "Messages to the agent's SNMP port, by version and result.");
  // Unlike the trap results, pairs of version and result with a count of 0 are left out.
  for (std::size_t v = 0; v < k.snmp.size(); ++v)
    for (std::size_t r = 0; r < k.snmp[v].size(); ++r)
      if (k.snmp[v][r])
        e.Sample("halvex_snmp_requests_total",
                 {{"version", Counters_SnmpVersionName(static_cast<SnmpVersion>(v))},
                  {"result", Counters_SnmpResultName(static_cast<SnmpResult>(r))}},
                 number(k.snmp[v][r]));
  e.Family("halvex_web_requests_total", "counter", "Web responses, by status code.");
  // The index is the status code itself: a count in web[404] gets the label code="404". The
  // temporary string behind the label lives until the Sample call has returned, so the view of it
  // stays valid.
  for (std::size_t code = 0; code < k.web.size(); ++code)
    if (k.web[code]) e.Sample("halvex_web_requests_total", {{"code", std::to_string(code)}}, number(k.web[code]));
  e.Family("halvex_logins_total", "counter", "Web logins, by result.");
  for (std::size_t r = 0; r < k.logins.size(); ++r)
    e.Sample("halvex_logins_total", {{"result", Counters_LoginResultName(static_cast<LoginResult>(r))}},
             number(k.logins[r]));

  e.Family("halvex_socket_open", "gauge", "1 while the agent's socket is open.");
  for (int slot = 0; slot < kSocketSlotCount; ++slot)
    e.Sample("halvex_socket_open", {{"socket", Status_SocketName(slot)}},
             s.sockets[static_cast<std::size_t>(slot)] ? "1" : "0");
  return e.Take();
}

std::string Status_Json(const StatusSnapshot& s) {
  Json j;
  j.Raw("{\"agent\": {");
  j.Key("version");
  j.String(s.version);
  j.Raw(", ");
  j.Key("host");
  j.String(s.host_name);
  j.Raw(", ");
  j.Key("start_time");
  j.Number(s.start_time);
  j.Raw(", ");
  j.Key("time");
  j.Number(s.time);
  j.Raw(", ");
  j.Key("utc_offset");
  j.Number(static_cast<std::int64_t>(s.utc_offset));
  j.Raw("},\n \"countdown\": {");
  j.Key("running");
  j.Bool(s.countdown_running);
  j.Raw(", ");
  j.Key("seconds");
  j.Number(static_cast<std::int64_t>(s.countdown_seconds));
  j.Raw(", ");
  j.Key("held");
  j.Bool(s.countdown_held);
  j.Raw(", ");
  j.Key("condition");
  if (s.countdown_condition >= 0) j.String(Status_ConditionName(s.countdown_condition));
  else j.Raw("null");
  j.Raw(", ");
  j.Key("reaction");
  j.String(Status_ReactionName(s.reaction));
  j.Raw("},\n \"combine\": ");
  j.String(s.logical_and ? "and" : "or");
  j.Raw(",\n \"conditions\": ");
  json_conditions(j, s.combined);
  j.Raw(",\n \"sources\": [");
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    const SourceSnapshot& src = s.sources[i];
    j.Raw(i ? ",\n  {" : "\n  {");
    j.Key("address");
    j.String(src.address);
    j.Raw(", ");
    j.Key("conditions");
    json_conditions(j, src.conditions);
    j.Raw(", ");
    j.Key("severity");
    j.Number(src.severity);
    j.Raw(", ");
    j.Key("alarms");
    j.Raw("[");
    for (std::size_t a = 0; a < src.alarms.size(); ++a) {
      if (a) j.Raw(", ");
      j.String(src.alarms[a]);
    }
    j.Raw("], ");
    j.Key("last_trap");
    if (src.last_trap > 0) j.Number(src.last_trap);
    else j.Raw("null");
    j.Raw(", ");
    j.Key("poll");
    if (!src.poll.polled) {
      j.Raw("null");
    } else {
      j.Raw("{");
      j.Key("answered");
      j.Bool(src.poll.answered);
      j.Raw(", ");
      j.Key("lost");
      j.Bool(src.poll.lost);
      j.Raw(", ");
      j.Key("last_answer");
      if (src.poll.last_answer > 0) j.Number(src.poll.last_answer);
      else j.Raw("null");
      j.Raw(", ");
      j.Key("values");
      j.Raw("{");
      for (std::size_t v = 0; v < src.poll.values.size(); ++v) {
        if (v) j.Raw(", ");
        j.Key(name_part(src.poll.values[v].name));
        const double value = src.poll.values[v].value;
        if (std::isfinite(value)) j.Number(value);
        else j.Raw("null");
      }
      j.Raw("}}");
    }
    j.Raw("}");
  }
  j.Raw(s.sources.empty() ? "],\n \"sockets\": {" : "\n ],\n \"sockets\": {");
  for (int slot = 0; slot < kSocketSlotCount; ++slot) {
    if (slot) j.Raw(", ");
    j.Key(Status_SocketName(slot));
    j.Bool(s.sockets[static_cast<std::size_t>(slot)]);
  }
  const Counters& k = s.counters;
  j.Raw("},\n \"counters\": {");
  j.Key("traps_received");
  j.Raw("{");
  for (std::size_t r = 0; r < k.traps.size(); ++r) {
    if (r) j.Raw(", ");
    j.Key(Counters_TrapResultName(static_cast<TrapResult>(r)));
    j.Number(k.traps[r]);
  }
  j.Raw("}, ");
  j.Key("traps_forwarded");
  j.Number(k.traps_forwarded);
  j.Raw(",\n  ");
  j.Key("commands");
  j.Raw("[");
  bool first = true;
  for (const CommandCount& c : k.commands) {
    for (std::size_t r = 0; r < c.results.size(); ++r) {
      if (!c.results[r]) continue;
      j.Raw(first ? "{" : ", {");
      first = false;
      j.Key("command");
      j.String(c.command);
      j.Raw(", ");
      j.Key("outcome");
      j.String(Counters_CommandEndName(static_cast<CommandEnd>(r)));
      j.Raw(", ");
      j.Key("count");
      j.Number(c.results[r]);
      j.Raw("}");
    }
  }
  j.Raw("],\n  ");
  j.Key("snmp_requests");
  j.Raw("[");
  first = true;
  for (std::size_t v = 0; v < k.snmp.size(); ++v) {
    for (std::size_t r = 0; r < k.snmp[v].size(); ++r) {
      if (!k.snmp[v][r]) continue;
      j.Raw(first ? "{" : ", {");
      first = false;
      j.Key("version");
      j.String(Counters_SnmpVersionName(static_cast<SnmpVersion>(v)));
      j.Raw(", ");
      j.Key("result");
      j.String(Counters_SnmpResultName(static_cast<SnmpResult>(r)));
      j.Raw(", ");
      j.Key("count");
      j.Number(k.snmp[v][r]);
      j.Raw("}");
    }
  }
  j.Raw("],\n  ");
  j.Key("web_requests");
  j.Raw("{");
  first = true;
  for (std::size_t code = 0; code < k.web.size(); ++code) {
    if (!k.web[code]) continue;
    if (!first) j.Raw(", ");
    first = false;
    j.Key(std::to_string(code));
    j.Number(k.web[code]);
  }
  j.Raw("},\n  ");
  j.Key("logins");
  j.Raw("{");
  for (std::size_t r = 0; r < k.logins.size(); ++r) {
    if (r) j.Raw(", ");
    j.Key(Counters_LoginResultName(static_cast<LoginResult>(r)));
    j.Number(k.logins[r]);
  }
  j.Raw("}}}\n");
  return j.Take();
}
