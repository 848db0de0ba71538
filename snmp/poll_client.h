// The poll of the UPS cards: every "Poll" seconds one SNMP GET per source
// for its up time and UPS-MIB state, sent from one unbound UDP socket per
// address family that joins the loop's one wait. Answers are matched by
// sender and request-id; a request is never sent twice: the card has the
// whole period to answer it, and a period without an answer counts as a
// silence. The decisions act through the alarm state, as the card's traps
// would.
// Nothing is opened, sent or counted while no source is polled.
#pragma once

#include <cstdint>

#include "core/poll_state.h"

struct WaitSet;

// The monotonic millisecond clock of the loop.
using PollClock = std::int64_t (*)();

// Sets the clock; no socket is opened before a source is polled.
void PollClient_Init(PollClock clock);

// Wait contributor: the poll sockets, while any source is polled and no
// answers are being gathered.
void PollClient_AddWait(WaitSet& set);

// Reads the answers the loop's wait found (those that follow the first of a
// period within a few milliseconds are read together, in one wake-up),
// sends the requests and retries that are due and counts the silences.
// Called on every pass of the loop.
void PollClient_Service();

// The loop's clock time of the next send (which also ends the wait for the
// current request's answer) or of the read of gathered answers; INT64_MAX
// when none.
std::int64_t PollClient_NextDueMs();

// A trap of `family` from source s was accepted now and applied to the alarm
// state: an answer to a request sent before it is older news and decides no
// alarm. A power failure or battery low the trap ended waits for the card's
// word: the first answer to a later request that still says battery (low)
// continues it from its start, and records the contradiction.
void PollClient_NoteTrap(int source, int family);

// Takes one period's outcome for source s as if the network had brought it:
// an answer with `reading`, or a silent period when it is null. The drill
// simulates the poll with it.
void PollClient_Simulate(int source, const PollReading* reading);

// Closes the sockets and forgets every source (stop, hibernation).
void PollClient_Close();
