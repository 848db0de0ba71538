// The timer and event queue: everything that must happen later or repeatedly
// is a MainEvent code in one of two fixed rings (one-shot and periodic),
// counted in ticks of 100 ms. The queue only orders, counts down, repeats and
// removes entries; the main loop gives the codes their meaning.
#pragma once

#include <array>
#include <cstdint>

// Codes of the main loop. 255 means no event; codes 200 to 254 form the
// sequential class (only the oldest of them in a ring counts down).
enum class MainEvent : std::uint8_t {
  StatusScan = 0,
  TrapPoll = 1,
  SecondTick = 2,
  SocketCheck = 3,
  NotifyMessage = 4,
  Shutdown = 20,
  CatalogueReload = 21,
  SimulatedTrap = 22,
  ExitMaintenance = 23,
  None = 255,
};

inline constexpr std::uint8_t kTimerNoHandle = 255;
inline constexpr std::uint8_t kTimerNoEvent = 255;
inline constexpr std::uint8_t kTimerForever = 255;
inline constexpr std::size_t kOnceCapacity = 180;
inline constexpr std::size_t kPeriodicCapacity = 40;
inline constexpr std::uint8_t kMaxHandle = 250;
inline constexpr std::uint8_t kFirstSequentialCode = 200;

using TimerContext = std::array<std::uint8_t, 4>;

// The queue's state and rules. The agent uses one instance behind the
// operations table; tests may use their own.
class TimerQueue {
 public:
  void Advance(std::uint8_t ticks);
  // Code of the due entry taken, or 255 when nothing is due. One-shot entries
  // win over periodic ones; within a ring the first in ring order wins. A
  // periodic entry that stays moves to the end of its ring when taken, so
  // due periodic entries take turns.
  std::uint8_t TakeDue();
  void Cancel(std::uint8_t handle);
  void CancelCode(std::uint8_t code);
  // Start operations return the new handle (0..250) or -1 when full.
  int StartOnce(std::uint8_t code, std::uint32_t ticks);
  int StartOnceFront(std::uint8_t code, std::uint32_t ticks);
  void ClearOnce();
  int StartPeriodic(std::uint8_t code, std::uint32_t period, std::uint8_t repeat);
  int StartPeriodicFront(std::uint8_t code, std::uint32_t period, std::uint8_t repeat);
  void ClearPeriodic();
  // 1 and the entry's context copied into the current context, or 0.
  int FindCode(std::uint8_t code);
  int FindHandle(std::uint8_t handle);

  // 1 when an entry's remaining count is 0 (TakeDue would return a code).
  int HasDue() const;
  // Smallest remaining tick count of the entries that count down now, or
  // UINT32_MAX when the queue is empty.
  std::uint32_t TicksToNextDue() const;

  std::size_t OnceCount() const { return once_.count; }
  std::size_t PeriodicCount() const { return periodic_.count; }

  TimerContext pending_context{};
  TimerContext current_context{};
  std::uint8_t current_handle = 0;

 private:
  struct Entry {
    std::uint8_t handle;
    std::uint8_t code;
    std::uint8_t repeat;  // periodic only
    std::uint32_t period;  // periodic only
    std::uint32_t remaining;
    TimerContext context;
  };
  template <std::size_t N>
  struct Ring {
    std::array<Entry, N> entries{};
    std::uint8_t head = 0;
    std::uint8_t count = 0;
    std::size_t Index(std::size_t nth) const { return (head + nth) % N; }
  };

  template <std::size_t N>
  int Start(Ring<N>& ring, bool front, const Entry& proto);
  template <std::size_t N>
  void Remove(Ring<N>& ring, std::size_t nth);
  template <std::size_t N>
  void CountDown(Ring<N>& ring, std::uint8_t ticks);
  template <std::size_t N>
  int Find(Ring<N>& ring, bool by_code, std::uint8_t value);
  template <std::size_t N>
  void RemoveCode(Ring<N>& ring, std::uint8_t code);
  template <std::size_t N>
  std::uint32_t MinCounting(const Ring<N>& ring) const;
  int AllocateHandle();
  bool HandleInUse(std::uint8_t handle) const;

  Ring<kOnceCapacity> once_;
  Ring<kPeriodicCapacity> periodic_;
  std::uint8_t last_handle_ = 0;
};

// The operations table, in the order of its twelve slots; filled by
// Timer_Init, called by every module.
struct TimerOps {
  void (*Advance)(std::uint8_t ticks);
  std::uint8_t (*TakeDue)();
  void (*Cancel)(std::uint8_t handle);
  void (*CancelCode)(std::uint8_t code);
  int (*StartOnce)(std::uint8_t code, std::uint32_t ticks);
  int (*StartOnceFront)(std::uint8_t code, std::uint32_t ticks);
  void (*ClearOnce)();
  int (*StartPeriodic)(std::uint8_t code, std::uint32_t period, std::uint8_t repeat);
  int (*StartPeriodicFront)(std::uint8_t code, std::uint32_t period, std::uint8_t repeat);
  void (*ClearPeriodic)();
  int (*FindCode)(std::uint8_t code);
  int (*FindHandle)(std::uint8_t handle);
};

extern TimerOps g_timer;

// Fills g_timer; called once by main before anything uses the queue.
void Timer_Init();

// The agent's queue behind g_timer: its pending context (filled before a
// start), current context and current handle (read after TakeDue/Find).
TimerQueue& Timer_Queue();
