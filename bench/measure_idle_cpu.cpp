// Measures what the agent costs a host while nothing happens, beside two
// daemons of its kind doing the same: net-snmp's snmpd (the system group on
// a loopback port) and lighttpd (one web root), each started here and left
// alone. Over one window (60 s by default) the program reads, for each
// process, the CPU time the kernel accounted (/proc/PID/schedstat, in
// microseconds), its wake-ups (voluntary plus involuntary context switches,
// /proc/PID/status) and its resident memory. A second window measures the
// agent polling 32 UPS cards every second: the cards are stand-ins in this
// program (one thread answering each GET from 127.0.1.1-32), card n after
// n x 0.25 ms, so the answers of a period arrive within 8 ms, one after the
// other, as from cards of different speeds on one network.
//
// Usage: measure_idle_cpu [seconds=60] [polled cards=32, 0: no second window]
// Needs snmpd and lighttpd on PATH or in /usr/sbin. Ports: the agent's SNMP
// 31561 (trap 31562, HTTP 31580, HTTPS 31543), snmpd 31591, lighttpd 31582,
// the cards 31600.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_settings.h"
#include "bench/installed_agent.h"
#include "bench/peer_process.h"
#include "bench/scratch_base.h"
#include "tests/support/settings_text.h"
#include "tests/support/stand_in_cards.h"

namespace {

constexpr BenchAgentPorts kAgentPorts{31562, 31561, 31580, 31543};
constexpr std::uint16_t kSnmpdPort = 31591;
constexpr std::uint16_t kLighttpdPort = 31582;
constexpr std::uint16_t kCardPort = 31600;
constexpr char kCommunity[] = "upsnet";

struct Measured {
  std::string name;
  int pid;
  ProcessCounters before;
  ProcessCounters after;
};

// Reads every process's counters over one window of `seconds`; returns the
// window's length in seconds.
double window(std::vector<Measured>& processes, int seconds) {
  for (Measured& m : processes) m.before = Bench_ProcessCounters(m.pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (Measured& m : processes) m.after = Bench_ProcessCounters(m.pid);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print_row(const Measured& m, double wall) {
  if (m.before.cpu_ns < 0 || m.after.cpu_ns < 0 || m.before.switches < 0 || m.after.switches < 0) {
    std::printf("| %s | (its /proc files could not be read) | | | | |\n", m.name.c_str());
    return;
  }
  const double cpu_us = static_cast<double>(m.after.cpu_ns - m.before.cpu_ns) / 1000.0;
  std::printf("| %s | %.0f | %.1f | %.3f | %.1f | %.1f |\n", m.name.c_str(), cpu_us, cpu_us / wall,
              cpu_us / wall / 10000.0, static_cast<double>(m.after.switches - m.before.switches) / wall,
              static_cast<double>(m.after.rss_kib) / 1024.0);
}

bool start_agent(int* pid) {
  *pid = Bench_StartAgent();
  if (*pid > 0 && Bench_WaitForText(Bench_InstallPath("_FILE_LOG.TXT"), "IPv4-Trap: OK")) return true;
  std::fprintf(stderr, "the agent did not start and open its sockets (see %s)\n",
               Bench_InstallPath("agent-output.log").c_str());
  Bench_StopAgent(*pid);
  return false;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// lighttpd's scratch files: its configuration and web root.
bool prepare_lighttpd(const std::string& dir) {
  std::filesystem::create_directories(dir + "/htdocs");
  std::error_code error;
  std::filesystem::copy_file(Bench_InstallPath("httpd/htdocs/template.css"), dir + "/htdocs/template.css",
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) return false;
  if (!write_file(dir + "/lighttpd.conf",
                  "server.document-root = \"" + dir + "/htdocs\"\nserver.port = " + std::to_string(kLighttpdPort) +
                      "\nserver.bind = \"127.0.0.1\"\nserver.errorlog = \"" + dir + "/lighttpd-error.log\"\n"))
    return false;
  Bench_GiveToPeers(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int cards = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, static_cast<int>(kSourceCapacity)) : 32;

  BenchSetAside aside({"agent.ini", "agent.ini.last-good", "_FILE_LOG.TXT", "agent.state"});
  ScratchBase scratch("bench-idle");
  PeerProcess snmpd, lighttpd;
  if (!prepare_lighttpd(scratch.dir()) ||
      !Bench_StartSnmpd(snmpd, scratch.dir(), kSnmpdPort, "rocommunity public 127.0.0.1\n")) {
    std::fprintf(stderr, "cannot prepare the peers' files in %s\n", scratch.c_str());
    return 1;
  }
  lighttpd.Start({"lighttpd", "-D", "-f", scratch.dir() + "/lighttpd.conf"}, scratch.dir() + "/lighttpd-output.log");
  if (!Bench_WriteSettings(kAgentPorts)) {
    std::fprintf(stderr, "cannot write %s\n", Bench_InstallPath("agent.ini").c_str());
    return 1;
  }
  int agent = 0;
  if (!start_agent(&agent)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the starts settle
  if (!snmpd.Running() || !lighttpd.Running()) {
    std::fprintf(stderr, "snmpd or lighttpd did not start (see %s)\n", scratch.c_str());
    Bench_StopAgent(agent);
    return 1;
  }
  std::vector<Measured> idle = {
      {"agent", agent, {}, {}}, {"snmpd", snmpd.pid(), {}, {}}, {"lighttpd", lighttpd.pid(), {}, {}}};
  const double idle_wall = window(idle, seconds);
  Bench_StopAgent(agent);

  std::vector<Measured> polling;
  double polling_wall = 0;
  long answers = 0;
  StandInCards stand_ins;
  if (cards > 0) {
    if (!stand_ins.Start(cards, kCardPort, std::chrono::microseconds(250))) {
      std::fprintf(stderr, "cannot bind the stand-in cards to 127.0.1.x:%u\n", kCardPort);
      return 1;
    }
    Bench_WriteSettings(kAgentPorts, [cards](AgentSettings& s) {
      s.source_count = static_cast<std::uint8_t>(cards);
      for (int n = 0; n < cards; ++n) {
        SourceEntry& e = s.sources[static_cast<std::size_t>(n)];
        Test_SetText(e.ip, StandInCards::Address(n).c_str());
        Test_SetText(e.community, kCommunity);
        e.poll = 1;
        e.poll_port = kCardPort;
      }
    });
    if (!start_agent(&agent)) return 1;
    // Every card has been asked and the answers come in rhythm.
    for (int i = 0; i < 100 && stand_ins.Answered() < 2L * cards; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    polling = {{"agent, " + std::to_string(cards) + " cards polled every second", agent, {}, {}}};
    const long before = stand_ins.Answered();
    polling_wall = window(polling, seconds);
    answers = stand_ins.Answered() - before;
    Bench_StopAgent(agent);
    stand_ins.Stop();
  }
  snmpd.Stop();
  lighttpd.Stop();

  std::printf("Idle cost over %d s, each process beside the others: CPU time from /proc/PID/schedstat,\n"
              "wake-ups = voluntary + involuntary context switches per second, RSS at the end.\n\n",
              seconds);
  std::printf("| process | CPU µs in the window | CPU µs/s | CPU %% of a core | wake-ups/s | RSS MiB |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const Measured& m : idle) print_row(m, idle_wall);
  for (const Measured& m : polling) print_row(m, polling_wall);
  if (cards > 0)
    std::printf("\nThe %d stand-in cards answered %.1f polls a second (one per card expected).\n", cards,
                polling_wall > 0 ? static_cast<double>(answers) / polling_wall : 0.0);
  return 0;
}
