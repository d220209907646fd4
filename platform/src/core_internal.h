// Private state of the platform core shared by its source files: the per-task sleep
// primitive and contexts, the lock checker's hooks, the clock's conversion to host time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/task.h"

struct lockdep_held {
	struct lockdep_map *map;
	int class_id;
	int kind;
};

// What the platform keeps per task beside task_struct (task_struct::platform_priv). The
// interrupt state (irq_off, hardirq) is the base, reached through current_irq as well.
struct task_priv : task_irq_state {
	// The task's private sleep primitive: schedule() waits on `cv` until the task's state is
	// TASK_RUNNING again (or a signal arrives in interruptible state). Wakers set the state
	// and take `m` to notify only when `blocked` says the task may be waiting.
	std::mutex m;
	std::condition_variable cv;
	std::atomic<bool> blocked{false}; // set under `m` while the task may wait on `cv`
	std::atomic<u64> sigpending{0}; // bit sig-1
	std::vector<lockdep_held> held; // locks held, innermost last (guarded by the checker)
	unsigned long lock_ops = 0;     // acquisitions and releases (guarded by the checker)
	unsigned long reported_at = ~0UL; // lock_ops when this task's last sleep report was made
	int reported_ctx = -1;            // and hardirq/irq_off then
	std::thread thread;             // the task's thread, for created tasks
	std::function<void()> fn;
	bool adopted = false;           // a host thread that entered without a task
	// The record's references: the task itself until it is freed, plus one per task whose
	// parent it is (see task.cpp).
	std::atomic<int> rec_refs{1};
};

static inline struct task_priv *task_priv_of(struct task_struct *t)
{
	return static_cast<struct task_priv *>(t->platform_priv);
}

// Task records: allocate / free one (with its private state) in a process; `pid` 0 takes
// the next platform number.
struct task_struct *core_new_task(struct process *proc, const char *comm, pid_t pid = 0);
void core_free_task(struct task_struct *t);
void core_ensure_first_process(void);

// Wakes `p` if its state is in `mask`; 1 if it was woken.
int core_try_to_wake_up(struct task_struct *p, unsigned int mask);
// schedule_timeout without the sleep check, for callers that made it already.
long core_schedule_timeout(long timeout);

#define CALLER_IP() __builtin_return_address(0)

// The clock: host duration for a number of jiffies at the current speed factor.
std::chrono::nanoseconds core_jiffies_to_host(long j);
void core_clock_init(void);
void core_log_init(void);
// Release builds: starts filling the page pool with resident pages (memory.cpp).
void core_pages_boot(void);

// The lock checker. Without PLATFORM_CHECKS every hook is empty; a lock's identity is
// recorded in every build, and the checker gives it a class on first use.
static inline void lockdep_init_map(struct lockdep_map *map, const char *name, const char *file,
				    int line, int kind, int driver)
{
	map->name = name;
	map->file = file;
	map->line = line;
	map->kind = kind;
	map->driver = driver;
	map->class_id = 0;
}

#ifdef PLATFORM_CHECKS
void lockdep_untrack(struct lockdep_map *map);
// `ip`: an address in the function that made the call (the checker names it in reports).
void lockdep_acquire(struct lockdep_map *map, int trylock, const char *op, void *ip);
void lockdep_release(struct lockdep_map *map);
// `file`/`line` name the call when known; otherwise `ip` does.
void lockdep_check_sleep(const char *what, const char *file, int line, void *ip);
// An allocation `what` with `gfp` that may reclaim with I/O, made inside a request function.
void lockdep_report_reclaim_io(const char *what, gfp_t gfp, void *ip);
void lockdep_task_exit(struct task_struct *t);
void lockdep_task_register(struct task_priv *tp);
void lockdep_task_unregister(struct task_priv *tp);
#else
static inline void lockdep_untrack(struct lockdep_map *) {}
static inline void lockdep_acquire(struct lockdep_map *, int, const char *, void *) {}
static inline void lockdep_release(struct lockdep_map *) {}
static inline void lockdep_check_sleep(const char *, const char *, int, void *) {}
static inline void lockdep_report_reclaim_io(const char *, gfp_t, void *) {}
static inline void lockdep_task_exit(struct task_struct *) {}
static inline void lockdep_task_register(struct task_priv *) {}
static inline void lockdep_task_unregister(struct task_priv *) {}
#endif
