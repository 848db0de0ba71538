#include "web/status_render.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "util/counters.h"

namespace {

// A strict JSON reader that only says whether the text is one JSON value.
class JsonCheck {
 public:
  explicit JsonCheck(const std::string& text) : t_(text) {}
  // Good for one call per object, since the position is not reset. The final comparison rejects
  // anything left after the value, such as a second object or a surplus brace.
  bool Valid() {
    Space();
    if (!Value()) return false;
    Space();
    return i_ == t_.size();
  }

 private:
  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  // compare() stops at the end of the text, so a cut word such as "tru" is merely unequal and
  // nothing is read past the end.
  bool Literal(const char* word) {
    const std::string w = word;
    if (t_.compare(i_, w.size(), w) != 0) return false;
    i_ += w.size();
    return true;
  }
  // The caller must have checked that a character is left. On success the position is just past
  // the closing quote; running out of text before that quote is a failure.
  bool String() {
    if (t_[i_] != '"') return false;
    for (++i_; i_ < t_.size(); ++i_) {
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and the
      // control character test below would reject them.
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= t_.size()) return false;
        if (t_[i_] == 'u') {
          for (int k = 0; k < 4; ++k)
            if (++i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
        } else if (std::string("\"\\/bfnrt").find(t_[i_]) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool Number() {
    const std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '.' || t_[i_] == 'e' ||
                              t_[i_] == 'E' || t_[i_] == '+' || t_[i_] == '-'))
      ++i_;
    // Value() sends every character here that opens no other kind of value, so consuming nothing
    // means a misplaced character. This is how "[1,]" fails: after the comma, the bracket reaches
    // Number() and is not taken.
    return i_ > start;
  }
  // Expects leading white space to be skipped already and leaves the position just after the
  // value. Objects and arrays call back into it for their members, so the recursion is as deep as
  // the nesting.
  bool Value() {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': {
        ++i_;
        Space();
        // An empty object is settled before the loop, because the loop insists on a key. A closing
        // brace after a comma therefore fails in String().
        if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
        // The loop is left only by a return, so control cannot fall into the array case below.
        for (;;) {
          Space();
          if (i_ >= t_.size() || !String()) return false;
          Space();
          // The increment happens whether or not the character matches, which is harmless because
          // a mismatch ends the whole check.
          if (i_ >= t_.size() || t_[i_++] != ':') return false;
          Space();
          if (!Value()) return false;
          Space();
          if (i_ >= t_.size()) return false;
          if (t_[i_] == '}') return ++i_, true;
          if (t_[i_++] != ',') return false;
        }
      }
      case '[': {
        ++i_;
        Space();
        if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
        for (;;) {
          Space();
          if (!Value()) return false;
          Space();
          if (i_ >= t_.size()) return false;
          if (t_[i_] == ']') return ++i_, true;
          if (t_[i_++] != ',') return false;
        }
      }
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }
  // A reference, not a copy: the text must outlive the checker. A temporary passed as in
  // JsonCheck(Status_Json(s)).Valid() lasts until the end of that full expression, but a named
  // checker built from one would dangle.
  const std::string& t_;
  std::size_t i_ = 0;
};

// Two sources, one during a power failure and polled, a countdown, and a
// few counts.
StatusSnapshot sample() {
  StatusSnapshot s;
  s.version = "0.9.0";
  s.host_name = "ups-host";
  s.start_time = 1765700000;
  s.time = 1765700100;
  s.utc_offset = 3600;
  s.countdown_running = true;
  s.countdown_seconds = 287;
  s.countdown_condition = 0;
  s.reaction = 1;
  s.combined = {1, 0, 0, 0, 0};
  SourceSnapshot a;
  a.address = "192.168.1.20";
  a.conditions = {1, 0, 0, 0, 0};
  a.severity = 2;
  a.alarms = {"Power failure: the UPS is running on battery."};
  a.last_trap = 1765700050;
  a.poll.polled = true;
  a.poll.answered = true;
  a.poll.last_answer = 1765700090;
  a.poll.values = {{"battery_charge_percent", "Battery charge.", 87.5}};
  SourceSnapshot b;
  b.address = "fe80::1";
  s.sources = {a, b};
  s.sockets[0] = true;
  s.counters.traps[static_cast<std::size_t>(TrapResult::kAccepted)] = 3;
  s.counters.traps[static_cast<std::size_t>(TrapResult::kBadCommunity)] = 1;
  s.counters.traps_forwarded = 2;
  s.counters.commands.push_back({"command.wall", {4, 1, 0}});
  s.counters.snmp[0][0] = 5;
  s.counters.web[200] = 7;
  s.counters.web[401] = 1;
  s.counters.logins[0] = 1;
  return s;
}

TEST(StatusRenderTest, LabelValuesAndStringsAreEscaped) {
  struct Case {
    std::string text, label, json;
  } cases[] = {
      {"plain", "plain", "\"plain\""},
      {"a\"b", "a\\\"b", "\"a\\\"b\""},
      {"a\\b", "a\\\\b", "\"a\\\\b\""},
      {"a\nb", "a\\nb", "\"a\\u000ab\""},
      {"tab\t", "tab\t", "\"tab\\u0009\""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},        // UTF-8 passes
      {"bad\xFF", "bad\xEF\xBF\xBD", "\"bad\xEF\xBF\xBD\""},                  // a stray byte is replaced
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a cut character too
      {std::string("n\0l", 3), std::string("n\0l", 3), "\"n\\u0000l\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prometheus_LabelValue(c.text), c.label) << c.text;
    EXPECT_EQ(Json_String(c.text), c.json) << c.text;
  }
}

TEST(StatusRenderTest, PrometheusHasEveryFamilyWithHelpAndType) {
  const std::string text = Status_Prometheus(sample());
  const char* families[] = {"halvex_up", "halvex_build_info", "halvex_start_time_seconds", "halvex_countdown_seconds",
                            "halvex_countdown_held", "halvex_countdown_reaction", "halvex_condition",
                            "halvex_source_condition", "halvex_source_severity",
                            "halvex_source_last_trap_timestamp_seconds", "halvex_source_poll_success",
                            "halvex_source_last_poll_timestamp_seconds", "halvex_source_battery_charge_percent",
                            "halvex_traps_received_total", "halvex_traps_forwarded_total", "halvex_commands_total",
                            "halvex_snmp_requests_total", "halvex_web_requests_total", "halvex_logins_total",
                            "halvex_socket_open"};
  for (const char* f : families) {
    // The space after the name demands the whole name, so a longer family name with the same
    // beginning does not count.
    EXPECT_NE(text.find(std::string("# HELP ") + f + " "), std::string::npos) << f;
    EXPECT_NE(text.find(std::string("# TYPE ") + f + " "), std::string::npos) << f;
  }
  // Every sample line belongs to a family announced before it, and every
  // family is announced once.
  std::set<std::string> typed;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // This has to be an ASSERT: with end at npos, end + 1 wraps to 0 and the loop would start over
    // forever.
    ASSERT_NE(end, std::string::npos) << "the text ends with a line feed";
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // "# TYPE " is seven characters long, so the family name runs from offset 7 to the next space.
    // insert() reports false for a name already in the set, which catches a family announced
    // twice.
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_TRUE(typed.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
    } else if (line[0] != '#') {
      // The name ends at the brace or, without labels, at the space: "halvex_countdown_seconds
      // 287" is looked up as "halvex_countdown_seconds". An empty line would be looked up as an
      // empty name and fail.
      EXPECT_TRUE(typed.count(line.substr(0, line.find_first_of("{ ")))) << line;
    }
  }
  // The line feed closing each fragment pins the full value, so 287 cannot match 2870.
  for (const char* sample_line :
       {"halvex_build_info{version=\"0.9.0\"} 1\n", "halvex_countdown_seconds 287\n",
        "halvex_countdown_reaction{reaction=\"poweroff\"} 1\n", "halvex_countdown_reaction{reaction=\"shutdown\"} 0\n",
        "halvex_source_condition{source=\"192.168.1.20\",condition=\"power_fail\"} 1\n",
        "halvex_source_condition{source=\"fe80::1\",condition=\"power_fail\"} 0\n",
        "halvex_source_last_trap_timestamp_seconds{source=\"192.168.1.20\"} 1765700050\n",
        "halvex_source_battery_charge_percent{source=\"192.168.1.20\"} 87.5\n",
        "halvex_traps_received_total{result=\"accepted\"} 3\n", "halvex_traps_received_total{result=\"stale\"} 0\n",
        "halvex_traps_forwarded_total 2\n", "halvex_commands_total{command=\"command.wall\",outcome=\"failed\"} 1\n",
        "halvex_snmp_requests_total{version=\"v1\",result=\"ok\"} 5\n", "halvex_web_requests_total{code=\"401\"} 1\n",
        "halvex_logins_total{result=\"ok\"} 1\n", "halvex_socket_open{socket=\"trap_ipv4\"} 1\n",
        "halvex_socket_open{socket=\"https_ipv6\"} 0\n"})
    EXPECT_NE(text.find(sample_line), std::string::npos) << sample_line << text;
  EXPECT_EQ(text.find("halvex_source_last_trap_timestamp_seconds{source=\"fe80::1\"}"), std::string::npos)
      << "a source without a trap has no time";
}

TEST(StatusRenderTest, WithoutPolledCardsThePollFamiliesAreLeftOut) {
  StatusSnapshot s = sample();
  // A default SourcePoll counts as not polled. Resetting it on every source removes the poll
  // families altogether, headers included, while the commands family checked last must remain.
  for (SourceSnapshot& src : s.sources) src.poll = SourcePoll{};
  const std::string text = Status_Prometheus(s);
  EXPECT_EQ(text.find("halvex_source_poll_success"), std::string::npos);
  EXPECT_EQ(text.find("battery_charge"), std::string::npos);
  EXPECT_NE(text.find("# TYPE halvex_commands_total counter\n"), std::string::npos);
}

TEST(StatusRenderTest, JsonHasItsDocumentedShape) {
  const std::string text = Status_Json(sample());
  EXPECT_TRUE(JsonCheck(text).Valid()) << text;
  for (const char* part :
       {"{\"agent\": {\"version\": \"0.9.0\", \"host\": \"ups-host\", \"start_time\": 1765700000, \"time\": 1765700100, "
        "\"utc_offset\": 3600}",
        "\"countdown\": {\"running\": true, \"seconds\": 287, \"held\": false, \"condition\": \"power_fail\", "
        "\"reaction\": \"poweroff\"}",
        "\"combine\": \"or\"",
        "\"conditions\": {\"power_fail\": true, \"battery_low\": false, \"overload\": false, \"bypass\": false, "
        "\"smart_shutdown\": false}",
        "{\"address\": \"192.168.1.20\", \"conditions\": {\"power_fail\": true,",
        "\"severity\": 2, \"alarms\": [\"Power failure: the UPS is running on battery.\"], \"last_trap\": 1765700050, "
        "\"poll\": {\"answered\": true, \"lost\": false, \"last_answer\": 1765700090, \"values\": {\"battery_charge_percent\": 87.5}}}",
        "{\"address\": \"fe80::1\", \"conditions\": {\"power_fail\": false,",
        "\"alarms\": [], \"last_trap\": null, \"poll\": null}",
        "\"sockets\": {\"trap_ipv4\": true, \"trap_ipv6\": false,",
        "\"traps_received\": {\"accepted\": 3, \"unknown_source\": 0, \"bad_community\": 1,",
        "\"traps_forwarded\": 2",
        "\"commands\": [{\"command\": \"command.wall\", \"outcome\": \"ok\", \"count\": 4}, {\"command\": "
        "\"command.wall\", \"outcome\": \"failed\", \"count\": 1}]",
        "\"snmp_requests\": [{\"version\": \"v1\", \"result\": \"ok\", \"count\": 5}]",
        "\"web_requests\": {\"200\": 7, \"401\": 1}",
        "\"logins\": {\"ok\": 1, \"unknown_user\": 0,"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

  // No countdown, no sources: the same keys, with null and empty values.
  StatusSnapshot idle;
  const std::string empty = Status_Json(idle);
  EXPECT_TRUE(JsonCheck(empty).Valid()) << empty;
  EXPECT_NE(empty.find("\"running\": false, \"seconds\": 0, \"held\": false, \"condition\": null"), std::string::npos)
      << empty;
  EXPECT_NE(empty.find("\"sources\": [],"), std::string::npos) << empty;
}

TEST(StatusRenderTest, NamesFromOutsideCannotBreakTheTexts) {
  StatusSnapshot s = sample();
  // Tries to close the label, finish the sample and begin a line of its own. Once escaped, the
  // line feed is a backslash and an n, so no line can start with "evil".
  s.sources[0].address = "x\"} 1\nevil{a=\"";
  s.sources[0].alarms = {"quote \" and \\ and \x01"};
  // The value's name becomes part of a family name: it is lowercased, and the space and the
  // exclamation mark each turn into an underscore, giving "weird_name_".
  s.sources[0].poll.values = {{"Weird Name!", "help\nwith a break \\", 1}};
  s.counters.commands.push_back({"cmd\"\n", {1, 0, 0}});
  const std::string text = Status_Prometheus(s);
  EXPECT_EQ(text.find("\nevil"), std::string::npos) << text;
  EXPECT_NE(text.find("source=\"x\\\"} 1\\nevil{a=\\\"\""), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP halvex_source_weird_name_ help\\nwith a break \\\\\n"), std::string::npos) << text;
  EXPECT_NE(text.find("command=\"cmd\\\"\\n\""), std::string::npos) << text;
  // The same hostile snapshot must also survive as JSON, where the \x01 in the alarm and the line
  // feeds would be illegal if written raw.
  EXPECT_TRUE(JsonCheck(Status_Json(s)).Valid()) << Status_Json(s);
}

TEST(StatusRenderTest, StatusLinesSayTheCountdownSourcesAndSockets) {
  const std::string t = Status_LocalTime(1765700000), trap = Status_LocalTime(1765700050),
                    answer = Status_LocalTime(1765700090);
  EXPECT_EQ(Status_Text(sample()),
            "halvex-agent 0.9.0 on ups-host, running since " + t +
                "\n"
                "Countdown: 287 seconds left, for power fail, then poweroff\n"
                "Sources: 2, combined with OR (\"Logical=0\": any source's condition counts), now: power fail\n"
                "  192.168.1.20: power fail; last trap " + trap + "; poll: answered " + answer +
                " (battery_charge_percent 87.5)\n"
                "    Power failure: the UPS is running on battery.\n"
                "  fe80::1: normal; no trap yet; not polled\n"
                "Sockets: open trap_ipv4; not open trap_ipv6 snmp_ipv4 snmp_ipv6 http_ipv4 http_ipv6 https_ipv4 "
                "https_ipv6\n");

  StatusSnapshot idle;
  idle.version = "0.9.0";
  idle.host_name = "ups-host";
  idle.logical_and = true;
  idle.sockets.fill(true);
  EXPECT_EQ(Status_Text(idle),
            "halvex-agent 0.9.0 on ups-host, running since -1\n"
            "Countdown: none (one would end in shutdown)\n"
            "Sources: none configured\n"
            "Sockets: open trap_ipv4 trap_ipv6 snmp_ipv4 snmp_ipv6 http_ipv4 http_ipv6 https_ipv4 https_ipv6\n");

  // Held, AND, a lost card, an alarm without a condition, and texts that
  // would steer a terminal.
  StatusSnapshot s = sample();
  s.countdown_held = true;
  s.logical_and = true;
  s.sources[0].poll = SourcePoll{true, false, true, 1765700090, {}};
  s.sources[1].alarms = {"Temperature \x1b[31mhigh"};
  s.host_name = "ups\nhost";
  const std::string text = Status_Text(s);
  for (const std::string& part : std::vector<std::string>{
           "on ups?host,", ", then poweroff (held)\n",
        "combined with AND (\"Logical=1\": a condition counts when every source reports it), now: power fail\n",
        "; poll: communication lost, last answer " + answer + "\n",
        "  fe80::1: no condition; no trap yet; not polled\n    Temperature ?[31mhigh\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  s.sources[0].poll.last_answer = 0;
  EXPECT_NE(Status_Text(s).find("; poll: communication lost, never answered\n"), std::string::npos);
  s.sources[0].poll = SourcePoll{true, false, false, 0, {}};
  EXPECT_NE(Status_Text(s).find("; poll: no answer yet\n"), std::string::npos);
}

TEST(StatusRenderTest, AnAlarmCountdownOrLostCardIsExitStatusOne) {
  struct Case {
    const char* label;
    void (*change)(StatusSnapshot&);
    int exit_status;
  } cases[] = {
      {"idle", [](StatusSnapshot&) {}, kStatusExitNormal},
      {"countdown", [](StatusSnapshot& s) { s.countdown_running = true; }, kStatusExitAlarm},
      {"held countdown", [](StatusSnapshot& s) { s.countdown_running = s.countdown_held = true; }, kStatusExitAlarm},
      {"combined", [](StatusSnapshot& s) { s.combined[1] = 1; }, kStatusExitAlarm},
      {"a source's condition", [](StatusSnapshot& s) { s.sources[1].conditions[4] = 1; }, kStatusExitAlarm},
      {"an alarm", [](StatusSnapshot& s) { s.sources[0].alarms = {"Overheat"}; }, kStatusExitAlarm},
      {"a lost card", [](StatusSnapshot& s) { s.sources[0].poll = SourcePoll{true, false, true, 0, {}}; },
       kStatusExitAlarm},
      {"a card not answering yet", [](StatusSnapshot& s) { s.sources[0].poll = SourcePoll{true, false, false, 0, {}}; },
       kStatusExitNormal},
      {"sockets closed", [](StatusSnapshot& s) { s.sockets.fill(false); }, kStatusExitNormal},
  };
  for (const Case& c : cases) {
    StatusSnapshot s;
    s.sources.resize(2);
    c.change(s);
    EXPECT_EQ(Status_ExitCode(s), c.exit_status) << c.label;
  }
  EXPECT_EQ(Status_ExitCode(sample()), kStatusExitAlarm);
}

}  // namespace
