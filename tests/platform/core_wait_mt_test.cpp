// Sleeping across real threads: wait queues, semaphores, completions, mutexes, read-write
// semaphores, signals ending interruptible sleeps, time-outs at a raised clock speed.
#include <atomic>
#include <vector>

#include "vyktest.h"
#include "platform/sync.h"
#include "platform/time.h"

class WaitTest : public PlatformTest {};

TEST_F(WaitTest, WaitEventWakesOnCondition)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> flag{0};
	std::atomic<int> woke{0};
	struct process *p = NewProcess("waiter");
	{
		TaskThread t(p, "waiter", [&] {
			wait_event(wq, flag.load() != 0);
			woke = 1;
		});
		msleep(5);
		EXPECT_EQ(woke.load(), 0);
		flag = 1;
		wake_up(&wq);
	}
	EXPECT_EQ(woke.load(), 1);
}

TEST_F(WaitTest, SemaphoreHandOff)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	std::atomic<int> got{0};
	struct process *p = NewProcess("agent");
	std::vector<TaskThread *> ts;
	for (int i = 0; i < 4; i++)
		ts.push_back(new TaskThread(p, "taker", [&] {
			down(&sem);
			got++;
		}));
	for (int i = 0; i < 4; i++)
		up(&sem);
	for (auto *t : ts)
		delete t;
	EXPECT_EQ(got.load(), 4);
	EXPECT_EQ(down_trylock(&sem), 1);
}
