// The host program's view of the machine: boot it, create processes and tasks, read the
// kernel log, inject allocation failures, make disks, nodes and mounts, load modules.
// Tests and tools use this header and the kernel interfaces, nothing else of the platform.
#pragma once

#include "platform/types.h"

/* ---- machine, tasks, log, memory, lock checker, clock ---- */

#include <functional>
#include <string>
#include <vector>

struct task_struct;
struct process;

// Starts the machine: the first process ("host", pid 1), the clock, the log, the symbol
// table. Idempotent; every other host call may assume it ran.
void host_boot(void);

// Processes and tasks. A process is a name, a parent and a signal-handler table; a task is
// a real thread in it. Host threads that enter the platform without a task get one in the
// first process (comm "host").
struct process *host_first_process(void);
// A new process named `name` (at most 15 characters kept); parent NULL means the first process.
struct process *host_create_process(const char *name, struct process *parent);
// Drops the creator's reference: the process ends when its last task has been joined.
void host_release_process(struct process *proc);
// Starts a thread running `fn` as a new task of `proc` with command name `comm`.
struct task_struct *host_create_task(struct process *proc, const char *comm, std::function<void()> fn);
// Waits until the task's function has returned, then frees the task.
void host_join_task(struct task_struct *task);
// host_create_task followed by host_join_task.
void host_run_task(struct process *proc, const char *comm, std::function<void()> fn);
// Sends `sig` to the task (pending unless its process ignores it); 0 or -EINVAL.
int host_send_signal(struct task_struct *task, int sig);
// Sets the process's handler for `sig` to SIG_IGN (ignore) or SIG_DFL.
void host_ignore_signal(struct process *proc, int sig, bool ignore);

// The kernel log. Lines keep their level and their text without the level prefix or the
// final newline. The buffer is bounded: the oldest lines go first.
struct host_log_line {
	int level;
	std::string text;
};
std::vector<host_log_line> host_log_lines(void);
void host_log_clear(void);
// printk also writes lines of level <= `level` to stderr; -1 (the default) writes none.
// The environment variable VYK_LOG_ECHO=<level> sets it at boot.
void host_log_echo(int level);

// Memory accounting: objects currently allocated.
struct host_mem_stats {
	long kmalloc_objects; // kmalloc family
	long kvmalloc_blocks; // kvmalloc family
	long pages;           // pages (an order-n allocation counts 1 << n), __get_free_page too
	long cache_objects;   // objects of all object caches
	long caches;          // object caches not yet destroyed
};
struct host_mem_stats host_mem_stats(void);
// Live objects of the object caches named `name` (destroyed ones included, if they leaked).
long host_cache_objects(const char *name);

// Fault injection: the n-th matching allocation from now fails (n = 1: the next one). A
// match is any allocation, or only those made from function `caller` (the allocating
// function's __func__), or only those from the object cache named `cache`; NULL means
// any. Fires once, then disarms itself.
void host_fail_alloc(unsigned long n, const char *caller, const char *cache);
void host_fail_alloc_disarm(void);
bool host_fail_alloc_fired(void); // the armed failure happened (cleared by the next arming)
bool host_fail_alloc_armed(void);

// The lock checker (test builds). Each report names the locks (names and init sites) and
// the offending call. The installed handler receives every report; in capture mode the
// reports are kept instead, for tests of the checker itself.
void host_lockdep_set_handler(std::function<void(const std::string &report)> handler);
void host_lockdep_capture(bool on);
std::vector<std::string> host_lockdep_reports(void); // captured so far
void host_lockdep_clear(void);                        // forget captured reports
// Forgets the lock-order graph and the classes (a test of the checker starts clean).
void host_lockdep_reset(void);
bool host_lockdep_enabled(void); // false in builds without PLATFORM_CHECKS

// The clock: jiffies, msleep and every time-out run `factor` times faster (1: real time).
// The wall clock is not affected.
void host_set_clock_speed(double factor);
double host_clock_speed(void);

/* ---- device nodes, files, system calls, modules ---- */



/* ---- disks, partitions, mounts ---- */



/* ---- end ---- */
