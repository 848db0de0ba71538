// Whether each socket the agent listens on is open: the trap and SNMP
// sockets and the web listeners, one slot per family. The opening code
// reports every attempt here. A socket that cannot be opened is recorded
// once, at level 3 with its port and the reason, until it opens again (or
// the port changes); the status page reads the slots to warn while one of
// them stays closed. The drill asks which program holds a port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

enum class SocketSlot : int { kTrap4, kTrap6, kSnmp4, kSnmp6, kHttp4, kHttp6, kHttps4, kHttps6 };
inline constexpr int kSocketSlotCount = 8;

// Where the failure records go (the event log, source "0.0.0.0"). Null (the
// default) drops them.
using SocketRecordLog = void (*)(int level, const char* text);
void SocketStatus_SetLog(SocketRecordLog log);

// An attempt to open the slot's socket on `port` failed with `error` (an
// errno value). The first failure since the start, since the slot was last
// open or on another port is recorded: "IPv4-Trap: NOK -- UDP port 162
// cannot be opened: Address already in use. ..." at level 3.
void SocketStatus_Failed(SocketSlot slot, std::uint16_t port, int error);

// The slot's socket is open. Returns true when a failure of it had been
// recorded: the caller then records the opening once more.
bool SocketStatus_Opened(SocketSlot slot);

// The slot's socket was closed on purpose or is not wanted (a hibernation,
// a changed port, a disabled listener). A failed slot stays failed until
// its next attempt, except when `unwanted`.
void SocketStatus_Closed(SocketSlot slot, bool unwanted = false);

// True while the slot's socket is open (reported open and not closed
// since).
bool SocketStatus_IsOpen(SocketSlot slot);

// One sentence per slot whose last attempt failed, for the status page:
// "The trap port (UDP 162, IPv4) is not open: Address already in use.
// Traps sent to it are lost; the agent tries again every 5 seconds."
std::vector<std::string> SocketStatus_Problems();

// Forgets every slot (tests).
void SocketStatus_Reset();

// A process that holds a local port open.
struct PortHolder {
  pid_t pid = 0;
  std::string name;  // its command name (comm)
};

// The processes that hold the port: UDP sockets bound to it, or TCP
// sockets listening on it, on any address of either family. Only the
// processes whose descriptors this process may read are found.
std::vector<PortHolder> Port_Holders(bool udp, std::uint16_t port);
