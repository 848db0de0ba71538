// Timer and event queue: two fixed rings sharing one space of 8-bit handles.
// Ring order (from the head) is the order entries are examined everywhere, so
// removal always keeps the order of the remaining entries.
#include "core/timer_queue.h"

#include <algorithm>
#include <limits>

namespace {

// Keeps one-shot and periodic entries in two fixed rings, counts them down by the ticks it is
// given and hands out the codes of due entries one at a time. A start copies the pending context
// into the new entry, and taking or finding an entry copies its context to the current one.
// Advance only lowers counts; entries leave through TakeDue, a cancel or a clear. Other modules
// reach the single instance through the g_timer table, which Timer_Init must fill first.
TimerQueue g_queue;

bool is_sequential(std::uint8_t code) { return code >= kFirstSequentialCode; }

}  // namespace

TimerOps g_timer{};

// Looks in both rings because they share the handle space; this is what lets Cancel stop at the
// first match.
bool TimerQueue::HandleInUse(std::uint8_t handle) const {
  for (std::size_t i = 0; i < once_.count; ++i)
    if (once_.entries[once_.Index(i)].handle == handle) return true;
  for (std::size_t i = 0; i < periodic_.count; ++i)
    if (periodic_.entries[periodic_.Index(i)].handle == handle) return true;
  return false;
}

// Continues from the last handle given instead of taking the lowest free one, so a released handle
// is not reused at once. The first handle is 1, and after 250 comes 0.
int TimerQueue::AllocateHandle() {
  // The rings hold at most 220 entries, so 221 candidates always hold a free one.
  for (int attempt = 0; attempt < 221; ++attempt) {
    ++last_handle_;
    if (last_handle_ > kMaxHandle) last_handle_ = 0;
    if (!HandleInUse(last_handle_)) return last_handle_;
  }
  return -1;
}

template <std::size_t N>
int TimerQueue::Start(Ring<N>& ring, bool front, const Entry& proto) {
  // Checked before a handle is drawn, so a start on a full ring changes nothing.
  if (ring.count >= N) return -1;
  int handle = AllocateHandle();
  if (handle < 0) return -1;
  std::size_t index;
  if (front) {
    // The head steps back one slot and wraps from 0 to N - 1; the other entries stay where they
    // are and each moves one place later in ring order.
    ring.head = static_cast<std::uint8_t>(ring.head == 0 ? N - 1 : ring.head - 1);
    index = ring.head;
  } else {
    index = ring.Index(ring.count);
  }
  Entry& e = ring.entries[index];
  e = proto;
  e.handle = static_cast<std::uint8_t>(handle);
  // The pending context is not cleared here, so the next start takes the same bytes unless the
  // caller fills it again.
  e.context = pending_context;
  ++ring.count;
  return handle;
}

// Closes the gap from the shorter side. With five entries, removing the second (nth 1, last 4)
// moves one entry and the head; removing the third moves the two behind it. nth must be below
// count, since an empty ring would make last wrap around.
template <std::size_t N>
void TimerQueue::Remove(Ring<N>& ring, std::size_t nth) {
  std::size_t last = ring.count - 1u;
  if (nth < last - nth) {
    // Fewer entries before it: move those up by one and advance the head.
    for (std::size_t k = nth; k > 0; --k) ring.entries[ring.Index(k)] = ring.entries[ring.Index(k - 1)];
    ring.head = static_cast<std::uint8_t>((ring.head + 1u) % N);
  } else {
    for (std::size_t k = nth; k < last; ++k) ring.entries[ring.Index(k)] = ring.entries[ring.Index(k + 1)];
  }
  --ring.count;
}

template <std::size_t N>
void TimerQueue::CountDown(Ring<N>& ring, std::uint8_t ticks) {
  bool sequential_counted = false;
  for (std::size_t i = 0; i < ring.count; ++i) {
    Entry& e = ring.entries[ring.Index(i)];
    // The first sequential entry in ring order blocks the others of its ring even when it is
    // already at 0, until it is removed or moved behind them. Each ring has its own such entry.
    if (is_sequential(e.code)) {
      if (sequential_counted) continue;
      sequential_counted = true;
    }
    // Stops at 0 instead of wrapping the unsigned count: 2 remaining less 5 ticks gives 0.
    e.remaining = e.remaining < ticks ? 0 : e.remaining - ticks;
  }
}

template <std::size_t N>
int TimerQueue::Find(Ring<N>& ring, bool by_code, std::uint8_t value) {
  for (std::size_t i = 0; i < ring.count; ++i) {
    const Entry& e = ring.entries[ring.Index(i)];
    if ((by_code ? e.code : e.handle) == value) {
      current_context = e.context;
      return 1;
    }
  }
  return 0;
}

template <std::size_t N>
void TimerQueue::RemoveCode(Ring<N>& ring, std::uint8_t code) {
  std::size_t i = 0;
  // The index stays put after a removal, whichever side Remove closed the gap from, so
  // neighbouring entries with the same code are all caught.
  while (i < ring.count) {
    if (ring.entries[ring.Index(i)].code == code) {
      Remove(ring, i);  // the next entry now sits at logical index i
    } else {
      ++i;
    }
  }
}

template <std::size_t N>
std::uint32_t TimerQueue::MinCounting(const Ring<N>& ring) const {
  std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
  bool sequential_seen = false;
  for (std::size_t i = 0; i < ring.count; ++i) {
    const Entry& e = ring.entries[ring.Index(i)];
    if (is_sequential(e.code)) {
      // Must skip the same entries as CountDown, or a waiting entry that is not counting could set
      // the reported time.
      if (sequential_seen) continue;
      sequential_seen = true;
    }
    if (e.remaining < least) least = e.remaining;
  }
  return least;
}

void TimerQueue::Advance(std::uint8_t ticks) {
  CountDown(once_, ticks);
  CountDown(periodic_, ticks);
}

std::uint8_t TimerQueue::TakeDue() {
  for (std::size_t i = 0; i < once_.count; ++i) {
    const Entry& e = once_.entries[once_.Index(i)];
    if (e.remaining == 0) {
      // Copied out first, because e refers to a ring slot that Remove may overwrite.
      std::uint8_t code = e.code;
      current_context = e.context;
      current_handle = e.handle;
      Remove(once_, i);
      return code;
    }
  }
  for (std::size_t i = 0; i < periodic_.count; ++i) {
    Entry& e = periodic_.entries[periodic_.Index(i)];
    if (e.remaining == 0) {
      std::uint8_t code = e.code;
      current_context = e.context;
      current_handle = e.handle;
      // A repeat of 3 gives three runs: 3 to 2, 2 to 1, then 1 to 0 and removal. A repeat of 0 is
      // not lowered and also ends after one run; kTimerForever is never lowered.
      if (e.repeat != 0 && e.repeat != kTimerForever) --e.repeat;
      // The new period counts from the taking, not from the tick at which the entry fell due, so
      // ticks lost to a late pass are not made up.
      e.remaining = e.period;
      if (e.repeat == 0) {
        Remove(periodic_, i);
      } else if (i + 1 < periodic_.count) {
        // The entry just taken goes behind all others, so an entry that is
        // due again at once (a pass that overran its period) cannot keep the
        // later due entries from their turn.
        Entry taken = e;
        Remove(periodic_, i);
        // Remove has already lowered count, so Index(count) is the free slot behind the last
        // entry. The entry keeps its handle, and its owner can still cancel it.
        periodic_.entries[periodic_.Index(periodic_.count)] = taken;
        ++periodic_.count;
      }
      return code;
    }
  }
  return kTimerNoEvent;
}

// An unknown handle changes nothing, and kTimerNoHandle matches no entry because handles end at
// 250. A handle kept after its entry is gone may later belong to another entry.
void TimerQueue::Cancel(std::uint8_t handle) {
  for (std::size_t i = 0; i < once_.count; ++i) {
    if (once_.entries[once_.Index(i)].handle == handle) return Remove(once_, i);
  }
  for (std::size_t i = 0; i < periodic_.count; ++i) {
    if (periodic_.entries[periodic_.Index(i)].handle == handle) return Remove(periodic_, i);
  }
}

void TimerQueue::CancelCode(std::uint8_t code) {
  RemoveCode(once_, code);
  RemoveCode(periodic_, code);
}

// With 0 ticks the entry is due at once, without an Advance. The handle and context given here are
// placeholders that Start replaces.
int TimerQueue::StartOnce(std::uint8_t code, std::uint32_t ticks) {
  return Start(once_, false, Entry{0, code, 0, 0, ticks, {}});
}

int TimerQueue::StartOnceFront(std::uint8_t code, std::uint32_t ticks) {
  return Start(once_, true, Entry{0, code, 0, 0, ticks, {}});
}

// Only the head and count are reset; the old entries stay in the array but no loop reaches them.
// Handle numbering goes on from where it was.
void TimerQueue::ClearOnce() { once_.head = once_.count = 0; }

// The remaining count starts at a full period, so the first run comes one period after the start.
int TimerQueue::StartPeriodic(std::uint8_t code, std::uint32_t period, std::uint8_t repeat) {
  return Start(periodic_, false, Entry{0, code, repeat, period, period, {}});
}

int TimerQueue::StartPeriodicFront(std::uint8_t code, std::uint32_t period, std::uint8_t repeat) {
  return Start(periodic_, true, Entry{0, code, repeat, period, period, {}});
}

void TimerQueue::ClearPeriodic() { periodic_.head = periodic_.count = 0; }

int TimerQueue::FindCode(std::uint8_t code) {
  if (Find(once_, true, code) || Find(periodic_, true, code)) return 1;
  // Only the first context byte is zeroed on a miss; the other three keep their values. FindHandle
  // leaves the whole context as it was.
  current_context[0] = 0;
  return 0;
}

int TimerQueue::FindHandle(std::uint8_t handle) { return Find(once_, false, handle) || Find(periodic_, false, handle); }

int TimerQueue::HasDue() const {
  for (std::size_t i = 0; i < once_.count; ++i)
    if (once_.entries[once_.Index(i)].remaining == 0) return 1;
  for (std::size_t i = 0; i < periodic_.count; ++i)
    if (periodic_.entries[periodic_.Index(i)].remaining == 0) return 1;
  return 0;
}

std::uint32_t TimerQueue::TicksToNextDue() const { return std::min(MinCounting(once_), MinCounting(periodic_)); }

TimerQueue& Timer_Queue() { return g_queue; }

// The slots are null until this runs. The lambdas capture nothing, which lets them become plain
// function pointers, and the designated initializers must follow the member order of TimerOps.
void Timer_Init() {
  g_timer = TimerOps{
      .Advance = [](std::uint8_t ticks) { g_queue.Advance(ticks); },
      .TakeDue = [] { return g_queue.TakeDue(); },
      .Cancel = [](std::uint8_t handle) { g_queue.Cancel(handle); },
      .CancelCode = [](std::uint8_t code) { g_queue.CancelCode(code); },
      .StartOnce = [](std::uint8_t code, std::uint32_t ticks) { return g_queue.StartOnce(code, ticks); },
      .StartOnceFront = [](std::uint8_t code, std::uint32_t ticks) { return g_queue.StartOnceFront(code, ticks); },
      .ClearOnce = [] { g_queue.ClearOnce(); },
      .StartPeriodic = [](std::uint8_t code, std::uint32_t period,
                          std::uint8_t repeat) { return g_queue.StartPeriodic(code, period, repeat); },
      .StartPeriodicFront = [](std::uint8_t code, std::uint32_t period,
                               std::uint8_t repeat) { return g_queue.StartPeriodicFront(code, period, repeat); },
      .ClearPeriodic = [] { g_queue.ClearPeriodic(); },
      .FindCode = [](std::uint8_t code) { return g_queue.FindCode(code); },
      .FindHandle = [](std::uint8_t handle) { return g_queue.FindHandle(handle); },
  };
}
