// The engine boots of the agent's SNMP engine, kept across starts in a small
// state file of the installation. An SNMPv3 peer refuses messages whose
// boots is lower than, or equal with an engine time far behind, what it saw
// last; so boots must grow with every start and every wrap of the engine
// time, or captured requests become valid again and managers drop the
// agent's traps as too old. The file holds one line, "Boots=<n>"; it is
// replaced atomically and readable by its owner only. Parsing and counting
// are pure; EngineBoots_Load and EngineBoots_Save are the file shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The state file's name in the installation directory.
inline constexpr char kEngineBootsFile[] = "agent.boots";

// Boots never passes this value; an engine that reaches it refuses every
// authenticated request as out of its time window (RFC 3414, 2.2.2).
inline constexpr std::uint16_t kEngineBootsMax = 65535;

// Reads the file's text: "Boots=" and a decimal number from 1 to 65535,
// followed by nothing, "\n" or "\r\n". Returns the number, or -1 for any
// other text.
int EngineBoots_Parse(std::string_view text);

// The file's text for a boots value: "Boots=<n>\n".
std::string EngineBoots_Format(std::uint16_t boots);

// The boots of this start: 1 when nothing usable was stored (stored < 1),
// else stored + 1, held at kEngineBootsMax.
std::uint16_t EngineBoots_Next(int stored);

// The value stored at path, or -1 when the file is missing or does not hold
// a usable value.
int EngineBoots_Load(const char* path);

// Replaces the file at path with the value (mode 0600). Returns 1, or 0 when
// it could not be written (the old file then stays).
int EngineBoots_Save(const char* path, std::uint16_t boots);
