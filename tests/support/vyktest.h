// Test support shared by every suite: the PlatformTest fixture (a booted machine, no lock
// checker report left behind), kernel-log helpers and helpers to run code as a task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/log.h"
#include "platform/task.h"

// Log helpers: lines recorded since the last LogClear() (each test starts with a clear log).
// `text` matches a substring of the line; level -1 matches any level.
bool LogHas(int level, const std::string &text);
int LogCount(int level, const std::string &text);
void LogClear();
std::string LogDump(); // every line as "<level>text\n", for failure messages

// Expects a log line of `level` containing `text`, printing the log when it is missing.
#define EXPECT_LOG(level, text) EXPECT_TRUE(LogHas((level), (text))) << "log:\n" << LogDump()
#define EXPECT_NO_LOG(level, text) EXPECT_FALSE(LogHas((level), (text))) << "log:\n" << LogDump()

// Memory accounting: the counters now, and whether they are back to a former snapshot.
struct host_mem_stats MemSnapshot();
::testing::AssertionResult MemUnchanged(const struct host_mem_stats &before);
#define EXPECT_NO_LEAK(before) EXPECT_TRUE(MemUnchanged(before))

// Sweeps allocation failures over an operation: for n = 1, 2, ... fails the n-th matching
// allocation (host_fail_alloc with `caller` and `cache`) and runs `op`, until a run in which
// the failure did not fire. After each run that failed, `after_failure(n)` checks the
// failure path (result, message, nothing leaked) and undoes what `op` left. Returns the
// number of runs that failed: the matching allocations the operation makes.
int SweepAllocFailures(const std::function<void()> &op, const std::function<void(int n)> &after_failure,
		       const char *caller = nullptr, const char *cache = nullptr, int max_runs = 100000);

// Runs `fn` as a task named `comm` of a new process `process_name` (child of the first
// process) and waits for it to end.
void RunAsTask(const char *process_name, const char *comm, std::function<void()> fn);
// Runs `fn` as a task named `comm` of `proc` and waits for it.
void RunInProcess(struct process *proc, const char *comm, std::function<void()> fn);

// A task started now and joined by Join() or the destructor.
class TaskThread {
public:
	TaskThread(struct process *proc, const char *comm, std::function<void()> fn);
	~TaskThread();
	TaskThread(const TaskThread &) = delete;
	TaskThread &operator=(const TaskThread &) = delete;
	struct task_struct *task() const { return task_; }
	void Join();

private:
	struct task_struct *task_;
};

// A booted machine with a clear log, real-time clock and no armed fault; TearDown fails the
// test if the lock checker captured a report that the test did not clear, disarms the
// fault injector and releases the processes made through NewProcess.
class PlatformTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	// A process released at TearDown (its tasks must have been joined by then); `creator` as
	// for host_create_process.
	struct process *NewProcess(const char *name, struct process *parent = nullptr,
				   struct task_struct *creator = nullptr);
	// Capture lock-checker reports instead of failing (tests of the checker itself).
	void CaptureLockReports();
	std::vector<std::string> TakeLockReports(); // the captured reports, cleared

private:
	std::vector<struct process *> processes_;
	bool capturing_ = false;
};
