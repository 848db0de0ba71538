// The agent process: start sequence, main loop and orderly stop. Everything
// runs on one thread; the loop waits in one poll until a served descriptor
// is ready, a signal arrives, or the queue's next entry is due, serves what
// is ready, then converts time into ticks and dispatches at most one due
// event per pass.
#include "daemon/agent.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "build_config.h"
#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/command.h"
#include "core/event_command.h"
#include "core/poll_state.h"
#include "core/shutdown.h"
#include "core/timer_queue.h"
#include "crypto/crypto.h"
#include "daemon/drill.h"
#include "daemon/tick_clock.h"
#include "eventlog/event_log.h"
#include "snmp/engine_boots.h"
#include "snmp/mib.h"
#include "snmp/poll_client.h"
#include "snmp/snmp_agent.h"
#include "snmp/trap_forward.h"
#include "snmp/trap_receiver.h"
#include "util/counters.h"
#include "util/fd_budget.h"
#include "util/host_info.h"
#include "util/paths.h"
#include "util/process_stat.h"
#include "util/signals.h"
#include "util/socket_status.h"
#include "util/wait_set.h"
#include "web/device_page.h"
#include "web/session.h"
#include "web/status_file.h"
#include "web/status_snapshot.h"
#include "web/system_page.h"
#include "web/web_server.h"

namespace {

TickClock g_clock;
bool g_foreground = false;
// Every accepted trap of a datagram, in order, is folded into the alarm
// state (the receiver has made it the current notice).
// The time of each source's last trap is kept for the status.
void take_trap_notice(const TrapNotice& notice, void*) {
  Source_ApplyTrap();
  PollClient_NoteTrap(notice.sourceIndex, notice.family);
  if (notice.sourceIndex >= 0 && static_cast<std::size_t>(notice.sourceIndex) < kSourceCapacity)
    Counters_SourceTrap(notice.sourceIndex, g_settings.sources[static_cast<std::size_t>(notice.sourceIndex)].ip.data(),
                        std::time(nullptr));
}

// What the poll of source `index` found, for the status answers: the card's
// values in the RFC 1628 codes, each only once the card has told it.
void fill_poll_status(int index, SourcePoll& poll) {
  const PollView& view = Poll_View(index);
  poll.polled = view.polled;
  if (!view.polled) return;
  poll.answered = !view.lost && view.last_answer > 0;
  poll.lost = view.lost;
  poll.last_answer = view.last_answer;
  auto add = [&poll](const char* name, const char* help, std::int64_t value) {
    if (value >= 0) poll.values.push_back({name, help, static_cast<double>(value)});
  };
  add("output_source", "upsOutputSource of the card's last answer (3 normal, 4 bypass, 5 battery).", view.output);
  add("battery_status", "upsBatteryStatus of the card's last answer (2 normal, 3 low, 4 depleted).", view.battery);
  // Seconds, the base unit monitoring tools expect of a duration.
  add("battery_remaining_seconds", "upsEstimatedMinutesRemaining of the card's last answer, in seconds.",
      view.minutes >= 0 ? view.minutes * 60 : view.minutes);
  add("battery_charge_percent", "upsEstimatedChargeRemaining of the card's last answer, in percent.", view.charge);
}

std::string pid_path() { return Path_Install("agent.pid"); }
std::string status_path() { return Path_Install(kStatusFileName); }

// The status file for "halvex-agent status", kept by the running agent only
// (the drill drives the same dispatch but never writes it).
void update_status_file() {
  StatusFile_Update(status_path().c_str(), [](const char* text) { g_eventlog.Add("0.0.0.0", 3, "%s", text, nullptr); });
}

// Directory name of the configured event language.
const char* event_language() { return Settings_LanguageName(g_settings.language); }

// Last words before the abort on SIGSEGV or SIGBUS: best effort only. The
// fault may lie inside the allocator or the C library the recording uses, so
// an alarm ends the process should the recording hang.
void record_fatal_signal(const char* name) {
  std::signal(SIGALRM, SIG_DFL);
  ::alarm(2);
  EventLog_AddCommon(11, name);
}

// The loop's time comes from the monotonic clock: with the wall clock, a
// clock set back by an hour would stop every timer (trap poll, countdown) for
// that hour, and the agent would miss a power failure.
void now(std::int64_t& sec, std::int64_t& usec) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  sec = ts.tv_sec;
  usec = ts.tv_nsec / 1000;
}

std::int64_t now_ms() {
  std::int64_t sec, usec;
  now(sec, usec);
  return sec * 1000 + usec / 1000;
}

// After a hibernation the time spent asleep is not converted into ticks.
void restart_tick_clock() {
  std::int64_t sec, usec;
  now(sec, usec);
  g_clock.last_sec = sec;
  g_clock.last_usec = usec;
}

void open_web_listeners() {
  if (g_web.OpenListeners)
    g_web.OpenListeners(g_settings.http_port, g_settings.https_port, (g_settings.web_listeners & kWebListenHttp) != 0,
                        (g_settings.web_listeners & kWebListenHttps) != 0);
}

// Before a hibernation the trap and SNMP sockets, then the web connections
// and listeners are closed; the socket check opens them again after the
// resume.
void close_sockets() {
  g_trap_receiver.Close();
  g_snmp_agent.Close();
  PollClient_Close();
  if (g_web.CloseAll) g_web.CloseAll();
}

// What the settings load at start found wrong: a damaged agent.ini moved
// aside (where, and what was loaded in its place), and each value out of
// range that took its default.
void record_settings_notes(int loaded, const SettingsLoadNotes& notes) {
  const std::string& aside = notes.damaged_path;
  const char* where = aside.empty() ? "(it could not be moved aside)" : aside.c_str();
  if (loaded == kSettingsDamagedLastGood)
    g_eventlog.Add("0.0.0.0", 3, "The settings file agent.ini was damaged and is kept as %s: the last good copy was loaded.",
                   where, nullptr);
  else if (loaded == kSettingsDamagedDefaults)
    g_eventlog.Add("0.0.0.0", 3,
                   "The settings file agent.ini was damaged and is kept as %s: no good copy was kept, the defaults were loaded.",
                   where, nullptr);
  const std::string listed = Path_Install(kFirstPasswordsFile);
  if (notes.first_passwords > 0)
    g_eventlog.Add("0.0.0.0", 0, "agent.ini was made with this installation's own passwords: they are listed in %s.",
                   listed.c_str(), nullptr);
  else if (notes.first_passwords < 0)
    g_eventlog.Add("0.0.0.0", 3,
                   "The passwords of a new agent.ini could not be listed in %s: nobody can log in until that file "
                   "can be written. agent.ini is not written; the next start makes and lists them again.",
                   listed.c_str(), nullptr);
  for (const std::string& key : notes.refused)
    g_eventlog.Add("0.0.0.0", 3, "The setting %s in agent.ini is out of range: its default is used.", key.c_str(),
                   nullptr);
}

void handle_signals() {
  // A handled signal always writes the wake pipe, so a pass the pipe did not
  // wake has nothing to take, unless a command run emptied the pipe while
  // it waited (its signal is still recorded).
  if (Signal_WakeFd() >= 0 && !(Loop_Revents(Signal_WakeFd()) & POLLIN) && !Signal_AnyPending()) return;
  std::uint64_t pending = Signal_TakePending();
  if (!pending) return;
  // A habitual signal (a log rotation's SIGUSR1) is recorded the first time
  // it comes and otherwise ignored: a tool that sends one every night must
  // neither end the agent nor fill its log.
  static std::uint64_t recorded = 0;
  for (int signal_number : Signal_Habitual()) {
    const std::uint64_t bit = 1ull << signal_number;
    if (!(pending & bit) || (recorded & bit)) continue;
    recorded |= bit;
    EventLog_AddCommon(11, Signal_Name(signal_number));
  }
  // In the background a SIGINT is only noted; in the foreground it is
  // Ctrl-C, which stops the agent in order.
  if (pending & (1ull << SIGINT)) {
    for (unsigned n = Signal_TakeInterrupts(); n > 0; --n) EventLog_AddCommon(11, "SIGINT");
    if (g_foreground) Agent_Stop();
  }
  if (pending & ((1ull << SIGHUP) | (1ull << SIGQUIT) | (1ull << SIGTERM))) Agent_Stop();
}

void add_signal_pipe(WaitSet& set) { set.Add(Signal_WakeFd(), POLLIN); }

// How long the loop may sleep: until the queue's next entry is due.
int wait_timeout() {
  if (Timer_Queue().HasDue()) return 0;
  std::int64_t sec, usec;
  now(sec, usec);
  std::int64_t wait = Tick_MsUntilTicks(g_clock, sec, usec, Timer_Queue().TicksToNextDue());
  std::int64_t due = std::min({Shutdown_NextDueMs(), PollClient_NextDueMs(), EventCommand_NextDueMs()});
  if (due != INT64_MAX) wait = std::clamp<std::int64_t>(due - (sec * 1000 + usec / 1000), 0, wait);
  return static_cast<int>(wait);
}

void run_loop() {
  std::int64_t next_web_timeouts = now_ms() + 1000;
  update_status_file();
  for (;;) {
    Loop_Wait(wait_timeout());
    handle_signals();
    Notify_ReapWalls();
    Shutdown_ReapCommands();
    Command_ReapTests();
    // An accepted trap changes the conditions, and so the countdown, in the
    // same pass rather than at the next status scan.
    sockaddr_storage sender{};
    if (TrapReceiver_Ready() && g_trap_receiver.Poll(&sender)) Source_Scan();
    if (g_web.Poll) g_web.Poll();
    // The web's idle and slow-head limits and the status file once a second
    // (the queue's second tick wakes the loop at least that often).
    if (now_ms() >= next_web_timeouts) {
      next_web_timeouts = now_ms() + 1000;
      if (g_web.Timeouts) g_web.Timeouts();
      update_status_file();
    }
    if (g_snmp_agent.Poll) g_snmp_agent.Poll();
    PollClient_Service();
    Shutdown_Due();
    std::int64_t sec, usec;
    now(sec, usec);
    Agent_Step(sec, usec);
    // Last in the pass, so an entry recorded in it starts at once.
    EventCommand_Service();
  }
}

}  // namespace

int Agent_ReadPid() {
  FILE* file = std::fopen(pid_path().c_str(), "re");
  if (!file) return -1;
  char line[256] = {};
  int pid = 0;
  if (std::fgets(line, sizeof line, file)) pid = std::atoi(line);
  std::fclose(file);
  return pid;
}

namespace {

// agent.pid, open and locked for the agent's whole life; -1 without a lock.
// The descriptor is not inherited by command files, so an agent that ended
// never leaves its lock to one of them.
int g_pid_fd = -1;

// The process id the locked pid file names; the agent that holds the lock
// writes it right after its fork, so an empty file is read again briefly.
int locked_pid(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char text[24] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    int pid = n > 0 ? std::atoi(text) : 0;
    if (pid > 0) return pid;
    ::usleep(20000);
  }
  return -1;
}

}  // namespace

int Agent_LockPid() {
  int fd = ::open(pid_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    g_pid_fd = fd;
    return 1;
  }
  int error = errno;
  if (error == EWOULDBLOCK) {
    std::fprintf(stderr, "halvex-agent: the agent of pid %d is running\n", locked_pid(fd));
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return 1;
}

void Agent_WritePid() {
  char text[24];
  int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
  if (g_pid_fd >= 0) {
    if (::ftruncate(g_pid_fd, 0) == 0) {
      [[maybe_unused]] ssize_t written = ::pwrite(g_pid_fd, text, static_cast<std::size_t>(n), 0);
    }
    return;
  }
  int fd = ::open(pid_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, text, static_cast<std::size_t>(n));
  ::close(fd);
}

namespace {

// True while the process exists and has not ended (a zombie has ended).
bool process_alive(int pid) {
  if (::kill(pid, 0) != 0) return errno == EPERM;
  ProcessStat stat;
  return !Process_ReadStat(pid, stat) || stat.state != 'Z';
}

// New installations get their own first passwords unless the build fixed them.
bool g_first_passwords = !build_config::kExplicitPasswords;

}  // namespace

int Agent_StopPath() {
  const std::string path = pid_path();
  int pid = Agent_ReadPid();
  if (pid <= 0) {
    std::printf("No agent runs: %s does not name one.\n", path.c_str());
    return 0;
  }
  if (!process_alive(pid)) {
    std::printf("No agent runs: the agent of pid %d named in %s has ended.\n", pid, path.c_str());
    return 0;
  }
  if (::kill(pid, SIGTERM) != 0) {
    std::fprintf(stderr, "The agent of pid %d could not be stopped: %s.\n", pid, std::strerror(errno));
    return 1;
  }
  std::printf("Stopping the agent of pid %d.\n", pid);
  std::fflush(stdout);
  const std::int64_t deadline = now_ms() + kStopWaitSeconds * 1000;
  while (process_alive(pid)) {
    if (now_ms() >= deadline) {
      std::fprintf(stderr,
                   "The agent of pid %d has not stopped within %d seconds (a command file it runs may not have "
                   "ended); it still runs.\n",
                   pid, kStopWaitSeconds);
      return 1;
    }
    ::usleep(20000);
  }
  std::printf("The agent of pid %d has stopped.\n", pid);
  return 0;
}

void Agent_SetForeground(bool foreground) { g_foreground = foreground; }

void Agent_SetFirstPasswords(bool generate) { g_first_passwords = generate; }

void Agent_Daemonize() {
  if (!g_foreground) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child > 0) std::exit(0);
    if (child == 0) {
      ::setsid();
      // The caller's terminal, pipe or ssh session must not be held open by
      // the daemon: a start from $(...) or over ssh would never return.
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_fd, fd);
        if (null_fd > STDERR_FILENO) ::close(null_fd);
      }
    }
  }
  ::umask(077);
}

void Agent_ResetState() {
  Source_ResetAll();
  Shutdown_Reset();
  Settings_ClearVcenter(g_settings);
}

std::uint8_t Agent_Step(std::int64_t sec, std::int64_t usec) {
  std::uint8_t ticks = Tick_Convert(g_clock, sec, usec);
  if (ticks) g_timer.Advance(ticks);
  std::uint8_t code = g_timer.TakeDue();
  if (code != kTimerNoEvent) Agent_Dispatch(code);
  return code;
}

void Agent_StartTimers(std::int64_t sec, std::int64_t usec) {
  g_timer.StartPeriodic(static_cast<std::uint8_t>(MainEvent::StatusScan), 10, kTimerForever);
  g_timer.StartPeriodic(static_cast<std::uint8_t>(MainEvent::TrapPoll), 1, kTimerForever);
  g_timer.StartPeriodic(static_cast<std::uint8_t>(MainEvent::SecondTick), 10, kTimerForever);
  g_timer.StartPeriodic(static_cast<std::uint8_t>(MainEvent::SocketCheck), 50, kTimerForever);
  g_clock = TickClock{sec, usec, 0};
}

void Agent_Dispatch(std::uint8_t code) {
  switch (static_cast<MainEvent>(code)) {
    case MainEvent::TrapPoll: {
      sockaddr_storage sender{};
      g_trap_receiver.Poll(&sender);
      break;
    }
    case MainEvent::StatusScan:
      Source_Scan();
      break;
    case MainEvent::SecondTick: {
      // Every second that passed counts, also those a blocking command or a
      // busy pass kept this event waiting for.
      std::uint32_t seconds = Tick_TakeSeconds(g_clock);
      if (seconds == 0) break;
      g_host.seconds += seconds;
      // Entries the log file did not take get their next chance.
      EventLog_WritePending();
      Shutdown_Tick(seconds);
      for (std::uint32_t i = 0; i < seconds; ++i) SnmpAgent_SecondTick();
      break;
    }
    case MainEvent::SimulatedTrap:
      TrapForward_Send(nullptr);
      break;
    case MainEvent::SocketCheck:
      // An agent started before the network has its addresses once they
      // come (trap forwarding names the agent by one of them).
      Agent_CollectHostAddresses();
      if (g_snmp_agent.Open) g_snmp_agent.Open();
      g_trap_receiver.Open(g_settings.trap_port);
      open_web_listeners();
      Session_LockTick(5);
      DevicePage_Tick(g_host.seconds);
      break;
    case MainEvent::NotifyMessage:
      Notify_Repeat(Timer_Queue().current_context);
      break;
    case MainEvent::Shutdown:
      Shutdown_Execute();
      break;
    case MainEvent::ExitMaintenance:
      Command_RunVirtualisation(true);
      break;
    case MainEvent::CatalogueReload:
      g_eventlog.FreeCatalogue();
      g_eventlog.LoadCatalogue(event_language());
      break;
    default:
      break;
  }
}

void Agent_Stop() {
  if (g_snmp_agent.Close) g_snmp_agent.Close();
  g_trap_receiver.Close();
  if (g_web.Shutdown) g_web.Shutdown();
  EventLog_AddCommon(2);
  StatusFile_Remove(status_path().c_str());
  ::unlink(pid_path().c_str());
  if (g_eventlog.FreeCatalogue) g_eventlog.FreeCatalogue();
  std::exit(0);
}

int Agent_Start() {
  std::setlocale(LC_CTYPE, "");
  // A daemon often starts without a locale. Under the plain C locale every
  // non-ASCII setting (a Chinese or Polish location) would be cut at its
  // first such character and lost at the next save; agent.ini is UTF-8.
  if (std::strcmp(::nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  // All the descriptors the host allows: many web clients then still leave
  // the reserve for the event log, the state file and the command files.
  Fd_RaiseLimit();
  Agent_ReadHostName();
  Agent_CollectHostAddresses();
  Timer_Init();
  Crypto_Init();
  // One agent at a time: a second start leaves the running one alone.
  if (!Agent_LockPid()) return 1;
  Agent_Daemonize();
  Signal_SetInterruptStops(g_foreground);
  Signal_Init();
  Agent_WritePid();
  Counters_MarkStart();
  Agent_ResetState();
  Shutdown_SetClock(now_ms);
  SettingsLoadNotes load_notes;
  if (g_first_passwords) Settings_Store().first_passwords_path = Path_Install(kFirstPasswordsFile);
  int loaded = Settings_Load(Settings_Store(), nullptr, &load_notes);
  EventLog_Init(Path_InstallDir(), event_language());
  EventCommand_Init();
  Source_BuildLevelMap();
  Signal_SetFatalHook(record_fatal_signal);
  Agent_OsDescription();
  EventLog_AddCommon(1);
  record_settings_notes(loaded, load_notes);
  // A restart must not forget a power failure the card will not report
  // again: the conditions kept before it come back, their countdowns
  // counting the time already passed.
  Source_KeepState(Path_Install(kAlarmStateFile).c_str());
  Source_RestoreState(true);
  SocketStatus_SetLog([](int level, const char* text) { g_eventlog.Add("0.0.0.0", level, "%s", text, nullptr); });
  SnmpAgent_Init(Mib_Handler);
  SnmpAgent_KeepBoots(Path_Install(kEngineBootsFile).c_str());
  SnmpAgent_SetStatusLog([](const char* text) { g_eventlog.Add("0.0.0.0", 0, text, nullptr); });
  Mib_Init();
  TrapReceiver_Init();
  TrapReceiver_SetStatusLog([](const char* text) { g_eventlog.Add("0.0.0.0", 0, text, nullptr); });
  TrapReceiver_SetNoticeHook(take_trap_notice, nullptr);
  TrapForward_Init();
  Command_PrepareDir();
  if (!Web_Init(Path_InstallDir(), DevicePage_Value, DevicePage_Form, kWebMaxConnections)) {
    std::printf("Initial_Web error");
    std::fflush(stdout);
    return 0;
  }
  Web_SetStatusLog([](const char* text) { g_eventlog.Add("0.0.0.0", 0, text, nullptr); });
  StatusSnapshot_SetPollProvider(fill_poll_status);
  Session_Init();
  SystemPage_Init();
  g_web_hooks.private_file = DevicePage_OpenDownload;
  DevicePage_SetDrillRunner(Drill_PageReport);
  open_web_listeners();

  std::int64_t sec, usec;
  now(sec, usec);
  Agent_StartTimers(sec, usec);
  // The loop reads the trap sockets whenever they are readable; the periodic
  // trap poll is only for the drill's simulated deliveries.
  g_timer.CancelCode(static_cast<std::uint8_t>(MainEvent::TrapPoll));
  Loop_AddWaitContributor(add_signal_pipe);
  PollClient_Init(now_ms);
  Loop_AddWaitContributor(PollClient_AddWait);
  Shutdown_SetResumeHook(restart_tick_clock);
  Shutdown_SetHibernateHook(close_sockets);
  if (g_settings.vm_enable && g_settings.exit_maintenance)
    g_timer.StartOnce(static_cast<std::uint8_t>(MainEvent::ExitMaintenance),
                      static_cast<std::uint32_t>(g_settings.exit_delay) * 10u);
  run_loop();
  return 0;
}
