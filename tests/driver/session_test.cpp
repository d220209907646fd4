// The session registry: matching bios to sessions, collections and their users, failure
// texts, the small predicates, and the release of a half-built session record.
#include <string>
#include <vector>

#include "ct_fixture.h"

#include "chunk.h"

namespace {

// A registry of hand-made session records (no device behind them) on an empty list.
class RegistryTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		sema_init(&session_list_lock, 1);
		INIT_LIST_HEAD(&session_list_head);
		INIT_LIST_HEAD(&ct_list_head);
	}
	void TearDown() override
	{
		for (cow_session *cs : sessions_) {
			list_del(&cs->list);
			put_cow_session(cs);
		}
		PlatformTest::TearDown();
	}
	// Registers a session of sectors [start, start + nr] of disk (major, first_minor).
	cow_session *Add(int id, int major, int first_minor, sector_t start, sector_t nr)
	{
		cow_session *cs = alloc_cow_session();
		cs->dev = MKDEV(major, first_minor + 1);
		cs->major = major;
		cs->first_minor = first_minor;
		cs->part.start_sect = start;
		cs->part.nr_sects = nr;
		cs->clone_id = id;
		list_add_tail(&cs->list, &session_list_head);
		sessions_.push_back(cs);
		return cs;
	}
	// Ids of the sessions get_cow_sessions collects for a bio at `sector` of the disk;
	// checks that each node holds one user and that put_cow_sessions gives them back.
	std::vector<int> Collect(int major, int first_minor, sector_t sector)
	{
		gendisk disk = {};
		disk.major = major;
		disk.first_minor = first_minor;
		bio b = {};
		b.bi_disk = &disk;
		b.bi_iter.bi_sector = sector;
		LIST_HEAD(lh);
		std::vector<int> ids;

		down(&session_list_lock);
		sector_t n = get_cow_sessions(&b, &lh);
		up(&session_list_lock);
		session_node *sn;
		list_for_each_entry(sn, &lh, list) {
			ids.push_back(sn->cs->clone_id);
			EXPECT_EQ(get_users(sn->cs), 1u);
		}
		EXPECT_EQ(n, ids.size());
		put_cow_sessions(&lh);
		EXPECT_TRUE(list_empty(&lh));
		for (cow_session *cs : sessions_)
			EXPECT_EQ(get_users(cs), 0u);
		return ids;
	}
	int First(int major, int first_minor, sector_t sector)
	{
		gendisk disk = {};
		disk.major = major;
		disk.first_minor = first_minor;
		bio b = {};
		b.bi_disk = &disk;
		b.bi_iter.bi_sector = sector;
		cow_session *cs = get_cow_session(&b);
		return cs ? cs->clone_id : 0;
	}

	std::vector<cow_session *> sessions_;
};

// Two partitions of disk (8,0): sectors 2048..3047 and 3048..4047.
TEST_F(RegistryTest, BioMatchesByDiskAndRange)
{
	Add(1, 8, 0, 2048, 1000);
	Add(2, 8, 0, 3048, 1000);
	Add(3, 8, 16, 2048, 1000); // same range on another disk of the major

	struct Case {
		int major, first_minor;
		sector_t sector;
		std::vector<int> ids;
	} cases[] = {
		{8, 0, 2047, {}},
		{8, 0, 2048, {1}},
		{8, 0, 3047, {1}},
		{8, 0, 3048, {2}}, // one past the first partition is the second's only
		{8, 0, 4047, {2}},
		{8, 0, 4048, {}},
		{8, 0, 4049, {}},
		{8, 16, 2500, {3}},
		{9, 0, 2500, {}},
		{8, 1, 2500, {}}, // a partition's minor is not the disk's first minor
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "(" << c.major << "," << c.first_minor << ") sector " << c.sector);
		EXPECT_EQ(Collect(c.major, c.first_minor, c.sector), c.ids);
		EXPECT_EQ(First(c.major, c.first_minor, c.sector), c.ids.empty() ? 0 : c.ids[0]);
	}
}

// Two sessions of one device, in start order; a failed one is neither collected nor
// returned, a stopping one is not collected but still returned by get_cow_session.
TEST_F(RegistryTest, FailedAndStoppingSessionsInTheTwoLookups)
{
	cow_session *older = Add(1, 8, 0, 0, 1000);
	Add(2, 8, 0, 0, 1000);

	EXPECT_EQ(Collect(8, 0, 10), (std::vector<int>{1, 2}));
	EXPECT_EQ(First(8, 0, 10), 1);

	atomic_set(&older->sd, 1);
	EXPECT_EQ(Collect(8, 0, 10), (std::vector<int>{2}));
	EXPECT_EQ(First(8, 0, 10), 1);
	EXPECT_FALSE(is_valid_session(older));

	atomic_set(&older->sd, 0);
	invalidate_session(older, "TEST");
	EXPECT_EQ(Collect(8, 0, 10), (std::vector<int>{2}));
	EXPECT_EQ(First(8, 0, 10), 2);
	EXPECT_FALSE(is_valid_session(older));

	// get_all_sessions takes every registered session, whatever its state.
	LIST_HEAD(lh);
	down(&session_list_lock);
	EXPECT_EQ(get_all_sessions(&lh), 2);
	up(&session_list_lock);
	EXPECT_EQ(get_users(older), 1u);
	put_cow_sessions(&lh);
	EXPECT_EQ(get_users(older), 0u);
}

TEST_F(RegistryTest, LookupById)
{
	Add(4, 8, 0, 0, 10);
	cow_session *b = Add(7, 8, 0, 0, 10);
	EXPECT_EQ(get_cow_session_by_id(7), b);
	EXPECT_EQ(get_cow_session_by_id(5), nullptr);
	EXPECT_EQ(get_cow_session_by_id(0), nullptr);
}

// Both node allocations failing leave that session out, with its message; the walk goes
// on with the next session. One failure is covered by the retry.
TEST_F(RegistryTest, NodeAllocationFailures)
{
	Add(1, 8, 0, 0, 1000);
	Add(2, 8, 0, 0, 1000);

	host_fail_alloc(1, "get_session_node", nullptr);
	EXPECT_EQ(Collect(8, 0, 5), (std::vector<int>{1, 2}));
	EXPECT_TRUE(host_fail_alloc_fired());
	EXPECT_NO_LOG(3, "Could not allocate session node!");

	host_fail_alloc_times(1, 2, "get_session_node", nullptr);
	EXPECT_EQ(Collect(8, 0, 5), (std::vector<int>{2}));
	EXPECT_EQ(LogCount(3, "vyk: ERROR: Could not allocate session node!"), 1) << LogDump();
	// A write must not pass the left-out session uncopied: it is failed instead.
	EXPECT_TRUE(is_error(get_cow_session_by_id(1)));
	EXPECT_FALSE(is_error(get_cow_session_by_id(2)));
}

TEST_F(RegistryTest, UsersNeverGoBelowZero)
{
	cow_session *cs = Add(1, 8, 0, 0, 10);
	inc_users(cs);
	dec_users(cs);
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u);
	inc_users(cs);
	EXPECT_EQ(get_users(cs), 1u);
}

TEST_F(RegistryTest, FirstFailureTextWins)
{
	cow_session *cs = Add(1, 8, 0, 0, 10);
	cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);

	invalidate_session(cs, "NO THREADS");
	invalidate_session(cs, "FILE IO ERROR");
	EXPECT_STREQ(cs->errorMsg, "NO THREADS");
	EXPECT_EQ(atomic_read(&cs->error), 1);
	invalidate_session(nullptr, "IGNORED");

	// A text of 256 bytes or more fills the buffer without a terminating zero.
	cow_session *other = Add(2, 8, 0, 0, 10);
	other->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
	std::string long_text(300, 'x');
	invalidate_session(other, long_text.c_str());
	EXPECT_EQ(std::string(other->errorMsg, COW_ERROR_MSG_LEN), std::string(COW_ERROR_MSG_LEN, 'x'));
}

TEST_F(RegistryTest, CloseFilesFlag)
{
	cow_session *cs = Add(1, 8, 0, 0, 10);
	EXPECT_EQ(close_files(cs), 0);
	set_close_files(cs);
	set_close_files(cs);
	EXPECT_EQ(close_files(cs), 1);
	EXPECT_EQ(atomic_read(&cs->close_files), 2);
}

TEST(SessionHelpers, CalcTimeDiff)
{
	struct Case {
		timespec64 start, end, diff;
	} cases[] = {
		{{3, 200}, {5, 100}, {1, 1000000000 - 100}},
		{{7, 5}, {7, 5}, {0, 0}},
		{{1, 0}, {2, 500}, {1, 500}},
		{{0, 999999999}, {1, 0}, {0, 1}},
	};
	for (const Case &c : cases) {
		timespec64 start = c.start, end = c.end, diff = {-1, -1};
		calcTimeDiff(&start, &end, &diff);
		EXPECT_EQ(diff.tv_sec, c.diff.tv_sec);
		EXPECT_EQ(diff.tv_nsec, c.diff.tv_nsec);
	}
}

class TevProcessTest : public PlatformTest {};

TEST_F(TevProcessTest, CommandNamePrefix)
{
	struct Case {
		const char *comm;
		int tev;
	} cases[] = {{"tev", 1}, {"tevagent", 1}, {"te", 0}, {"xtev", 0}, {"", 0}, {"TEV", 0}};
	for (const Case &c : cases) {
		int got = -1;
		RunAsTask("agent", c.comm, [&] { got = is_tev_process(); });
		EXPECT_EQ(got, c.tev) << "comm \"" << c.comm << "\"";
	}
}

// put_cow_session on records built up to every step of a creation: exactly what exists
// is released (the heap back to where it was, the saved record's holder count and the
// device reference given back).
class ReleaseTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_EQ(init_mrf_hash(), 1);
		ASSERT_EQ(extent_init_slabs(), 1);
		host_partition parts[] = {{2048, 1000}};
		host_disk_config cfg = {};
		cfg.name = "vda";
		cfg.major = 252;
		cfg.minors = 16;
		cfg.capacity = 8192;
		cfg.partitions = parts;
		cfg.nr_partitions = 1;
		disk_ = host_disk_create(&cfg);
		ASSERT_NE(disk_, nullptr);
	}
	void TearDown() override
	{
		host_disk_remove(disk_);
		extent_destory_slabs();
		free_mrf_hash();
		PlatformTest::TearDown();
	}
	gendisk *disk_ = nullptr;
};

TEST_F(ReleaseTest, HalfBuiltRecordsReleaseWhatExists)
{
	// The disk is hooked, so every get_smrf finds the same saved record, and the test's own
	// count keeps it, so its count shows what each session gave back.
	saved_mrf *keep = get_smrf(disk_);
	ASSERT_NE(keep, nullptr);
	block_device *whole = bdget(disk_devt(disk_));
	ASSERT_EQ(set_mrf(keep, whole, PassOnHook), 0);
	// And a reference of its own keeps the partition's block device readable.
	block_device *held = bdget(MKDEV(252, 1));
	ASSERT_NE(held, nullptr);

	for (int steps = 0; steps <= 9; steps++) {
		SCOPED_TRACE(testing::Message() << "built " << steps << " members");
		struct host_mem_stats before = host_mem_stats();
		block_device *bdev = bdget(MKDEV(252, 1));
		ASSERT_NE(bdev, nullptr);
		int refs = bdev->bd_refcount;

		cow_session *cs = alloc_cow_session();
		ASSERT_NE(cs, nullptr);
		cs->bdev = bdev; // creation hands its reference to the record first
		if (steps > 0)
			cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
		if (steps > 1)
			cs->thread_info = alloc_io_thread_info();
		if (steps > 2)
			cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
		if (steps > 3)
			cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
		if (steps > 4)
			cs->smrf = get_smrf(disk_);
		if (steps > 5) {
			ASSERT_NE(init_extent_map(&cs->em), 0);
		}
		if (steps > 6) {
			ASSERT_EQ(init_spbm(&cs->copying, 126), 0);
		}
		if (steps > 7) {
			ASSERT_EQ(init_spbm(&cs->cowed, 126), 0);
		}
		if (steps > 8) {
			ASSERT_EQ(init_spbm(&cs->reading, 126), 0);
			ASSERT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
		}
		EXPECT_EQ(atomic_read(&keep->count), steps > 4 ? 2 : 1);

		put_cow_session(cs);

		struct host_mem_stats after = host_mem_stats();
		EXPECT_EQ(after.kmalloc_objects, before.kmalloc_objects);
		EXPECT_EQ(after.kvmalloc_blocks, before.kvmalloc_blocks);
		EXPECT_EQ(after.pages, before.pages);
		EXPECT_EQ(after.cache_objects, before.cache_objects);
		EXPECT_EQ(atomic_read(&keep->count), 1);
		EXPECT_EQ(bdev->bd_refcount, refs - 1);
	}
	EXPECT_EQ(unset_mrf(keep), 0);
	put_smrf(keep);
	bdput(whole);
	bdput(held);
}

TEST_F(ReleaseTest, NullRecordOnlyLogs)
{
	struct host_mem_stats before = host_mem_stats();
	put_cow_session(nullptr);
	EXPECT_LOG(3, "vyk: ERROR: put_cow_session: cs == NULL!");
	EXPECT_EQ(host_mem_stats().kmalloc_objects, before.kmalloc_objects);
}

} // namespace
