// The shutdown countdown of the agent and the shutdown sequence itself:
// virtual machines first, then the host by shutdown, power off or
// hibernation.
#pragma once

#include <array>
#include <cstdint>

#include "core/countdown.h"

// The countdown state read by the status page and the MIB.
extern CountdownState g_countdown;

// Starts and stops countdowns from the combined conditions (once a second,
// after the sources were combined).
void Shutdown_Update(const std::array<std::uint8_t, 5>& combined);

// Runs the countdowns down by `seconds` (1 from MainEvent::SecondTick).
void Shutdown_Tick(std::uint32_t seconds);

// Holds the countdown, or releases the hold (the web's cancel button).
void Shutdown_ToggleHold();

// Puts the countdown on hold, as the cards' smart-shutdown clearing events do.
void Shutdown_Hold();

// Posts MainEvent::Shutdown.
void Shutdown_Post();

// Carries out MainEvent::Shutdown.
void Shutdown_Execute();

// Clears the countdown state (start and after a hibernation).
void Shutdown_Reset();

// Called after a hibernation returned, before the state is cleared: the
// agent's loop restarts its tick conversion from now. Set by the agent.
void Shutdown_SetResumeHook(void (*hook)());

// Called before the hibernate command runs, after the UDP sockets were
// closed: the agent closes its web connections and listeners. Set by the
// agent.
void Shutdown_SetHibernateHook(void (*hook)());
