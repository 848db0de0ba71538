// The fire drill: what a power event would make this host do, without doing
// it. The drill reads the installed agent.ini, swaps the agent's side-effect
// tables (event log, command runner, wall broadcast, generated files, trap
// receiver, settings save, alarm state file) for recorders, and drives the agent's own loop
// step, alarm state, countdown and shutdown sequence with a simulated clock.
// It also checks the installation for what the run would need (preflight).
//
// The drill changes process-wide state of the agent's modules: it belongs in
// a process of its own ("halvex-agent drill", or Drill_RunInChild).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One power event of the drill: a reaction (0 power fail .. 4 smart
// shutdown) arriving at a time from the start.
struct DrillEvent {
  int reaction = 0;
  std::int64_t at_ms = 0;
};

struct DrillRequest {
  std::vector<DrillEvent> events;      // empty: one power failure at the start
  std::vector<std::string> sources;    // addresses; empty: every configured source
  std::int64_t restore_after_ms = -1;  // the events clear at this time; -1 never
  std::int64_t hold_at_ms = -1;        // the control page's hold at this time; -1 never
  // The cards send no trap for the events: the agent learns them only from
  // its poll of each card (a lost trap).
  bool poll_only = false;
  std::int64_t lost_card_at_ms = -1;   // the cards stop answering the poll at this time; -1 never
  // On battery the polled cards tell this many minutes left (-1: 40, or 2
  // with a battery low) and this charge left in percent (-1: none told).
  // Either one given makes the drill poll the cards.
  std::int64_t runtime_left_minutes = -1;
  std::int64_t charge_left_percent = -1;
};

// One step of the timeline.
struct DrillStep {
  std::int64_t at_ms = 0;  // simulated time from the start
  std::string kind;        // trap, poll, log, wall, conditions, command, file, settings, resume, end
  std::string text;        // what happens, in one line
  std::string source;      // log: the entry's source; trap, wall: the card
  int level = -1;          // log: the entry's level
  std::string command;     // command: the command line; file: the generated file's path
  std::string content;     // file: the generated text (passwords masked)
};

// One preflight problem and what to change.
struct DrillFinding {
  std::string problem;
  std::string fix;
};

struct DrillReport {
  std::string settings_path;
  std::vector<DrillStep> timeline;
  std::vector<DrillFinding> findings;
  std::string error;  // the drill could not run (bad request): no timeline
};

// Reaction index of an event name ("power-fail", "battery-low", "overload",
// "bypass", "smart-shutdown"), or -1.
int Drill_ReactionOfName(const std::string& name);

// Runs the preflight and the simulated timeline over the installation.
DrillReport Drill_Run(const DrillRequest& request);

// The report as text for a terminal, and as JSON for monitoring systems.
std::string Drill_FormatText(const DrillReport& report);
std::string Drill_FormatJson(const DrillReport& report);

// Exit status of a report: 0 without findings, 1 with findings, 2 when the
// drill could not run.
int Drill_Status(const DrillReport& report);

// Runs the drill in a child process, so that a running agent (its web page)
// keeps its own state, and returns the child's text or JSON output and
// status (2 and an empty text when the child could not be run).
std::string Drill_RunInChild(const DrillRequest& request, bool json, int* status);

// The control page's report: the text of a drill of the installed settings
// (a power failure from every source) run in a child process, empty when it
// could not be run.
std::string Drill_PageReport();

// "halvex-agent drill [EVENT[@SECONDS]]... [--source ADDRESS]...
// [--restore-after SECONDS] [--hold-at SECONDS] [--poll-only]
// [--lost-card SECONDS] [--runtime-left MINUTES] [--charge-left PERCENT]
// [--json]": prints the report; returns the exit status.
int Drill_Main(int argc, char** argv);
