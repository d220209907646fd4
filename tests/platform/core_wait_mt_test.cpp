// Sleeping across real threads: wait queues (wake-one for exclusive waiters), semaphores,
// mutexes, read-write semaphores, completions, signals ending interruptible sleeps, and
// time-outs at a raised clock speed.
#include <atomic>
#include <memory>
#include <vector>

#include "vyktest.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace {

// Waits (without a time limit: a hang is the failure) until the task sleeps.
void wait_until_sleeping(struct task_struct *t)
{
	while (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
		sched_yield();
}

} // namespace

class WaitTest : public PlatformTest {};

TEST_F(WaitTest, WaitEventWakesOnCondition)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> flag{0};
	std::atomic<int> woke{0};
	struct process *p = NewProcess("waiter");
	TaskThread t(p, "waiter", [&] {
		wait_event(wq, flag.load() != 0);
		woke = 1;
	});
	wait_until_sleeping(t.task());
	wake_up(&wq); // condition still false: it sleeps on
	msleep(2);
	EXPECT_EQ(woke.load(), 0);
	flag = 1;
	wake_up(&wq);
	t.Join();
	EXPECT_EQ(woke.load(), 1);
}

// wake_up wakes every non-exclusive waiter and one exclusive waiter; wake_up_all the rest.
TEST_F(WaitTest, ExclusiveWaitersWakeOneAtATime)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> tokens{0};
	std::atomic<int> done{0};
	std::atomic<int> wakes{0};
	std::atomic<int> parked{0}; // waiters past their condition test, about to sleep
	struct process *p = NewProcess("workers");
	std::vector<std::unique_ptr<TaskThread>> ts;
	for (int i = 0; i < 3; i++)
		ts.emplace_back(new TaskThread(p, "exclusive", [&] {
			DEFINE_WAIT(w);
			for (;;) {
				prepare_to_wait_exclusive(&wq, &w, TASK_UNINTERRUPTIBLE);
				if (tokens.load() > 0)
					break;
				parked++;
				schedule();
				wakes++;
			}
			finish_wait(&wq, &w);
			tokens--;
			done++;
		}));
	// A sleeping state alone is not enough: a waiter that has just prepared to wait but
	// not yet tested the tokens would take one without being woken.
	while (parked.load() < 3)
		sched_yield();
	for (auto &t : ts)
		wait_until_sleeping(t->task());
	tokens = 1;
	wake_up(&wq);
	while (done.load() < 1)
		sched_yield();
	msleep(5);
	EXPECT_EQ(done.load(), 1);
	EXPECT_EQ(wakes.load(), 1) << "wake_up woke more than one exclusive waiter";
	tokens = 2;
	wake_up_all(&wq);
	for (auto &t : ts)
		t->Join();
	EXPECT_EQ(done.load(), 3);
}

// Signals end interruptible sleeps with their error, unless the process ignores the
// signal: then the sleep goes on until its condition comes true.
TEST_F(WaitTest, SignalEndsInterruptibleSleep)
{
	struct row {
		const char *name;
		int expect_error; // result when a signal ended the sleep
	};
	const row rows[] = {
		{"wait_event_interruptible", -ERESTARTSYS},
		{"down_interruptible", -EINTR},
		{"mutex_lock_interruptible", -EINTR},
		{"wait_for_completion_interruptible", -ERESTARTSYS},
		{"wait_event_interruptible_timeout", -ERESTARTSYS},
	};
	for (const row &r : rows) {
		for (bool ignored : {false, true}) {
			SCOPED_TRACE(std::string(r.name) + (ignored ? ", signal ignored" : ""));
			DECLARE_WAIT_QUEUE_HEAD(wq);
			std::atomic<int> cond{0};
			struct semaphore sem;
			sema_init(&sem, 0);
			struct mutex mtx;
			mutex_init(&mtx);
			mutex_lock(&mtx);
			struct completion comp;
			init_completion(&comp);
			struct process *p = NewProcess("agent");
			if (ignored)
				host_ignore_signal(p, SIGUSR1, true);
			long result = 1;
			bool pending_after = false;
			TaskThread t(p, "sleeper", [&] {
				std::string n = r.name;
				if (n == "wait_event_interruptible")
					result = wait_event_interruptible(wq, cond.load() != 0);
				else if (n == "down_interruptible")
					result = down_interruptible(&sem);
				else if (n == "mutex_lock_interruptible")
					result = mutex_lock_interruptible(&mtx);
				else if (n == "wait_for_completion_interruptible")
					result = wait_for_completion_interruptible(&comp);
				else
					result = wait_event_interruptible_timeout(wq, cond.load() != 0, MAX_SCHEDULE_TIMEOUT / 2);
				pending_after = signal_pending(current);
				if (n == "mutex_lock_interruptible" && result == 0)
					mutex_unlock(&mtx);
				task_deliver_signals();
			});
			wait_until_sleeping(t.task());
			EXPECT_EQ(host_send_signal(t.task(), SIGUSR1), 0);
			if (ignored) {
				msleep(5);
				EXPECT_EQ(__atomic_load_n(&t.task()->state, __ATOMIC_SEQ_CST), TASK_INTERRUPTIBLE);
				cond = 1;
				wake_up(&wq);
				up(&sem);
				mutex_unlock(&mtx);
				complete(&comp);
			}
			t.Join();
			if (!ignored) {
				mutex_unlock(&mtx);
				EXPECT_EQ(result, r.expect_error);
				EXPECT_TRUE(pending_after) << "the signal stays pending until delivered";
			} else {
				EXPECT_GE(result, 0);
				EXPECT_FALSE(pending_after);
			}
		}
	}
}

// Uninterruptible sleeps do not end on a signal; SIGKILL cannot be ignored.
TEST_F(WaitTest, UninterruptibleSleepAndSigkill)
{
	struct process *p = NewProcess("agent");
	host_ignore_signal(p, SIGKILL, true);
	struct semaphore sem;
	sema_init(&sem, 0);
	bool fatal = false;
	TaskThread t(p, "sleeper", [&] {
		down(&sem);
		fatal = fatal_signal_pending(current);
		flush_signals(current);
	});
	wait_until_sleeping(t.task());
	host_send_signal(t.task(), SIGKILL);
	msleep(5);
	EXPECT_EQ(__atomic_load_n(&t.task()->state, __ATOMIC_SEQ_CST), TASK_UNINTERRUPTIBLE);
	up(&sem);
	t.Join();
	EXPECT_TRUE(fatal);
}

// Time-outs end on time (in jiffies) and wake early on the condition; the clock runs 200
// times faster, so a 2-second time-out takes 10 ms.
TEST_F(WaitTest, TimeoutsOnTimeAndOnCondition)
{
	host_set_clock_speed(200);
	const long timeout = 2000;
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct semaphore sem;
	sema_init(&sem, 0);
	struct completion comp;
	init_completion(&comp);

	// On time: nothing wakes them.
	unsigned long start = jiffies;
	EXPECT_EQ(wait_event_timeout(wq, false, timeout), 0);
	EXPECT_GE((long)(jiffies - start), timeout);
	start = jiffies;
	EXPECT_EQ(wait_event_interruptible_timeout(wq, false, timeout), 0);
	EXPECT_GE((long)(jiffies - start), timeout);
	start = jiffies;
	EXPECT_EQ(down_timeout(&sem, timeout), -ETIME);
	EXPECT_GE((long)(jiffies - start), timeout);
	start = jiffies;
	EXPECT_EQ(wait_for_completion_timeout(&comp, timeout), 0u);
	EXPECT_GE((long)(jiffies - start), timeout);
	start = jiffies;
	msleep(timeout);
	EXPECT_GE((long)(jiffies - start), timeout);
	start = jiffies;
	set_current_state(TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(schedule_timeout(timeout), 0);
	EXPECT_GE((long)(jiffies - start), timeout);

	// Early: another task brings the condition about; the result is the time left (>= 1).
	// The time-out is long, so only a wake-up can end the waits in time for the test.
	host_set_clock_speed(1);
	const long long_timeout = 1000L * 3600;
	std::atomic<int> cond{0};
	struct process *p = NewProcess("waker");
	TaskThread t(p, "waker", [&] {
		msleep(2);
		cond = 1;
		wake_up(&wq);
		up(&sem);
		complete(&comp);
	});
	long left = wait_event_timeout(wq, cond.load() != 0, long_timeout);
	EXPECT_GT(left, 0);
	EXPECT_LE(left, long_timeout);
	EXPECT_EQ(down_timeout(&sem, long_timeout), 0);
	unsigned long cleft = wait_for_completion_timeout(&comp, long_timeout);
	EXPECT_GT(cleft, 0u);
	t.Join();
	// A condition already true returns at least 1 even with no time at all.
	EXPECT_EQ(wait_event_timeout(wq, true, 0), 1);
}

// One token handed between tasks: each up() lets exactly one down() through.
TEST_F(WaitTest, SemaphoreHandOff)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	std::atomic<int> got{0};
	struct process *p = NewProcess("agent");
	std::vector<std::unique_ptr<TaskThread>> ts;
	for (int i = 0; i < 4; i++)
		ts.emplace_back(new TaskThread(p, "taker", [&] {
			down(&sem);
			got++;
		}));
	for (auto &t : ts)
		wait_until_sleeping(t->task());
	for (int i = 1; i <= 4; i++) {
		up(&sem);
		while (got.load() < i)
			sched_yield();
		EXPECT_EQ(got.load(), i);
	}
	for (auto &t : ts)
		t->Join();
	EXPECT_EQ(down_trylock(&sem), 1);
	up(&sem);
	EXPECT_EQ(down_trylock(&sem), 0);
}

// Mutual exclusion under contention: a plain counter guarded by each lock kind.
TEST_F(WaitTest, LocksExcludeUnderContention)
{
	struct mutex mtx;
	mutex_init(&mtx);
	struct semaphore sem;
	sema_init(&sem, 1);
	struct rw_semaphore rw;
	init_rwsem(&rw);
	spinlock_t spin;
	spin_lock_init(&spin);
	long counter = 0;
	const int per_task = 2000;
	struct process *p = NewProcess("agent");
	std::vector<std::unique_ptr<TaskThread>> ts;
	for (int i = 0; i < 4; i++)
		ts.emplace_back(new TaskThread(p, "worker", [&, i] {
			for (int k = 0; k < per_task; k++) {
				switch ((i + k) % 4) {
				case 0: mutex_lock(&mtx); counter++; mutex_unlock(&mtx); break;
				case 1: down(&sem); mutex_lock(&mtx); counter++; mutex_unlock(&mtx); up(&sem); break;
				case 2: down_write(&rw); mutex_lock(&mtx); counter++; mutex_unlock(&mtx); up_write(&rw); break;
				case 3: spin_lock(&spin); spin_unlock(&spin); mutex_lock(&mtx); counter++; mutex_unlock(&mtx); break;
				}
			}
		}));
	for (auto &t : ts)
		t->Join();
	EXPECT_EQ(counter, 4L * per_task);
	EXPECT_FALSE(mutex_is_locked(&mtx));
}

// Readers share the semaphore, a writer excludes them, and a queued writer is not
// overtaken by new readers.
TEST_F(WaitTest, ReadWriteSemaphore)
{
	struct rw_semaphore rw;
	init_rwsem(&rw);
	down_read(&rw);
	EXPECT_EQ(down_read_trylock(&rw), 1);
	EXPECT_EQ(down_write_trylock(&rw), 0);
	std::atomic<int> writer_in{0};
	struct process *p = NewProcess("agent");
	TaskThread w(p, "writer", [&] {
		down_write(&rw);
		writer_in = 1;
		up_write(&rw);
	});
	wait_until_sleeping(w.task());
	EXPECT_EQ(down_read_trylock(&rw), 0) << "a reader overtook a queued writer";
	up_read(&rw);
	msleep(2);
	EXPECT_EQ(writer_in.load(), 0);
	up_read(&rw);
	w.Join();
	EXPECT_EQ(writer_in.load(), 1);
	EXPECT_EQ(down_write_trylock(&rw), 1);
	up_write(&rw);
}

TEST_F(WaitTest, CompletionsCountAndCompleteAll)
{
	struct completion c;
	init_completion(&c);
	EXPECT_FALSE(try_wait_for_completion(&c));
	complete(&c);
	complete(&c);
	EXPECT_TRUE(completion_done(&c));
	EXPECT_TRUE(try_wait_for_completion(&c));
	EXPECT_TRUE(try_wait_for_completion(&c));
	EXPECT_FALSE(try_wait_for_completion(&c));

	std::atomic<int> through{0};
	struct process *p = NewProcess("agent");
	std::vector<std::unique_ptr<TaskThread>> ts;
	for (int i = 0; i < 3; i++)
		ts.emplace_back(new TaskThread(p, "waiter", [&] {
			wait_for_completion(&c);
			through++;
		}));
	for (auto &t : ts)
		wait_until_sleeping(t->task());
	complete_all(&c);
	for (auto &t : ts)
		t->Join();
	EXPECT_EQ(through.load(), 3);
	EXPECT_TRUE(try_wait_for_completion(&c)) << "complete_all lets every later waiter through";
	reinit_completion(&c);
	EXPECT_FALSE(completion_done(&c));
}

// wake_up_process wakes a task sleeping in schedule(); it is 0 for a running task.
TEST_F(WaitTest, WakeUpProcess)
{
	std::atomic<int> go{0};
	struct process *p = NewProcess("agent");
	TaskThread t(p, "sleeper", [&] {
		while (!go.load()) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (go.load())
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
	});
	wait_until_sleeping(t.task());
	go = 1;
	EXPECT_EQ(wake_up_process(t.task()), 1);
	t.Join();
	EXPECT_EQ(wake_up_process(current), 0);
}

// A completion waiter woken by complete() that finds the count taken by a newcomer sleeps
// on, still queued: the next complete() wakes it at once. The time-out is long, so the
// result tells a wake-up (nearly all the time left) from a wait that ran out (1).
TEST_F(WaitTest, CompletionWaiterWhoseWakeIsTakenStaysQueued)
{
	host_set_clock_speed(100);
	const long long_timeout = 1000L * 3600;
	struct row {
		const char *name;
		std::function<long(struct completion *)> wait;
	};
	const row rows[] = {
		{"wait_for_completion_timeout",
		 [&](struct completion *c) { return (long)wait_for_completion_timeout(c, long_timeout); }},
		{"wait_for_completion_interruptible_timeout",
		 [&](struct completion *c) { return wait_for_completion_interruptible_timeout(c, long_timeout); }},
	};
	struct process *p = NewProcess("agent");
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		bool stolen = false;
		while (!stolen) {
			struct completion c;
			init_completion(&c);
			std::atomic<long> result{-1};
			TaskThread t(p, "waiter", [&] { result = r.wait(&c); });
			wait_until_sleeping(t.task());
			complete(&c);
			// A newcomer takes the count before the woken waiter gets to it (else retry).
			stolen = try_wait_for_completion(&c);
			if (!stolen) {
				t.Join();
				continue;
			}
			wait_until_sleeping(t.task());
			complete(&c);
			t.Join();
			EXPECT_GT(result.load(), long_timeout / 2) << "the second complete() woke nobody";
		}
	}
}

// The kernel's hand-over of an object's last user: the user drops the count under the
// object's spin lock, and the other side frees the object as soon as it reads 0 under
// that lock. The unlock may not touch the lock once it has released it.
TEST_F(WaitTest, UnlockIsTheLastTouchOfTheLock)
{
	struct counted {
		spinlock_t lock;
		int users;
	};
	struct row {
		const char *name;
		std::function<void(counted *)> lock_drop;
	};
	const row rows[] = {
		{"spin_unlock", [](counted *o) { spin_lock(&o->lock); o->users--; spin_unlock(&o->lock); }},
		{"spin_unlock_irq", [](counted *o) { spin_lock_irq(&o->lock); o->users--; spin_unlock_irq(&o->lock); }},
		{"spin_unlock_irqrestore", [](counted *o) {
			 unsigned long flags;
			 spin_lock_irqsave(&o->lock, flags);
			 o->users--;
			 spin_unlock_irqrestore(&o->lock, flags);
		 }},
	};
	const int kRounds = 2000;
	struct process *p = NewProcess("agent");
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::atomic<counted *> slot{nullptr};
		std::atomic<bool> stop{false};
		TaskThread user(p, "user", [&] {
			for (;;) {
				counted *o = slot.exchange(nullptr);
				if (o)
					r.lock_drop(o);
				else if (stop.load())
					return;
				else
					cpu_relax();
			}
		});
		for (int i = 0; i < kRounds; i++) {
			counted *o = (counted *)kmalloc(sizeof(counted), GFP_KERNEL);
			ASSERT_NE(o, nullptr);
			spin_lock_init(&o->lock);
			o->users = 1;
			slot = o;
			for (;;) {
				spin_lock(&o->lock);
				int users = o->users;
				spin_unlock(&o->lock);
				if (!users)
					break;
			}
			kfree(o);
		}
		stop = true;
		user.Join();
	}
}

// A waiter that comes round again while its entry may still be queued, against a waker
// that walks the queue without pause: every access to a queued entry is under the queue's
// lock (the sanitizer watches).
TEST_F(WaitTest, WaiterRequeuesBesideAWakerWalkingTheQueue)
{
	wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	std::atomic<bool> stop{false};
	std::atomic<int> rounds{0};
	struct process *p = NewProcess("waiters");
	TaskThread waker(p, "waker", [&] {
		while (!stop.load())
			wake_up(&wq);
	});
	TaskThread waiter(p, "waiter", [&] {
		for (int i = 0; i < 2000; i++) {
			wait_event_interruptible_timeout(wq, rounds.load() < 0, 1);
			rounds++;
		}
	});
	waiter.Join();
	stop = true;
	waker.Join();
	EXPECT_EQ(rounds.load(), 2000);
}
