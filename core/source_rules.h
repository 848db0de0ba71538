// The alarm rules of a UPS card's events: which flag bit each event number
// sets or clears in its family (MIBv4, MIBv5, sensor), which flag bits drive
// the five reaction conditions, and how the sources combine. Pure functions
// over flag words; the alarm state module applies them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr int kFamilyMibV4 = 0;
inline constexpr int kFamilyMibV5 = 1;
inline constexpr int kFamilySensor = 2;
inline constexpr int kFamilyCount = 3;

// Flag bits in use per family: 30 (MIBv4), 26 (MIBv5), 9 (sensor).
int Source_FamilyBits(int family);
// Highest event number per family: 59, 51, 18.
int Source_FamilyMaxEvent(int family);
// The event that sets bit k of the family, or 0.
int Source_SetEvent(int family, int bit);

// What one event did to a flag word.
struct RuleEffect {
  bool changed = false;        // a flag changed: log and broadcast the event
  std::uint32_t started = 0;   // bits whose repetition starts
  std::uint32_t stopped = 0;   // bits whose repetition stops
  bool hold = false;           // put the shutdown countdown on hold
};

// Applies event number `event` of `family` to the flag word. Unknown
// families, event 0 and numbers above the family's table change nothing.
RuleEffect Source_ApplyRule(std::uint32_t& flags, int family, int event);

// Reaction index of a flag bit (0 power fail .. 4 smart shutdown), or -1.
int Source_ConditionOfBit(int family, int bit);

// Folds the bits that changed between seen and current into one source's
// five conditions: a set power-fail bit raises power fail (and battery low
// again while the battery-low bit is still set), a cleared one clears power
// fail and battery low; the other bits set their condition.
void Source_UpdateConditions(int family, std::uint32_t seen, std::uint32_t current,
                             std::array<std::uint8_t, 5>& conditions);

// Combines the conditions of the sources in use: AND when `logical` is
// non-zero, otherwise OR. With no source in use nothing is raised.
std::array<std::uint8_t, 5> Source_Combine(std::uint8_t logical,
                                           std::span<const std::array<std::uint8_t, 5>> sources);
