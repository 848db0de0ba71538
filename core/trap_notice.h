// The decoded trap that the trap receiver hands to the alarm state: which
// source sent it, its version, kind, event family and number, and a copy of
// its SNMPv3 header for forwarding. One current notice for the process.
#pragma once

#include <array>
#include <cstdint>

// Header fields of the last accepted SNMPv3 trap, kept for forwarding.
struct TrapV3Header {
  std::int32_t msgId = 0;
  std::int32_t msgMaxSize = 0;
  std::uint8_t msgFlags = 0;
  std::int32_t msgSecurityModel = 0;
  std::array<std::uint8_t, 16> engineId{};
  std::uint8_t engineIdLength = 0;
  std::int32_t engineBoots = 0;
  std::int32_t engineTime = 0;
  std::array<std::uint8_t, 16> userName{};
  std::uint8_t userNameLength = 0;
  std::array<std::uint8_t, 12> authParameters{};
  std::uint8_t authParametersLength = 0;
  std::array<std::uint8_t, 8> privParameters{};
  std::uint8_t privParametersLength = 0;
  std::array<std::uint8_t, 16> contextEngineId{};
  std::uint8_t contextEngineIdLength = 0;
  std::array<std::uint8_t, 16> contextName{};
  std::uint8_t contextNameLength = 0;
};

// One decoded trap.
struct TrapNotice {
  int sourceIndex = -1;  // index in the source list, -1 none
  int version = 0;       // message version: 0 v1, 1 v2c (traps and informs), 2 InformRequest form, 3 v3
  int kind = 0;          // 0 cold start, 1 warm start, 6 enterprise-specific (v1: generic-trap)
  int family = 0;        // 0 MIBv4, 1 MIBv5, 2 sensor
  int eventNumber = 0;   // event within the family
  std::array<std::uint32_t, 2> enterpriseArcs{};  // the arcs after 1.3.6.1.4.1.3725.2
  // The community the trap carried (v1, v2c; none for v3 and simulated
  // traps): forwarded traps carry it when the source's "Community" is empty.
  std::array<char, 32> community{};
  std::uint8_t communityLength = 0;
  TrapV3Header v3;
};

// The current notice: the last accepted trap (or what the web page's
// simulated power events put there). Single instance for the process.
extern TrapNotice g_trap_notice;
