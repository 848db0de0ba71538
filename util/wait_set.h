// The main loop's wait: one poll on the descriptors whose readiness a pass
// serves. Each module that serves sockets from the loop registers a
// contributor that adds its descriptors before every wait; after the wait
// each module asks what the poll found for its descriptors instead of
// polling again.
#pragma once

#include <poll.h>

#include <array>
#include <cstddef>

inline constexpr std::size_t kMaxWaitDescriptors = 256;

struct WaitSet {
  std::array<pollfd, kMaxWaitDescriptors> fds{};
  std::size_t count = 0;
  // Adds a descriptor with the events to wait for; ignored when fd < 0 or
  // the set is full.
  void Add(int fd, short events);
};

using WaitContributor = void (*)(WaitSet& set);

// Registers a contributor (at most 8); returns 1, or 0 when none is free.
int Loop_AddWaitContributor(WaitContributor contributor);

// Clears the set and lets every registered contributor add to it.
void Loop_CollectWaitSet(WaitSet& set);

// The loop's one wait: collects the set, polls it for at most timeout_ms
// (negative: until a descriptor is ready) and keeps the result for
// Loop_Revents. Returns what poll returned.
int Loop_Wait(int timeout_ms);

// The events the last Loop_Wait found on fd; 0 when none, or when fd was
// not in its set.
short Loop_Revents(int fd);
