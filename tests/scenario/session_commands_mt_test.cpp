// The session commands besides the start, as an agent issues them: stops, the waits for
// the lent thread, the default request function, the backing-file hand-over, the queries,
// the last close and Unload.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "session_fixture.h"

namespace {

using CommandTest = SessionTest;

// Stopping is idempotent towards the caller: an id that names no session is a success, not an
// error. The reply still carries the live count, while the name sent in the request comes back as
// it was.
TEST_F(CommandTest, StopOfAnUnknownIdAnswersZero)
{
	Started(1, USER_SPACE_FILE, "/b/snap");
	for (int id : {0, 2, 255, 256, -1}) {
		SCOPED_TRACE(id);
		auto ssr = Request(0, 0, 0, "/kept");
		ssr->id = id;
		EXPECT_EQ(Stop(ssr.get()), (SysResult{0, 0}));
		EXPECT_EQ(ssr->active_sessions, 1);
		EXPECT_STREQ(ssr->backing_file, "/kept");
	}
	EXPECT_EQ(Count(), 1);
}

// The name returned is the one the driver stored, not the one requested: "/b/a" for session 1
// becomes "/b/a.cow_vyk1". An agent needs this reply to know which file to remove.
TEST_F(CommandTest, StopReturnsTheStoredNameAndTheCount)
{
	int a = Started(1, USER_SPACE_FILE, "/b/a");
	int b = Started(1, USER_SPACE_FILE, "/b/b");
	auto ssr = Request(0, 0, 0, "");
	ssr->id = a;
	EXPECT_EQ(Stop(ssr.get()), (SysResult{0, 0}));
	EXPECT_STREQ(ssr->backing_file, "/b/a.cow_vyk1");
	EXPECT_EQ(ssr->active_sessions, 1);
	EXPECT_LOG(6, "vyk: INFO: stopping vyk session vyk1.");
	EXPECT_LOG(6, "vyk: INFO: vyk session vyk1 stopped.");
	EXPECT_TRUE(Hooked()); // the second session still needs the hook
	// The record is reused as the first stop left it, with only the id changed, so the count of 0
	// below must come from the second stop.
	ssr->id = b;
	EXPECT_EQ(Stop(ssr.get()), (SysResult{0, 0}));
	EXPECT_EQ(ssr->active_sessions, 0);
	EXPECT_FALSE(Hooked());
	EXPECT_EQ(Smrf(), nullptr);
}

TEST_F(CommandTest, TwoPartitionsShareTheHookUntilTheLastStop)
{
	MountPart2();
	int a = Started(1, USER_SPACE_FILE, "/b/a");
	int b = Started(2, USER_SPACE_FILE, "/b/b");
	struct saved_mrf *smrf = Smrf();
	ASSERT_NE(smrf, nullptr);
	// Each session holds one share of the disk's saved request function. Two sessions on different
	// partitions of one disk therefore give one record with mapped at 2, and the hook goes only
	// when it falls to 0.
	EXPECT_EQ(atomic_read(&smrf->mapped), 2);

	EXPECT_EQ(Stop(a), (SysResult{0, 0}));
	EXPECT_TRUE(Hooked());
	EXPECT_EQ(Smrf(), smrf);
	EXPECT_EQ(atomic_read(&smrf->mapped), 1);
	// The second session is still found for writes of its partition.
	EXPECT_NE(get_cow_session_by_id(b), nullptr);

	EXPECT_EQ(Stop(b), (SysResult{0, 0}));
	EXPECT_FALSE(Hooked());
	// The queue must end up with the very function it had before the first start, not merely with
	// some function other than the driver's.
	EXPECT_EQ(disk_->queue->make_request_fn, own_fn_);
}

TEST_F(CommandTest, ChangeTrackingKeepsTheDiskHookedAfterTheStop)
{
	int id = Started(1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/ct");
	struct saved_mrf *smrf = Smrf();
	ASSERT_NE(smrf, nullptr);
	EXPECT_EQ(atomic_read(&smrf->mapped), 2); // the session's and the range's
	// The stop gives back only the session's share, 2 - 1 = 1. The range keeps its own, so writes
	// between two snapshots can still be recorded.
	EXPECT_EQ(Stop(id), (SysResult{0, 0}));
	EXPECT_TRUE(Hooked());
	EXPECT_EQ(atomic_read(&smrf->mapped), 1);
	ASSERT_EQ(Ranges(), 1u);
	struct ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);

	// The next session of the range finds the same record and maps nothing more for it.
	id = Started(1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/ct");
	EXPECT_EQ(Ranges(), 1u);
	EXPECT_EQ(get_cow_session_by_id(id)->cts, cts);
	// One share for the range plus one for the new session. A 3 here would mean the range was
	// mapped a second time, and the disk could then never be unhooked by matching releases.
	EXPECT_EQ(atomic_read(&smrf->mapped), 2);
}

TEST_F(CommandTest, FailedStartGivesBackAReEnabledRange)
{
	int id = Started(1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/ct");
	EXPECT_EQ(Stop(id), (SysResult{0, 0}));
	// This marks the range as having missed writes while no session uses it, which is the state
	// the failed start below must restore.
	EXPECT_EQ(agent_->Ioctl(IOCTL_ERROR_CTS, nullptr), (SysResult{0, 0}));
	struct ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);
	ASSERT_EQ(atomic_read(&cts->missed_write), 1);

	// A start that re-enables the range and then fails leaves it disabled, as it was.
	auto ssr = Request(kDiskMajor, 1, CHANGE_TRACKING, "/b/ct");
	// The request differs from the successful one above only in lacking USER_SPACE_FILE, and it is
	// refused with errno 1.
	EXPECT_EQ(Start(ssr.get()), (SysResult{-1, 1}));
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	EXPECT_EQ(Ranges(), 1u);
	EXPECT_TRUE(Hooked());
	change_record_usr_v2 rec[1];
	change_recrod_request_v2 crr = {0, -1, -1, rec};
	// A disabled range is not an error of the query: the command succeeds and says so through
	// tracking, so a caller has to look at that field before it relies on the records.
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_CHANGED_RECORDS_V2, &crr), (SysResult{0, 0}));
	EXPECT_EQ(crr.tracking, 0);
}

TEST_F(CommandTest, FailedStartBesideAnotherSessionFreesItsNewRange)
{
	MountPart2();
	Started(2, USER_SPACE_FILE, "/b/other");
	struct saved_mrf *smrf = Smrf();
	int count = atomic_read(&smrf->count);
	// Both the reference count and the memory figures are taken after the other session has
	// started, so that what that session holds is part of the baseline and only the failed start
	// is measured.
	struct host_mem_stats before = MemSnapshot();
	auto ssr = Request(kDiskMajor, 1, CHANGE_TRACKING, "/b/ct");
	EXPECT_EQ(Start(ssr.get()), (SysResult{-1, 1}));
	// The disk stays hooked by the other session; the range made for the failed one is
	// gone with everything it held.
	EXPECT_EQ(Ranges(), 0u);
	// The range must not have been moved to the retired list either, since an entry there would
	// still hold its memory.
	EXPECT_TRUE(list_empty(&ct_retired_head));
	EXPECT_EQ(atomic_read(&smrf->mapped), 1);
	EXPECT_EQ(atomic_read(&smrf->count), count);
	EXPECT_NO_LEAK(before);
}

TEST_F(CommandTest, ThreadWaitTimeoutWithoutThreadTimesOut)
{
	int id = Started(1, USER_SPACE_FILE, "/b/snap");
	// At this speed the 30000 ms timeout passes in about 30 ms of real time. The speed is set back
	// to 1 before the final stop.
	host_set_clock_speed(1000);
	auto ssr = Request(0, 0, 0, "");
	ssr->id = id;
	EXPECT_EQ(agent_->Ioctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), (SysResult{-1, 1}));
	EXPECT_LOG(3, "vyk: ERROR: Backing thread for session 1 did not start after 30000 msecs!");
	// The waiter's user is given back: the session stops.
	EXPECT_EQ(get_users(get_cow_session_by_id(id)), 0u);

	LogClear();
	// An unknown id gives the same result as a timeout, but without a message and without a wait.
	// The log is the only thing that tells the two apart.
	ssr->id = 9;
	EXPECT_EQ(agent_->Ioctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), (SysResult{-1, 1}));
	EXPECT_NO_LOG(3, "vyk: ERROR:");
	host_set_clock_speed(1);
	EXPECT_EQ(Stop(id), (SysResult{0, 0}));
}

// The return value is reversed from what one might expect: 0 means there was nothing to shut down,
// and -1 with errno 1 means a session without threads was found and has been stopped.
TEST_F(CommandTest, NoThreadShutdownStopsASessionWithoutThread)
{
	int id = Started(1, USER_SPACE_FILE, "/b/snap");
	auto ssr = Request(0, 0, 0, "");
	ssr->id = 9;
	EXPECT_EQ(agent_->Ioctl(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), (SysResult{0, 0}));
	EXPECT_EQ(Count(), 1);

	ssr->id = id;
	EXPECT_EQ(agent_->Ioctl(IOCTL_NO_THREAD_SHUTDOWN, ssr.get()), (SysResult{-1, 1}));
	EXPECT_LOG(3, "vyk: ERROR: vyk session vyk1 had no threads running, shutting down!");
	EXPECT_LOG(6, "vyk: INFO: vyk session vyk1 stopped.");
	EXPECT_EQ(Count(), 0);
	EXPECT_FALSE(Hooked());
}

// Tasks waiting for workLock.
size_t WorkLockWaiters()
{
	size_t n = 0;
	struct list_head *pos;
	// The semaphore's inner spinlock keeps the wait list from changing during the walk. workLock
	// itself is not taken, so the count can be read while a test holds it.
	raw_spin_lock(&workLock.lock);
	list_for_each(pos, &workLock.wait_list) n++;
	raw_spin_unlock(&workLock.lock);
	return n;
}

// This has no timeout, so call it only while workLock is held and after the tasks that will queue
// for it have been started.
void WaitForWorkLockWaiters(size_t n)
{
	while (WorkLockWaiters() < n)
		usleep(100);
}

/*
 * The session without thread is stopped by another command, and a new session gets its
 * number, between NoThreadShutdown's lookup and its stop: the new session, which the
 * command never looked at, keeps running.
 */
TEST_F(CommandTest, NoThreadShutdownStopsOnlyTheSessionItFound)
{
	int id = Started(1, USER_SPACE_FILE, "/b/old");
	auto ssr = Request(0, 0, 0, "");
	ssr->id = id;
	auto fresh = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/new");
	// Holding the lock here parks both tasks in a known order before either can act. The order
	// comes from waiting for one queued task before starting the second.
	down(&workLock);
	// The command waits for workLock; behind it waits the task that replaces the session.
	struct task_struct *shutdown = agent_->Start([&] {
		EXPECT_EQ(sys_ioctl(agent_->fd(), IOCTL_NO_THREAD_SHUTDOWN, (unsigned long)ssr.get()), -1);
	});
	WaitForWorkLockWaiters(1);
	struct task_struct *replace = agent_->Start([&] {
		down(&workLock);
		struct cow_session *old = get_cow_session_by_id(id);
		// The shutdown command is ahead in the queue and may already have removed the session, so
		// finding none is a valid outcome here.
		if (old) {
			down(&session_list_lock);
			// The session leaves the list under the list's own lock first, so that lookups stop
			// finding it. Only then is it stopped, and the put comes last because the stop still
			// uses the pointer.
			list_del_init(&old->list);
			up(&session_list_lock);
			stop_cow_session(old);
			put_cow_session(old);
		}
		// Starting the new session within the same hold of workLock keeps other commands that take
		// the lock from coming between the stop and the start.
		struct cow_session *cs = ioctl_start_vyk_session(fresh.get());
		EXPECT_NE(cs, nullptr) << LogDump();
		up(&workLock);
	});
	WaitForWorkLockWaiters(2);
	up(&workLock);
	agent_->Join(shutdown);
	agent_->Join(replace);

	// The test proves something only if the number was really reused. With equal ids, the base
	// name "/b/new" is what shows which of the two sessions survived.
	EXPECT_EQ(fresh->id, id);
	EXPECT_EQ(Count(), 1) << LogDump();
	auto name = StringRequest(id);
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_BACKING_FILE, name.get()), (SysResult{0, 0}));
	EXPECT_STREQ(name->string, "/b/new.cow_vyk1");
	auto err = StringRequest(id);
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_SESSION_ERROR, err.get()), (SysResult{0, 0}));
	EXPECT_STREQ(err->string, "");
}

TEST_F(CommandTest, SetDefaultRequestFnAcceptsOnlyTheStartOfTheFunction)
{
	const long printk_addr = (long)kallsyms_lookup_name("printk");
	// The command takes an address as its distance from printk. With printk at 0x1000 and the
	// function at 0x1400, the offset is 0x400. A function below printk gives a negative distance,
	// which wraps in the u64 and wraps back when printk's address is added.
	const long good = (long)kallsyms_lookup_name("blk_mq_make_request");
	ASSERT_NE(printk_addr, 0);
	ASSERT_NE(good, 0);
	char inside[64];
	// An address one byte into the function still resolves to its name, so a check by name alone
	// would accept it. The message shows that the address itself is compared too.
	snprintf(inside, sizeof(inside), "(%#lx) instead of (blk_mq_make_request)", good + 1);
	struct Case {
		const char *name;
		u64 offset;
		SysResult result;
		const char *message;
	};
	const Case cases[] = {
		{"zero", 0, {-1, 22}, "vyk: ERROR: invalid default request function address"},
		{"another function", (u64)((long)&generic_make_request - printk_addr), {-1, 22},
		 "vyk: ERROR: invalid default request fn ("},
		{"inside the function", (u64)(good + 1 - printk_addr), {-1, 22}, inside},
		{"the function", (u64)(good - printk_addr), {0, 0},
		 "vyk: INFO: setting default request function"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogClear();
		u64 offset = c.offset;
		// A refused address must leave the earlier setting in place, whatever it was. The cases
		// run in order and only the last one changes it.
		make_request_fn *fn_before = default_request_fn;
		EXPECT_EQ(agent_->Ioctl(IOCTL_SET_DEFAULT_REQUEST_FN, &offset), c.result);
		EXPECT_LOG(c.result.ret ? 3 : 6, c.message);
		if (c.result.ret) {
			EXPECT_EQ(default_request_fn, fn_before);
		} else {
			EXPECT_EQ((long)default_request_fn, good);
		}
	}
	// Address 8 cannot be read, and that failure has its own errno: 12, where a readable but wrong
	// offset gives 22.
	EXPECT_EQ(agent_->Ioctl(IOCTL_SET_DEFAULT_REQUEST_FN, (void *)8), (SysResult{-1, 12}));
	EXPECT_LOG(3, "vyk: ERROR: could not copy default_request_fn_addr from user space.");
}

// The result is 1 for a well-formed record and for an unreadable one alike. Being positive it sets
// no errno, so only the log reveals the failed copy.
TEST_F(CommandTest, SetCowFileAnswersOne)
{
	set_cow_file scf = {};
	scf.id = 1;
	scf.fd = 3;
	strcpy(scf.backing_file, "/b/snap");
	EXPECT_EQ(agent_->Ioctl(IOCTL_SET_COW_FILE, &scf), (SysResult{1, 0}));
	EXPECT_EQ(agent_->Ioctl(IOCTL_SET_COW_FILE, (void *)8), (SysResult{1, 0}));
	EXPECT_LOG(3, "vyk: ERROR: Could not copy set file requset from user space.");
}

TEST_F(CommandTest, ListingsReportTheSessionsInStartOrder)
{
	MountPart2();
	Started(1, USER_SPACE_FILE, "/b/a");
	Started(2, USER_SPACE_FILE | CHANGE_TRACKING, "/b/b");
	Started(1, USER_SPACE_FILE, "/b/c");
	EXPECT_EQ(Count(), 3);

	// GetVykList: entries past the last session come back as sent, and so does every
	// changed_blocks.
	session_list sl[16];
	// The fill pattern makes each byte the driver writes visible. An untouched 64-bit field reads
	// back as eight bytes of 0x5a.
	memset(sl, 0x5a, sizeof(sl));
	ASSERT_EQ(agent_->Ioctl(IOCTL_GET_VYK_LIST, sl), (SysResult{0, 0}));
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(sl[i].id, i + 1);
		EXPECT_EQ(sl[i].changed_blocks, 0x5a5a5a5a5a5a5a5aull);
	}
	EXPECT_EQ(sl[1].mode, USER_SPACE_FILE | CHANGE_TRACKING);
	session_list sent;
	// Filling by memset sets padding bytes as well, which lets whole entries be compared with
	// memcmp.
	memset(&sent, 0x5a, sizeof(sent));
	for (int i = 3; i < 16; i++)
		EXPECT_EQ(memcmp(&sl[i], &sent, sizeof(sent)), 0) << i;

	// GetVykList2: at most size entries, unfilled ones zeroed, nothing written past them.
	struct Case {
		int size;
		SysResult result;
		int filled;
	};
	// With three sessions, size 5 gives entries 0 to 2 filled, 3 and 4 zeroed, and 5 to 15 as
	// sent. Size 0 succeeds and writes nothing, while -1 fails at the allocation.
	const Case cases[] = {{1, {0, 0}, 1}, {5, {0, 0}, 3}, {0, {0, 0}, 0}, {-1, {-1, 1}, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		LogClear();
		memset(sl, 0x5a, sizeof(sl));
		session_list_request slr = {c.size, sl};
		EXPECT_EQ(agent_->Ioctl(IOCTL_GET_VYK_LIST2, &slr), c.result);
		// A negative size counts as nothing written, so the last loop then checks the whole array.
		int written = c.size > 0 ? c.size : 0;
		for (int i = 0; i < c.filled; i++)
			EXPECT_EQ(sl[i].id, i + 1);
		for (int i = c.filled; i < written; i++)
			EXPECT_EQ(sl[i].id, 0);
		for (int i = written; i < 16; i++)
			EXPECT_EQ(memcmp(&sl[i], &sent, sizeof(sent)), 0) << i;
		if (c.result.ret) {
			EXPECT_LOG(3, "vyk: ERROR: Could not allocate session list.");
		}
	}
}

TEST_F(CommandTest, DeviceAndStringQueries)
{
	int id = Started(1, USER_SPACE_FILE, "/b/snap");

	// GetVykDev: the session of a device, or -1 with the record untouched.
	auto ssr = Request(kDiskMajor, 1, 0, "");
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_VYK_DEV, ssr.get()), (SysResult{0, 0}));
	EXPECT_EQ(ssr->id, id);
	ssr = Request(kDiskMajor, 2, 0, "");
	// The marker 77 shows that a failed lookup does not write the id back.
	ssr->id = 77;
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_VYK_DEV, ssr.get()), (SysResult{-1, 1}));
	EXPECT_EQ(ssr->id, 77);

	struct Case {
		const char *name;
		unsigned int cmd;
		int id;
		SysResult result;
		const char *text;
	};
	const Case cases[] = {
		{"device path", IOCTL_GET_DEV_PATH, id, {0, 0}, "/dev/sda1"},
		{"backing file", IOCTL_GET_BACKING_FILE, id, {0, 0}, "/b/snap.cow_vyk1"},
		{"healthy error", IOCTL_GET_SESSION_ERROR, id, {0, 0}, ""},
		{"no session's path", IOCTL_GET_DEV_PATH, 5, {-1, 1}, nullptr},
		{"no session's backing file", IOCTL_GET_BACKING_FILE, 5, {-1, 1}, nullptr},
		{"no session's error", IOCTL_GET_SESSION_ERROR, 5, {0, 0}, "NO ERROR"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		auto gs = StringRequest(c.id, 'q');
		EXPECT_EQ(agent_->Ioctl(c.cmd, gs.get()), c.result);
		if (!c.text) {
			// Copied back unchanged.
			EXPECT_EQ(gs->string[0], 'q');
			EXPECT_EQ(gs->string[4095], 'q');
			continue;
		}
		EXPECT_STREQ(gs->string, c.text);
		size_t len = strlen(c.text);
		if (c.cmd != IOCTL_GET_SESSION_ERROR) {
			// Index len holds the terminating zero, so len + 1 is the first byte past the copy.
			// For "/dev/sda1" the zero is at 9 and byte 10 is still 'q'.
			EXPECT_EQ(gs->string[len + 1], 'q'); // the bytes after the text are the caller's
		} else {
			// The error query writes a fixed length instead: 256 bytes for a session that exists,
			// and the whole 4096-byte string for "NO ERROR".
			size_t zeroed = c.id == id ? 256 : 4096;
			for (size_t i = len; i < zeroed; i++)
				ASSERT_EQ(gs->string[i], 0) << i;
			if (zeroed < 4096) {
				EXPECT_EQ(gs->string[256], 'q');
			}
		}
	}

	// A failed session's text; ListLokcs has nothing to say of a session without thread.
	invalidate_session(get_cow_session_by_id(id), "NO THREADS");
	auto gs = StringRequest(id, 'q');
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_SESSION_ERROR, gs.get()), (SysResult{0, 0}));
	EXPECT_STREQ(gs->string, "NO THREADS");
	session_list sl[16] = {};
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_VYK_LIST, sl), (SysResult{0, 0}));
	EXPECT_NE(sl[0].error, 0);
	LogClear();
	EXPECT_EQ(agent_->Ioctl(IOCTL_LIST_LOKCS, nullptr), (SysResult{0, 0}));
	EXPECT_NO_LOG(6, "SESSION");
}

// A session fails while an agent reads its error text: the query sees no text or the
// whole first reason, never a part of it.
TEST_F(CommandTest, SessionErrorReadBesideTheFailure)
{
	const char *const reason = "COPY BLOCK ENDIO READ ERROR";
	int id = Started(1, USER_SPACE_FILE, "/b/snap");
	std::atomic<int> reads{0};
	std::atomic<bool> stop{false};
	Agent querier("agent");
	ASSERT_GE(querier.Open().ret, 0);
	struct task_struct *q = querier.Start([&] {
		while (!stop) {
			// A fresh record on each pass keeps the text of an earlier read from being taken for
			// the current one.
			auto gs = StringRequest(id, 'q');
			EXPECT_EQ(sys_ioctl(querier.fd(), IOCTL_GET_SESSION_ERROR, (unsigned long)gs.get()), 0);
			std::string text(gs->string);
			EXPECT_TRUE(text.empty() || text == reason) << text;
			reads++;
		}
	});
	// Ten finished reads show that the querier is running before the session fails. Ten more
	// afterwards make sure it also reads past the change.
	while (reads < 10)
		usleep(100);
	invalidate_session(get_cow_session_by_id(id), reason);
	int seen = reads;
	while (reads < seen + 10)
		usleep(100);
	stop = true;
	querier.Join(q);
	querier.Close();
	auto gs = StringRequest(id);
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_SESSION_ERROR, gs.get()), (SysResult{0, 0}));
	EXPECT_STREQ(gs->string, reason);
}

TEST_F(CommandTest, UnreadableRecordsFailWithTheirMessages)
{
	// The page is mapped but allows no access, so copies in either direction fail.
	void *hole = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(hole, MAP_FAILED);
	struct Case {
		unsigned int cmd;
		SysResult result;
		const char *message;
	};
	// The last two commands have no message because they fail silently: the caller sees -1 and the
	// log stays empty.
	const Case cases[] = {
		{IOCTL_START_VYK2, {-1, 1}, "vyk: ERROR: Could not copy snapshot request from user space."},
		{IOCTL_STOP_VYK, {-1, 1}, "vyk: ERROR: Could not copy snapshot request from user space."},
		{IOCTL_GET_VYK_DEV, {-1, 1}, "vyk: ERROR: Could not copy snapshot request from user space."},
		{IOCTL_THREAD_WAIT_TIMEOUT, {-1, 1}, "vyk: ERROR: Could not copy snapshot request from user space."},
		{IOCTL_NO_THREAD_SHUTDOWN, {-1, 1}, "vyk: ERROR: Could not copy snapshot request from user space."},
		{IOCTL_GET_DEV_PATH, {-1, 1}, "vyk: ERROR: Could not copy string request from user space."},
		{IOCTL_GET_BACKING_FILE, {-1, 1}, "vyk: ERROR: Could not copy string request from user space."},
		{IOCTL_GET_SESSION_ERROR, {-1, 1}, "vyk: ERROR: Could not copy string request from user space."},
		{IOCTL_GET_VYK_LIST2, {-1, 1}, "vyk: ERROR: Could not copy session list requset from user space."},
		{IOCTL_GET_VYK_LIST, {-1, 1}, nullptr},
		{IOCTL_GET_VYK_LIST_COUNT, {-1, 1}, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cmd);
		LogClear();
		EXPECT_EQ(agent_->Ioctl(c.cmd, hole), c.result);
		if (c.message) {
			EXPECT_LOG(3, c.message);
		} else {
			EXPECT_NO_LOG(3, "vyk: ERROR:");
		}
	}
	munmap(hole, PAGE_SIZE);
}

TEST_F(CommandTest, InterruptedWaitForTheWorkLockStartsAndStopsNothing)
{
	int id = Started(1, USER_SPACE_FILE, "/b/snap");
	down(&workLock);
	agent_->Run([&] {
		// The signal is pending before the ioctl begins, so its wait for workLock, held by the
		// test, is broken off instead of blocking for good. It is sent again before the stop for
		// the same reason.
		send_sig(SIGUSR1, current, 0);
		auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/other");
		// The value -7 cannot be a real count, so the 1 read back must have been written by the
		// driver even though the start failed.
		ssr->active_sessions = -7;
		EXPECT_EQ(sys_ioctl(agent_->fd(), IOCTL_START_VYK2, (unsigned long)ssr.get()), -1);
		EXPECT_EQ(ssr->active_sessions, 1); // the reply is still written back
		send_sig(SIGUSR1, current, 0);
		auto stop = Request(0, 0, 0, "");
		stop->id = id;
		EXPECT_EQ(sys_ioctl(agent_->fd(), IOCTL_STOP_VYK, (unsigned long)stop.get()), -1);
		EXPECT_EQ(stop->active_sessions, 1);
	});
	up(&workLock);
	EXPECT_NO_LOG(3, "vyk: ERROR:");
	EXPECT_EQ(Count(), 1);
}

TEST_F(CommandTest, TwoLentThreadsLetTwoWaitsThroughAtOnce)
{
	int id = Started(1, USER_SPACE_FILE, "/b/snap");
	BackingFile backing;
	ASSERT_GE(backing.fd, 0);
	std::vector<char> buf(1 << 16);
	zt_thread_info ti = {1, id, backing.fd, (int)buf.size(), (unsigned long)buf.data()};
	auto ssr = Request(0, 0, 0, "");
	ssr->id = id;
	// The first thread serves and stays until the stop; the second, a surplus one,
	// returns at once. Each arrival lets one wait through.
	struct task_struct *serving = agent_->Start(
		[&] { EXPECT_EQ(sys_ioctl(agent_->fd(), IOCTL_RUN_IO_THREAD, (unsigned long)&ti), 0); });
	// This wait also fixes the order of the threads: it returns only once the first has arrived.
	// Were the second call to become the serving thread, it would not return before the stop.
	EXPECT_EQ(agent_->Ioctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), (SysResult{0, 0}));
	agent_->Run([&] { EXPECT_EQ(sys_ioctl(agent_->fd(), IOCTL_RUN_IO_THREAD, (unsigned long)&ti), 0); });
	EXPECT_EQ(agent_->Ioctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr.get()), (SysResult{0, 0}));
	EXPECT_EQ(atomic_read(&get_cow_session_by_id(id)->thread_info->io_threads_started), 2);
	// The stop has to come before the join, because the serving thread leaves the driver only when
	// its session ends.
	EXPECT_EQ(Stop(id), (SysResult{0, 0}));
	agent_->Join(serving);
}

TEST_F(CommandTest, LastCloseDisablesTheRunningSessionsRanges)
{
	int id = Started(1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/ct");
	struct ct_session *cts = get_cow_session_by_id(id)->cts;
	ASSERT_NE(cts, nullptr);
	Agent second("agent");
	ASSERT_GE(second.Open().ret, 0);
	// The first agent still has the device open, so this close is not the last one and the range
	// stays enabled.
	second.Close();
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	agent_->Close();
	// With no agent left, the range is marked as having missed writes although its session is
	// still running. A later incremental backup therefore cannot rely on its records.
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_NO_LOG(6, "CTS has been disabled");
	ASSERT_GE(agent_->Open().ret, 0);
}

} // namespace
