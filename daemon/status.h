// What the daemon reports and arms on request: its status (disks, sessions, callers) and
// the platform's fault injection for agent developers.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace vykd {

// A caller as the status lists it.
struct caller_info {
	pid_t pid;
	std::string comm;
	int connections;
	bool exited; // the OS process is gone; its handles are still being released
};
std::vector<caller_info> callers_snapshot(void); // in callers.cpp

// The status as a table, or as one JSON object.
std::string daemon_status(bool json);

// Arms or clears a fault from a command line of words:
//   alloc N [TIMES] [caller=FUNCTION] [cache=NAME]   the N-th matching allocation fails
//   ioerr DISK START SECTORS [read|write]            bios touching the range end in an I/O error
//   file-write EIO|ENOSPC [AFTER]                    backing-file writes fail after AFTER more
//   clear                                            every fault disarmed
// 0 and what was armed in *out, or -EINVAL and the reason.
int daemon_fault(const std::string &command, std::string *out);

// Stops every session of the driver (its Unload command, through the command entry), so
// that threads lent to them leave; for the daemon's stop.
void driver_stop_sessions(void);

} // namespace vykd
