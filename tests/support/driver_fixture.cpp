// The DriverTest fixture and the Agent helper: a simulated agent process on the control
// device node.
#include "driver_fixture.h"

#include <fcntl.h>

#include "platform/host.h"
#include "platform/task.h"

// Runs each system call of a simulated agent inside a task of that agent's process and hands its
// result back to the test body. An Agent keeps one control descriptor, set by a successful Open
// and used by Close and the short Ioctl, and a list of started tasks not yet joined. DriverTest
// puts the node and the module in place before the test body and unloads the module after it.
const char *const kControlNode = "/dev/vykdriver";

std::ostream &operator<<(std::ostream &os, const SysResult &r)
{
	return os << "{" << r.ret << ", errno " << r.err << "}";
}

// Has to run in the task that made the call, because errno belongs to the thread.
static SysResult result_of(long ret)
{
	return {ret, ret == -1 ? errno : 0};
}

Agent::Agent(const char *name, struct process *parent, struct task_struct *creator)
	: proc_(host_create_process(name, parent, creator))
{
}

Agent::~Agent()
{
	// Tasks are joined first because they may still use the handle; the process goes last because
	// Close runs a task in it.
	for (struct task_struct *t : started_)
		host_join_task(t);
	if (fd_ >= 0)
		Close();
	host_release_process(proc_);
}

void Agent::Run(std::function<void()> fn, const char *comm)
{
	host_run_task(proc_, comm ? comm : proc_->name, std::move(fn));
}

struct task_struct *Agent::Start(std::function<void()> fn, const char *comm)
{
	struct task_struct *t = host_create_task(proc_, comm ? comm : proc_->name, std::move(fn));
	started_.push_back(t);
	return t;
}

void Agent::Join(struct task_struct *task)
{
	// A task that is not in the list is ignored, so a second Join does nothing; erasing the entry
	// keeps the destructor from joining it again.
	for (auto it = started_.begin(); it != started_.end(); ++it) {
		if (*it == task) {
			started_.erase(it);
			host_join_task(task);
			return;
		}
	}
}

SysResult Agent::Open(int flags)
{
	SysResult r{};
	Run([&] { r = result_of(sys_open(kControlNode, flags)); });
	if (r.ret >= 0)
		fd_ = (int)r.ret;
	return r;
}

SysResult Agent::Close()
{
	SysResult r{};
	int fd = fd_;
	// Cleared before the call, so the destructor does not close the descriptor a second time even
	// if this close fails.
	fd_ = -1;
	Run([&] { r = result_of(sys_close(fd)); });
	return r;
}

SysResult Agent::Ioctl(unsigned int cmd, const void *arg)
{
	return Ioctl(fd_, cmd, (unsigned long)arg);
}

SysResult Agent::Ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	SysResult r{};
	Run([&] { r = result_of(sys_ioctl(fd, cmd, arg)); });
	return r;
}

void DriverTest::SetUp()
{
	PlatformTest::SetUp();
	int ret = host_mknod(kControlNode, S_IFCHR, MKDEV(120, 0));
	// TearDown leaves the node in place, so later tests find it there and get -EEXIST.
	ASSERT_TRUE(ret == 0 || ret == -EEXIST) << ret;
	ASSERT_EQ(host_load_module("vykdriver"), 0) << "log:\n" << LogDump();
}

void DriverTest::TearDown()
{
	if (host_module_loaded("vykdriver")) {
		EXPECT_EQ(host_unload_module("vykdriver"), 0)
			<< "a handle of the module is still open (refcount "
			<< host_module_refcount("vykdriver") << ")";
	}
	PlatformTest::TearDown();
}
