// Registry of the descriptors the main loop waits on.
#include "util/wait_set.h"

namespace {

// Collects descriptors from the registered contributors, in order of registration, and polls them
// in one call. The answers stay in g_last until the next Loop_Wait, so Loop_Revents must be asked
// before then.
std::array<WaitContributor, 8> g_contributors{};
std::size_t g_contributor_count = 0;
WaitSet g_last;

}  // namespace

void WaitSet::Add(int fd, short events) {
  if (fd < 0 || count >= fds.size()) return;
  fds[count++] = pollfd{fd, events, 0};
}

int Loop_AddWaitContributor(WaitContributor contributor) {
  if (g_contributor_count >= g_contributors.size()) return 0;
  g_contributors[g_contributor_count++] = contributor;
  return 1;
}

void Loop_CollectWaitSet(WaitSet& set) {
  set.count = 0;
  for (std::size_t i = 0; i < g_contributor_count; ++i) g_contributors[i](set);
}

int Loop_Wait(int timeout_ms) {
  Loop_CollectWaitSet(g_last);
  int ready = ::poll(g_last.fds.data(), g_last.count, timeout_ms);
  // After a timeout or a failure such as EINTR, no descriptor may look ready.
  if (ready <= 0)
    for (std::size_t i = 0; i < g_last.count; ++i) g_last.fds[i].revents = 0;
  return ready;
}

short Loop_Revents(int fd) {
  if (fd < 0) return 0;
  // The first match wins: a descriptor added twice reports only the first entry's events.
  for (std::size_t i = 0; i < g_last.count; ++i)
    if (g_last.fds[i].fd == fd) return g_last.fds[i].revents;
  return 0;
}
