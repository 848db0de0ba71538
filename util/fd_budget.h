// The process's descriptor budget: its limit on open descriptors (raised to
// the hard limit at start), how many it holds, and a reserve that the web
// server's connections never take. Whatever many clients hold open, the
// reserve keeps room for the event log, the alarm state file, the wall
// message file and the pipes and capture files of the command files.
#pragma once

// Descriptors kept free for the event log (its file, or the log and its
// copy while trimming), the state file and its directory, the wall message
// file, a command's output pipe and capture file, the settings file and its
// copies, with room to spare.
inline constexpr long kFdReserve = 16;

// Raises the soft limit on open descriptors to the hard limit (to the
// kernel's ceiling when the hard limit is unlimited). Returns the soft
// limit in force afterwards; the old one stays when it cannot be raised.
long Fd_RaiseLimit();

// The soft limit on open descriptors (a large number when unlimited).
long Fd_Limit();

// How many descriptors the process holds open. When not even the count's
// own descriptor can be opened, the limit (the process is out of them).
long Fd_OpenCount();

// Descriptors that may still be opened without touching the reserve: the
// limit less those open and less kFdReserve; 0 or below when none.
long Fd_Spare();
