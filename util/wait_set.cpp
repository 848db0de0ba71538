// Registry of the descriptors the main loop waits on.
#include "util/wait_set.h"

namespace {

std::array<WaitContributor, 8> g_contributors{};
std::size_t g_contributor_count = 0;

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
