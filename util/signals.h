// Signal handling. The asynchronous handler only records which signal came
// and wakes the main loop through a self-pipe; the loop then does the work
// (event log, files, sockets) outside any interrupted library call.
#pragma once

#include <csignal>
#include <cstdint>
#include <span>

// Signals that other programs send to daemons by habit (a log rotation's
// SIGUSR1, a profiler's timers, a file size limit, asynchronous I/O). Their
// default action would end the agent without a word; the handler only notes
// them, and the agent records the first of each and otherwise ignores them.
std::span<const int> Signal_Habitual();

// "SIGUSR1" for SIGUSR1 and so on, for the signals Signal_Init handles;
// "SIGNAL" for any other.
const char* Signal_Name(int signal_number);

// Creates the self-pipe and installs Signal_Handler for SIGSEGV, SIGBUS,
// SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM and SIGPIPE, then for the
// habitual signals (empty mask, no flags, so blocking calls return EINTR);
// reports each failure on standard error, then arms alarm(1).
void Signal_Init();

// The installed handler. SIGSEGV and SIGBUS call the fatal hook and abort;
// SIGALRM and SIGPIPE are ignored; every other handled signal is recorded
// for Signal_TakePending.
void Signal_Handler(int signal_number);

// Read end of the self-pipe; readable while a signal waits to be handled.
int Signal_WakeFd();

// Empties the self-pipe without taking the recorded signals (for code that
// waits on it outside the main loop).
void Signal_DrainWake();

// The recorded signals as a bit mask (bit n = signal n), cleared by the call.
std::uint64_t Signal_TakePending();

// True while a recorded signal waits to be taken; reads no descriptor.
bool Signal_AnyPending();

// How many SIGINTs arrived since the last call (several may come while a
// command runs), cleared by the call.
unsigned Signal_TakeInterrupts();

// With `stops`, SIGINT stops the agent as SIGTERM does (in the foreground,
// where it comes from Ctrl-C); without, it is only recorded.
void Signal_SetInterruptStops(bool stops);

// 1 when SIGHUP, SIGQUIT or SIGTERM (or SIGINT when it stops the agent) is
// waiting to be handled. Long-running
// work (command files) checks this and returns early so the stop proceeds.
int Signal_StopPending();

// Called from the handler on SIGSEGV or SIGBUS with "SIGSEGV" or "SIGBUS",
// right before abort.
void Signal_SetFatalHook(void (*hook)(const char* name));
