// Locks and sleeping: spin locks (irqsave forms), semaphores, read-write semaphores, mutexes,
// wait queues with the wait_event forms, completions. Every lock carries a lockdep_map, so
// the lock checker of test builds sees each acquisition (see host.h for its reports).
#pragma once

#include "platform/atomic.h"
#include "platform/list.h"
#include "platform/types.h"

struct task_struct;

// What the lock checker knows of a lock. The class is the lock's init site (or its static
// name); `driver` marks locks initialised by driver code (compiled with PLATFORM_DRIVER_CODE).
struct lockdep_map {
	const char *name;
	const char *file;
	int line;
	int kind;   // LOCKDEP_SPIN, LOCKDEP_SEMAPHORE, ...
	int driver; // 1: a lock of the driver; two of them may never be held together if spin locks
	int class_id; // assigned by the checker on first use; 0 until then
};

enum { LOCKDEP_SPIN = 1, LOCKDEP_SEMAPHORE, LOCKDEP_RWSEM, LOCKDEP_MUTEX, LOCKDEP_RAW };

#ifdef PLATFORM_DRIVER_CODE
#define __LOCKDEP_DRIVER 1
#else
#define __LOCKDEP_DRIVER 0
#endif
#define __LOCKDEP_MAP_INIT(lname, lkind) { lname, __FILE__, __LINE__, lkind, __LOCKDEP_DRIVER, 0 }

// Internal spin lock of the platform's own structures: not seen by the lock checker.
typedef struct { int locked; } raw_spinlock_t;
void raw_spin_lock(raw_spinlock_t *lock);
void raw_spin_unlock(raw_spinlock_t *lock);

// --- the calling task and its interrupt state ------------------------------------------
// Each task runs on a host thread of its own, which is also its CPU: `current` and the
// task's interrupt state are found through thread-local pointers, inline.
struct task_irq_state {
	int irq_off = 0; // local_irq_save, local_irq_disable, the irqsave/irq spin locks
	int hardirq = 0; // irq_enter depth: completion context
};

extern __thread struct task_struct *current_task;   // NULL until the thread's first `current`
extern __thread struct task_irq_state *current_irq; // current_task's interrupt state

// Gives a host thread that has no task one (and sets both variables above).
struct task_struct *__get_current_slow(void);

// The task of the calling thread (task.h: `current`).
static inline struct task_struct *get_current(void)
{
	struct task_struct *t = current_task;
	if (likely(t))
		return t;
	return __get_current_slow();
}

static inline struct task_irq_state *current_irq_state(void)
{
	if (unlikely(!current_irq))
		__get_current_slow();
	return current_irq;
}

// --- interrupt (completion) context -----------------------------------------------------
// The disk driver's workers run completions between irq_enter() and irq_exit(); the lock
// checker treats that as interrupt context, where sleeping is forbidden.
static inline void irq_enter(void) { current_irq_state()->hardirq++; }
static inline void irq_exit(void) { current_irq_state()->hardirq--; }
static inline int in_interrupt(void) { return current_irq_state()->hardirq > 0; }
static inline int in_irq(void) { return current_irq_state()->hardirq > 0; }
static inline int irqs_disabled(void) { return current_irq_state()->irq_off != 0; }

static inline void __local_irq_save(unsigned long *flags)
{
	struct task_irq_state *irq = current_irq_state();
	*flags = (unsigned long)irq->irq_off;
	irq->irq_off = 1;
}
#define local_irq_save(flags) __local_irq_save(&(flags))
static inline void local_irq_restore(unsigned long flags) { current_irq_state()->irq_off = (int)flags; }
static inline void local_irq_disable(void) { current_irq_state()->irq_off = 1; }
static inline void local_irq_enable(void) { current_irq_state()->irq_off = 0; }

// Called by every operation that may sleep: fails the test (lock checker) when a spin lock
// is held, interrupts are disabled or the caller runs in completion context.
void __might_sleep(const char *what, const char *file, int line);
#define might_sleep() __might_sleep(__func__, __FILE__, __LINE__)

// A busy-wait pause: tells the processor that this is a spin loop.
static inline void cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#else
	__asm__ __volatile__("" ::: "memory");
#endif
}

// --- spin locks ---------------------------------------------------------------------------
typedef struct spinlock {
	int locked;
	struct task_struct *owner;
	struct lockdep_map dep_map;
} spinlock_t;

void __spin_lock_init(spinlock_t *lock, const char *name, const char *file, int line, int driver);
#define spin_lock_init(lock) __spin_lock_init((lock), #lock, __FILE__, __LINE__, __LOCKDEP_DRIVER)
#define __SPIN_LOCK_UNLOCKED(lname) { 0, NULL, __LOCKDEP_MAP_INIT(#lname, LOCKDEP_SPIN) }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

#ifdef PLATFORM_CHECKS
// Checking builds: every acquisition and release goes through the lock checker.
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
void __spin_lock_irqsave(spinlock_t *lock, unsigned long *flags);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
#else
// Other builds: the uncontended path is inline, a few instructions around one exchange, so
// the processor can overlap the critical sections of consecutive calls (and their cache
// misses); only a contended lock leaves the line. `owner` is kept by checking builds only.
void __spin_lock_contended(spinlock_t *lock);

static inline void spin_lock(spinlock_t *lock)
{
	if (unlikely(__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE)))
		__spin_lock_contended(lock);
}

static inline void spin_unlock(spinlock_t *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

static inline int spin_trylock(spinlock_t *lock)
{
	return !__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE);
}

static inline void spin_lock_irq(spinlock_t *lock)
{
	local_irq_disable();
	spin_lock(lock);
}

static inline void spin_unlock_irq(spinlock_t *lock)
{
	spin_unlock(lock);
	local_irq_enable();
}

static inline void __spin_lock_irqsave(spinlock_t *lock, unsigned long *flags)
{
	__local_irq_save(flags);
	spin_lock(lock);
}

static inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	spin_unlock(lock);
	local_irq_restore(flags);
}
#endif
#define spin_lock_irqsave(lock, flags) __spin_lock_irqsave((lock), &(flags))
int spin_is_locked(spinlock_t *lock);

// --- counting semaphores --------------------------------------------------------------------
struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
	struct list_head wait_list;
	struct lockdep_map dep_map;
};

void __sema_init(struct semaphore *sem, int val, const char *name, const char *file, int line, int driver);
#define sema_init(sem, val) __sema_init((sem), (val), #sem, __FILE__, __LINE__, __LOCKDEP_DRIVER)
void down(struct semaphore *sem);                 // May sleep.
int __must_check down_interruptible(struct semaphore *sem); // 0 or -EINTR on a signal
int __must_check down_trylock(struct semaphore *sem);       // 0 when taken, 1 when not
int __must_check down_timeout(struct semaphore *sem, long jiffies_timeout); // 0 or -ETIME
void up(struct semaphore *sem);                   // Does not sleep; callable in any context.

// --- read-write semaphores ------------------------------------------------------------------
struct rw_semaphore {
	raw_spinlock_t wait_lock;
	long count; // > 0: that many readers; -1: one writer; 0: free
	struct list_head wait_list;
	struct lockdep_map dep_map;
};

void __init_rwsem(struct rw_semaphore *sem, const char *name, const char *file, int line, int driver);
#define init_rwsem(sem) __init_rwsem((sem), #sem, __FILE__, __LINE__, __LOCKDEP_DRIVER)
void down_read(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);  // 1 when taken
int down_write_trylock(struct rw_semaphore *sem); // 1 when taken

// --- mutexes --------------------------------------------------------------------------------
struct mutex {
	raw_spinlock_t wait_lock;
	struct task_struct *owner;
	struct list_head wait_list;
	struct lockdep_map dep_map;
};

void __mutex_init(struct mutex *lock, const char *name, const char *file, int line, int driver);
#define mutex_init(lock) __mutex_init((lock), #lock, __FILE__, __LINE__, __LOCKDEP_DRIVER)
#define __MUTEX_INITIALIZER(lname) { {0}, NULL, LIST_HEAD_INIT(lname.wait_list), __LOCKDEP_MAP_INIT(#lname, LOCKDEP_MUTEX) }
#define DEFINE_MUTEX(x) struct mutex x = __MUTEX_INITIALIZER(x)
void mutex_lock(struct mutex *lock);
int __must_check mutex_lock_interruptible(struct mutex *lock); // 0 or -EINTR
int mutex_trylock(struct mutex *lock);                        // 1 when taken
void mutex_unlock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);

// --- wait queues ----------------------------------------------------------------------------
struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

struct wait_queue_entry {
	unsigned int flags;
	void *private_; // the waiting task
	wait_queue_func_t func;
	struct list_head entry;
};
typedef struct wait_queue_entry wait_queue_entry_t;
#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_head {
	raw_spinlock_t lock;
	struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { {0}, LIST_HEAD_INIT(name.head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
void init_waitqueue_head(wait_queue_head_t *wq_head);
int waitqueue_active(wait_queue_head_t *wq_head);

// Task states for prepare_to_wait and set_current_state.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_KILLABLE TASK_UNINTERRUPTIBLE

// Wakes the entry's task; the entry stays queued until its waiter removes it.
int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
// Wakes the entry's task and takes the entry off the queue (the wait_event forms re-queue).
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
#define DEFINE_WAIT(name) struct wait_queue_entry name; init_wait_entry(&name, 0)

void prepare_to_wait(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry);

// Wakes sleepers; does not sleep, callable in any context.
void __wake_up(wait_queue_head_t *wq_head, unsigned int mode, int nr, void *key);
#define wake_up(x) __wake_up(x, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1, NULL)
#define wake_up_all(x) __wake_up(x, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0, NULL)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)

// The scheduler of the calling task: sleep in the state set by prepare_to_wait or
// set_current_state until woken (or, when interruptible, until a signal is pending).
void schedule(void);
long schedule_timeout(long timeout); // jiffies left (>= 1) when woken early, 0 on time-out
void io_schedule(void);
long io_schedule_timeout(long timeout);
void cond_resched(void);
void yield(void);
int wake_up_process(struct task_struct *p); // 1 if the task was sleeping
void set_current_state(long state);
void __set_current_state(long state);
int signal_pending(struct task_struct *p);
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffffffffffL

#define ERESTARTSYS 512

// The wait_event forms: the condition is tested, the task registered, the condition
// re-tested, and only then does the task sleep; a wake-up re-tests it.
#define ___wait_event(wq_head, condition, state, ret, cmd)                          \
	({                                                                          \
		long __ret = ret;                                                   \
		struct wait_queue_entry __wq_entry;                                 \
		init_wait_entry(&__wq_entry, 0);                                    \
		for (;;) {                                                          \
			prepare_to_wait(&(wq_head), &__wq_entry, state);            \
			if (condition)                                              \
				break;                                              \
			if ((state) == TASK_INTERRUPTIBLE && signal_pending(get_current())) { \
				__ret = -ERESTARTSYS;                               \
				break;                                              \
			}                                                           \
			cmd;                                                        \
		}                                                                   \
		finish_wait(&(wq_head), &__wq_entry);                               \
		__ret;                                                              \
	})

#define wait_event(wq_head, condition)                                                    \
	do {                                                                              \
		might_sleep();                                                            \
		if (condition)                                                            \
			break;                                                            \
		(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, schedule()); \
	} while (0)

#define wait_event_interruptible(wq_head, condition)                                        \
	({                                                                                  \
		int __ret = 0;                                                              \
		might_sleep();                                                              \
		if (!(condition))                                                           \
			__ret = (int)___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, schedule()); \
		__ret;                                                                      \
	})

// Result: 0 when the time ran out with the condition false, else the jiffies left (>= 1).
#define ___wait_cond_timeout(condition)                                     \
	({                                                                  \
		bool __cond = (condition);                                  \
		if (__cond && !__ret)                                       \
			__ret = 1;                                          \
		__cond || !__ret;                                           \
	})

#define wait_event_timeout(wq_head, condition, timeout)                                      \
	({                                                                                   \
		long __ret = timeout;                                                        \
		might_sleep();                                                               \
		if (!___wait_cond_timeout(condition))                                        \
			__ret = ___wait_event(wq_head, ___wait_cond_timeout(condition),      \
					      TASK_UNINTERRUPTIBLE, timeout,                 \
					      __ret = schedule_timeout(__ret));              \
		__ret;                                                                       \
	})

// Result: -ERESTARTSYS on a signal, 0 on time-out, else the jiffies left (>= 1).
#define wait_event_interruptible_timeout(wq_head, condition, timeout)                        \
	({                                                                                   \
		long __ret = timeout;                                                        \
		might_sleep();                                                               \
		if (!___wait_cond_timeout(condition))                                        \
			__ret = ___wait_event(wq_head, ___wait_cond_timeout(condition),      \
					      TASK_INTERRUPTIBLE, timeout,                   \
					      __ret = schedule_timeout(__ret));              \
		__ret;                                                                       \
	})

// --- completions ----------------------------------------------------------------------------
struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};

void init_completion(struct completion *x);
void reinit_completion(struct completion *x);
void complete(struct completion *x);     // Does not sleep.
void complete_all(struct completion *x); // Does not sleep.
void wait_for_completion(struct completion *x);
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout); // 0 on time-out, else jiffies left (>= 1)
int wait_for_completion_interruptible(struct completion *x); // 0 or -ERESTARTSYS
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
