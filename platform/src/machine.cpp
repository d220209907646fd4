// Booting the machine: the first process, the clock and the log, once per host program.
#include <mutex>

#include "core_internal.h"
#include "platform/host.h"

void host_boot(void)
{
	static std::once_flag booted;
	std::call_once(booted, [] {
		core_clock_init();
		core_log_init();
		core_ensure_first_process();
		(void)get_current();
	});
}
