// The open or failed state of the agent's listening sockets, the records
// of their failures, and the look-up of the processes that hold a port.
#include "util/socket_status.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Keeps one state per listening socket, indexed by the slot number, beside a fixed table of
// wording with the same index. Reports of failures, openings and closings change that state, which
// decides whether a failure is logged or only remembered; the list of problems is built from the
// same state. The port look-up is separate: it gathers socket inodes from the kernel's network
// tables, then searches each process's descriptors for them.
struct SlotInfo {
  const char* label;        // as in the socket status lines
  const char* protocol;     // UDP or TCP
  const char* family;       // IPv4 or IPv6
  const char* what;         // the port's name on the status page
  const char* consequence;  // what is lost while it is closed
};

// The rows must stand in the order of SocketSlot, because they are found by its numeric value
// alone.
constexpr SlotInfo kSlots[kSocketSlotCount] = {
    {"IPv4-Trap", "UDP", "IPv4", "trap port", "Traps sent to it are lost"},
    {"IPv6-Trap", "UDP", "IPv6", "trap port", "Traps sent to it are lost"},
    {"IPv4-SNMP", "UDP", "IPv4", "SNMP port", "SNMP requests to it go unanswered"},
    {"IPv6-SNMP", "UDP", "IPv6", "SNMP port", "SNMP requests to it go unanswered"},
    {"IPv4-HTTP", "TCP", "IPv4", "HTTP port", "The web pages cannot be reached on it"},
    {"IPv6-HTTP", "TCP", "IPv6", "HTTP port", "The web pages cannot be reached on it"},
    {"IPv4-HTTPS", "TCP", "IPv4", "HTTPS port", "The web pages cannot be reached on it"},
    {"IPv6-HTTPS", "TCP", "IPv6", "HTTPS port", "The web pages cannot be reached on it"},
};

// `failed` and `open` are never both true: a failure clears `open`, and an opening resets the
// rest. The default state is neither, as for a slot not yet tried.
struct SlotState {
  bool failed = false;     // the last attempt failed
  bool recorded = false;   // that failure has been recorded
  std::uint16_t port = 0;  // of the recorded failure
  int error = 0;
  bool open = false;       // the socket is open now
};

std::array<SlotState, kSocketSlotCount> g_slots;
SocketRecordLog g_log = nullptr;

SlotState& state_of(SocketSlot slot) { return g_slots[static_cast<std::size_t>(slot)]; }
const SlotInfo& info_of(SocketSlot slot) { return kSlots[static_cast<std::size_t>(slot)]; }

// The socket inodes of /proc/net/<table> whose local port is `port`; for
// TCP only listening sockets.
void collect_inodes(const char* table, bool udp, std::uint16_t port, std::set<unsigned long>& inodes) {
  std::FILE* file = std::fopen((std::string("/proc/net/") + table).c_str(), "re");
  if (!file) return;
  char line[512];
  // The first line holds the column titles and is skipped.
  if (!std::fgets(line, sizeof line, file)) {
    std::fclose(file);
    return;
  }
  while (std::fgets(line, sizeof line, file)) {
    char local[64] = {}, remote[64] = {}, state[8] = {};
    unsigned long inode = 0;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line, " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4) continue;
    // The local column is a hexadecimal address and port: "00000000:00A2" is port 162.
    const char* colon = std::strrchr(local, ':');
    if (!colon) continue;
    if (std::strtoul(colon + 1, nullptr, 16) != port) continue;
    // 0A is the kernel's code for a listening TCP socket; without this test, established
    // connections on the port would match too. UDP has no listening state.
    if (!udp && std::strcmp(state, "0A") != 0) continue;
    if (inode != 0) inodes.insert(inode);
  }
  std::fclose(file);
}

// The process may end before its comm file is read; the name is then empty.
std::string command_name(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
  if (!file) return {};
  char name[64] = {};
  if (!std::fgets(name, sizeof name, file)) name[0] = '\0';
  std::fclose(file);
  std::string text = name;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A descriptor that is a socket reads as a link like "socket:[12345]", whose number is the inode
// in the network tables. A process whose fd directory cannot be opened counts as not holding the
// port.
bool holds_inode(pid_t pid, const std::set<unsigned long>& inodes) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[64] = {};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

void SocketStatus_SetLog(SocketRecordLog log) { g_log = log; }

void SocketStatus_Failed(SocketSlot slot, std::uint16_t port, int error) {
  SlotState& s = state_of(slot);
  // This must be worked out before the port is overwritten below. Port 162 failing twice gives one
  // record, and a later failure on 1162 gives another. A new error on the same port only updates
  // the stored reason.
  const bool known = s.failed && s.recorded && s.port == port;
  s.failed = true;
  s.open = false;
  s.port = port;
  s.error = error;
  if (known) return;
  // The failure counts as recorded even when no log is set, so a log set later does not receive it
  // on the next retry.
  s.recorded = true;
  const SlotInfo& info = info_of(slot);
  char text[400];
  std::snprintf(text, sizeof text,
                "%s: NOK -- %s port %u cannot be opened: %s. %s until it opens; the agent tries again every 5 seconds.",
                info.label, info.protocol, static_cast<unsigned>(port), std::strerror(error), info.consequence);
  if (g_log) g_log(3, text);
}

bool SocketStatus_Opened(SocketSlot slot) {
  SlotState& s = state_of(slot);
  // Read before the reset, which clears it; a later failure of this slot is therefore recorded
  // anew.
  const bool recorded = s.recorded;
  s = SlotState{};
  s.open = true;
  return recorded;
}

void SocketStatus_Closed(SocketSlot slot, bool unwanted) {
  state_of(slot).open = false;
  // A failed slot keeps its failure and its recorded mark, so the next failed retry on the same
  // port is not logged again. `unwanted` drops both, and the slot leaves the list of problems.
  if (unwanted || !state_of(slot).failed) state_of(slot) = SlotState{};
}

bool SocketStatus_IsOpen(SocketSlot slot) { return state_of(slot).open; }

std::vector<std::string> SocketStatus_Problems() {
  std::vector<std::string> problems;
  for (int i = 0; i < kSocketSlotCount; ++i) {
    const SlotState& s = g_slots[static_cast<std::size_t>(i)];
    // A slot that is closed but has not failed is no problem, so the test is on `failed` and not
    // on `open`.
    if (!s.failed) continue;
    const SlotInfo& info = kSlots[i];
    char text[400];
    std::snprintf(text, sizeof text, "The %s (%s %u, %s) is not open: %s. %s; the agent tries again every 5 seconds.",
                  info.what, info.protocol, static_cast<unsigned>(s.port), info.family, std::strerror(s.error),
                  info.consequence);
    problems.emplace_back(text);
  }
  return problems;
}

void SocketStatus_Reset() { g_slots.fill(SlotState{}); }

std::vector<PortHolder> Port_Holders(bool udp, std::uint16_t port) {
  std::set<unsigned long> inodes;
  collect_inodes(udp ? "udp" : "tcp", udp, port, inodes);
  // The IPv6 tables are searched as well, since an IPv6 socket may also serve IPv4. Both results
  // share one set.
  collect_inodes(udp ? "udp6" : "tcp6", udp, port, inodes);
  std::vector<PortHolder> holders;
  if (inodes.empty()) return holders;
  DIR* proc = ::opendir("/proc");
  if (!proc) return holders;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only names made up wholly of digits are processes: "self" converts to 0, and "12x" stops at
    // the x.
    if (pid <= 0 || *end) continue;
    // Each process is tested once against the whole set, so it is listed once even if it holds
    // several matching sockets.
    if (holds_inode(static_cast<pid_t>(pid), inodes))
      holders.push_back({static_cast<pid_t>(pid), command_name(static_cast<pid_t>(pid))});
  }
  ::closedir(proc);
  // readdir promises no order; sorting by process id makes the result repeatable.
  std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return holders;
}
