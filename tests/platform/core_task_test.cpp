// Tasks and processes: the attributes of `current`, the process tree and the shared
// signal-handler table, host threads without a task, and the clock.
#include <atomic>
#include <thread>

#include "vyktest.h"
#include "platform/task.h"
#include "platform/time.h"

class TaskTest : public PlatformTest {};

TEST_F(TaskTest, AttributesOfCurrent)
{
	struct process *agent = NewProcess("agent");
	struct process *child = NewProcess("tevchild_process_long", agent);
	EXPECT_STREQ(child->name, "tevchild_proces"); // 15 characters kept
	EXPECT_EQ(child->parent, agent);
	EXPECT_EQ(agent->parent, host_first_process());

	struct task_struct *seen[2] = {};
	struct sighand_struct *sighand[2] = {};
	pid_t tgid[2] = {};
	RunInProcess(child, "worker_with_a_long_name", [&] {
		seen[0] = current;
		sighand[0] = current->sighand;
		tgid[0] = task_tgid_nr(current);
		char comm[TASK_COMM_LEN];
		EXPECT_STREQ(get_task_comm(comm, current), "worker_with_a_l");
		ASSERT_NE(current->parent, nullptr);
		EXPECT_STREQ(current->parent->comm, "agent");
		EXPECT_EQ(current->parent, agent->main_task);
		EXPECT_EQ(current->proc, child);
		EXPECT_EQ(current->state, TASK_RUNNING);
		set_task_comm(current, "renamed");
		EXPECT_STREQ(current->comm, "renamed");
		set_user_nice(current, -25);
		EXPECT_EQ(task_nice(current), -20);
		set_user_nice(current, 40);
		EXPECT_EQ(task_nice(current), 19);
		current->flags |= PF_NOFREEZE;
		EXPECT_EQ(current, get_current());
	});
	RunInProcess(child, "second", [&] {
		seen[1] = current;
		sighand[1] = current->sighand;
		tgid[1] = task_tgid_nr(current);
		EXPECT_EQ(current->flags & PF_NOFREEZE, 0u);
	});
	EXPECT_EQ(sighand[0], sighand[1]) << "tasks of one process share the handler table";
	EXPECT_EQ(sighand[0], child->sighand);
	EXPECT_NE(child->sighand, agent->sighand);
	EXPECT_EQ(tgid[0], child->pid);
	EXPECT_EQ(tgid[1], child->pid);
	EXPECT_NE(seen[0], nullptr);

	// Ignoring a signal shows in the process's table, as the driver reads it.
	host_ignore_signal(child, SIGINT, true);
	EXPECT_EQ(child->sighand->action[SIGINT - 1].sa.sa_handler, SIG_IGN);
	host_ignore_signal(child, SIGINT, false);
	EXPECT_EQ(child->sighand->action[SIGINT - 1].sa.sa_handler, SIG_DFL);
}

// The parent link as fork makes it: every task of a process (its main task included) has as
// parent the task that created the process, a thread of the agent other than its main task
// too. The link stays readable after the creator has ended, so a walk up never reaches
// freed memory.
TEST_F(TaskTest, ParentIsTheTaskThatCreatedTheProcess)
{
	struct process *agent = NewProcess("agent");
	struct process *child = nullptr;
	pid_t creator_pid = 0;
	RunInProcess(agent, "agent_thread", [&] {
		creator_pid = current->pid;
		child = host_create_process("child", agent);
	});
	ASSERT_NE(child, nullptr);
	EXPECT_EQ(child->parent, agent);
	ASSERT_NE(child->main_task->parent, nullptr);
	EXPECT_EQ(child->main_task->parent->pid, creator_pid);
	for (const char *comm : {"first", "second"}) {
		RunInProcess(child, comm, [&] {
			struct task_struct *p = current->parent;
			ASSERT_NE(p, nullptr);
			EXPECT_EQ(p->pid, creator_pid);
			EXPECT_STREQ(p->comm, "agent_thread");
			EXPECT_EQ(p->tgid, agent->pid);
			// Up to the task that made the agent (this test's host thread) and no further.
			ASSERT_NE(p->parent, nullptr);
			EXPECT_EQ(p->parent->proc, host_first_process());
			EXPECT_EQ(p->parent->parent, nullptr);
		});
	}
	host_release_process(child);

	// A host program may name the creator: a running agent task other than the main one.
	std::atomic<bool> go{false};
	TaskThread thread(agent, "agent_worker", [&] {
		while (!go)
			sched_yield();
	});
	struct process *named = NewProcess("named", nullptr, thread.task());
	EXPECT_EQ(named->parent, agent);
	EXPECT_EQ(named->main_task->parent, thread.task());
	go = true;
	thread.Join();
	RunInProcess(named, "worker", [&] { EXPECT_STREQ(current->parent->comm, "agent_worker"); });
}

// A reference on a task's record keeps it after its process has ended: a daemon hands out
// the task of a caller that may go away before the task is used as a creator.
TEST_F(TaskTest, HeldTaskRecordOutlivesItsProcessAndStillCreates)
{
	struct process *caller = host_create_process("caller", nullptr);
	struct task_struct *t = caller->main_task;
	pid_t pid = t->pid;
	host_task_get(t);
	host_release_process(caller);
	EXPECT_EQ(t->pid, pid);
	EXPECT_STREQ(t->comm, "caller");
	struct process *child = host_create_process("child", nullptr, t);
	host_task_put(t);
	RunInProcess(child, "child", [&] {
		ASSERT_NE(current->parent, nullptr);
		EXPECT_EQ(current->parent->pid, pid);
	});
	host_release_process(child);
}

// Every task has its own pid; a host thread gets a task of the first process on first use.
TEST_F(TaskTest, HostThreadsGetTasks)
{
	struct task_struct *main_task = current;
	EXPECT_EQ(main_task->proc, host_first_process());
	EXPECT_STREQ(main_task->comm, "host");
	EXPECT_EQ(main_task->parent, nullptr);
	pid_t other = 0;
	struct process *proc = nullptr;
	std::thread th([&] {
		other = current->pid;
		proc = current->proc;
		EXPECT_EQ(current, current);
	});
	th.join();
	EXPECT_NE(other, main_task->pid);
	EXPECT_GT(other, 0);
	EXPECT_EQ(proc, host_first_process());
}

// A signal to one task is pending for that task only; delivery clears it.
TEST_F(TaskTest, SignalsPendPerTask)
{
	struct process *p = NewProcess("agent");
	struct semaphore go;
	sema_init(&go, 0);
	bool pending_a = false, pending_b = true, after = true;
	TaskThread a(p, "a", [&] {
		down(&go);
		pending_a = signal_pending(current);
		task_deliver_signals();
		after = signal_pending(current);
	});
	TaskThread b(p, "b", [&] {
		down(&go);
		pending_b = signal_pending(current);
	});
	EXPECT_EQ(send_sig(SIGUSR2, a.task(), 0), 0);
	EXPECT_EQ(send_sig(SIGHUP, b.task(), 0), 0);
	host_ignore_signal(p, SIGHUP, true); // discards b's pending SIGHUP
	EXPECT_EQ(host_send_signal(a.task(), 0), -EINVAL);
	up(&go);
	up(&go);
	a.Join();
	b.Join();
	EXPECT_TRUE(pending_a);
	EXPECT_FALSE(pending_b);
	EXPECT_FALSE(after);
}

// The last reference to a process lets the file layer release its descriptor table.
TEST_F(TaskTest, ProcessEndReleasesFiles)
{
	static int released;
	released = 0;
	struct process *p = host_create_process("short_lived", nullptr);
	p->files = &released;
	p->release_files = [](struct process *proc) { (*(int *)proc->files)++; };
	struct task_struct *t = host_create_task(p, "t", [] {});
	host_release_process(p);
	EXPECT_EQ(released, 0) << "a task still runs";
	host_join_task(t);
	EXPECT_EQ(released, 1);
}

// jiffies run at the chosen speed and never go back when it changes; the wall clock
// stays real.
TEST_F(TaskTest, ClockSpeed)
{
	unsigned long j0 = jiffies;
	struct timespec64 w0, w1;
	ktime_get_real_ts64(&w0);
	host_set_clock_speed(1e6);
	EXPECT_EQ(host_clock_speed(), 1e6);
	msleep(3600 * 1000); // an hour of jiffies
	unsigned long j1 = jiffies;
	ktime_get_real_ts64(&w1);
	EXPECT_GE((long)(j1 - j0), 3600L * 1000);
	EXPECT_LT(w1.tv_sec - w0.tv_sec, 3600) << "the wall clock ran fast too";
	unsigned long prev = jiffies;
	for (double f : {1.0, 50.0, 0.5, 1000.0, 1.0}) {
		host_set_clock_speed(f);
		unsigned long now = jiffies;
		EXPECT_TRUE(time_after_eq(now, prev)) << "jiffies went back at speed " << f;
		prev = now;
	}
	EXPECT_LE(labs((long)get_seconds() - (long)time(NULL)), 2);
	struct timespec ts;
	getnstimeofday(&ts);
	EXPECT_LE(labs((long)ts.tv_sec - (long)time(NULL)), 2);
	EXPECT_TRUE(time_before(j0, jiffies));
}
