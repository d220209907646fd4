// The DriverTest fixture (the vykdriver module loaded for each test) and Agent, a simulated
// agent process that opens the control device and issues ioctls from its own tasks.
#pragma once

#include <fcntl.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "vyktest.h"

// The control device node every DriverTest makes: character major 120, minor 0.
extern const char *const kControlNode;

// The result of a system call: its value and, for -1, errno (0 otherwise).
struct SysResult {
	long ret;
	int err;
	bool operator==(const SysResult &o) const { return ret == o.ret && err == o.err; }
};
std::ostream &operator<<(std::ostream &os, const SysResult &r);

// An agent process. Every call runs in a new task of the process (a real thread, joined
// before the call returns), so the driver sees the agent's pid, name and descriptors.
class Agent {
public:
	// A new process `name`, child of `parent` (NULL: the first process) made by task
	// `creator` as host_create_process says (NULL: the calling task, or the parent's main
	// task); the destructor closes the control handle if it is still open and ends the
	// process.
	explicit Agent(const char *name = "agent", struct process *parent = nullptr,
		       struct task_struct *creator = nullptr);
	~Agent();
	Agent(const Agent &) = delete;
	Agent &operator=(const Agent &) = delete;

	struct process *proc() const { return proc_; }
	// Runs fn in a task of this process named comm (the process's name when NULL).
	void Run(std::function<void()> fn, const char *comm = nullptr);
	// Starts fn in a task of this process and returns at once; joined by Join or at the end.
	struct task_struct *Start(std::function<void()> fn, const char *comm = nullptr);
	void Join(struct task_struct *task);

	// Opens the control node: the descriptor (also kept as fd()) or -1 with err.
	SysResult Open(int flags = O_RDWR);
	// Closes the kept control handle.
	SysResult Close();
	// sys_ioctl on the kept control handle (or on fd) in a task of this process.
	SysResult Ioctl(unsigned int cmd, const void *arg);
	SysResult Ioctl(int fd, unsigned int cmd, unsigned long arg);
	int fd() const { return fd_; }

private:
	struct process *proc_;
	int fd_ = -1;
	std::vector<struct task_struct *> started_;
};

// A booted machine with the vykdriver module loaded in SetUp and unloaded in TearDown
// (the unload must succeed: every handle the test opened must be closed by then, so
// Agents live in the test body, not in the fixture).
class DriverTest : public PlatformTest {
protected:
	void SetUp() override;
	void TearDown() override;
};
