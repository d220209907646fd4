// Starting sessions through the control device as an agent does: the reply of a start,
// every refusal with its message and result, the failures inside the start and what they
// leave behind, and an allocation-failure sweep over the whole start command.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "session_fixture.h"

namespace {

using StartTest = SessionTest;

TEST_F(StartTest, StartRepliesWithTheSessionAndItsTimings)
{
	auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/snap");
	unsigned int freezes = host_fs_freeze_count(sb1_);
	time_t before = time(nullptr);
	ASSERT_EQ(Start(ssr.get()), (SysResult{0, 0})) << LogDump();

	EXPECT_EQ(ssr->id, 1);
	EXPECT_EQ(ssr->mode, USER_SPACE_FILE | CHANGE_TRACKING | SESSION_STARTED);
	EXPECT_EQ(ssr->active_sessions, 1);
	EXPECT_GE((time_t)ssr->time, before - 1);
	EXPECT_LE((time_t)ssr->time, time(nullptr) + 1);
	EXPECT_LT(ssr->nsec_get_freez, 1000000000u);
	EXPECT_LT(ssr->nsec_froze, 1000000000u);
	// The frozen phase is never shorter than the freeze itself.
	EXPECT_GE(ssr->sec_froze * 1000000000ull + ssr->nsec_froze,
		  ssr->sec_get_freez * 1000000000ull + ssr->nsec_get_freez);
	EXPECT_EQ(host_fs_freeze_count(sb1_), freezes + 1);
	EXPECT_LOG(6, "vyk: INFO: starting new session on device:(8,1).");
	EXPECT_LOG(6, "vyk: INFO: session started for device:(8,1) with session id: vyk1");
	EXPECT_TRUE(Hooked());
	EXPECT_EQ(disk_->queue->make_request_fn, &cow_request);
	EXPECT_EQ(Count(), 1);

	// The listing reports what the reply said.
	session_list sl[16];
	memset(sl, 0x5a, sizeof(sl));
	ASSERT_EQ(agent_->Ioctl(IOCTL_GET_VYK_LIST, sl), (SysResult{0, 0}));
	EXPECT_EQ(sl[0].id, 1);
	EXPECT_EQ(sl[0].time, ssr->time);
	EXPECT_EQ(sl[0].block_size, kBlock);
	EXPECT_EQ(sl[0].sec_get_freez, ssr->sec_get_freez);
	EXPECT_EQ(sl[0].nsec_get_freez, ssr->nsec_get_freez);
	EXPECT_EQ(sl[0].sec_froze, ssr->sec_froze);
	EXPECT_EQ(sl[0].nsec_froze, ssr->nsec_froze);
	EXPECT_EQ(sl[0].mode, USER_SPACE_FILE | CHANGE_TRACKING);
	EXPECT_EQ(sl[0].error, 0);
}

TEST_F(StartTest, SessionIsSizedForItsFileSystemAndPartition)
{
	struct Case {
		unsigned int block;
		unsigned int chunk_len;
	};
	const Case cases[] = {{1024, 128}, {2048, 64}, {4096, 32}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.block);
		int err = 0;
		sb2_ = host_mount(MKDEV(kDiskMajor, 2), c.block, &err);
		ASSERT_NE(sb2_, nullptr) << err;
		auto ssr = Request(kDiskMajor, 2, USER_SPACE_FILE | CHANGE_TRACKING, "/b/size");
		ASSERT_EQ(Start(ssr.get()), (SysResult{0, 0})) << LogDump();
		struct cow_session *cs = get_cow_session_by_id(ssr->id);
		ASSERT_NE(cs, nullptr);
		EXPECT_EQ(cs->dev, MKDEV(kDiskMajor, 2));
		EXPECT_EQ(cs->major, kDiskMajor);
		EXPECT_EQ(cs->first_minor, 0);
		EXPECT_EQ(cs->part.start_sect, kPart2Start);
		EXPECT_EQ(cs->part.nr_sects, kPart2Sectors);
		EXPECT_EQ(cs->blk_size, c.block);
		EXPECT_EQ(cs->chunk_len, c.chunk_len);
		// One bit more than whole blocks: the sector after the end has one too.
		EXPECT_EQ(cs->copying->bits, kPart2Sectors * 512 / c.block + 1);
		EXPECT_EQ(cs->cowed->bits, cs->copying->bits);
		EXPECT_EQ(cs->reading->bits, cs->copying->bits);
		EXPECT_EQ(cs->bfree, 123456u);
		EXPECT_STREQ(cs->other_info->device_name, "sda2");
		EXPECT_STREQ(cs->other_info->backing_device, "/dev/sdb1");
		ASSERT_NE(cs->cts, nullptr);
		EXPECT_EQ(cs->cts->start_sect, kPart2Start);
		EXPECT_EQ(cs->cts->nr_sects, kPart2Sectors);
		EXPECT_EQ(cs->cts->dev, MKDEV(kDiskMajor, 2));
		EXPECT_EQ(Stop(ssr->id), (SysResult{0, 0}));
		ASSERT_EQ(host_umount(sb2_), 0);
		sb2_ = nullptr;
	}
	// The three sessions shared one change-tracking range: same disk, same sectors.
	EXPECT_EQ(Ranges(), 1u);
}

// A request refused before any session exists: its result, its message, and nothing left.
struct Refusal {
	const char *name;
	int major, minor, mode;
	void (*edit)(snap_shot_request *);
	const char *message;
};

void NoEdit(snap_shot_request *) {}
void FullDeviceName(snap_shot_request *s) { memset(s->device_name, 'n', sizeof(s->device_name)); }
void FullDevicePath(snap_shot_request *s) { memset(s->device_path, 'p', sizeof(s->device_path)); }
void FullBackingFile(snap_shot_request *s) { memset(s->backing_file, 'b', sizeof(s->backing_file)); }
void FullBackingDev(snap_shot_request *s) { memset(s->backing_dev, 'd', sizeof(s->backing_dev)); }

const char *const kCreateFailed = "vyk: ERROR: could not create new session for device:";

TEST_F(StartTest, RefusedRequestsLeaveNothing)
{
	const int m = USER_SPACE_FILE | CHANGE_TRACKING;
	const Refusal cases[] = {
		{"snapshot device", 121, 1, m, NoEdit, "vyk: ERROR: Can not take snapshot of Vyk Device!"},
		// The formed number's major is 121 again.
		{"major wrapping to the snapshot major", 121 + 4096, 1, m, NoEdit,
		 "vyk: ERROR: Can not take snapshot of Vyk Device!"},
		{"minor spilling into the major", kDiskMajor, 0x100001, m, NoEdit, kCreateFailed},
		{"negative major", -1, 1, m, NoEdit, kCreateFailed},
		{"no such device", kDiskMajor, 9, m, NoEdit,
		 "vyk: ERROR: could not get block device info for (8,9)."},
		{"no mounted file system", kDiskMajor, 2, m, NoEdit,
		 "vyk: ERROR: please check that the device (8,2) is mounted!"},
		{"device name without terminator", kDiskMajor, 1, m, FullDeviceName, kCreateFailed},
		{"device path without terminator", kDiskMajor, 1, m, FullDevicePath, kCreateFailed},
		{"backing file without terminator", kDiskMajor, 1, m, FullBackingFile, kCreateFailed},
		{"backing device without terminator", kDiskMajor, 1, m, FullBackingDev, kCreateFailed},
	};
	struct host_mem_stats before = MemSnapshot();
	for (const Refusal &c : cases) {
		SCOPED_TRACE(c.name);
		LogClear();
		auto ssr = Request(c.major, c.minor, c.mode, "/b/snap");
		c.edit(ssr.get());
		EXPECT_EQ(Start(ssr.get()), (SysResult{-1, 1}));
		EXPECT_EQ(LogCount(3, c.message), 1) << LogDump();
		EXPECT_EQ(ssr->active_sessions, 0);
		EXPECT_EQ(ssr->mode & SESSION_STARTED, 0);
		EXPECT_FALSE(Hooked());
		EXPECT_EQ(Count(), 0);
		EXPECT_EQ(Ranges(), 0u);
		EXPECT_NO_LEAK(before);
	}
}

TEST_F(StartTest, SeventeenthSessionIsRefused)
{
	for (int i = 1; i <= 16; i++)
		ASSERT_EQ(Started(1, USER_SPACE_FILE, ("/b/s" + std::to_string(i)).c_str()), i);
	auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/s17");
	EXPECT_EQ(Start(ssr.get()), (SysResult{-1, 1}));
	EXPECT_LOG(3, "vyk: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!");
	EXPECT_EQ(ssr->active_sessions, 16);
	EXPECT_EQ(Count(), 16);

	// Stopping one makes room again, and its number is given out again.
	EXPECT_EQ(Stop(7), (SysResult{0, 0}));
	EXPECT_EQ(Start(ssr.get()), (SysResult{0, 0})) << LogDump();
	EXPECT_EQ(ssr->id, 7);
	EXPECT_EQ(ssr->active_sessions, 16);
}

TEST_F(StartTest, BackingFileInUseIsRefusedOnlyWithItsSuffix)
{
	auto first = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/snap");
	ASSERT_EQ(Start(first.get()), (SysResult{0, 0}));
	auto name = StringRequest(first->id);
	ASSERT_EQ(agent_->Ioctl(IOCTL_GET_BACKING_FILE, name.get()), (SysResult{0, 0}));
	EXPECT_STREQ(name->string, "/b/snap.cow_vyk1");

	auto clash = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/snap.cow_vyk1");
	EXPECT_EQ(Start(clash.get()), (SysResult{-1, 1}));
	EXPECT_EQ(clash->id, -2);
	EXPECT_LOG(3, "vyk: ERROR: Backing file `/b/snap.cow_vyk1' is already in use by another active session.");
	EXPECT_EQ(clash->active_sessions, 1);

	// The bare base name is a new name: the second session's stored name differs.
	auto again = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/snap");
	ASSERT_EQ(Start(again.get()), (SysResult{0, 0})) << LogDump();
	EXPECT_EQ(again->id, 2);
	name = StringRequest(2);
	ASSERT_EQ(agent_->Ioctl(IOCTL_GET_BACKING_FILE, name.get()), (SysResult{0, 0}));
	EXPECT_STREQ(name->string, "/b/snap.cow_vyk2");
}

TEST_F(StartTest, LongBackingFileNameIsCutToItsField)
{
	auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE, "");
	memset(ssr->backing_file, 'x', sizeof(ssr->backing_file) - 3);
	ASSERT_EQ(Start(ssr.get()), (SysResult{0, 0})) << LogDump();
	auto name = StringRequest(ssr->id, 'q');
	ASSERT_EQ(agent_->Ioctl(IOCTL_GET_BACKING_FILE, name.get()), (SysResult{0, 0}));
	std::string expect = std::string(sizeof(ssr->backing_file) - 3, 'x') + ".c";
	EXPECT_EQ(std::string(name->string), expect);
}

TEST_F(StartTest, StartWithoutUserSpaceFileFreezesThawsAndUnregisters)
{
	auto ssr = Request(kDiskMajor, 1, CHANGE_TRACKING, "/b/snap");
	unsigned int freezes = host_fs_freeze_count(sb1_);
	EXPECT_EQ(Start(ssr.get()), (SysResult{-1, 1}));
	EXPECT_LOG(3, "vyk: ERROR: Error: USER_SPACE_FILE was not set!");
	EXPECT_LOG(3, "vyk: ERROR: could not start new session for device:(8,1).");
	EXPECT_EQ(host_fs_freeze_count(sb1_), freezes + 1);
	EXPECT_EQ(sb1_->s_writers.frozen, SB_UNFROZEN);
	EXPECT_EQ(ssr->active_sessions, 0);
	EXPECT_EQ(Count(), 0);
	// Its hook and the change tracking it began are given back.
	EXPECT_FALSE(Hooked());
	EXPECT_EQ(Ranges(), 0u);
	char block[kBlock] = {1};
	EXPECT_EQ(host_fs_write(sb1_, 3, block), 0);

	// A later freeze really freezes again.
	ssr = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/snap");
	EXPECT_EQ(Start(ssr.get()), (SysResult{0, 0})) << LogDump();
	EXPECT_EQ(host_fs_freeze_count(sb1_), freezes + 2);
}

TEST_F(StartTest, FreezeFailureHooksNothing)
{
	// A file system already frozen by someone else cannot be frozen again.
	ASSERT_EQ(freeze_super(sb1_), 0);
	auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/snap");
	EXPECT_EQ(Start(ssr.get()), (SysResult{-1, 1}));
	EXPECT_EQ(thaw_super(sb1_), 0);
	EXPECT_LOG(3, "vyk: ERROR: could not freeze block device (8,1).");
	EXPECT_LOG(3, "vyk: ERROR: could not start new session for device:(8,1).");
	EXPECT_FALSE(Hooked());
	EXPECT_EQ(Smrf(), nullptr);
	EXPECT_EQ(Count(), 0);
	EXPECT_EQ(Ranges(), 0u);

	// The device's freeze count is balanced: the next start freezes and thaws for real.
	EXPECT_EQ(Start(ssr.get()), (SysResult{0, 0})) << LogDump();
	EXPECT_EQ(sb1_->s_writers.frozen, SB_UNFROZEN);
}

TEST_F(StartTest, FileSystemGoneSinceCreationFailsTheStart)
{
	auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/snap");
	down(&workLock);
	struct cow_session *cs = new_cow_session(ssr.get());
	ASSERT_NE(cs, nullptr);
	ASSERT_EQ(host_umount(sb1_), 0);
	sb1_ = nullptr;
	EXPECT_EQ(start_cow_session(cs), 1);
	EXPECT_LOG(3, "vyk: ERROR: could not freeze block device (8,1).");
	EXPECT_EQ(stop_cow_session(cs), 0);
	cts_undo_start(cs);
	put_cow_session(cs);
	up(&workLock);
	EXPECT_FALSE(Hooked());
	EXPECT_EQ(Count(), 0);
	EXPECT_EQ(get_session_count(), 0);
}

class NoFlushStartTest : public SessionTest {
	bool NoCacheFlush() override { return true; }
};

TEST_F(NoFlushStartTest, DeviceWithoutCacheFlushStarts)
{
	EXPECT_EQ(Started(1, USER_SPACE_FILE, "/b/snap"), 1);
	EXPECT_NO_LOG(3, "blkdev_issue_flush failed");
}

TEST_F(StartTest, StartAfterUnloadIsRefused)
{
	Started(1, USER_SPACE_FILE, "/b/snap");
	EXPECT_EQ(agent_->Ioctl(IOCTL_UNLOAD, nullptr), (SysResult{0, 0}));
	EXPECT_LOG(6, "vyk: INFO: vyk driver has been shutdown.");
	EXPECT_FALSE(Hooked());
	EXPECT_EQ(Count(), 0);

	auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/snap");
	EXPECT_EQ(Start(ssr.get()), (SysResult{-1, 1}));
	EXPECT_LOG(3, "vyk: ERROR: Driver is currently not accepting new Vyk sessions request.");

	// Removal runs the tear-down again and releases nothing twice.
	agent_->Close();
	LogClear();
	EXPECT_EQ(host_unload_module("vykdriver"), 0);
	EXPECT_EQ(LogCount(6, "vyk: INFO: vyk driver has been shutdown."), 1);
	EXPECT_LOG(6, "vyk: INFO: driver unloaded.");
}

// A copy of a request in memory the driver can read but not write: the reply of a start
// cannot be delivered. Unmapped at the end.
struct ReadOnlyRequest {
	static constexpr size_t kBytes = 4 * PAGE_SIZE;
	void *addr;
	explicit ReadOnlyRequest(const snap_shot_request *ssr)
	{
		addr = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (addr == MAP_FAILED)
			return;
		memcpy(addr, ssr, sizeof(*ssr));
		if (mprotect(addr, kBytes, PROT_READ)) {
			munmap(addr, kBytes);
			addr = MAP_FAILED;
		}
	}
	~ReadOnlyRequest()
	{
		if (addr != MAP_FAILED)
			munmap(addr, kBytes);
	}
};

TEST_F(StartTest, UndeliverableReplyUndoesTheStart)
{
	auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/snap");
	struct host_mem_stats before;
	{
		ReadOnlyRequest ro(ssr.get());
		ASSERT_NE(ro.addr, MAP_FAILED);
		before = MemSnapshot();
		EXPECT_EQ(agent_->Ioctl(IOCTL_START_VYK2, ro.addr), (SysResult{-1, 1}));
	}
	EXPECT_LOG(3, "vyk: ERROR: Could not copy snapshot request to user space.");
	EXPECT_LOG(6, "vyk: INFO: session started for device:(8,1) with session id: vyk1");
	EXPECT_EQ(Count(), 0);
	EXPECT_FALSE(Hooked());
	EXPECT_EQ(Ranges(), 0u);
	EXPECT_NO_LEAK(before);

	// Its number is free again.
	EXPECT_EQ(Started(1, USER_SPACE_FILE, "/b/snap"), 1);
}

TEST_F(StartTest, UndeliverableReplyBesideAnotherSessionKeepsItsRangeAsideUntilUnload)
{
	MountPart2();
	Started(2, USER_SPACE_FILE, "/b/other");
	auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/snap");
	{
		ReadOnlyRequest ro(ssr.get());
		ASSERT_NE(ro.addr, MAP_FAILED);
		EXPECT_EQ(agent_->Ioctl(IOCTL_START_VYK2, ro.addr), (SysResult{-1, 1}));
	}
	// The range was tracked while the session ran; a write in flight may still hold it
	// while the other session keeps the disk hooked, so it is freed only at unload.
	EXPECT_EQ(Ranges(), 0u);
	EXPECT_FALSE(list_empty(&ct_retired_head));
	EXPECT_EQ(atomic_read(&Smrf()->mapped), 1);
	EXPECT_EQ(Count(), 1);
	EXPECT_EQ(agent_->Ioctl(IOCTL_UNLOAD, nullptr), (SysResult{0, 0}));
	EXPECT_TRUE(list_empty(&ct_retired_head));
	EXPECT_FALSE(Hooked());
}

/*
 * Every allocation the start command makes, failed in turn: each failure answers -1 with
 * an error message and leaves nothing behind, neither memory nor hook nor session, and a
 * session already running on the other partition keeps its saved record's counts.
 */
void SweepStart(Agent *agent, bool other_running, struct saved_mrf *smrf, struct gendisk *disk,
		make_request_fn *fn_before)
{
	int mapped = smrf ? atomic_read(&smrf->mapped) : 0;
	int count = smrf ? atomic_read(&smrf->count) : 0;
	int fails = 0;

	agent->Run([&] {
		struct host_mem_stats before = MemSnapshot();
		int fd = agent->fd();
		auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/sweep");
		long ret = 0;
		int runs = SweepAllocFailures(
			[&] {
				LogClear();
				ret = sys_ioctl(fd, IOCTL_START_VYK2, (unsigned long)ssr.get());
				host_fail_alloc_disarm(); // the stop below is not swept
				if (ret == 0) {
					auto stop = Request(0, 0, 0, "");
					stop->id = ssr->id;
					EXPECT_EQ(sys_ioctl(fd, IOCTL_STOP_VYK, (unsigned long)stop.get()), 0);
				}
			},
			[&](int n) {
				SCOPED_TRACE("failing allocation " + std::to_string(n));
				EXPECT_EQ(ret, -1) << LogDump();
				EXPECT_TRUE(LogHas(3, "vyk: ERROR:")) << LogDump();
				EXPECT_EQ(disk->queue->make_request_fn, fn_before);
				int n_sessions = -1;
				EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VYK_LIST_COUNT, (unsigned long)&n_sessions), 0);
				EXPECT_EQ(n_sessions, other_running ? 1 : 0);
				if (smrf) {
					EXPECT_EQ(atomic_read(&smrf->mapped), mapped);
					EXPECT_EQ(atomic_read(&smrf->count), count);
				}
				EXPECT_NO_LEAK(before);
				fails++;
			});
		EXPECT_GT(runs, 10);
	});
	EXPECT_GT(fails, 0);
}

TEST_F(StartTest, AllocationFailureSweepOnAnUnhookedDisk)
{
	SweepStart(agent_.get(), false, nullptr, disk_, own_fn_);
	// The last run started and stopped its session: its change tracking lives on.
	EXPECT_EQ(Ranges(), 1u);
	EXPECT_TRUE(Hooked());
}

TEST_F(StartTest, AllocationFailureSweepBesideARunningSession)
{
	MountPart2();
	ASSERT_EQ(Started(2, USER_SPACE_FILE | CHANGE_TRACKING, "/b/other"), 1);
	struct saved_mrf *smrf = Smrf();
	ASSERT_NE(smrf, nullptr);
	SweepStart(agent_.get(), true, smrf, disk_, disk_->queue->make_request_fn);
	// The running session's range, and that of the last run's session.
	EXPECT_EQ(Ranges(), 2u);
}

} // namespace
