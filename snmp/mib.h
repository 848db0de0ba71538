// The objects the SNMP agent serves: seven of the system group and eighteen
// of the agent's own subtree 1.3.6.1.4.1.3725.2.200 (host and countdown
// state, shutdown type, the reactions' enable flags and delays, the hold),
// their values and what a SET does. Every accepted SET rewrites agent.ini.
#pragma once

#include <cstdint>

#include "snmp/snmp_agent.h"

struct SettingsStore;

inline constexpr int kMibObjectCount = 25;
// Beside the 25 scalars, one object per source (numbers 26 to 57): whether
// the poll of source n hears its card,
// 1.3.6.1.4.1.3725.2.200.4.1.1.2.n = polling(1), lost(2) or off(3).
inline constexpr int kMibSourceObjectCount = 32;
inline constexpr int kMibFirstSourceObject = kMibObjectCount + 1;

// The agent's version as row 2 reports it.
inline constexpr char kMibAgentVersion[] = "03.00.26";

// Registers the 25 objects (numbers 1 to 25) and the per-source objects
// through g_snmp_agent, which
// SnmpAgent_Init has filled. Returns 1 when all were registered, 0 at the
// first failure (the later rows are then not registered).
int Mib_Init();

// The MibHandler: GET and SET find the exact object, GETNEXT the next one
// (the binding's name becomes its OID); a SET of the right type and range is
// applied and saved; the binding's value becomes the object's current value.
// Returns 1, or 0 for no such object.
int Mib_Handler(const SnmpRequest& request, VarBind& binding);

// The settings the objects read and write and the file SETs rewrite;
// Settings_Store() unless a test gives its own.
void Mib_UseStore(SettingsStore* store);
