// Tasks and processes: `current`, its pid, command name, parent, flags, nice value, the
// signal-handler table shared by the tasks of one process, and the block layer's
// per-task submission list. Host programs create processes and tasks through host.h.
#pragma once

#include <signal.h>

#include "platform/atomic.h"
#include "platform/sync.h"
#include "platform/types.h"

#define TASK_COMM_LEN 16
#define PF_NOFREEZE 0x00008000u
#define PF_MEMALLOC_NOIO 0x00080000u
#define KERNEL_NSIG 64 // signals 1..64, action[sig - 1]

struct k_sigaction {
	struct sigaction sa; // sa.sa_handler == SIG_IGN: the process ignores the signal
};

struct sighand_struct {
	atomic_t count;
	spinlock_t siglock;
	struct k_sigaction action[KERNEL_NSIG];
};

struct bio_list;
struct blk_plug;
struct task_struct;

// A simulated process: the tasks that share its signal-handler table, and the OS process
// whose memory user addresses refer to (today always this one; a daemon may point it at a
// client process, so nothing may assume os_pid == getpid()).
struct process {
	pid_t pid;                      // platform number, the pid of its main task
	char name[TASK_COMM_LEN];       // the main task's comm
	struct process *parent;         // NULL for the first process; read only at creation
	struct task_struct *creator;    // the task that created it: its tasks' parent (NULL: first process)
	pid_t os_pid;                   // whose memory copy_from_user/copy_to_user reach
	struct sighand_struct *sighand; // shared by all its tasks
	struct task_struct *main_task;  // a task record for the process itself (runs no thread)
	void *files;                    // descriptor table of the file layer, NULL until used
	void (*release_files)(struct process *proc); // called with `files` when the process ends
	atomic_t refs;                  // the creator's reference plus one per live task
};

struct task_struct {
	volatile long state;      // TASK_RUNNING, TASK_INTERRUPTIBLE, TASK_UNINTERRUPTIBLE
	pid_t pid;                // platform task number
	pid_t tgid;               // pid of the process's first task
	char comm[TASK_COMM_LEN]; // NUL-terminated command name
	unsigned int flags;       // PF_*
	int nice;                 // -20 .. 19
	struct task_struct *parent;      // the task that created the process (as fork makes it);
					 // NULL for the first process. Stays readable while this task lives.
	struct task_struct *real_parent; // same as parent here
	struct task_struct *group_leader;
	struct sighand_struct *sighand;  // shared by the tasks of one process
	struct bio_list *bio_list;       // generic_make_request's submission lists, NULL outside it
	struct blk_plug *plug;           // bios held for the disk driver (blk_start_plug), or NULL
	struct process *proc;
	void *platform_priv;             // the platform's per-task state (sleep, pending signals)
	spinlock_t alloc_lock;           // task_lock: comm and flags changed by the task itself
};

// The task's own lock, held while its comm or flags change. Does not sleep.
static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

// The task of the calling thread (get_current() is in sync.h); a host thread that has none
// gets one on first use.
#define current get_current()

void set_user_nice(struct task_struct *p, long nice);
static inline int task_nice(const struct task_struct *p) { return p->nice; }
void __set_task_comm(struct task_struct *tsk, const char *from, bool exec);
#define set_task_comm(tsk, from) __set_task_comm((tsk), (from), false)
char *get_task_comm(char *buf, struct task_struct *tsk); // buf holds TASK_COMM_LEN bytes

static inline pid_t task_pid_nr(const struct task_struct *p) { return p->pid; }
static inline pid_t task_tgid_nr(const struct task_struct *p) { return p->tgid; }

// Signals: a signal sent to a task is pending unless its process ignores it; a pending
// signal makes the task's interruptible sleeps end. Pending signals are taken as delivered
// when the task's system call returns.
int send_sig(int sig, struct task_struct *p, int priv); // 0
int fatal_signal_pending(struct task_struct *p);
void flush_signals(struct task_struct *p);
// Called when a system call of the current task returns: its pending signals count as
// delivered and are cleared.
void task_deliver_signals(void);
