// Change records: what a write records, disabled ranges and allocation failures, the
// record cache or the heap, the fetch and its replies, both record forms, the copy-out
// failures, and the two flushes.
#include <fcntl.h>
#include <sys/mman.h>

#include <vector>

#include "ct_fixture.h"
#include "driver_fixture.h"

namespace {

class RecordsTest : public ChangeTrackingTest {
protected:
	void SetUp() override
	{
		ChangeTrackingTest::SetUp();
		sda_ = Disk(8, 0);
		p1_ = Range(8, 0, 1, 2048, 1000);
	}
	gendisk *sda_ = nullptr;
	ct_session *p1_ = nullptr;
};

// A write seen by the hook of a live disk carries the range's device and a sector
// relative to the range; the count is the byte count in sectors, rounded up.
TEST_F(RecordsTest, LiveWriteRecords)
{
	struct Case {
		sector_t sector;
		unsigned int bytes;
		Rec want;
	} cases[] = {
		{2048 + 8, 4096, {8, 1, 8, 8}},
		{2048, 0, {8, 1, 0, 0}}, // a flush carried as a write
		{2048, 1, {8, 1, 0, 1}},
		{2048, 512, {8, 1, 0, 1}},
		{2048, 513, {8, 1, 0, 2}},
		{3048, 512, {8, 1, 1000, 1}}, // not checked here: the lookups keep such writes away
		{2048 + 8, 4096, {8, 1, 8, 8}}, // the same sectors again: a second record
	};
	std::vector<Rec> want;
	for (const Case &c : cases) {
		Record(p1_, sda_, c.sector, c.bytes);
		want.push_back(c.want);
	}
	EXPECT_EQ(atomic_read(&record_list_lenght), (int)want.size());
	EXPECT_EQ(Fetch((int)want.size()), want);
}

// Records of bios on platform disks: a partition of a live disk (hook, virt 0) and
// snapshot device 3 (major 121, virt 1, its own sector unchanged).
TEST_F(RecordsTest, RecordsOfPlatformDisks)
{
	host_partition parts[] = {{2048, 1000}};
	host_disk_config live = {};
	live.name = "vdc";
	live.major = 252;
	live.minors = 16;
	live.capacity = 8192;
	live.partitions = parts;
	live.nr_partitions = 1;
	gendisk *vdc = host_disk_create(&live);
	ASSERT_NE(vdc, nullptr);
	host_disk_config snap = {};
	snap.name = "vyk3";
	snap.major = 121;
	snap.first_minor = 3;
	snap.minors = 1;
	snap.capacity = 1000;
	gendisk *vyk3 = host_disk_create(&snap);
	ASSERT_NE(vyk3, nullptr);

	ct_session *cts = Range(252, 0, 1, 2048, 1000);
	Record(cts, vdc, 2048 + 16, 8192);
	Record(cts, vyk3, 77, 4096, /*virt=*/1);
	EXPECT_EQ(Fetch(2), (std::vector<Rec>{{252, 1, 16, 16}, {121, 3, 77, 8}}));

	host_disk_remove(vyk3);
	host_disk_remove(vdc);
}

TEST_F(RecordsTest, DisabledRangeRecordsNothing)
{
	cts_set_error(p1_);
	LogClear();
	Record(p1_, sda_, 2100, 4096);
	Record(p1_, sda_, 2200, 4096);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(LogCount(3, "vyk: ERROR: record_change Error!"), 2) << LogDump();
	record_change(nullptr, nullptr, 0); // no range: nothing at all
	EXPECT_EQ(LogCount(-1, ""), 2);
}

// One failed allocation is retried; two disable the range, and it records nothing more.
TEST_F(RecordsTest, AllocationFailureDisablesTheRange)
{
	host_fail_alloc(1, nullptr, "tev_record_cache");
	Record(p1_, sda_, 2100, 4096);
	EXPECT_TRUE(host_fail_alloc_fired());
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	EXPECT_EQ(atomic_read(&p1_->missed_write), 0);

	host_fail_alloc_times(1, 2, nullptr, "tev_record_cache");
	Record(p1_, sda_, 2200, 4096);
	EXPECT_LOG(3, "vyk: ERROR: record_change Error!");
	EXPECT_LOG(6, "vyk: INFO: CTS has been disabled 8.0[2048+1000]");
	EXPECT_EQ(atomic_read(&p1_->missed_write), 1);
	Record(p1_, sda_, 2300, 4096);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);

	int tracking = -1;
	EXPECT_EQ(Fetch(1, &tracking).size(), 1u);
	EXPECT_EQ(tracking, 0);
}

class HeapRecordsTest : public RecordsTest {
protected:
	bool UseRecordCache() override { return false; }
};

// Without the record cache records come from the general heap and go back to it.
TEST_F(HeapRecordsTest, RecordsUseTheHeap)
{
	struct host_mem_stats before = host_mem_stats();
	for (int i = 0; i < 3; i++)
		Record(p1_, sda_, 2048 + i, 512);
	struct host_mem_stats queued = host_mem_stats();
	EXPECT_EQ(queued.kmalloc_objects, before.kmalloc_objects + 3);
	EXPECT_EQ(queued.cache_objects, before.cache_objects);
	EXPECT_EQ(Fetch(3).size(), 3u);
	EXPECT_EQ(host_mem_stats().kmalloc_objects, before.kmalloc_objects);

	host_fail_alloc_times(1, 2, "alloc_common", nullptr);
	Record(p1_, sda_, 2100, 512);
	EXPECT_EQ(atomic_read(&p1_->missed_write), 1);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

TEST_F(RecordsTest, FetchTakesTheOldestInOrder)
{
	for (int i = 0; i < 10; i++)
		Record(p1_, sda_, 2048 + i, 512);
	int tracking = -1, inqueue = -1;
	std::vector<Rec> got = Fetch(4, &tracking, &inqueue);
	EXPECT_EQ(got, (std::vector<Rec>{{8, 1, 0, 1}, {8, 1, 1, 1}, {8, 1, 2, 1}, {8, 1, 3, 1}}));
	EXPECT_EQ(tracking, 1);
	EXPECT_EQ(inqueue, 6);
	EXPECT_EQ(atomic_read(&record_list_lenght), 6);

	got = Fetch(6, &tracking, &inqueue);
	ASSERT_EQ(got.size(), 6u);
	EXPECT_EQ(got.front().start, 4u);
	EXPECT_EQ(got.back().start, 9u);
	EXPECT_EQ(inqueue, 0);
}

TEST_F(RecordsTest, SizeZeroNeitherWaitsNorTakes)
{
	for (int i = 0; i < 3; i++)
		Record(p1_, sda_, 2048 + i, 512);
	int tracking = -1, inqueue = -1;
	EXPECT_TRUE(Fetch(0, &tracking, &inqueue).empty());
	EXPECT_EQ(tracking, 1);
	EXPECT_EQ(inqueue, 3);
}

// A pending unblock makes the next fetch return at once, even with nothing queued, and is
// consumed by it.
TEST_F(RecordsTest, PendingUnblockReleasesTheNextFetch)
{
	EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0);
	EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0);
	int inqueue = -1;
	EXPECT_TRUE(Fetch(5, nullptr, &inqueue).empty());
	EXPECT_EQ(inqueue, 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

// tracking is 0 in a reply that delivers a record of a disabled range, and in every reply
// while a started range is disabled (ErrorCTS).
TEST_F(RecordsTest, TrackingReportsLostRecords)
{
	ct_session *p2 = Range(8, 0, 2, 3049, 1000);
	// A range off the list is not seen by the test of the listed ranges: only the record
	// it delivers can tell that it was disabled after queueing.
	ct_session *unlisted = Range(8, 0, 3, 5000, 1000, /*started=*/false);
	Record(p1_, sda_, 2100, 512);
	Record(unlisted, sda_, 5100, 512);
	Record(p2, sda_, 3100, 512);
	atomic_set(&unlisted->missed_write, 1);
	int tracking = -1;
	EXPECT_EQ(Fetch(1, &tracking).size(), 1u);
	EXPECT_EQ(tracking, 1);
	EXPECT_EQ(Fetch(1, &tracking).size(), 1u);
	EXPECT_EQ(tracking, 0);
	EXPECT_EQ(Fetch(1, &tracking).size(), 1u);
	EXPECT_EQ(tracking, 1); // computed afresh for every reply

	Record(p1_, sda_, 2100, 512);
	atomic_set(&p1_->missed_write, 1);
	EXPECT_EQ(Fetch(1, &tracking).size(), 1u);
	EXPECT_EQ(tracking, 0);
	cts_clear_error(p1_);
	EXPECT_TRUE(Fetch(0, &tracking).empty());
	EXPECT_EQ(tracking, 1);

	EXPECT_EQ(handle_ioctlErrorCTS(0), 0);
	EXPECT_LOG(6, "vyk: INFO: CTS has been disabled 8.0[2048+1000]");
	EXPECT_LOG(6, "vyk: INFO: CTS has been disabled 8.0[3049+1000]");
	EXPECT_TRUE(Fetch(0, &tracking).empty());
	EXPECT_EQ(tracking, 0);
}

// The request and the array in the agent's memory, through the command handlers.
class DeliveryTest : public RecordsTest {
protected:
	void SetUp() override
	{
		RecordsTest::SetUp();
		page_ = (char *)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(page_, MAP_FAILED);
	}
	void TearDown() override
	{
		munmap(page_, 4096);
		RecordsTest::TearDown();
	}
	char *page_ = nullptr;
};

// A device minor of 2^16 + 5 is cut to 5 in the first form and kept in the second.
TEST_F(DeliveryTest, BothRecordForms)
{
	ct_session *wide = Range(259, 0, 65536 + 5, 0, 100000);
	gendisk *nvme = Disk(259, 0);
	Record(wide, nvme, 40, 1024);
	Record(wide, nvme, 40, 1024);

	change_record_usr v1[2] = {};
	change_recrod_request crr1 = {};
	crr1.size = 1;
	crr1.cru = v1;
	EXPECT_EQ(handle_ioctlGetChangedRecords((unsigned long)&crr1), 1);
	EXPECT_EQ(v1[0].major, 259);
	EXPECT_EQ(v1[0].minor, 5);
	EXPECT_EQ(v1[0].start_sector, 40u);
	EXPECT_EQ(v1[0].num_sectors, 2u);
	EXPECT_EQ(crr1.tracking, 1);
	EXPECT_EQ(crr1.inqueue, 1);

	change_record_usr_v2 v2[3];
	memset(v2, 0xff, sizeof(v2));
	change_recrod_request_v2 crr2 = {};
	crr2.size = 3;
	crr2.cru = v2;
	handle_ioctlUnblockChangeRecords(0);
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)&crr2), 1);
	EXPECT_EQ(v2[0].major, 259u);
	EXPECT_EQ(v2[0].minor, 65536u + 5);
	EXPECT_EQ(v2[0].start_sector, 40u);
	EXPECT_EQ(v2[0].num_sectors, 2u);
	// The whole array is written: zeros after the records.
	EXPECT_EQ(v2[1].major, 0u);
	EXPECT_EQ(v2[2].num_sectors, 0u);
	EXPECT_EQ(crr2.inqueue, 0);
}

// Requests that fail before any record is taken leave the queue as it was.
TEST_F(DeliveryTest, BadRequestsLeaveTheQueue)
{
	Record(p1_, sda_, 2100, 512);
	change_record_usr_v2 v2[1];

	ASSERT_EQ(mprotect(page_, 4096, PROT_NONE), 0);
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)page_), -1);
	EXPECT_LOG(3, "vyk: ERROR: Could not copy request from user space.");
	for (const auto &line : host_log_lines()) {
		if (line.text == "vyk: ERROR: Could not copy request from user space.") {
			EXPECT_FALSE(line.newline); // this message has no line end
		}
	}
	ASSERT_EQ(mprotect(page_, 4096, PROT_READ | PROT_WRITE), 0);

	// Negative sizes, and an array beyond what the kernel heap serves (INT_MAX records).
	for (int size : {-1, -1000, 0x7fffffff}) {
		change_recrod_request_v2 crr = {};
		crr.size = size;
		crr.cru = v2;
		LogClear();
		EXPECT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)&crr), -1);
		EXPECT_LOG(3, "vyk: ERROR: Could not allocate cru.");
	}

	host_fail_alloc(1, "get_changed_records", nullptr);
	change_recrod_request crr = {};
	crr.size = 1;
	LogClear();
	EXPECT_EQ(handle_ioctlGetChangedRecords((unsigned long)&crr), -1);
	EXPECT_LOG(3, "vyk: ERROR: Could not allocate cru.");
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

// A reply or an array that cannot be written loses the records taken: their range is
// disabled (as the message says), so the next fetch reports tracking 0.
TEST_F(DeliveryTest, UndeliverableRecordsDisableTheirRanges)
{
	ct_session *p2 = Range(8, 0, 2, 3049, 1000);
	ct_session *idle = Range(8, 0, 3, 5000, 1000);

	// The array lies in a read-only page.
	Record(p1_, sda_, 2100, 512);
	change_recrod_request_v2 crr = {};
	crr.size = 1;
	crr.cru = (change_record_usr_v2 *)page_;
	ASSERT_EQ(mprotect(page_, 4096, PROT_READ), 0);
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)&crr), -1);
	EXPECT_LOG(3, "vyk: ERROR: failed to copy cru to user space, change tracking is now being disabled.");
	EXPECT_LOG(6, "vyk: INFO: CTS has been disabled 8.0[2048+1000]");
	EXPECT_EQ(atomic_read(&p1_->missed_write), 1);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	int tracking = -1;
	Fetch(0, &tracking);
	EXPECT_EQ(tracking, 0);
	cts_clear_error(p1_);

	// The request itself is readable but not writable.
	Record(p2, sda_, 3100, 512);
	change_record_usr_v2 v2[1];
	ASSERT_EQ(mprotect(page_, 4096, PROT_READ | PROT_WRITE), 0);
	change_recrod_request_v2 *ro = (change_recrod_request_v2 *)page_;
	*ro = {};
	ro->size = 1;
	ro->cru = v2;
	ASSERT_EQ(mprotect(page_, 4096, PROT_READ), 0);
	LogClear();
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)page_), -1);
	EXPECT_LOG(3, "vyk: ERROR: Failed to copy crr to user space, change tracking is now being disabled.");
	EXPECT_EQ(atomic_read(&p2->missed_write), 1);
	EXPECT_EQ(atomic_read(&p1_->missed_write), 0);
	EXPECT_EQ(atomic_read(&idle->missed_write), 0);
	Fetch(0, &tracking);
	EXPECT_EQ(tracking, 0);
}

// A range re-enabled by a start records again, but the writes it lost while disabled stay
// reported: every fetch answers tracking 0 until a reply with tracking 0 has reached the
// agent. A reply that cannot be written does not count as telling it.
TEST_F(DeliveryTest, LossStaysReportedUntilAReplyDeliversIt)
{
	int tracking = -1;
	Fetch(0, &tracking);
	EXPECT_EQ(tracking, 1);

	cts_set_error(p1_); // e.g. a record that could not be allocated
	cts_clear_error(p1_); // a start re-enables the range before any fetch
	change_recrod_request_v2 *ro = (change_recrod_request_v2 *)page_;
	*ro = {};
	ASSERT_EQ(mprotect(page_, 4096, PROT_READ), 0);
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)page_), -1);
	ASSERT_EQ(mprotect(page_, 4096, PROT_READ | PROT_WRITE), 0);

	change_recrod_request_v2 crr = {};
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)&crr), 0);
	EXPECT_EQ(crr.tracking, 0);
	crr = {};
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2((unsigned long)&crr), 0);
	EXPECT_EQ(crr.tracking, 1);

	// The last close's silent disabling counts as a loss too.
	Record(p1_, sda_, 2100, 512);
	safe_flush_changed_records();
	cts_clear_error(p1_);
	Fetch(0, &tracking);
	EXPECT_EQ(tracking, 0);
	Fetch(0, &tracking);
	EXPECT_EQ(tracking, 1);
}

// Last close: the queue emptied, every range that lost records disabled silently, one
// pending unblock.
TEST_F(RecordsTest, LastCloseFlush)
{
	ct_session *p2 = Range(8, 0, 2, 3049, 1000);
	ct_session *idle = Range(8, 0, 3, 5000, 1000);
	for (int i = 0; i < 5; i++)
		Record(i % 2 ? p2 : p1_, sda_, i % 2 ? 3100 : 2100, 512);
	struct host_mem_stats before = host_mem_stats();
	LogClear();

	safe_flush_changed_records();
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(atomic_read(&p1_->missed_write), 1);
	EXPECT_EQ(atomic_read(&p2->missed_write), 1);
	EXPECT_EQ(atomic_read(&idle->missed_write), 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 1);
	EXPECT_EQ(LogCount(-1, ""), 0) << LogDump();
	EXPECT_EQ(host_mem_stats().cache_objects, before.cache_objects - 5);
}

// Unload: the queue emptied, no range marked, one pending unblock.
TEST_F(RecordsTest, UnloadFlush)
{
	for (int i = 0; i < 3; i++)
		Record(p1_, sda_, 2100, 512);
	shutdown_flush_changed_recores();
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(atomic_read(&p1_->missed_write), 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 1);
}

// What a hooked write does inside its request function (current->bio_list set) allocates
// without I/O: collecting the sessions of the bio and recording the change. The lock
// checker fails the test on a reclaiming allocation.
TEST_F(RecordsTest, RequestPathAllocationsStartNoIo)
{
	cow_session *cs = Session(1, p1_);
	cs->major = 8;
	cs->first_minor = 0;
	cs->part.start_sect = 2048;
	cs->part.nr_sects = 1000;
	bio b = WriteBio(sda_, 2100, 512);
	struct bio_list pending;
	bio_list_init(&pending);
	current->bio_list = &pending;
	LIST_HEAD(lh);
	down(&session_list_lock);
	sector_t n = get_cow_sessions(&b, &lh);
	up(&session_list_lock);
	record_change(p1_, &b, 0);
	current->bio_list = NULL;
	EXPECT_EQ(n, 1u);
	put_cow_sessions(&lh);
	EXPECT_EQ(Fetch(1), (std::vector<Rec>{{8, 1, 52, 1}}));
}

// Once a tear-down has dropped queued records, every later fetch answers tracking 0:
// records were lost. A tear-down that found the queue empty lost nothing.
TEST_F(RecordsTest, TearDownThatDropsRecordsClearsTracking)
{
	struct Case {
		const char *name;
		int queued;
		void (*teardown)(void);
		int tracking;
	} cases[] = {
		{"unload flush, records queued", 3, shutdown_flush_changed_recores, 0},
		{"stop_all_cts, records queued", 2, stop_all_cts, 0},
		{"unload flush, queue empty", 0, shutdown_flush_changed_recores, 1},
		{"stop_all_cts, queue empty", 0, stop_all_cts, 1},
	};
	int i = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		atomic_set(&records_dropped, 0); // as at load
		sector_t start = 10000 * (sector_t)++i;
		ct_session *r = Range(8, 0, 4 + i, start, 1000);
		for (int k = 0; k < c.queued; k++)
			Record(r, sda_, start + 8, 512);
		c.teardown();
		for (int fetch = 0; fetch < 2; fetch++) {
			int tracking = -1;
			EXPECT_TRUE(Fetch(0, &tracking).empty());
			EXPECT_EQ(tracking, c.tracking);
		}
	}
}

// Through the control device, as the agent calls it, with the module loaded.
class ControlDeviceRecordsTest : public DriverTest {
protected:
	gendisk disk_ = {};
};

// Both forms, the reply fields, ErrorCTS and a bad request through sys_ioctl.
TEST_F(ControlDeviceRecordsTest, FetchThroughTheControlDevice)
{
	disk_.major = 259;
	ct_session *wide = MakeRange(259, 0, 65536 + 5, 0, 100000);
	Record(wide, &disk_, 40, 1024);
	Record(wide, &disk_, 48, 4096);
	Record(wide, &disk_, 56, 512);

	Agent agent("tevagent");
	ASSERT_GE(agent.Open().ret, 0);
	change_record_usr v1[1] = {};
	change_recrod_request crr1 = {};
	crr1.size = 1;
	crr1.cru = v1;
	EXPECT_EQ(agent.Ioctl(IOCTL_GET_CHANGED_RECORDS, &crr1), (SysResult{1, 0}));
	EXPECT_EQ(v1[0].major, 259);
	EXPECT_EQ(v1[0].minor, 5);
	EXPECT_EQ(v1[0].start_sector, 40u);
	EXPECT_EQ(v1[0].num_sectors, 2u);
	EXPECT_EQ(crr1.tracking, 1);
	EXPECT_EQ(crr1.inqueue, 2);

	change_record_usr_v2 v2[2] = {};
	change_recrod_request_v2 crr2 = {};
	crr2.size = 2;
	crr2.cru = v2;
	EXPECT_EQ(agent.Ioctl(IOCTL_GET_CHANGED_RECORDS_V2, &crr2), (SysResult{2, 0}));
	EXPECT_EQ(v2[0].minor, 65536u + 5);
	EXPECT_EQ(v2[0].start_sector, 48u);
	EXPECT_EQ(v2[0].num_sectors, 8u);
	EXPECT_EQ(v2[1].start_sector, 56u);
	EXPECT_EQ(crr2.inqueue, 0);

	EXPECT_EQ(agent.Ioctl(IOCTL_ERROR_CTS, nullptr), (SysResult{0, 0}));
	EXPECT_LOG(6, "vyk: INFO: CTS has been disabled 259.0[0+100000]");
	crr2.size = 0;
	EXPECT_EQ(agent.Ioctl(IOCTL_GET_CHANGED_RECORDS_V2, &crr2), (SysResult{0, 0}));
	EXPECT_EQ(crr2.tracking, 0);

	EXPECT_EQ(agent.Ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr), (SysResult{0, 0}));
	EXPECT_EQ(agent.Ioctl(IOCTL_GET_CHANGED_RECORDS_V2, (const void *)8), (SysResult{-1, 1}));
	EXPECT_LOG(3, "vyk: ERROR: Could not copy request from user space.");
	agent.Close();
}

// Two handles: closing one changes nothing; closing the last marks the ranges of the
// registered sessions and empties the queue.
TEST_F(ControlDeviceRecordsTest, LastCloseFlagsTrackingAndEmptiesTheQueue)
{
	ct_session *running = MakeRange(8, 0, 1, 2048, 1000);
	ct_session *ended = MakeRange(8, 0, 2, 4096, 1000);
	cow_session *cs = alloc_cow_session();
	cs->cts = running;
	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	up(&session_list_lock);
	Record(running, &disk_, 2100, 512);
	Record(ended, &disk_, 4100, 512);

	Agent agent("tevagent");
	ASSERT_GE(agent.Open().ret, 0);
	int second = -1;
	agent.Run([&] { second = sys_open(kControlNode, O_RDWR); });
	ASSERT_GE(second, 0);
	agent.Run([&] { sys_close(second); });
	EXPECT_EQ(atomic_read(&record_list_lenght), 2);
	EXPECT_EQ(atomic_read(&running->missed_write), 0);

	agent.Close();
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(atomic_read(&running->missed_write), 1);
	EXPECT_EQ(atomic_read(&ended->missed_write), 1); // it lost a queued record
	EXPECT_EQ(atomic_read(&record_list_unblock), 1);
	EXPECT_NO_LOG(-1, "CTS has been disabled");

	down(&session_list_lock);
	list_del(&cs->list);
	up(&session_list_lock);
	put_cow_session(cs);
}

// A load whose record cache cannot be made carries on with the general heap; removal
// leaves nothing behind either way.
TEST_F(ControlDeviceRecordsTest, LoadWithoutRecordCacheAndRemoval)
{
	ASSERT_EQ(host_unload_module("vykdriver"), 0);
	struct host_mem_stats unloaded = host_mem_stats();
	host_fail_alloc(1, nullptr, "tev_record_cache");
	LogClear();
	ASSERT_EQ(host_load_module("vykdriver"), 0);
	EXPECT_LOG(3, "vyk: ERROR: Could not create tev record cache.");
	EXPECT_EQ(record_cache, nullptr);

	ct_session *cts = MakeRange(8, 0, 1, 0, 1000);
	struct host_mem_stats before = host_mem_stats();
	Record(cts, &disk_, 10, 512);
	EXPECT_EQ(host_mem_stats().kmalloc_objects, before.kmalloc_objects + 1);
	EXPECT_EQ(host_mem_stats().cache_objects, before.cache_objects);

	// Removal with a listed range and a queued record releases both.
	ASSERT_EQ(host_unload_module("vykdriver"), 0);
	struct host_mem_stats after = host_mem_stats();
	EXPECT_EQ(after.kmalloc_objects, unloaded.kmalloc_objects);
	EXPECT_EQ(after.caches, unloaded.caches);

	ASSERT_EQ(host_load_module("vykdriver"), 0);
	EXPECT_NE(record_cache, nullptr);
	cts = MakeRange(8, 0, 1, 0, 1000);
	Record(cts, &disk_, 10, 512);
	EXPECT_EQ(host_cache_objects("tev_record_cache"), 1);
	ASSERT_EQ(host_unload_module("vykdriver"), 0);
	EXPECT_EQ(host_cache_objects("tev_record_cache"), 0);
	EXPECT_EQ(host_mem_stats().kmalloc_objects, unloaded.kmalloc_objects);
	ASSERT_EQ(host_load_module("vykdriver"), 0);
}

} // namespace
