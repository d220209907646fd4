// Booting the machine: the first process, the clock and the log, once per host program.
#include <malloc.h>

#include <mutex>

#include "core_internal.h"
#include "platform/host.h"

void host_boot(void)
{
	static std::once_flag booted;
	std::call_once(booted, [] {
#ifndef PLATFORM_CHECKS
		// The heap stands in for the kernel's free memory: it grows in large steps and
		// keeps what is freed rather than shrinking and growing again with every few
		// hundred pages, each change a mapping call that stalls every thread's page faults.
		mallopt(M_TOP_PAD, 16 << 20);
		mallopt(M_TRIM_THRESHOLD, 256 << 20);
		core_pages_boot();
#endif
		core_clock_init();
		core_log_init();
		core_ensure_first_process();
		(void)get_current();
	});
}
