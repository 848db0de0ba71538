// Process lifecycle of the agent: the stop path, the start sequence, the
// main loop and its dispatch of MainEvent codes, and the orderly exit.
#pragma once

#include <cstdint>

// How long "stop" waits for the agent to end.
inline constexpr int kStopWaitSeconds = 10;

// "stop": sends SIGTERM (the orderly stop) to the agent of agent.pid and
// waits up to kStopWaitSeconds for it to end, saying so on standard output.
// Returns the exit status: 0 when it ended (or no agent ran), 1 when it
// could not be signalled or still runs (with the reason on standard error).
int Agent_StopPath();

// Runs the start sequence and then the main loop; returns only on a failed
// start (with the exit status: 1 when another agent runs).
int Agent_Start();

// The process id of agent.pid, or -1 when the file cannot be opened.
int Agent_ReadPid();

// Opens agent.pid and takes its exclusive lock (flock), held through the fork
// for the agent's whole life. Returns 1, also when the file cannot be opened
// or locked at all; 0 when another agent holds the lock: "the agent of pid N
// is running" is then printed on standard error.
int Agent_LockPid();

// Writes the process id without a line end into agent.pid: into the locked
// file when Agent_LockPid took it, else a file created or truncated now; a
// file that cannot be created is ignored.
void Agent_WritePid();

// Forks into the background: the parent exits 0, the child starts a new
// session, points standard input, output and error at /dev/null and sets the
// file-creation mask 077. A failed fork keeps running in the foreground. In
// foreground mode only the mask is set.
void Agent_Daemonize();

// Foreground mode: Agent_Daemonize neither forks nor detaches (for a service
// manager that supervises the process itself).
void Agent_SetForeground(bool foreground);

// Whether an agent.ini made from the defaults gets passwords of its own,
// listed in initial-passwords.txt (the default when the build did not set
// its default passwords explicitly), or the build's default passwords.
void Agent_SetFirstPasswords(bool generate);

// Clears the runtime state of the shutdown engine before the settings load,
// and the vCenter list of the settings, which only that load fills again.
void Agent_ResetState();

// Starts the four periodic timers of the loop (status scan, trap poll,
// second tick, socket check) and takes the given time as the last tick
// conversion.
void Agent_StartTimers(std::int64_t sec, std::int64_t usec);

// One pass of the loop after its wait: converts the time since the last
// conversion into ticks, advances the queue and dispatches at most one due
// event. Returns its code, or 255 when nothing was due. The drill drives
// the agent through this with a simulated clock.
std::uint8_t Agent_Step(std::int64_t sec, std::int64_t usec);

// Dispatches one MainEvent code taken from the queue.
void Agent_Dispatch(std::uint8_t code);

// Orderly exit on SIGHUP, SIGQUIT or SIGTERM: closes the sockets, records the
// stop, removes agent.pid and exits with status 0.
[[noreturn]] void Agent_Stop();
