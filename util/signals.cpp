// Signal handler and its self-pipe: the handler stays async-signal-safe by
// only setting bits and writing one byte; the main loop acts on the bits.
#include "util/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Turns asynchronous signals into state that ordinary code can poll. Signal_Init makes the pipe
// before it installs the handler, so the first signal can already wake a waiter;
// Signal_TakePending then empties the pipe and takes the bits. Repeated signals of one number
// merge into a single bit, which is why SIGINTs also have a counter. Fatal signals bypass all this
// and go to the hook, then abort.
std::atomic<std::uint64_t> g_pending{0};
std::atomic<unsigned> g_interrupts{0};  // SIGINTs not yet handled: each is recorded
std::atomic<bool> g_interrupt_stops{false};
// -1 means no pipe: signals are still recorded, but the handler skips the write.
int g_pipe[2] = {-1, -1};
void (*g_fatal_hook)(const char*) = nullptr;

// The one must be 64 bits wide, as signal numbers can exceed 31. SIGTERM, 15 on Linux, gives
// 0x8000.
constexpr std::uint64_t bit(int signal_number) { return std::uint64_t{1} << signal_number; }
constexpr std::uint64_t kStopSignals = bit(SIGHUP) | bit(SIGQUIT) | bit(SIGTERM);

constexpr int kHabitual[] = {SIGUSR1, SIGUSR2, SIGXFSZ, SIGPROF, SIGVTALRM, SIGIO};

}  // namespace

std::span<const int> Signal_Habitual() { return kHabitual; }

const char* Signal_Name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGALRM: return "SIGALRM";
    case SIGPIPE: return "SIGPIPE";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGPROF: return "SIGPROF";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGIO: return "SIGIO";
    default: return "SIGNAL";
  }
}

void Signal_Handler(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS: {
      // The default action is restored before the hook runs, so the same signal raised again ends
      // the process instead of entering this handler a second time.
      std::signal(signal_number, SIG_DFL);
      if (g_fatal_hook) g_fatal_hook(signal_number == SIGSEGV ? "SIGSEGV" : "SIGBUS");
      std::abort();
    }
    case SIGALRM:
    case SIGPIPE:
      return;
    case SIGHUP:
    case SIGQUIT:
    case SIGTERM:
    case SIGINT:
    case SIGUSR1:
    case SIGUSR2:
    case SIGXFSZ:
    case SIGPROF:
    case SIGVTALRM:
    case SIGIO: {
      // The write below may change errno, which the interrupted code may be about to read.
      int saved = errno;
      if (signal_number == SIGINT) g_interrupts.fetch_add(1);
      // The bit is set before the byte is written, so whoever the byte wakes finds the signal
      // recorded.
      g_pending.fetch_or(bit(signal_number));
      if (g_pipe[1] >= 0) {
        char byte = static_cast<char>(signal_number);
        // The pipe is non-blocking. If it is full the byte is lost, but the read end is then
        // readable anyway and the waiter still wakes.
        [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
      }
      errno = saved;
      return;
    }
    default: {
      char text[64];
      int n = std::snprintf(text, sizeof text, "%s: invalid signal %d\n", "Signal_Handler", signal_number);
      if (n > 0) {
        [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
      }
    }
  }
}

void Signal_Init() {
  // A repeated call keeps the existing pipe. O_NONBLOCK keeps the handler from stalling and lets
  // the drain loop end once the pipe is empty.
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  auto install = [](int signal_number) {
    struct sigaction action {};
    action.sa_handler = Signal_Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(signal_number, &action, nullptr) != 0)
      std::fprintf(stderr, "%s: failed to install signal %d\n", "Signal_Init", signal_number);
  };
  for (int signal_number : {SIGSEGV, SIGBUS, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGPIPE})
    install(signal_number);
  for (int signal_number : kHabitual) install(signal_number);
  ::alarm(1);
}

int Signal_WakeFd() { return g_pipe[0]; }

void Signal_DrainWake() {
  if (g_pipe[0] < 0) return;
  char drain[64];
  while (::read(g_pipe[0], drain, sizeof drain) > 0) {
  }
}

std::uint64_t Signal_TakePending() {
  // Drain first, then take the bits. A signal between the two steps costs at most one needless
  // wake-up; in the reverse order its byte could be swallowed while its bit stayed pending, and
  // the loop would sleep on it.
  Signal_DrainWake();
  return g_pending.exchange(0);
}

bool Signal_AnyPending() { return g_pending.load() != 0; }

unsigned Signal_TakeInterrupts() { return g_interrupts.exchange(0); }

void Signal_SetInterruptStops(bool stops) { g_interrupt_stops = stops; }

int Signal_StopPending() {
  // The bits are only looked at, not cleared, so the stop is still there for Signal_TakePending.
  const std::uint64_t stops = kStopSignals | (g_interrupt_stops.load() ? bit(SIGINT) : 0);
  return (g_pending.load() & stops) != 0;
}

void Signal_SetFatalHook(void (*hook)(const char* name)) { g_fatal_hook = hook; }
