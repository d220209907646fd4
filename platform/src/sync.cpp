// Locks: raw and checked spin locks, interrupt context and flags, counting semaphores,
// read-write semaphores and mutexes; the sleeping ones queue waiters and hand off on release.
#include <sched.h>

#include <chrono>

#include "core_internal.h"

// --- raw spin locks -----------------------------------------------------------------------------

static inline void spin_acquire_word(int *word)
{
	unsigned int spins = 0;
	while (__atomic_exchange_n(word, 1, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(word, __ATOMIC_RELAXED)) {
			// The holder is a host thread that may have been descheduled: give way.
			if (++spins > 64)
				sched_yield();
			else
				cpu_relax();
		}
	}
}

static inline void spin_release_word(int *word)
{
	__atomic_store_n(word, 0, __ATOMIC_RELEASE);
}

void raw_spin_lock(raw_spinlock_t *lock)
{
	spin_acquire_word(&lock->locked);
}

void raw_spin_unlock(raw_spinlock_t *lock)
{
	spin_release_word(&lock->locked);
}

// --- sleep checks ------------------------------------------------------------------------------

void __might_sleep(const char *what, const char *file, int line)
{
	lockdep_check_sleep(what, file, line, CALLER_IP());
}

// --- spin locks ---------------------------------------------------------------------------------

void __spin_lock_init(spinlock_t *lock, const char *name, const char *file, int line, int driver)
{
	lock->locked = 0;
	lock->owner = NULL;
	lockdep_init_map(&lock->dep_map, name, file, line, LOCKDEP_SPIN, driver);
}

#ifdef PLATFORM_CHECKS
static inline void do_spin_lock(spinlock_t *lock, const char *op, void *ip)
{
	lockdep_acquire(&lock->dep_map, 0, op, ip);
	spin_acquire_word(&lock->locked);
	__atomic_store_n(&lock->owner, current, __ATOMIC_RELAXED);
}

void spin_lock(spinlock_t *lock)
{
	do_spin_lock(lock, "spin_lock", CALLER_IP());
}

// The release store is the last access to the lock: the next owner may free the object
// that holds it as soon as it has the lock (the last user drops a count under it).
void spin_unlock(spinlock_t *lock)
{
	lockdep_release(&lock->dep_map);
	__atomic_store_n(&lock->owner, (struct task_struct *)NULL, __ATOMIC_RELAXED);
	spin_release_word(&lock->locked);
}

int spin_trylock(spinlock_t *lock)
{
	if (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
		return 0;
	lockdep_acquire(&lock->dep_map, 1, "spin_trylock", CALLER_IP());
	__atomic_store_n(&lock->owner, current, __ATOMIC_RELAXED);
	return 1;
}

void spin_lock_irq(spinlock_t *lock)
{
	local_irq_disable();
	do_spin_lock(lock, "spin_lock_irq", CALLER_IP());
}

void spin_unlock_irq(spinlock_t *lock)
{
	spin_unlock(lock);
	local_irq_enable();
}

void __spin_lock_irqsave(spinlock_t *lock, unsigned long *flags)
{
	__local_irq_save(flags);
	do_spin_lock(lock, "spin_lock_irqsave", CALLER_IP());
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	spin_unlock(lock);
	local_irq_restore(flags);
}
#else
// The inline spin_lock found the lock taken: spin (and yield) until it is ours.
void __spin_lock_contended(spinlock_t *lock)
{
	spin_acquire_word(&lock->locked);
}
#endif

int spin_is_locked(spinlock_t *lock)
{
	return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0;
}

// --- sleeping locks: common waiter ---------------------------------------------------------------

namespace {

// A task queued on a semaphore, mutex or rwsem; `granted` is set by the releaser that
// handed the lock over.
struct lock_waiter {
	struct list_head list;
	struct task_struct *task;
	bool granted;
	bool write; // rwsem: waits to write
};

// Queues `w` on `wait_list` and sleeps until granted, a signal (interruptible) or the
// time-out. Called and returns with `lock` held. Result: 0, -EINTR or -ETIME.
int wait_granted(raw_spinlock_t *lock, struct list_head *wait_list, struct lock_waiter *w,
		 int state, long timeout)
{
	w->task = current;
	w->granted = false;
	list_add_tail(&w->list, wait_list);
	for (;;) {
		if (state == TASK_INTERRUPTIBLE && signal_pending(current))
			goto interrupted;
		if (timeout <= 0)
			goto timed_out;
		set_current_state(state);
		raw_spin_unlock(lock);
		timeout = core_schedule_timeout(timeout);
		raw_spin_lock(lock);
		if (w->granted)
			return 0;
	}
interrupted:
	list_del(&w->list);
	return -EINTR;
timed_out:
	list_del(&w->list);
	return -ETIME;
}

// Hands the lock to waiter `w`. Caller holds the lock's raw spin lock.
void grant(struct lock_waiter *w)
{
	list_del(&w->list);
	w->granted = true;
	wake_up_process(w->task);
}

} // namespace

// --- counting semaphores -----------------------------------------------------------------------

void __sema_init(struct semaphore *sem, int val, const char *name, const char *file, int line, int driver)
{
	sem->lock.locked = 0;
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
	lockdep_init_map(&sem->dep_map, name, file, line, LOCKDEP_SEMAPHORE, driver);
	// A semaphore that starts at 1 is a lock; others count events and have no owner.
	if (val != 1)
		lockdep_untrack(&sem->dep_map);
}

/*
 * A released semaphore is not handed to its first waiter but counted up, and that waiter
 * is woken to take it: a waiter needs tens of microseconds to run again, and a hand-over
 * would keep the semaphore from every running task meanwhile, so that under contention
 * every release waits for a wake-up (a convoy). A running task may thus take it first; a
 * waiter that woke and found it taken asks for the next release to be handed to it, so no
 * waiter is passed over for long.
 */
struct sema_waiter {
	struct list_head list;
	struct task_struct *task;
	bool granted; // handed over by up(); off the list
	bool handoff; // asks the next up() to hand over
	bool woken;   // a wake-up is on its way; up() need not send another
};

static struct sema_waiter *sema_first_waiter(struct semaphore *sem)
{
	return list_empty(&sem->wait_list) ? NULL : list_first_entry(&sem->wait_list, struct sema_waiter, list);
}

// Wakes the first waiter to take a count, unless a wake-up is on its way to it. Caller
// holds sem->lock.
static void sema_wake_first(struct semaphore *sem)
{
	struct sema_waiter *w = sema_first_waiter(sem);
	if (w && !w->woken) {
		w->woken = true;
		wake_up_process(w->task);
	}
}

// Queues the caller and sleeps until it takes a count or is handed one, a signal
// (interruptible) or the time-out. Called and returns with sem->lock held. 0, -EINTR or -ETIME.
static int sema_wait(struct semaphore *sem, int state, long timeout)
{
	struct sema_waiter w;
	int ret;

	w.task = current;
	w.granted = false;
	w.handoff = false;
	w.woken = false;
	list_add_tail(&w.list, &sem->wait_list);
	for (;;) {
		if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (timeout <= 0) {
			ret = -ETIME;
			break;
		}
		set_current_state(state);
		raw_spin_unlock(&sem->lock);
		timeout = core_schedule_timeout(timeout);
		raw_spin_lock(&sem->lock);
		if (w.granted)
			return 0;
		w.woken = false;
		if (sem->count > 0) {
			sem->count--;
			list_del(&w.list);
			// Counts left over belong to the next waiter.
			if (sem->count > 0)
				sema_wake_first(sem);
			return 0;
		}
		// Woken and passed over: the next release comes here.
		if (&w.list == sem->wait_list.next)
			w.handoff = true;
	}
	list_del(&w.list);
	// A count released for this waiter goes on to the next one.
	if (sem->count > 0)
		sema_wake_first(sem);
	return ret;
}

#ifndef PLATFORM_CHECKS
// Outside checking builds a task that finds a semaphore taken and nobody queued watches it
// for a few microseconds before it queues: the holder of a lock like a session list keeps
// it for microseconds, while a queued waiter is handed the semaphore and must first be woken,
// which keeps everyone else off it meanwhile. Checking builds queue at once, so the tests
// see every sleep as it is.
#define SEMA_SPIN_NS 10000

static bool sema_spin_useful(void)
{
	static const bool useful = [] {
		cpu_set_t set;
		CPU_ZERO(&set);
		return sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) > 1;
	}();
	return useful;
}

// Caller holds sem->lock.
static bool sema_handoff_asked(struct semaphore *sem)
{
	struct sema_waiter *w = sema_first_waiter(sem);
	return w && w->handoff;
}

// Caller holds sem->lock, and holds it again on return. Queued waiters do not stop the
// watch: a released semaphore goes to whoever takes it first (see up), unless the first
// waiter has asked for it to be handed over.
static void sema_spin(struct semaphore *sem)
{
	if (!sema_spin_useful() || sema_handoff_asked(sem))
		return;
	raw_spin_unlock(&sem->lock);
	auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(SEMA_SPIN_NS);
	for (unsigned int i = 1; !__atomic_load_n(&sem->count, __ATOMIC_RELAXED); i++) {
		cpu_relax();
		if (!(i % 64) && std::chrono::steady_clock::now() > until)
			break;
	}
	raw_spin_lock(&sem->lock);
}
#endif

static int down_common(struct semaphore *sem, int state, long timeout, const char *op, void *ip)
{
	int ret = 0;
	lockdep_check_sleep(op, NULL, 0, ip);
	lockdep_acquire(&sem->dep_map, 0, op, ip);
	raw_spin_lock(&sem->lock);
#ifndef PLATFORM_CHECKS
	if (!sem->count)
		sema_spin(sem);
#endif
	if (likely(sem->count > 0))
		sem->count--;
	else
		ret = sema_wait(sem, state, timeout);
	raw_spin_unlock(&sem->lock);
	if (ret)
		lockdep_release(&sem->dep_map);
	return ret;
}

void down(struct semaphore *sem)
{
	down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, "down", CALLER_IP());
}

int down_interruptible(struct semaphore *sem)
{
	return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, "down_interruptible", CALLER_IP());
}

int down_timeout(struct semaphore *sem, long jiffies_timeout)
{
	return down_common(sem, TASK_UNINTERRUPTIBLE, jiffies_timeout, "down_timeout", CALLER_IP());
}

int down_trylock(struct semaphore *sem)
{
	raw_spin_lock(&sem->lock);
	int taken = sem->count > 0;
	if (taken)
		sem->count--;
	raw_spin_unlock(&sem->lock);
	if (!taken)
		return 1;
	lockdep_acquire(&sem->dep_map, 1, "down_trylock", CALLER_IP());
	return 0;
}

void up(struct semaphore *sem)
{
	lockdep_release(&sem->dep_map);
	raw_spin_lock(&sem->lock);
	struct sema_waiter *w = sema_first_waiter(sem);
	if (w && w->handoff) {
		list_del(&w->list);
		w->granted = true;
		wake_up_process(w->task);
	} else {
		sem->count++;
		sema_wake_first(sem);
	}
	raw_spin_unlock(&sem->lock);
}

// --- read-write semaphores ---------------------------------------------------------------------

void __init_rwsem(struct rw_semaphore *sem, const char *name, const char *file, int line, int driver)
{
	sem->wait_lock.locked = 0;
	sem->count = 0;
	INIT_LIST_HEAD(&sem->wait_list);
	lockdep_init_map(&sem->dep_map, name, file, line, LOCKDEP_RWSEM, driver);
}

// Readers do not overtake queued writers, so a writer is not starved.
void down_read(struct rw_semaphore *sem)
{
	lockdep_check_sleep("down_read", NULL, 0, CALLER_IP());
	lockdep_acquire(&sem->dep_map, 0, "down_read", CALLER_IP());
	raw_spin_lock(&sem->wait_lock);
	if (sem->count >= 0 && list_empty(&sem->wait_list)) {
		sem->count++;
	} else {
		struct lock_waiter w;
		w.write = false;
		wait_granted(&sem->wait_lock, &sem->wait_list, &w, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	raw_spin_unlock(&sem->wait_lock);
}

void down_write(struct rw_semaphore *sem)
{
	lockdep_check_sleep("down_write", NULL, 0, CALLER_IP());
	lockdep_acquire(&sem->dep_map, 0, "down_write", CALLER_IP());
	raw_spin_lock(&sem->wait_lock);
	if (sem->count == 0 && list_empty(&sem->wait_list)) {
		sem->count = -1;
	} else {
		struct lock_waiter w;
		w.write = true;
		wait_granted(&sem->wait_lock, &sem->wait_list, &w, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	raw_spin_unlock(&sem->wait_lock);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	raw_spin_lock(&sem->wait_lock);
	int taken = sem->count >= 0 && list_empty(&sem->wait_list);
	if (taken)
		sem->count++;
	raw_spin_unlock(&sem->wait_lock);
	if (taken)
		lockdep_acquire(&sem->dep_map, 1, "down_read_trylock", CALLER_IP());
	return taken;
}

int down_write_trylock(struct rw_semaphore *sem)
{
	raw_spin_lock(&sem->wait_lock);
	int taken = sem->count == 0;
	if (taken)
		sem->count = -1;
	raw_spin_unlock(&sem->wait_lock);
	if (taken)
		lockdep_acquire(&sem->dep_map, 1, "down_write_trylock", CALLER_IP());
	return taken;
}

// Caller holds wait_lock and the semaphore is free: grants it to the first writer, or to
// the readers at the head of the queue.
static void rwsem_grant_waiters(struct rw_semaphore *sem)
{
	while (!list_empty(&sem->wait_list)) {
		struct lock_waiter *w = list_first_entry(&sem->wait_list, struct lock_waiter, list);
		if (w->write) {
			if (sem->count != 0)
				return;
			sem->count = -1;
			grant(w);
			return;
		}
		sem->count++;
		grant(w);
	}
}

void up_read(struct rw_semaphore *sem)
{
	lockdep_release(&sem->dep_map);
	raw_spin_lock(&sem->wait_lock);
	if (--sem->count == 0)
		rwsem_grant_waiters(sem);
	raw_spin_unlock(&sem->wait_lock);
}

void up_write(struct rw_semaphore *sem)
{
	lockdep_release(&sem->dep_map);
	raw_spin_lock(&sem->wait_lock);
	sem->count = 0;
	rwsem_grant_waiters(sem);
	raw_spin_unlock(&sem->wait_lock);
}

// --- mutexes ----------------------------------------------------------------------------------

void __mutex_init(struct mutex *lock, const char *name, const char *file, int line, int driver)
{
	lock->wait_lock.locked = 0;
	lock->owner = NULL;
	INIT_LIST_HEAD(&lock->wait_list);
	lockdep_init_map(&lock->dep_map, name, file, line, LOCKDEP_MUTEX, driver);
}

static int mutex_lock_common(struct mutex *lock, int state, const char *op, void *ip)
{
	int ret = 0;
	struct task_struct *self = current;
	lockdep_check_sleep(op, NULL, 0, ip);
	lockdep_acquire(&lock->dep_map, 0, op, ip);
	raw_spin_lock(&lock->wait_lock);
	if (lock->owner == NULL) {
		__atomic_store_n(&lock->owner, self, __ATOMIC_RELAXED);
	} else {
		struct lock_waiter w;
		ret = wait_granted(&lock->wait_lock, &lock->wait_list, &w, state, MAX_SCHEDULE_TIMEOUT);
	}
	raw_spin_unlock(&lock->wait_lock);
	if (ret)
		lockdep_release(&lock->dep_map);
	return ret;
}

void mutex_lock(struct mutex *lock)
{
	mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, "mutex_lock", CALLER_IP());
}

int mutex_lock_interruptible(struct mutex *lock)
{
	return mutex_lock_common(lock, TASK_INTERRUPTIBLE, "mutex_lock_interruptible", CALLER_IP());
}

int mutex_trylock(struct mutex *lock)
{
	raw_spin_lock(&lock->wait_lock);
	int taken = lock->owner == NULL;
	if (taken)
		__atomic_store_n(&lock->owner, current, __ATOMIC_RELAXED);
	raw_spin_unlock(&lock->wait_lock);
	if (taken)
		lockdep_acquire(&lock->dep_map, 1, "mutex_trylock", CALLER_IP());
	return taken;
}

void mutex_unlock(struct mutex *lock)
{
	lockdep_release(&lock->dep_map);
	raw_spin_lock(&lock->wait_lock);
	if (list_empty(&lock->wait_list)) {
		__atomic_store_n(&lock->owner, (struct task_struct *)NULL, __ATOMIC_RELAXED);
	} else {
		struct lock_waiter *w = list_first_entry(&lock->wait_list, struct lock_waiter, list);
		__atomic_store_n(&lock->owner, w->task, __ATOMIC_RELAXED);
		grant(w);
	}
	raw_spin_unlock(&lock->wait_lock);
}

int mutex_is_locked(struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != NULL;
}
