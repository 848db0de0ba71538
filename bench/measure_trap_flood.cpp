// Measures how fast the installed agent logs a real power trap while a flood
// of junk arrives on its trap port: "power restored" traps from unconfigured
// loopback addresses (v2c, and v1 naming the card in agent-addr) and from the
// configured card with a wrong community. Starts the agent with its own
// agent.ini (the previous one is put back afterwards), sends SNMPv1 power
// failure and power restored traps from the card (127.0.0.1) first without
// and then with the flood, and prints the time from each send to its entry
// in the event log, and the flood rate reached.
// Arguments: flood rate per second (20000), number of traps per phase (20).
// The installation is the test installation: run it under the agent-test
// lock. Ports: trap 24362.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/installed_agent.h"
#include "config/settings.h"
#include "snmp/ber.h"
#include "tests/support/settings_text.h"
#include "tests/support/trap_builder.h"
#include "tests/support/udp_flood.h"

namespace {

using Clock = std::chrono::steady_clock;
using trap_builder::Bytes;

constexpr std::uint16_t kTrapPort = 24362;
const Bytes kCard = {127, 0, 0, 1};
const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
const char kRestored[] = "Utility power restored.";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The event log written since the run began (the log only grows).
class LogTail {
 public:
  LogTail() : path_(Bench_InstallPath("_FILE_LOG.TXT")), start_(read_file(path_).size()) {}
  int Count(const std::string& text) const {
    std::string log = read_file(path_);
    if (log.size() < start_) return 0;
    int n = 0;
    for (std::size_t at = log.find(text, start_); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  std::size_t start_;
};

bool write_settings() {
  auto settings = std::make_unique<AgentSettings>();
  Settings_Defaults(*settings, std::time(nullptr));
  settings->trap_port = kTrapPort;
  settings->snmp_port = kTrapPort - 1;
  settings->http_port = kTrapPort + 18;
  settings->https_port = kTrapPort - 19;
  settings->notify_enable = 0;
  settings->source_count = 1;
  Test_SetText(settings->sources[0].ip, "127.0.0.1");
  Test_SetText(settings->sources[0].community, "upsnet");
  SettingsStore store{settings.get(), Bench_InstallPath("agent.ini"), Bench_InstallPath("agent_upload.ini"), 0};
  return Settings_Save(store) == 1;
}

Bytes v1(const std::string& community, int event) {
  return trap_builder::V1(community, {1, 3, 6, 1, 4, 1, 3725, 2, 4}, kCard, 6, event);
}
Bytes v2c(const std::string& community, std::uint32_t event) {
  return trap_builder::V2(1, community, kBerSnmpV2Trap,
                          {trap_builder::UpTime(), trap_builder::TrapOid({1, 3, 6, 1, 4, 1, 3725, 2, 4, 0, event, 0})});
}

// Sends `count` traps from the card, power failure and power restored in
// turn, and returns the milliseconds from each send to its log entry (-1
// when it was not logged within 2 s).
std::vector<double> send_traps(const LogTail& log, int count) {
  std::vector<double> latencies;
  int card = udp_flood::BoundSocket("127.0.0.1");
  if (card < 0) return latencies;
  for (int i = 0; i < count; ++i) {
    bool failure = i % 2 == 0;
    const char* text = failure ? kPowerFailure : kRestored;
    int before = log.Count(text);
    auto sent = Clock::now();
    udp_flood::SendTo(card, v1("upsnet", failure ? 3 : 4), kTrapPort);
    double latency = -1;
    while (Clock::now() - sent < std::chrono::seconds(2)) {
      if (log.Count(text) > before) {
        latency = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    latencies.push_back(latency);
    // An uneven pause, so the sends fall on every phase of the 100 ms poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + i * 37 % 100));
  }
  ::close(card);
  return latencies;
}

void report(const char* phase, std::vector<double> latencies) {
  int lost = static_cast<int>(std::count(latencies.begin(), latencies.end(), -1.0));
  latencies.erase(std::remove(latencies.begin(), latencies.end(), -1.0), latencies.end());
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) {
    std::printf("%s: no trap logged (%d lost)\n", phase, lost);
    return;
  }
  std::printf("%s: trap to log entry min %.1f ms, median %.1f ms, max %.1f ms; %d logged, %d lost (goal: under 200 ms)\n",
              phase, latencies.front(), latencies[latencies.size() / 2], latencies.back(),
              static_cast<int>(latencies.size()), lost);
}

}  // namespace

int main(int argc, char** argv) {
  int rate = argc > 1 ? std::atoi(argv[1]) : 20000;
  int traps = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string ini = Bench_InstallPath("agent.ini");
  std::string saved = read_file(ini);
  if (!write_settings()) {
    std::fprintf(stderr, "cannot write %s\n", ini.c_str());
    return 1;
  }
  LogTail log;
  int pid = Bench_StartAgent();
  if (pid < 0) return 1;
  // The trap socket opens at the first socket check, 5 s after start.
  auto start = Clock::now();
  while (log.Count("IPv4-Trap: OK") == 0 && Clock::now() - start < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (pid <= 0 || log.Count("IPv4-Trap: OK") == 0) {
    std::fprintf(stderr, "the agent did not open its trap port\n");
    if (pid > 0) ::kill(pid, SIGTERM);
    return 1;
  }

  report("without flood", send_traps(log, traps));

  std::vector<udp_flood::Source> junk;
  for (int host = 2; host <= 9; ++host) {
    std::string address = "127.0.0." + std::to_string(host);
    junk.push_back({address, v2c("upsnet", 4)});
    junk.push_back({address, v1("upsnet", 4)});
  }
  for (int i = 0; i < 16; ++i) junk.push_back({"127.0.0.1", v2c("public", 4)});
  udp_flood::Flooder flood(kTrapPort, junk, rate, 100L * rate, 100000);
  if (!flood.Start()) {
    std::fprintf(stderr, "cannot bind the flood senders\n");
    ::kill(pid, SIGTERM);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> flooded = send_traps(log, traps);
  flood.Stop();
  std::printf("flood: %ld junk datagrams at %.0f per second (asked for %d)\n", flood.sent(), flood.RateReached(), rate);
  report("under flood", flooded);

  ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!saved.empty()) {
    std::ofstream out(ini, std::ios::binary | std::ios::trunc);
    out << saved;
  }
  return 0;
}
