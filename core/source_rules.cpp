// Event rule table of the UPS cards' alarm flags.
#include "core/source_rules.h"

namespace {

// Turns a card's event numbers into changes of a flag word, and flag words into the five reaction
// conditions. Each family has a table of the events that set a flag, and an event's position in
// its table is the flag's bit number. Source_ApplyRule changes the flag word,
// Source_UpdateConditions folds the changed bits into one source's conditions, and Source_Combine
// merges the sources. Nothing is kept between calls: the callers own the flags and conditions.
constexpr std::array<std::uint8_t, 30> kSetMibV4 = {1,  3,  5,  7,  9,  11, 13, 15, 17, 18, 19, 21, 23, 25, 27,
                                                    29, 31, 33, 35, 37, 39, 41, 43, 45, 48, 50, 52, 54, 56, 58};
// Event 14 sits at index 7 and event 21 at index 11, and the code below names these bits by
// number. An entry inserted in the middle would shift every later bit away from those numbers.
constexpr std::array<std::uint8_t, 26> kSetMibV5 = {1,  3,  5,  7,  9,  11, 13, 14, 15, 17, 19, 21, 24,
                                                    26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50};
constexpr std::array<std::uint8_t, 9> kSetSensor = {1, 3, 5, 7, 9, 11, 13, 15, 17};

std::span<const std::uint8_t> set_events(int family) {
  switch (family) {
    case kFamilyMibV4: return kSetMibV4;
    case kFamilyMibV5: return kSetMibV5;
    case kFamilySensor: return kSetSensor;
    default: return {};
  }
}

int bit_of_set_event(int family, int event) {
  auto events = set_events(family);
  for (std::size_t k = 0; k < events.size(); ++k)
    if (events[k] == event) return static_cast<int>(k);
  return -1;
}

constexpr std::uint32_t bit(int k) { return std::uint32_t{1} << k; }

// Bits driving the conditions, in reaction order, for MIBv4 and MIBv5.
constexpr std::array<int, 5> kConditionBitsV4 = {1, 2, 11, 5, 23};
constexpr std::array<int, 5> kConditionBitsV5 = {1, 2, 9, 3, 11};

// The sensor family would get the MIBv5 bit here, but Source_UpdateConditions asks only after
// Source_ConditionOfBit has found a reaction, which it never does for sensors.
int battery_low_bit(int family) { return family == kFamilyMibV4 ? kConditionBitsV4[1] : kConditionBitsV5[1]; }

}  // namespace

int Source_FamilyBits(int family) { return static_cast<int>(set_events(family).size()); }

// Each limit is one above the last entry of the family's table, so that the event clearing the
// last flag still passes the range check: 58 sets bit 29 of MIBv4 and 59 clears it.
int Source_FamilyMaxEvent(int family) {
  switch (family) {
    case kFamilyMibV4: return 59;
    case kFamilyMibV5: return 51;
    case kFamilySensor: return 18;
    default: return 0;
  }
}

int Source_SetEvent(int family, int k) {
  auto events = set_events(family);
  return k >= 0 && static_cast<std::size_t>(k) < events.size() ? events[static_cast<std::size_t>(k)] : 0;
}

RuleEffect Source_ApplyRule(std::uint32_t& flags, int family, int event) {
  RuleEffect effect;
  if (event <= 0 || event > Source_FamilyMaxEvent(family)) return effect;

  // The paired alarms: a second stage replaces the first, and one event
  // clears both stages.
  auto second_stage = [&](int first, int second) {
    // A repeated second-stage event leaves the effect empty, so it is not reported as a change
    // again.
    if (flags & bit(second)) return;
    flags = (flags | bit(second)) & ~bit(first);
    effect = {true, bit(second), bit(first), false};
  };
  auto clear_both = [&](int first, int second) {
    if (!(flags & bit(first))) return;
    flags &= ~(bit(first) | bit(second));
    effect = {true, 0, bit(first) | bit(second), false};
  };
  // The only rule that asks for a hold, and only when the flag was really set; a clearing event
  // without its alarm does not touch the countdown.
  auto clear_and_hold = [&](int k) {
    if (!(flags & bit(k))) return;
    flags &= ~bit(k);
    effect = {true, 0, bit(k), true};
  };
  if (family == kFamilyMibV4) {
    // These cases must come before the table lookup: 18 is in the table itself, and the general
    // rule would set bit 9 but leave bit 8 standing.
    if (event == 18) return second_stage(8, 9), effect;
    if (event == 46) return clear_and_hold(23), effect;
    if (event == 47) return clear_both(8, 9), effect;
  } else if (family == kFamilyMibV5) {
    if (event == 14) return second_stage(6, 7), effect;
    if (event == 22) return clear_and_hold(11), effect;
    if (event == 23) return clear_both(6, 7), effect;
  }

  int k = bit_of_set_event(family, event);
  if (k >= 0) {
    if (!(flags & bit(k))) {
      flags |= bit(k);
      effect = {true, bit(k), 0, false};
    }
    return effect;
  }
  // An event that sets nothing clears the flag of the number just below it. MIBv4 event 2 is not
  // in the table, 1 is at index 0, so bit 0 is cleared.
  k = bit_of_set_event(family, event - 1);
  if (k >= 0 && (flags & bit(k))) {
    flags &= ~bit(k);
    effect = {true, 0, bit(k), false};
  }
  return effect;
}

int Source_ConditionOfBit(int family, int k) {
  const std::array<int, 5>* bits = family == kFamilyMibV4   ? &kConditionBitsV4
                                   : family == kFamilyMibV5 ? &kConditionBitsV5
                                                            : nullptr;
  if (!bits) return -1;
  for (int r = 0; r < 5; ++r)
    if ((*bits)[static_cast<std::size_t>(r)] == k) return r;
  return -1;
}

void Source_UpdateConditions(int family, std::uint32_t seen, std::uint32_t current,
                             std::array<std::uint8_t, 5>& conditions) {
  std::uint32_t differs = seen ^ current;
  for (int k = 0; k < Source_FamilyBits(family); ++k) {
    if (!(differs & bit(k))) continue;
    int reaction = Source_ConditionOfBit(family, k);
    if (reaction < 0) continue;
    bool now_set = (current & bit(k)) != 0;
    if (reaction == 0 && !now_set) {
      conditions[0] = 0;
      conditions[1] = 0;
    } else if (reaction == 0) {
      // A battery the card reported low and never recovered is still low
      // when the power fails again.
      conditions[0] = 1;
      // The battery-low bit may not have changed in this step, so the loop alone would not raise
      // its condition again after the power-fail clearing took it away.
      if (current & bit(battery_low_bit(family))) conditions[1] = 1;
    } else {
      conditions[static_cast<std::size_t>(reaction)] = now_set ? 1 : 0;
    }
  }
}

std::array<std::uint8_t, 5> Source_Combine(std::uint8_t logical,
                                           std::span<const std::array<std::uint8_t, 5>> sources) {
  std::array<std::uint8_t, 5> combined{};
  // Without this return, AND over no sources would leave all five conditions raised.
  if (sources.empty()) return combined;
  // The start value is the neutral one, 1 for AND and 0 for OR. The bitwise AND relies on
  // conditions being exactly 0 or 1.
  combined.fill(logical ? 1 : 0);
  for (const auto& c : sources)
    for (std::size_t r = 0; r < 5; ++r) combined[r] = logical ? (combined[r] & c[r]) : (combined[r] | c[r]);
  return combined;
}
