// Measures, side by side with net-snmp's snmptrapd, how a real power trap
// from the UPS card gets through a flood of junk on the trap port. The agent
// runs with its own agent.ini (one card, 127.0.0.1, community "upsnet");
// snmptrapd runs in the foreground from the scratch directory with a
// configuration that logs only that community from that address, logging
// to a file there, and asks for the receive buffer the agent asks for
// (serverRecvBuf). Each receiver gets the same floods in turn, sent by
// several threads in sendmmsg batches:
//   none              no flood: trap to log line on an idle receiver;
//   unconfigured      v2c "power restored" traps with the right community
//                     from an address no source has (127.0.0.2);
//   wrong community   the same trap from the card's own address with the
//                     community "public";
// each at the given rates and as fast as the senders go ("max"). Under each
// flood the card sends 10 power failure and power restored traps in turn
// (SNMPv1, from 127.0.0.1), and the program measures the time from each send
// to its line in the receiver's log, and the receiver's CPU share. A trap not
// logged within 2 s is lost. Per receiver it shows the flood rate that
// receiver was offered and what the kernel dropped at its socket
// (/proc/net/udp: a full buffer, and for the agent also its socket filter
// of the sources' addresses), and at the end the receive buffer each socket
// got. The rounds run one after the other (every case
// and receiver in each); the table shows the median of the rounds for each
// column.
//
// Usage: measure_trap_flood [rounds=3] [traps per case=10] [senders=4]
//                           [rates per second, comma-separated: 100000,150000]
// Needs snmptrapd on PATH or in /usr/sbin. Ports: the agent's trap port
// 31362 (SNMP 31361, HTTP 31380, HTTPS 31343), snmptrapd 31363.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "bench/agent_settings.h"
#include "bench/installed_agent.h"
#include "bench/peer_process.h"
#include "bench/scratch_base.h"
#include "config/settings.h"
#include "snmp/ber.h"
#include "snmp/trap_receiver.h"
#include "tests/support/settings_text.h"
#include "tests/support/trap_builder.h"
#include "tests/support/udp_flood.h"

namespace {

using Clock = std::chrono::steady_clock;
using trap_builder::Bytes;

constexpr BenchAgentPorts kAgentPorts{31362, 31361, 31380, 31343};
constexpr std::uint16_t kAgentPort = kAgentPorts.trap;
constexpr std::uint16_t kTrapdPort = 31363;
constexpr char kCardAddress[] = "127.0.0.1";
constexpr char kStrangerAddress[] = "127.0.0.2";
constexpr char kCommunity[] = "upsnet";
const Bytes kCard = {127, 0, 0, 1};
constexpr auto kLostAfter = std::chrono::seconds(2);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Follows a log file as it grows and counts the lines that hold each of
// the watched texts. Woken by inotify when the file is written, so the time
// a line appears is seen within microseconds.
class LogWatch {
 public:
  // Counting starts at the file's present end.
  LogWatch(std::string path, std::vector<std::string> texts)
      : path_(std::move(path)), texts_(std::move(texts)), counts_(texts_.size(), 0) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) offset_ = st.st_size;
    notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ >= 0) ::inotify_add_watch(notify_, path_.c_str(), IN_MODIFY);
  }
  ~LogWatch() {
    if (notify_ >= 0) ::close(notify_);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Lines with text `index` seen so far (after Refresh).
  int Count(std::size_t index) const { return counts_[index]; }

  // Reads what was appended since the last call.
  void Refresh() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset_);
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      partial_.append(buffer, static_cast<std::size_t>(in.gcount()));
      offset_ += in.gcount();
    }
    std::size_t start = 0;
    for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
      const std::string_view line(partial_.data() + start, end - start);
      for (std::size_t i = 0; i < texts_.size(); ++i)
        if (line.find(texts_[i]) != std::string_view::npos) ++counts_[i];
      start = end + 1;
    }
    partial_.erase(0, start);
  }

  // Waits until text `index` has been counted more than `before` times;
  // the milliseconds since `sent`, or -1 after kLostAfter.
  double WaitFor(std::size_t index, int before, Clock::time_point sent) {
    for (;;) {
      Refresh();
      if (counts_[index] > before) return ms_since(sent);
      const double left = std::chrono::duration<double, std::milli>(kLostAfter).count() - ms_since(sent);
      if (left <= 0) return -1;
      // The notification, or a look every 5 ms should one be missed.
      pollfd p{notify_, POLLIN, 0};
      if (::poll(&p, notify_ >= 0 ? 1 : 0, static_cast<int>(std::min(left, 5.0)) + 1) > 0) {
        char events[4096];
        while (::read(notify_, events, sizeof events) > 0) {
        }
      }
    }
  }

 private:
  std::string path_;
  std::vector<std::string> texts_;
  std::vector<int> counts_;
  std::streamoff offset_ = 0;
  std::string partial_;
  int notify_ = -1;
};

// Sends one datagram to 127.0.0.1:port over and over from `senders`
// threads, each with its own socket bound to the source address, in
// sendmmsg batches: `rate` per second shared among them, or as fast as each
// can when rate is 0.
class Flood {
 public:
  ~Flood() { Stop(); }

  bool Start(std::uint16_t port, const std::string& from, const Bytes& datagram, long rate, int senders) {
    datagram_ = datagram;
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < senders; ++i) {
      int fd = udp_flood::BoundSocket(from);
      if (fd < 0) return false;
      fds_.push_back(fd);
    }
    start_ = Clock::now();
    for (int i = 0; i < senders; ++i)
      threads_.emplace_back([this, i, rate, senders] { Run(fds_[static_cast<std::size_t>(i)], rate / senders); });
    return true;
  }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    if (!threads_.empty()) seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
    threads_.clear();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  // Datagrams per second sent while the flood ran (after Stop).
  double RateReached() const { return seconds_ > 0 ? static_cast<double>(sent_.load()) / seconds_ : 0.0; }
  // How long it ran (after Stop).
  double Seconds() const { return seconds_; }

 private:
  static constexpr unsigned kBatch = 64;

  void Run(int fd, long share) {
    iovec vector{datagram_.data(), datagram_.size()};
    mmsghdr headers[kBatch] = {};
    for (mmsghdr& h : headers) {
      h.msg_hdr.msg_name = &to_;
      h.msg_hdr.msg_namelen = sizeof to_;
      h.msg_hdr.msg_iov = &vector;
      h.msg_hdr.msg_iovlen = 1;
    }
    long sent = 0;
    while (!stop_) {
      long batch = kBatch;
      if (share > 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
        const long due = static_cast<long>(static_cast<long long>(share) * elapsed / 1000000);
        batch = std::min<long>(due - sent, kBatch);
        if (batch <= 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
      }
      const int n = ::sendmmsg(fd, headers, static_cast<unsigned>(batch), 0);
      if (n > 0) {
        sent += n;
        sent_ += n;
      }
    }
  }

  Bytes datagram_;
  sockaddr_in to_{};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  Clock::time_point start_;
  double seconds_ = 0;
};

Bytes v1(const std::string& community, int event) {
  return trap_builder::V1(community, {1, 3, 6, 1, 4, 1, 3725, 2, 4}, kCard, 6, event);
}
Bytes v2c(const std::string& community, std::uint32_t event) {
  return trap_builder::V2(1, community, kBerSnmpV2Trap,
                          {trap_builder::UpTime(), trap_builder::TrapOid({1, 3, 6, 1, 4, 1, 3725, 2, 4, 0, event, 0})});
}

// A receiver under test: its trap port, its log and the texts its log
// shows for a power failure (index 0) and a restore (index 1), its pid.
struct Receiver {
  const char* name;
  std::uint16_t port;
  std::unique_ptr<LogWatch> log;
  int pid;
};

constexpr std::size_t kFailure = 0;
constexpr std::size_t kRestored = 1;

// The trap that changes the receiver's state: a power failure unless the
// log shows one not yet followed by a restore. (The agent logs a trap only
// when it changes the card's alarms, so a lost trap is sent again as the
// same kind.)
std::size_t next_kind(Receiver& r) {
  r.log->Refresh();
  return r.log->Count(kFailure) > r.log->Count(kRestored) ? kRestored : kFailure;
}

// Sends `count` traps from the card to the receiver and returns the
// milliseconds from each send to its log line (-1 when lost).
std::vector<double> send_traps(Receiver& r, int card, int count) {
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    const std::size_t kind = next_kind(r);
    const int before = r.log->Count(kind);
    const auto sent = Clock::now();
    udp_flood::SendTo(card, v1(kCommunity, kind == kFailure ? 3 : 4), r.port);
    latencies.push_back(r.log->WaitFor(kind, before, sent));
    // An uneven pause between traps.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + i * 37 % 100));
  }
  return latencies;
}

// Leaves the receiver with the power restored, as the next case expects.
void restore(Receiver& r, int card) {
  for (int attempt = 0; attempt < 3 && next_kind(r) == kRestored; ++attempt) {
    const int before = r.log->Count(kRestored);
    udp_flood::SendTo(card, v1(kCommunity, 4), r.port);
    r.log->WaitFor(kRestored, before, Clock::now());
  }
}

struct Flavour {
  const char* name;
  const char* from;
  const char* community;
};
const Flavour kFlavours[] = {{"none", nullptr, nullptr},
                             {"unconfigured", kStrangerAddress, kCommunity},
                             {"wrong community", kCardAddress, "public"}};

struct Case {
  const Flavour* flavour;
  long rate;  // 0: as fast as the senders go
};

// The datagrams the kernel dropped at the IPv4 UDP socket on the port, its
// buffer full or refused by its socket filter (the last column of
// /proc/net/udp), or -1.
long long udp_drops(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, field;
    if (!(fields >> slot >> local) || local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    long long drops = -1;
    while (fields >> field) drops = std::atoll(field.c_str());
    return drops;
  }
  return -1;
}

// The receive buffer the kernel gave the IPv4 UDP socket on the port (as
// ss shows it: twice what was asked, for the kernel's bookkeeping), or -1.
long long receive_buffer(std::uint16_t port) {
  const std::string command = "ss -uamnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  std::FILE* out = ::popen(command.c_str(), "r");
  if (!out) return -1;
  std::string text;
  char chunk[512];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  ::pclose(out);
  const std::size_t at = text.find(",rb");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 3);
}

long long rmem_max() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  long long bytes = -1;
  in >> bytes;
  return bytes;
}

// One receiver's figures for one case in one round.
struct Figures {
  double rate = 0;     // offered: what the senders got out while flooding this receiver
  double dropped = 0;  // per second, by the kernel at the receiver's full socket
  double lost = 0;
  double median_ms = -1;
  double worst_ms = -1;
  double cpu_percent = 0;
};

Figures measure(Receiver& r, int card, const Case& c, int traps, int senders) {
  Figures f;
  Flood flood;
  if (c.flavour->from) {
    if (!flood.Start(r.port, c.flavour->from, v2c(c.flavour->community, 4), c.rate, senders)) {
      std::fprintf(stderr, "cannot bind the flood senders to %s\n", c.flavour->from);
      return f;
    }
    // The receiver's socket buffer fills first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const long long drops_before = udp_drops(r.port);
  const long long cpu_before = Bench_CpuTicks(r.pid);
  const auto start = Clock::now();
  std::vector<double> latencies = send_traps(r, card, traps);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const long long cpu_after = Bench_CpuTicks(r.pid);
  flood.Stop();
  const long long drops_after = udp_drops(r.port);
  restore(r, card);
  f.rate = flood.RateReached();
  if (flood.Seconds() > 0 && drops_before >= 0 && drops_after >= drops_before)
    f.dropped = static_cast<double>(drops_after - drops_before) / flood.Seconds();
  f.cpu_percent = cpu_before >= 0 && cpu_after >= 0 ? 100.0 * Bench_TickSeconds(cpu_after - cpu_before) / wall : -1;
  f.lost = static_cast<double>(std::count(latencies.begin(), latencies.end(), -1.0));
  latencies.erase(std::remove(latencies.begin(), latencies.end(), -1.0), latencies.end());
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    f.median_ms = latencies[latencies.size() / 2];
    f.worst_ms = latencies.back();
  }
  return f;
}

// The median of each column over the rounds.
Figures median_of(const std::vector<Figures>& rounds) {
  auto column = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : rounds)
      if (f.*field >= 0) values.push_back(f.*field);
    return Bench_Median(values);
  };
  return {column(&Figures::rate), column(&Figures::dropped), column(&Figures::lost), column(&Figures::median_ms),
          column(&Figures::worst_ms), column(&Figures::cpu_percent)};
}

std::string rate_text(long rate) { return rate == 0 ? "max" : std::to_string(rate); }

// The figures as table cells: offered/s, dropped/s, lost, median, worst, cpu.
std::string cell(const Figures& f, bool flooded, int traps) {
  char text[128];
  char rate[16] = "-";
  char dropped[16] = "-";
  if (flooded) {
    std::snprintf(rate, sizeof rate, "%.0f", f.rate);
    std::snprintf(dropped, sizeof dropped, "%.0f", f.dropped);
  }
  char median_text[16] = "-";
  char worst_text[16] = "-";
  if (f.median_ms >= 0) std::snprintf(median_text, sizeof median_text, "%.2f", f.median_ms);
  if (f.worst_ms >= 0) std::snprintf(worst_text, sizeof worst_text, "%.2f", f.worst_ms);
  std::snprintf(text, sizeof text, "%s | %s | %.0f/%d | %s | %s | %.1f", rate, dropped, f.lost, traps, median_text,
                worst_text, f.cpu_percent);
  return text;
}

bool write_settings() {
  return Bench_WriteSettings(kAgentPorts, [](AgentSettings& s) {
    s.source_count = 1;
    Test_SetText(s.sources[0].ip, kCardAddress);
    Test_SetText(s.sources[0].community, kCommunity);
  });
}

std::vector<long> parse_rates(const char* text) {
  std::vector<long> rates;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atol(item.c_str()) > 0) rates.push_back(std::atol(item.c_str()));
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int traps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int senders = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  const std::vector<long> rates = parse_rates(argc > 4 ? argv[4] : "100000,150000");

  // The agent starts from its own settings, an empty log and no alarms.
  BenchSetAside aside({"agent.ini", "agent.ini.last-good", "_FILE_LOG.TXT", "agent.state"});
  if (!write_settings()) {
    std::fprintf(stderr, "cannot write %s\n", Bench_InstallPath("agent.ini").c_str());
    return 1;
  }
  const std::string agent_log = Bench_InstallPath("_FILE_LOG.TXT");
  const int agent_pid = Bench_StartAgent();
  if (agent_pid <= 0 || !Bench_WaitForText(agent_log, "IPv4-Trap: OK")) {
    std::fprintf(stderr, "the agent did not open its trap port\n");
    Bench_StopAgent(agent_pid);
    return 1;
  }

  ScratchBase scratch("bench-trapd");
  const std::string trapd_log = scratch.dir() + "/traps.log";
  const std::string trapd_conf = scratch.dir() + "/snmptrapd.conf";
  {
    std::ofstream conf(trapd_conf);
    // The receive buffer the agent asks for its trap sockets.
    conf << "[snmp] serverRecvBuf " << kTrapReceiveBuffer << "\n";
    conf << "authCommunity log " << kCommunity << " " << kCardAddress << "\n";
  }
  Bench_GiveToPeers(scratch.dir());
  PeerProcess trapd;
  trapd.Start({"snmptrapd", "-f", "-n", "-C", "-c", trapd_conf, "-Lf", trapd_log, "--persistentDir=" + scratch.dir(),
               "-p", scratch.dir() + "/snmptrapd.pid", "udp:127.0.0.1:" + std::to_string(kTrapdPort)},
              scratch.dir() + "/snmptrapd-output.log", {"MIBS="});
  if (!Bench_WaitForText(trapd_log, "NET-SNMP version") || !trapd.Running()) {
    std::fprintf(stderr, "snmptrapd did not start (see %s/snmptrapd-output.log)\n", scratch.c_str());
    Bench_StopAgent(agent_pid);
    return 1;
  }

  Receiver receivers[] = {
      {"agent", kAgentPort,
       std::make_unique<LogWatch>(agent_log, std::vector<std::string>{"Power failure: the UPS is running on battery.",
                                                                      "Utility power restored."}),
       agent_pid},
      {"snmptrapd", kTrapdPort,
       std::make_unique<LogWatch>(trapd_log, std::vector<std::string>{"Enterprise Specific Trap (3)",
                                                                      "Enterprise Specific Trap (4)"}),
       trapd.pid()},
  };
  std::vector<Case> cases = {{&kFlavours[0], 0}};
  for (const Flavour* flavour : {&kFlavours[1], &kFlavours[2]}) {
    for (long rate : rates) cases.push_back({flavour, rate});
    cases.push_back({flavour, 0});
  }

  const long long agent_buffer = receive_buffer(kAgentPort);
  const long long trapd_buffer = receive_buffer(kTrapdPort);
  const int card = udp_flood::BoundSocket(kCardAddress);
  if (card < 0) {
    std::fprintf(stderr, "cannot bind a socket to %s\n", kCardAddress);
    Bench_StopAgent(agent_pid);
    return 1;
  }
  std::vector<std::vector<std::vector<Figures>>> results(cases.size(), std::vector<std::vector<Figures>>(2));
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      for (std::size_t r = 0; r < 2; ++r) {
        Figures f = measure(receivers[r], card, cases[k], traps, senders);
        results[k][r].push_back(f);
        std::fprintf(stderr, "round %d, %-15s %-7s %-9s %s\n", round, cases[k].flavour->name,
                     cases[k].flavour->from ? rate_text(cases[k].rate).c_str() : "-", receivers[r].name,
                     cell(f, cases[k].flavour->from != nullptr, traps).c_str());
      }
    }
  }
  ::close(card);
  Bench_StopAgent(agent_pid);
  trapd.Stop();

  std::printf("Real traps through a flood: agent vs snmptrapd, median of %d rounds, %d real traps per case,\n"
              "%d sendmmsg senders; offered/s = the flood the senders got out to that receiver, dropped/s = what\n"
              "the kernel dropped at its socket (its buffer full, or for the agent also its filter of the sources'\n"
              "addresses); a trap not logged within %lld s is lost; times from send to log line (ms); cpu = the\n"
              "receiver's share of one core while the traps were sent.\n\n",
              rounds, traps, senders, static_cast<long long>(kLostAfter.count()));
  std::printf("| flood | asked/s | receiver | offered/s | dropped/s | lost | median ms | worst ms | cpu %% |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const bool flooded = cases[k].flavour->from != nullptr;
    for (std::size_t r = 0; r < 2; ++r)
      std::printf("| %s | %s | %s | %s |\n", cases[k].flavour->name, flooded ? rate_text(cases[k].rate).c_str() : "-",
                  receivers[r].name, cell(median_of(results[k][r]), flooded, traps).c_str());
  }
  std::printf("\nunconfigured: from %s (no source has it); wrong community: from the card's %s with \"public\".\n"
              "Receive buffers: both ask for %d bytes (snmptrapd with serverRecvBuf); the kernel gave the agent\n"
              "%lld and snmptrapd %lld (ss's rb, twice the size granted; SO_RCVBUF stops at net.core.rmem_max =\n"
              "%lld, which the agent, as root, may pass).\n",
              kStrangerAddress, kCardAddress, kTrapReceiveBuffer, agent_buffer, trapd_buffer, rmem_max());
  return 0;
}
