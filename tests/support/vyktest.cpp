// The PlatformTest fixture, the log helpers and the task helpers of vyktest.h.
#include <sstream>

#include "vyktest.h"

// Wraps the simulated host's calls for tests: log search, memory counters, allocation-failure
// sweeps and running a function as a task. PlatformTest sets the state that tests share (clock
// speed, fault injector, lock-checker capture, pending signals) in SetUp and again in TearDown, so
// one test's settings do not reach the next. Lock reports are collected from CaptureLockReports
// until TearDown, which fails the test for those that are left.
bool LogHas(int level, const std::string &text)
{
	return LogCount(level, text) > 0;
}

int LogCount(int level, const std::string &text)
{
	// Counts lines, not occurrences: a line holding the text twice adds one.
	int n = 0;
	for (auto &l : host_log_lines())
		if ((level < 0 || l.level == level) && l.text.find(text) != std::string::npos)
			n++;
	return n;
}

void LogClear()
{
	host_log_clear();
}

std::string LogDump()
{
	std::ostringstream os;
	for (auto &l : host_log_lines())
		os << "<" << l.level << ">" << l.text << "\n";
	return os.str();
}

struct host_mem_stats MemSnapshot()
{
	return host_mem_stats();
}

::testing::AssertionResult MemUnchanged(const struct host_mem_stats &before)
{
	struct host_mem_stats now = host_mem_stats();
	std::ostringstream os;
	// Differences in both directions are noted, so a counter that fell fails too. A count going
	// from 10 to 12 adds " pages 10 -> 12".
	auto cmp = [&os](const char *what, long was, long is) {
		if (was != is)
			os << " " << what << " " << was << " -> " << is;
	};
	cmp("kmalloc objects", before.kmalloc_objects, now.kmalloc_objects);
	cmp("kvmalloc blocks", before.kvmalloc_blocks, now.kvmalloc_blocks);
	cmp("pages", before.pages, now.pages);
	cmp("cache objects", before.cache_objects, now.cache_objects);
	cmp("caches", before.caches, now.caches);
	if (os.str().empty())
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "memory accounting changed:" << os.str();
}

int SweepAllocFailures(const std::function<void()> &op, const std::function<void(int n)> &after_failure,
		       const char *caller, const char *cache, int max_runs)
{
	// If the operation makes 3 matching allocations, runs 1 to 3 fail and are checked, run 4
	// completes without the fault, and 3 is returned. What that last run leaves behind is for the
	// caller to undo, as after_failure is not called for it.
	for (int n = 1; n <= max_runs; n++) {
		host_fail_alloc((unsigned long)n, caller, cache);
		op();
		bool fired = host_fail_alloc_fired();
		// Disarmed before after_failure, so its checks do not run with the injector armed.
		host_fail_alloc_disarm();
		if (!fired)
			return n - 1;
		after_failure(n);
		// A failed ASSERT_ returns only from the function it stands in, so the sweep must look for
		// it to stop.
		if (::testing::Test::HasFatalFailure())
			return n;
	}
	ADD_FAILURE() << "the operation still failed after " << max_runs << " allocation failures";
	return max_runs;
}

void RunInProcess(struct process *proc, const char *comm, std::function<void()> fn)
{
	host_run_task(proc, comm, std::move(fn));
}

void RunAsTask(const char *process_name, const char *comm, std::function<void()> fn)
{
	struct process *proc = host_create_process(process_name, nullptr);
	host_run_task(proc, comm, std::move(fn));
	host_release_process(proc);
}

TaskThread::TaskThread(struct process *proc, const char *comm, std::function<void()> fn)
	: task_(host_create_task(proc, comm, std::move(fn)))
{
}

TaskThread::~TaskThread()
{
	Join();
}

void TaskThread::Join()
{
	// The null pointer marks a joined task, which lets the destructor follow an explicit Join.
	if (task_) {
		host_join_task(task_);
		task_ = nullptr;
	}
}

void PlatformTest::SetUp()
{
	host_boot();
	host_set_clock_speed(1.0);
	host_fail_alloc_disarm();
	host_lockdep_capture(false);
	host_lockdep_clear();
	flush_signals(current);
	LogClear();
}

void PlatformTest::TearDown()
{
	if (capturing_) {
		// Leftover reports become failures before the clear below discards them.
		auto left = host_lockdep_reports();
		for (auto &r : left)
			ADD_FAILURE() << "lock checker report not examined by the test:\n" << r;
		host_lockdep_clear();
		host_lockdep_capture(false);
		capturing_ = false;
	}
	host_fail_alloc_disarm();
	host_set_clock_speed(1.0);
	flush_signals(current);
	for (auto *p : processes_)
		host_release_process(p);
	processes_.clear();
}

struct process *PlatformTest::NewProcess(const char *name, struct process *parent, struct task_struct *creator)
{
	struct process *p = host_create_process(name, parent, creator);
	processes_.push_back(p);
	return p;
}

void PlatformTest::CaptureLockReports()
{
	// Drops earlier reports, so the test sees just those made after this call.
	host_lockdep_clear();
	host_lockdep_capture(true);
	capturing_ = true;
}

std::vector<std::string> PlatformTest::TakeLockReports()
{
	auto r = host_lockdep_reports();
	// Reports handed to the test are removed here, so TearDown does not fail the test for them.
	host_lockdep_clear();
	return r;
}
