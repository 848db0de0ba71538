// The one current trap notice of the process.
#include "core/trap_notice.h"

TrapNotice g_trap_notice;
