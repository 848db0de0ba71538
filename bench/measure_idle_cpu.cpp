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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_settings.h"
#include "bench/installed_agent.h"
#include "bench/peer_process.h"
#include "bench/scratch_base.h"
#include "tests/support/settings_text.h"
#include "tests/support/snmp_client.h"

namespace {

constexpr BenchAgentPorts kAgentPorts{31562, 31561, 31580, 31543};
constexpr std::uint16_t kSnmpdPort = 31591;
constexpr std::uint16_t kLighttpdPort = 31582;
constexpr std::uint16_t kCardPort = 31600;
constexpr char kCommunity[] = "upsnet";

std::string card_address(int n) { return "127.0.1." + std::to_string(n + 1); }

// Stand-in UPS cards: one socket per card address, all served by one thread
// that answers every poll GET, card n after n x 0.25 ms, with a normal UPS
// on utility power.
class StandInCards {
 public:
  ~StandInCards() { Stop(); }

  bool Start(int count) {
    for (int n = 0; n < count; ++n) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kCardPort);
      ::inet_pton(AF_INET, card_address(n).c_str(), &at.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
      }
      fds_.push_back(pollfd{fd, POLLIN, 0});
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const pollfd& p : fds_) ::close(p.fd);
    fds_.clear();
  }

  long Answered() const { return answered_.load(); }

 private:
  // An answer on its way: sent from `fd` to `to` at `due`.
  struct Pending {
    std::chrono::steady_clock::time_point due;
    int fd;
    sockaddr_storage to;
    socklen_t to_length;
    SnmpBytes answer;
  };

  void Run() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<Pending> pending;
    while (!stop_) {
      // Sleep until the next answer is due or a request comes (100 ms at most).
      auto wake = Clock::now() + std::chrono::milliseconds(100);
      for (const Pending& p : pending) wake = std::min(wake, p.due);
      const auto left = std::max<Clock::duration>(wake - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      if (::ppoll(fds_.data(), fds_.size(), &timeout, nullptr) > 0) {
        for (std::size_t n = 0; n < fds_.size(); ++n)
          if (fds_[n].revents & POLLIN) take(fds_[n].fd, std::chrono::microseconds(250 * n), start, pending);
      }
      const auto now = Clock::now();
      for (auto p = pending.begin(); p != pending.end();) {
        if (p->due > now) {
          ++p;
          continue;
        }
        if (::sendto(p->fd, p->answer.data(), p->answer.size(), 0, reinterpret_cast<sockaddr*>(&p->to),
                     p->to_length) > 0)
          ++answered_;
        p = pending.erase(p);
      }
    }
  }

  // Reads a GET on fd and queues its answer, due `delay` later.
  void take(int fd, std::chrono::microseconds delay, std::chrono::steady_clock::time_point start,
            std::vector<Pending>& pending) {
    SnmpBytes request(1500);
    Pending p{};
    p.fd = fd;
    p.to_length = sizeof p.to;
    const ssize_t n =
        ::recvfrom(fd, request.data(), request.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&p.to), &p.to_length);
    if (n <= 0) return;
    request.resize(static_cast<std::size_t>(n));
    const SnmpAnswer get = Snmp_Parse(request);
    if (!get.ok || get.pdu != kBerGetRequest) return;
    const auto now = std::chrono::steady_clock::now();
    const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    SnmpVar uptime = Snmp_Int("1.3.6.1.2.1.1.3.0", 100000 + up.count() / 10);
    uptime.tag = kBerTimeTicks;
    p.answer = Snmp_BuildCommunity(get.version, get.community, kBerResponse, get.request_id,
                                   {uptime, Snmp_Int("1.3.6.1.2.1.33.1.4.1.0", 3), Snmp_Int("1.3.6.1.2.1.33.1.2.1.0", 2),
                                    Snmp_Int("1.3.6.1.2.1.33.1.2.3.0", 60)});
    p.due = now + delay;
    pending.push_back(std::move(p));
  }

  std::vector<pollfd> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
};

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
  return false;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The peers' scratch files: snmpd's configuration (its persistent
// directory apart: snmpd writes a file of that name there) and lighttpd's.
bool prepare_peers(const std::string& dir) {
  std::filesystem::create_directories(dir + "/snmpd-persist");
  std::filesystem::create_directories(dir + "/htdocs");
  std::error_code error;
  std::filesystem::copy_file(Bench_InstallPath("httpd/htdocs/template.css"), dir + "/htdocs/template.css",
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error || !write_file(dir + "/snmpd.conf", "rocommunity public 127.0.0.1\n")) return false;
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
  if (!prepare_peers(scratch.dir())) {
    std::fprintf(stderr, "cannot prepare the peers' files in %s\n", scratch.c_str());
    return 1;
  }
  PeerProcess snmpd, lighttpd;
  snmpd.Start({"snmpd", "-f", "-Lf", scratch.dir() + "/snmpd.log", "-C", "-c", scratch.dir() + "/snmpd.conf",
               "--persistentDir=" + scratch.dir() + "/snmpd-persist", "-M", "/nonexistent", "-m", "",
               "udp:127.0.0.1:" + std::to_string(kSnmpdPort)},
              scratch.dir() + "/snmpd-output.log", {"MIBS="});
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
    if (!stand_ins.Start(cards)) {
      std::fprintf(stderr, "cannot bind the stand-in cards to 127.0.1.x:%u\n", kCardPort);
      return 1;
    }
    Bench_WriteSettings(kAgentPorts, [cards](AgentSettings& s) {
      s.source_count = static_cast<std::uint8_t>(cards);
      for (int n = 0; n < cards; ++n) {
        SourceEntry& e = s.sources[static_cast<std::size_t>(n)];
        Test_SetText(e.ip, card_address(n).c_str());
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
