// The peer servers a benchmark runs beside the agent (net-snmp's snmptrapd,
// lighttpd, nginx): each a child process in the foreground with its own
// files in the benchmark's scratch directory, its output appended to a
// file there, stopped with SIGTERM when the benchmark is done. Started by
// root, a peer drops to the account "nobody" first, as it would run on a
// real host; the files it reads or writes are handed to that account.
// Also the CPU time, wake-ups and memory of a process, to compare what the
// servers spend, and the start of snmpd.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/installed_agent.h"

// The account a peer runs as when this program runs as root; false when
// it runs as another user (the peer then runs as that user too).
inline bool Bench_PeerAccount(uid_t* uid, gid_t* gid) {
  if (::geteuid() != 0) return false;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return false;
  *uid = nobody->pw_uid;
  *gid = nobody->pw_gid;
  return true;
}

// Gives the file or directory tree to the peers' account (nothing when not
// root).
inline void Bench_GiveToPeers(const std::string& path) {
  uid_t uid;
  gid_t gid;
  if (!Bench_PeerAccount(&uid, &gid)) return;
  std::error_code error;
  if (::chown(path.c_str(), uid, gid) != 0) return;
  if (!std::filesystem::is_directory(path, error)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error))
    if (::chown(entry.path().c_str(), uid, gid) != 0) return;
}

// User plus system CPU time of the process in clock ticks, or -1.
inline long long Bench_CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long long utime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) return utime + std::atoll(field.c_str());
  }
  return -1;
}

// The same for the process and its children (a server's workers).
inline long long Bench_CpuTicksWithChildren(int pid) {
  long long total = Bench_CpuTicks(pid);
  if (total < 0) return -1;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    int parent = 0;
    if (fields >> state >> parent && parent == pid) {
      const long long child = Bench_CpuTicks(std::atoi(name.c_str()));
      if (child > 0) total += child;
    }
  }
  return total;
}

// CPU seconds of a clock-tick count.
inline double Bench_TickSeconds(long long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the kernel has counted for a process's main thread (the servers
// measured are single-threaded): CPU time in nanoseconds (the first field of
// /proc/PID/schedstat), context switches (voluntary, when it went to sleep,
// plus involuntary, when it was preempted: each ends in a wake-up) and its
// resident memory in KiB. -1 where a file cannot be read.
struct ProcessCounters {
  long long cpu_ns = -1;
  long long switches = -1;
  long long rss_kib = -1;
};

inline ProcessCounters Bench_ProcessCounters(int pid) {
  ProcessCounters c;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream schedstat(dir + "/schedstat");
  long long ns = 0;
  if (schedstat >> ns) c.cpu_ns = ns;
  std::ifstream status(dir + "/status");
  long long voluntary = -1, involuntary = -1;
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const long long value = std::atoll(line.c_str() + colon + 1);
    if (key == "voluntary_ctxt_switches") voluntary = value;
    if (key == "nonvoluntary_ctxt_switches") involuntary = value;
    if (key == "VmRSS") c.rss_kib = value;
  }
  if (voluntary >= 0 && involuntary >= 0) c.switches = voluntary + involuntary;
  return c;
}

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv[0] (found on PATH or in /usr/sbin) with the extra
  // environment ("NAME=value"), its output appended to `output`. False when
  // the fork failed; a program that cannot start exits at once (Running).
  bool Start(const std::vector<std::string>& argv, const std::string& output,
             const std::vector<std::string>& environment = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string in_sbin = "/usr/sbin/" + argv[0];
    uid_t uid = 0;
    gid_t gid = 0;
    const bool drop = Bench_PeerAccount(&uid, &gid);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
      ::execvp(args[0], args.data());
      ::execv(in_sbin.c_str(), args.data());
      ::_exit(127);
    }
    Bench_StopOnInterrupt(pid_);
    return true;
  }

  // True while the process has not ended.
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      Bench_ForgetStarted(pid_);
      pid_ = -1;
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    Bench_ForgetStarted(pid_);
    ::kill(pid_, SIGTERM);
    // A peer that ignores the request for 5 s is killed.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts net-snmp's snmpd in the foreground on 127.0.0.1:port with the
// configuration text, its files in dir: snmpd.conf, its log and output, and
// its persistent directory apart (snmpd writes a file of the
// configuration's name there). False when a file cannot be written or the
// fork failed.
inline bool Bench_StartSnmpd(PeerProcess& snmpd, const std::string& dir, std::uint16_t port,
                             const std::string& configuration) {
  std::error_code error;
  std::filesystem::create_directories(dir + "/snmpd-persist", error);
  {
    std::ofstream conf(dir + "/snmpd.conf", std::ios::trunc);
    conf << configuration;
    if (!conf) return false;
  }
  Bench_GiveToPeers(dir);
  return snmpd.Start({"snmpd", "-f", "-Lf", dir + "/snmpd.log", "-C", "-c", dir + "/snmpd.conf",
                      "--persistentDir=" + dir + "/snmpd-persist", "-M", "/nonexistent", "-m", "",
                      "udp:127.0.0.1:" + std::to_string(port)},
                     dir + "/snmpd-output.log", {"MIBS="});
}

// The median of a benchmark's rounds; -1 marks a round without a figure and
// is left out (-1 when no round has one).
inline double Bench_Median(std::vector<double> values) {
  values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
