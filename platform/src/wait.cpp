// Wait queues (prepare_to_wait / finish_wait / __wake_up with exclusive wake-one) and
// completions, built on the task scheduler.
#include <climits>

#include "core_internal.h"

void init_waitqueue_head(wait_queue_head_t *wq_head)
{
	wq_head->lock.locked = 0;
	INIT_LIST_HEAD(&wq_head->head);
}

// Under the queue's lock, so a poller beside sleepers that come and go reads a settled list.
int waitqueue_active(wait_queue_head_t *wq_head)
{
	raw_spin_lock(&wq_head->lock);
	int active = !list_empty(&wq_head->head);
	raw_spin_unlock(&wq_head->lock);
	return active;
}

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int, void *)
{
	return core_try_to_wake_up(static_cast<struct task_struct *>(wq_entry->private_), mode);
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	if (ret)
		list_del_init(&wq_entry->entry);
	return ret;
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->private_ = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

void add_wait_queue(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	raw_spin_lock(&wq_head->lock);
	list_add(&wq_entry->entry, &wq_head->head);
	raw_spin_unlock(&wq_head->lock);
}

void remove_wait_queue(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry)
{
	raw_spin_lock(&wq_head->lock);
	list_del_init(&wq_entry->entry);
	raw_spin_unlock(&wq_head->lock);
}

// Non-exclusive waiters go first, exclusive ones last, so a wake-one wakes every
// non-exclusive waiter and one exclusive waiter. The flags change under the queue's lock:
// an entry coming round again may still be queued, and a waker reads them there.
void prepare_to_wait(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	raw_spin_lock(&wq_head->lock);
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	if (list_empty(&wq_entry->entry))
		list_add(&wq_entry->entry, &wq_head->head);
	set_current_state(state);
	raw_spin_unlock(&wq_head->lock);
}

void prepare_to_wait_exclusive(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	raw_spin_lock(&wq_head->lock);
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	if (list_empty(&wq_entry->entry))
		list_add_tail(&wq_entry->entry, &wq_head->head);
	set_current_state(state);
	raw_spin_unlock(&wq_head->lock);
}

void finish_wait(wait_queue_head_t *wq_head, struct wait_queue_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	raw_spin_lock(&wq_head->lock);
	if (!list_empty(&wq_entry->entry))
		list_del_init(&wq_entry->entry);
	raw_spin_unlock(&wq_head->lock);
}

// Caller holds wq_head->lock.
static void wake_up_locked(wait_queue_head_t *wq_head, unsigned int mode, int nr, void *key)
{
	struct wait_queue_entry *curr, *next;
	list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
		unsigned int flags = curr->flags;
		int ret = curr->func(curr, mode, 0, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr)
			break;
	}
}

void __wake_up(wait_queue_head_t *wq_head, unsigned int mode, int nr, void *key)
{
	raw_spin_lock(&wq_head->lock);
	wake_up_locked(wq_head, mode, nr, key);
	raw_spin_unlock(&wq_head->lock);
}

// --- completions -------------------------------------------------------------------------------

void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

void reinit_completion(struct completion *x)
{
	__atomic_store_n(&x->done, 0u, __ATOMIC_SEQ_CST);
}

void complete(struct completion *x)
{
	raw_spin_lock(&x->wait.lock);
	if (x->done != UINT_MAX)
		x->done++;
	wake_up_locked(&x->wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1, NULL);
	raw_spin_unlock(&x->wait.lock);
}

void complete_all(struct completion *x)
{
	raw_spin_lock(&x->wait.lock);
	x->done = UINT_MAX;
	wake_up_locked(&x->wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0, NULL);
	raw_spin_unlock(&x->wait.lock);
}

// Waits until done, the time-out or (interruptible) a signal. Result: jiffies left (>= 1),
// 0 on time-out, -ERESTARTSYS on a signal.
static long do_wait_for_completion(struct completion *x, long timeout, int state, const char *op, void *ip)
{
	lockdep_check_sleep(op, NULL, 0, ip);
	struct wait_queue_entry wait;
	init_wait_entry(&wait, WQ_FLAG_EXCLUSIVE);
	// The entry stays queued until the waiter leaves: a waiter that wakes to find the count
	// taken by another sleeps on and must still be found by the next complete().
	wait.func = default_wake_function;
	raw_spin_lock(&x->wait.lock);
	if (!x->done) {
		list_add_tail(&wait.entry, &x->wait.head);
		do {
			if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			set_current_state(state);
			raw_spin_unlock(&x->wait.lock);
			timeout = core_schedule_timeout(timeout);
			raw_spin_lock(&x->wait.lock);
		} while (!x->done && timeout);
		if (!list_empty(&wait.entry))
			list_del_init(&wait.entry);
		if (timeout < 0 || !x->done) {
			raw_spin_unlock(&x->wait.lock);
			return timeout;
		}
	}
	if (x->done != UINT_MAX)
		x->done--;
	raw_spin_unlock(&x->wait.lock);
	return timeout ? timeout : 1;
}

void wait_for_completion(struct completion *x)
{
	do_wait_for_completion(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, "wait_for_completion", CALLER_IP());
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)do_wait_for_completion(x, (long)timeout, TASK_UNINTERRUPTIBLE,
						     "wait_for_completion_timeout", CALLER_IP());
}

int wait_for_completion_interruptible(struct completion *x)
{
	long t = do_wait_for_completion(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE,
					 "wait_for_completion_interruptible", CALLER_IP());
	return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return do_wait_for_completion(x, (long)timeout, TASK_INTERRUPTIBLE,
				      "wait_for_completion_interruptible_timeout", CALLER_IP());
}

bool try_wait_for_completion(struct completion *x)
{
	bool ret = true;
	raw_spin_lock(&x->wait.lock);
	if (!x->done)
		ret = false;
	else if (x->done != UINT_MAX)
		x->done--;
	raw_spin_unlock(&x->wait.lock);
	return ret;
}

bool completion_done(struct completion *x)
{
	raw_spin_lock(&x->wait.lock);
	bool done = x->done != 0;
	raw_spin_unlock(&x->wait.lock);
	return done;
}
