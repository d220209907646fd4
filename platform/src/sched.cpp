// The scheduler of one task: task states, schedule() and schedule_timeout() on the task's
// private sleep primitive, wake_up_process, and the voluntary yields.
#include <sched.h>

#include "core_internal.h"
#include "block_internal.h"
#include "platform/block.h"
#include "platform/time.h"

// The sleeper sets `blocked` before its last look at its state and keeps `m` from then until
// it waits, so a waker that sets the state and then finds `blocked` clear needs no lock: the
// sleeper will see the state. One that finds it set notifies under `m`.
int core_try_to_wake_up(struct task_struct *p, unsigned int mask)
{
	struct task_priv *tp = task_priv_of(p);
	long st = __atomic_load_n(&p->state, __ATOMIC_SEQ_CST);
	for (;;) {
		if (!(st & mask))
			return 0;
		if (__atomic_compare_exchange_n(&p->state, &st, (long)TASK_RUNNING, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			break;
	}
	if (tp->blocked.load()) {
		std::lock_guard<std::mutex> g(tp->m);
		tp->cv.notify_all();
	}
	return 1;
}

int wake_up_process(struct task_struct *p)
{
	return core_try_to_wake_up(p, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE);
}

void set_current_state(long state)
{
	__atomic_store_n(&current->state, state, __ATOMIC_SEQ_CST);
}

void __set_current_state(long state)
{
	__atomic_store_n(&current->state, state, __ATOMIC_SEQ_CST);
}

// Longest single host wait, so a change of the clock speed takes effect soon.
static const auto max_host_wait = std::chrono::milliseconds(20);

#ifndef PLATFORM_CHECKS
// Outside checking builds a task about to sleep first watches its state for a few
// microseconds: a wake-up that comes that soon (a bio completing, a completion handed
// over) then costs no host sleep and no wake-up of an idle processor, which on a virtual
// machine takes several times longer than the work it waits for. Checking builds sleep at
// once, so the tests see every sleep as it is.
#define SCHED_SPIN_NS 20000

// Watching only pays when the waker can run meanwhile: not on a single processor.
static bool sched_spin_useful(void)
{
	static const bool useful = [] {
		cpu_set_t set;
		CPU_ZERO(&set);
		return sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) > 1;
	}();
	return useful;
}

// True when the task watched itself in a sleeping state (it waited, woken or not).
static bool sched_spin_for_wake(struct task_struct *t, struct task_priv *tp)
{
	// Bios waiting for a disk worker are served first, by a task that has nothing else to
	// do: the bio it waits for may be among them.
	bool served = false;
	while (blk_poll_fn && __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_RUNNING && blk_poll_fn())
		served = true;
	if (!sched_spin_useful())
		return served || __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_RUNNING;
	auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(SCHED_SPIN_NS);
	for (unsigned int i = 1;; i++) {
		long st = __atomic_load_n(&t->state, __ATOMIC_ACQUIRE);
		if (st == TASK_RUNNING || (st == TASK_INTERRUPTIBLE && tp->sigpending.load(std::memory_order_relaxed)))
			return served || i > 1;
		cpu_relax();
		if (i % 64)
			continue;
		if (blk_poll_fn && blk_poll_fn()) {
			until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(SCHED_SPIN_NS);
			continue;
		}
		// The waker may be waiting for this processor (more threads than processors).
		sched_yield();
		if (std::chrono::steady_clock::now() > until)
			return true;
	}
}
#endif

long core_schedule_timeout(long timeout)
{
	struct task_struct *t = current;
	struct task_priv *tp = task_priv_of(t);
	// Bios the task holds in its plug go to their disk first: what it waits for may
	// depend on them.
	if (t->plug && t->plug->count)
		blk_flush_plug();
	if (timeout < 0)
		timeout = 0;
	bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
	unsigned long expire = forever ? 0 : get_jiffies() + (unsigned long)timeout;

	bool waited = false; // the task was not runnable: it waited rather than gave way
#ifndef PLATFORM_CHECKS
	if (forever || timeout > 0)
		waited = sched_spin_for_wake(t, tp);
#else
	// Checking builds serve what is queued once and then sleep at once.
	if ((forever || timeout > 0) && blk_poll_fn && __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != TASK_RUNNING)
		blk_poll_fn();
#endif
	std::unique_lock<std::mutex> lk(tp->m);
	tp->blocked.store(true);
	for (;;) {
		long st = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
		if (st == TASK_RUNNING)
			break;
		if (st == TASK_INTERRUPTIBLE && tp->sigpending.load())
			break;
		waited = true;
		if (forever) {
			tp->cv.wait(lk);
			continue;
		}
		long left = (long)(expire - get_jiffies());
		if (left <= 0)
			break;
		auto d = core_jiffies_to_host(left);
		if (d > max_host_wait)
			d = max_host_wait;
		tp->cv.wait_for(lk, d);
	}
	__atomic_store_n(&t->state, TASK_RUNNING, __ATOMIC_SEQ_CST);
	tp->blocked.store(false);
	lk.unlock();
	/*
	 * A runnable task that calls schedule() still gives way to others, as the kernel's
	 * scheduler would: the write paths yield with io_schedule() between resubmissions,
	 * and the stop polls the session's users with schedule().
	 */
	if (!waited)
		sched_yield();
	if (forever)
		return MAX_SCHEDULE_TIMEOUT;
	long left = (long)(expire - get_jiffies());
	return left > 0 ? left : 0;
}

long schedule_timeout(long timeout)
{
	lockdep_check_sleep("schedule_timeout", NULL, 0, CALLER_IP());
	return core_schedule_timeout(timeout);
}

void schedule(void)
{
	lockdep_check_sleep("schedule", NULL, 0, CALLER_IP());
	core_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

void io_schedule(void)
{
	lockdep_check_sleep("io_schedule", NULL, 0, CALLER_IP());
	core_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

long io_schedule_timeout(long timeout)
{
	lockdep_check_sleep("io_schedule_timeout", NULL, 0, CALLER_IP());
	return core_schedule_timeout(timeout);
}

void cond_resched(void)
{
	lockdep_check_sleep("cond_resched", NULL, 0, CALLER_IP());
}

void yield(void)
{
	lockdep_check_sleep("yield", NULL, 0, CALLER_IP());
	sched_yield();
}

void msleep(unsigned int msecs)
{
	lockdep_check_sleep("msleep", NULL, 0, CALLER_IP());
	long timeout = (long)msecs_to_jiffies(msecs) + 1;
	while (timeout) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		timeout = core_schedule_timeout(timeout);
	}
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	lockdep_check_sleep("msleep_interruptible", NULL, 0, CALLER_IP());
	long timeout = (long)msecs_to_jiffies(msecs) + 1;
	while (timeout && !signal_pending(current)) {
		set_current_state(TASK_INTERRUPTIBLE);
		timeout = core_schedule_timeout(timeout);
	}
	return jiffies_to_msecs((unsigned long)timeout);
}
