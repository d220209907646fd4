// Processes and tasks: `current`, task and process records, task threads, command names,
// nice values and signals.
#include <cstdio>
#include <mutex>
#include <set>
#include <unistd.h>

#include "core_internal.h"
#include "platform/host.h"
#include "platform/log.h"

namespace {

// Keeps the process and task records and ties each task to the host thread that runs it.
// core_new_task builds a record, lists it in all_tasks and, unless it is the process's main task,
// takes a reference on the process; core_free_task undoes this. A thread started by
// host_create_task makes its own task current, while a thread without one gets a task of the first
// process from __get_current_slow. Pending signals are bits kept per task, but ignoring is set in
// the sighand that a process's tasks share.
std::atomic<pid_t> next_pid{1};
struct process *first_process;
std::once_flag first_process_once;

// Every live task, so a change of a process's signal table can reach its tasks.
std::mutex tasks_mu;
// Callers hold tasks_mu. The set is never destroyed, so a task freed late in program exit still
// finds it.
std::set<struct task_struct *> &all_tasks()
{
	static auto *s = new std::set<struct task_struct *>();
	return *s;
}

// Makes t the calling thread's task (NULL: none).
void set_current_task(struct task_struct *t)
{
	current_task = t;
	// Points into the same task's private record, so both thread-locals must change together.
	current_irq = t ? task_priv_of(t) : nullptr;
}

// Frees the task of an adopted host thread when the thread ends.
struct adopted_task_holder {
	struct task_struct *task = nullptr;
	~adopted_task_holder()
	{
		if (task) {
			// The order matters: the lockdep exit still sees the task as current, and current_task
			// is cleared before the record it points to may be deleted.
			lockdep_task_exit(task);
			set_current_task(nullptr);
			core_free_task(task);
		}
	}
};
thread_local adopted_task_holder tls_adopted;

void copy_comm(char *dst, const char *src)
{
	// Cuts the name to leave room for the terminator, so dst must hold TASK_COMM_LEN bytes. A null
	// src gives an empty name.
	size_t n = src ? strnlen(src, TASK_COMM_LEN - 1) : 0;
	if (n)
		memcpy(dst, src, n);
	dst[n] = '\0';
}

// A task record lives while its task runs and while tasks name it as their parent: each
// record holds one reference to its parent's. Parent links never change, so a walk up from
// a live task only meets records that are still allocated.
void task_record_get(struct task_struct *t)
{
	if (t)
		task_priv_of(t)->rec_refs.fetch_add(1);
}

void task_record_put(struct task_struct *t)
{
	// fetch_sub returns the old count, so 1 means this was the last reference. The deleted
	// record's own reference on its parent is then dropped by the next round, which may free a
	// whole chain of ancestors without recursion.
	while (t && task_priv_of(t)->rec_refs.fetch_sub(1) == 1) {
		struct task_struct *parent = t->parent;
		delete task_priv_of(t);
		delete t;
		t = parent;
	}
}

void process_put(struct process *proc)
{
	// The count is one for the creator of the process plus one for each task beyond the main one.
	// With two such tasks it is 3: host_release_process leaves 2, and freeing the second task ends
	// the process.
	if (atomic_dec_return(&proc->refs) != 0)
		return;
	if (proc->release_files)
		proc->release_files(proc);
	// proc->main_task is still set, so core_free_task sees the main task and does not call
	// process_put again.
	core_free_task(proc->main_task);
	if (atomic_dec_and_test(&proc->sighand->count))
		delete proc->sighand;
	delete proc;
}

// `pid` 0: the main task gets the next platform number.
struct process *new_process(const char *name, struct process *parent, struct task_struct *creator,
			    pid_t os_pid = 0, pid_t pid = 0)
{
	struct process *proc = new process();
	proc->parent = parent;
	proc->creator = creator;
	proc->os_pid = os_pid ? os_pid : getpid();
	copy_comm(proc->name, name);
	proc->sighand = new sighand_struct();
	atomic_set(&proc->sighand->count, 1);
	spin_lock_init(&proc->sighand->siglock);
	for (auto &a : proc->sighand->action)
		a.sa.sa_handler = SIG_DFL;
	atomic_set(&proc->refs, 1);
	// main_task is still null during this call, which is how core_new_task knows it is making the
	// main task. The creator and sighand must be set before it, as they are copied from proc.
	proc->main_task = core_new_task(proc, name, pid);
	proc->pid = proc->main_task->pid;
	return proc;
}

} // namespace

struct task_struct *core_new_task(struct process *proc, const char *comm, pid_t pid)
{
	struct task_struct *t = new task_struct();
	struct task_priv *tp = new task_priv();
	t->platform_priv = tp;
	t->state = TASK_RUNNING;
	t->pid = pid ? pid : next_pid.fetch_add(1);
	copy_comm(t->comm, comm);
	spin_lock_init(&t->alloc_lock);
	t->proc = proc;
	if (proc) {
		t->tgid = proc->main_task ? proc->main_task->tgid : t->pid;
		t->group_leader = proc->main_task ? proc->main_task : t;
		// As fork makes it: the task that created the process, for its threads too.
		t->parent = proc->creator;
		t->real_parent = t->parent;
		task_record_get(t->parent);
		t->sighand = proc->sighand;
		// The main task takes no reference: process_put frees it, so its own reference would keep
		// the count from reaching zero.
		if (proc->main_task)
			atomic_inc(&proc->refs);
	}
	lockdep_task_register(tp);
	{
		std::lock_guard<std::mutex> g(tasks_mu);
		all_tasks().insert(t);
	}
	return t;
}

void core_free_task(struct task_struct *t)
{
	struct task_priv *tp = task_priv_of(t);
	struct process *proc = t->proc;
	bool is_main = proc && proc->main_task == t;
	{
		std::lock_guard<std::mutex> g(tasks_mu);
		all_tasks().erase(t);
	}
	lockdep_task_unregister(tp);
	tp->fn = nullptr; // what the task's function holds goes now, not with the record
	t->proc = NULL;   // the process may end before the record
	if (proc && !is_main)
		process_put(proc);
	// Must come last, as it may delete both t and tp.
	task_record_put(t);
}

void core_ensure_first_process(void)
{
	// Nothing run in here may reach __get_current_slow on a thread without a task, as that would
	// enter the same call_once again.
	std::call_once(first_process_once, [] { first_process = new_process("host", NULL, NULL); });
}

struct process *host_first_process(void)
{
	core_ensure_first_process();
	return first_process;
}

__thread struct task_struct *current_task;
__thread struct task_irq_state *current_irq;

struct task_struct *__get_current_slow(void)
{
	if (current_task)
		return current_task;
	core_ensure_first_process();
	struct task_struct *t = core_new_task(first_process, "host");
	task_priv_of(t)->adopted = true;
	tls_adopted.task = t;
	set_current_task(t);
	return t;
}

void host_task_get(struct task_struct *task)
{
	// Keeps only the record, not the process: once the task is freed, its proc reads NULL.
	task_record_get(task);
}

void host_task_put(struct task_struct *task)
{
	task_record_put(task);
}

struct process *host_create_process(const char *name, struct process *parent, struct task_struct *creator)
{
	core_ensure_first_process();
	if (creator) {
		// A given creator overrides the parent argument.
		parent = creator->proc;
	} else {
		if (!parent)
			parent = first_process;
		struct task_struct *self = current;
		// The caller counts as creator only if it belongs to the parent process; otherwise the
		// parent's main task stands in.
		creator = self->proc == parent ? self : parent->main_task;
	}
	return new_process(name, parent, creator);
}

void host_release_process(struct process *proc)
{
	if (proc && proc != first_process)
		process_put(proc);
}

void host_reserve_pids(pid_t below)
{
	pid_t cur = next_pid.load();
	// A failed exchange reloads cur, so the number only rises: from 5, below 100 gives 100, and a
	// later 50 changes nothing.
	while (cur < below && !next_pid.compare_exchange_weak(cur, below))
		;
}

struct process *host_create_os_process(pid_t os_pid, const char *name, struct task_struct *creator)
{
	core_ensure_first_process();
	return new_process(name, creator ? creator->proc : NULL, creator, os_pid, os_pid);
}

struct task_struct *host_create_task(struct process *proc, const char *comm, std::function<void()> fn,
				     pid_t pid)
{
	core_ensure_first_process();
	if (!proc)
		proc = first_process;
	struct task_struct *t = core_new_task(proc, comm, pid);
	struct task_priv *tp = task_priv_of(t);
	tp->fn = std::move(fn);
	tp->thread = std::thread([t, tp] {
		// Set before fn runs, so that `current` finds this task and no second one is adopted for
		// the thread.
		set_current_task(t);
		tp->fn();
		lockdep_task_exit(t);
		set_current_task(nullptr);
	});
	return t;
}

void host_join_task(struct task_struct *task)
{
	struct task_priv *tp = task_priv_of(task);
	// The thread uses t and tp until it ends, so it must be joined before the task is freed.
	if (tp->thread.joinable())
		tp->thread.join();
	core_free_task(task);
}

void host_run_task(struct process *proc, const char *comm, std::function<void()> fn)
{
	host_join_task(host_create_task(proc, comm, std::move(fn)));
}

void set_user_nice(struct task_struct *p, long nice)
{
	// Clamped while still a long, so a huge value cannot wrap in the cast to int; 25 becomes 19.
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	__atomic_store_n(&p->nice, (int)nice, __ATOMIC_RELAXED);
}

void __set_task_comm(struct task_struct *tsk, const char *from, bool)
{
	copy_comm(tsk->comm, from);
}

char *get_task_comm(char *buf, struct task_struct *tsk)
{
	copy_comm(buf, tsk->comm);
	return buf;
}

// --- signals ---------------------------------------------------------------------------------

static bool sig_ignored(struct task_struct *p, int sig)
{
	struct sighand_struct *sh = p->sighand;
	if (!sh || sig == SIGKILL || sig == SIGSTOP)
		return false;
	unsigned long flags;
	spin_lock_irqsave(&sh->siglock, flags);
	bool ign = sh->action[sig - 1].sa.sa_handler == SIG_IGN;
	spin_unlock_irqrestore(&sh->siglock, flags);
	return ign;
}

int send_sig(int sig, struct task_struct *p, int)
{
	if (sig < 1 || sig > KERNEL_NSIG)
		return -EINVAL;
	if (sig_ignored(p, sig))
		return 0;
	struct task_priv *tp = task_priv_of(p);
	// Signal n is bit n - 1, so SIGTERM (15) sets bit 14, and repeated sends merge into one. The
	// bit is set before the wake-up so that the woken task finds it.
	tp->sigpending.fetch_or(1ULL << (sig - 1));
	core_try_to_wake_up(p, TASK_INTERRUPTIBLE);
	return 0;
}

int host_send_signal(struct task_struct *task, int sig)
{
	return send_sig(sig, task, 0);
}

void host_ignore_signal(struct process *proc, int sig, bool ignore)
{
	if (sig < 1 || sig > KERNEL_NSIG)
		return;
	unsigned long flags;
	spin_lock_irqsave(&proc->sighand->siglock, flags);
	// Changed before the sweep below; in the reverse order, a signal sent between the two would
	// stay pending.
	proc->sighand->action[sig - 1].sa.sa_handler = ignore ? SIG_IGN : SIG_DFL;
	spin_unlock_irqrestore(&proc->sighand->siglock, flags);
	if (!ignore || sig == SIGKILL || sig == SIGSTOP)
		return;
	// An ignored signal that is already pending is discarded, as the kernel does.
	std::lock_guard<std::mutex> g(tasks_mu);
	for (struct task_struct *t : all_tasks())
		if (t->sighand == proc->sighand)
			task_priv_of(t)->sigpending.fetch_and(~(1ULL << (sig - 1)));
}

int signal_pending(struct task_struct *p)
{
	return task_priv_of(p)->sigpending.load() != 0;
}

int fatal_signal_pending(struct task_struct *p)
{
	return (task_priv_of(p)->sigpending.load() & (1ULL << (SIGKILL - 1))) != 0;
}

void flush_signals(struct task_struct *p)
{
	task_priv_of(p)->sigpending.store(0);
}

void task_deliver_signals(void)
{
	// Delivery just clears the calling task's pending mask; no handler is run.
	flush_signals(current);
}
