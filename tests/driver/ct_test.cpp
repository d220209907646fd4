// Change-tracking ranges: lookups by bio and by session, start, disabling and
// re-enabling, the last-close marking, the mapping a range holds on its disk across
// sessions and a stale saved record, and the release at unload.
#include <string>
#include <vector>

#include "ct_fixture.h"

namespace {

class RangeTest : public ChangeTrackingTest {
protected:
	ct_session *Lookup(gendisk *disk, sector_t sector)
	{
		bio b = WriteBio(disk, sector, 4096);
		down(&session_list_lock);
		ct_session *cts = get_cts_session_bio(&b);
		up(&session_list_lock);
		return cts;
	}
};

// The whole disk (8,0) is tracked first, its partition (8,1) second: the first started
// range that holds the sector decides, also when it is disabled.
TEST_F(RangeTest, FirstStartedRangeDecides)
{
	gendisk *sda = Disk(8, 0);
	gendisk *sdb = Disk(8, 16);
	ct_session *whole = Range(8, 0, 0, 0, 10000);
	ct_session *part = Range(8, 0, 1, 2048, 1000);
	ct_session *other = Range(8, 16, 17, 100, 50);

	struct Case {
		gendisk *disk;
		sector_t sector;
		ct_session *want;
	} cases[] = {
		{sda, 0, whole}, {sda, 2500, whole}, {sda, 9999, whole}, {sda, 10000, nullptr},
		{sdb, 99, nullptr}, {sdb, 100, other}, {sdb, 149, other},
		{sdb, 150, nullptr}, // the first sector past the range is not its own
	};
	for (const Case &c : cases)
		EXPECT_EQ(Lookup(c.disk, c.sector), c.want) << "disk (" << c.disk->major << ","
							    << c.disk->first_minor << ") sector " << c.sector;

	cts_set_error(whole);
	EXPECT_EQ(Lookup(sda, 2500), nullptr); // the partition matches too, but is not asked
	cts_clear_error(whole);
	EXPECT_EQ(Lookup(sda, 2500), whole);
	(void)part;
}

TEST_F(RangeTest, LookupBySessionRange)
{
	ct_session *part = Range(8, 0, 1, 2048, 1000);
	cow_session *cs = alloc_cow_session();
	cs->major = 8;
	cs->first_minor = 0;
	cs->part.start_sect = 2048;
	cs->part.nr_sects = 1000;

	cts_set_error(part);
	EXPECT_EQ(get_cts_session_cs(cs), part); // found whatever its flag
	cs->part.nr_sects = 2000;                // a resized partition is another range
	EXPECT_EQ(get_cts_session_cs(cs), nullptr);
	cs->part.nr_sects = 1000;
	cs->first_minor = 16;
	EXPECT_EQ(get_cts_session_cs(cs), nullptr);
	put_cow_session(cs);
}

TEST_F(RangeTest, PopulateCopiesTheSessionRange)
{
	cow_session *cs = alloc_cow_session();
	cs->dev = MKDEV(8, 2);
	cs->major = 8;
	cs->first_minor = 0;
	cs->part.start_sect = 4096;
	cs->part.nr_sects = 777;
	ct_session *cts = alloc_cts_session();
	atomic_set(&cts->missed_write, 1);
	atomic_set(&cts->started, 1);
	atomic_set(&cts->reset, 1);
	atomic_set(&cts->mapped, 1);

	populate_cts_cs(cs, cts);
	EXPECT_EQ(cts->dev, MKDEV(8, 2));
	EXPECT_EQ(cts->major, 8);
	EXPECT_EQ(cts->first_minor, 0);
	EXPECT_EQ(cts->start_sect, 4096u);
	EXPECT_EQ(cts->nr_sects, 777u);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(atomic_read(&cts->started), 0);
	EXPECT_EQ(atomic_read(&cts->reset), 0);
	EXPECT_EQ(atomic_read(&cts->mapped), 1); // not populate's business
	populate_cts_cs(cs, nullptr);
	populate_cts_cs(nullptr, cts);
	kfree(cts);
	put_cow_session(cs);
}

TEST_F(RangeTest, StartJoinsTheListOnce)
{
	ct_session *a = Range(8, 0, 1, 0, 10);
	down(&session_list_lock);
	start_cts(a);
	up(&session_list_lock);
	ct_session *b = Range(8, 0, 2, 10, 10, /*started=*/false);
	atomic_set(&b->reset, 1);
	down(&session_list_lock);
	start_cts(b);
	up(&session_list_lock);

	// a is listed once; b counts as started without joining.
	EXPECT_EQ(ct_list_head.next, &a->list);
	EXPECT_EQ(a->list.next, &ct_list_head);
	EXPECT_EQ(atomic_read(&b->started), 1);
	unlisted_.clear();
	kfree(b);
}

// ErrorCTS: every started range logs once and is disabled; an unstarted one is left.
TEST_F(RangeTest, ErrorAllDisablesStartedRanges)
{
	gendisk *sda = Disk(8, 0);
	ct_session *a = Range(8, 0, 1, 2048, 1000);
	ct_session *b = Range(8, 0, 2, 4096, 1000);
	ct_session *unstarted = Range(8, 0, 3, 8192, 1000, /*started=*/false);
	EXPECT_EQ(any_cts_has_error(), 0);

	error_all_cts();
	EXPECT_EQ(LogCount(6, "vyk: INFO: CTS has been disabled 8.0[2048+1000]"), 1) << LogDump();
	EXPECT_EQ(LogCount(6, "vyk: INFO: CTS has been disabled 8.0[4096+1000]"), 1);
	EXPECT_EQ(LogCount(6, "CTS has been disabled"), 2);
	EXPECT_EQ(atomic_read(&a->missed_write), 1);
	EXPECT_EQ(atomic_read(&b->missed_write), 1);
	EXPECT_EQ(atomic_read(&unstarted->missed_write), 0);
	EXPECT_EQ(any_cts_has_error(), 1);
	EXPECT_EQ(Lookup(sda, 2100), nullptr);
	EXPECT_EQ(Lookup(sda, 4100), nullptr);

	// Disabling again logs again; re-enabling one range leaves the other disabled.
	cts_set_error(a);
	EXPECT_EQ(LogCount(6, "CTS has been disabled 8.0[2048+1000]"), 2);
	cts_clear_error(a);
	EXPECT_EQ(Lookup(sda, 2100), a);
	EXPECT_EQ(any_cts_has_error(), 1);
	cts_clear_error(b);
	EXPECT_EQ(any_cts_has_error(), 0);
	cts_set_error(nullptr);
	cts_clear_error(nullptr);
}

// Last close: only the ranges of registered sessions are marked, silently.
TEST_F(RangeTest, LastCloseMarksRangesOfRunningSessions)
{
	ct_session *running = Range(8, 0, 1, 2048, 1000);
	ct_session *ended = Range(8, 0, 2, 4096, 1000);
	Session(1, running);
	Session(2, nullptr); // a session without change tracking

	clear_all_cts();
	EXPECT_EQ(atomic_read(&running->missed_write), 1);
	EXPECT_EQ(atomic_read(&ended->missed_write), 0);
	EXPECT_NO_LOG(-1, "CTS has been disabled");
}

// Ranges on a real disk: the disk's saved record, the hook and the mapping counts.
class MappingTest : public ChangeTrackingTest {
protected:
	void SetUp() override
	{
		ChangeTrackingTest::SetUp();
		disk_ = MakeDisk("vda", 252);
		ASSERT_NE(disk_, nullptr);
		own_fn_ = disk_->queue->make_request_fn;
	}
	void TearDown() override
	{
		ChangeTrackingTest::TearDown();
		for (gendisk *d : real_disks_)
			host_disk_remove(d);
	}
	gendisk *MakeDisk(const char *name, unsigned int major)
	{
		static const host_partition parts[] = {{2048, 1000}, {3048, 1000}};
		host_disk_config cfg = {};
		cfg.name = name;
		cfg.major = major;
		cfg.minors = 16;
		cfg.capacity = 8192;
		cfg.partitions = parts;
		cfg.nr_partitions = 2;
		gendisk *d = host_disk_create(&cfg);
		if (d)
			real_disks_.push_back(d);
		return d;
	}
	// What a session start and stop do with the disk's saved record.
	static int SessionHooks(saved_mrf *smrf, gendisk *disk)
	{
		block_device *bdev = bdget(disk_devt(disk));
		int ret = set_mrf(smrf, bdev, PassOnHook);
		bdput(bdev);
		return ret;
	}
	// A range of partition `partno` holding a count on smrf, as creation leaves it.
	ct_session *NewRange(gendisk *disk, int partno, saved_mrf *smrf)
	{
		ct_session *cts = Range(disk->major, disk->first_minor, disk->first_minor + partno,
					partno == 1 ? 2048 : 3048, 1000, /*started=*/false);
		cts->smrf = smrf;
		grab_smrf(smrf);
		unlisted_.pop_back();
		return cts;
	}
	static void StartMapping(ct_session *cts)
	{
		down(&session_list_lock);
		cts_start_mapping(cts);
		up(&session_list_lock);
	}
	bool Hooked(gendisk *disk) { return disk->queue->make_request_fn == PassOnHook; }

	gendisk *disk_ = nullptr;
	make_request_fn *own_fn_ = nullptr;
	std::vector<gendisk *> real_disks_;
};

// The first session with change tracking maps the disk twice (session and range); after
// the session ends the range keeps the disk hooked; a second session takes no second
// mapping for the range.
TEST_F(MappingTest, RangeKeepsTheDiskHookedAfterItsSession)
{
	saved_mrf *smrf = get_smrf(disk_); // the session's count
	ct_session *cts = NewRange(disk_, 1, smrf);
	atomic_set(&cts->missed_write, 1);

	ASSERT_EQ(SessionHooks(smrf, disk_), 0);
	StartMapping(cts);
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	EXPECT_EQ(atomic_read(&cts->started), 1);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(atomic_read(&smrf->mapped), 2);
	EXPECT_EQ(ct_list_head.next, &cts->list);

	EXPECT_EQ(unset_mrf(smrf), 0); // the session stops
	put_smrf(smrf);
	EXPECT_TRUE(Hooked(disk_));
	EXPECT_EQ(atomic_read(&smrf->mapped), 1);

	// The next session of the range finds the hooked record and the same range.
	saved_mrf *again = get_smrf(disk_);
	EXPECT_EQ(again, smrf);
	ASSERT_EQ(SessionHooks(again, disk_), 0);
	cts_set_error(cts);
	StartMapping(cts);
	EXPECT_EQ(atomic_read(&smrf->mapped), 2);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(unset_mrf(again), 0);
	put_smrf(again);
	EXPECT_TRUE(Hooked(disk_));

	stop_all_cts();
	EXPECT_FALSE(Hooked(disk_));
	EXPECT_EQ(disk_->queue->make_request_fn, own_fn_);
}

// A range whose saved record went stale is moved to the new record; its next start maps
// the new record, so the new disk stays hooked for change tracking when that session ends.
TEST_F(MappingTest, StaleSavedRecordIsReplacedAndMappedAtTheNextStart)
{
	gendisk *fresh = MakeDisk("vdb", 253);
	ASSERT_NE(fresh, nullptr);
	make_request_fn *fresh_fn = fresh->queue->make_request_fn;

	saved_mrf *old_smrf = get_smrf(disk_);
	ct_session *cts = NewRange(disk_, 1, old_smrf);
	ASSERT_EQ(SessionHooks(old_smrf, disk_), 0);
	StartMapping(cts);
	EXPECT_EQ(unset_mrf(old_smrf), 0); // that session ends; the range holds the hook
	grab_smrf(old_smrf);                // the test's count, to watch the record's counts
	put_smrf(old_smrf);                 // the ended session's count
	EXPECT_TRUE(Hooked(disk_));
	EXPECT_EQ(atomic_read(&old_smrf->count), 2);

	// A new session finds the range with a saved record that is not its own.
	saved_mrf *new_smrf = get_smrf(fresh);
	ASSERT_NE(new_smrf, old_smrf);
	LogClear();
	cts_replace_smrf(cts, new_smrf);
	EXPECT_LOG(6, "vyk: INFO: Found old chage tracking with stale smrf!");
	EXPECT_LOG(6, "vyk: INFO: Attempting to unmapp stale smrf!");
	EXPECT_LOG(6, "vyk: INFO: CTS has been disabled 252.0[2048+1000]");
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_EQ(atomic_read(&cts->mapped), 0);
	EXPECT_EQ(cts->smrf, new_smrf);
	EXPECT_EQ(atomic_read(&new_smrf->count), 2);
	EXPECT_EQ(atomic_read(&old_smrf->count), 1);
	EXPECT_EQ(atomic_read(&old_smrf->mapped), 0);
	EXPECT_FALSE(Hooked(disk_));
	put_smrf(old_smrf);

	// Its start hooks the new disk and maps the new record once for the range.
	ASSERT_EQ(SessionHooks(new_smrf, fresh), 0);
	StartMapping(cts);
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	EXPECT_EQ(atomic_read(&new_smrf->mapped), 2);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(unset_mrf(new_smrf), 0);
	put_smrf(new_smrf);
	EXPECT_TRUE(Hooked(fresh)); // still tracked after the session ended

	stop_all_cts();
	EXPECT_EQ(fresh->queue->make_request_fn, fresh_fn);
}

// Unload with two ranges of one disk and no session: the first release leaves the disk
// hooked, the second puts its own function back; ranges, saved record and the records
// queued for them are all freed.
TEST_F(MappingTest, ReleaseAtUnload)
{
	struct host_mem_stats before = host_mem_stats();
	saved_mrf *smrf = get_smrf(disk_);
	ct_session *p1 = NewRange(disk_, 1, smrf);
	ct_session *p2 = NewRange(disk_, 2, smrf);
	ASSERT_EQ(SessionHooks(smrf, disk_), 0);
	StartMapping(p1);
	StartMapping(p2);
	EXPECT_EQ(atomic_read(&smrf->mapped), 3);
	EXPECT_EQ(unset_mrf(smrf), 0);
	put_smrf(smrf);
	Record(p1, disk_, 2100, 4096);
	Record(p2, disk_, 3100, 4096);
	EXPECT_EQ(atomic_read(&record_list_lenght), 2);

	LogClear();
	stop_all_cts();
	EXPECT_EQ(LogCount(6, "vyk: INFO: Stopping mapping (252,0)."), 1) << LogDump();
	EXPECT_EQ(disk_->queue->make_request_fn, own_fn_);
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_TRUE(list_empty(&record_list));
	struct host_mem_stats after = host_mem_stats();
	EXPECT_EQ(after.kmalloc_objects, before.kmalloc_objects);
	EXPECT_EQ(after.cache_objects, before.cache_objects);

	stop_all_cts(); // a second unload finds nothing
}

// A range whose session never started is freed with its holder count; a started one stays.
TEST_F(MappingTest, FreeingAnUnstartedRange)
{
	saved_mrf *smrf = get_smrf(disk_);
	ct_session *unstarted = NewRange(disk_, 1, smrf);
	EXPECT_EQ(atomic_read(&smrf->count), 2);
	EXPECT_EQ(free_cts_session(unstarted), 1);
	EXPECT_EQ(atomic_read(&smrf->count), 1);

	ct_session *started = NewRange(disk_, 2, smrf);
	down(&session_list_lock);
	start_cts(started);
	up(&session_list_lock);
	EXPECT_EQ(free_cts_session(started), 0);
	EXPECT_EQ(ct_list_head.next, &started->list);
	put_smrf(smrf);
}

} // namespace
