// Tests of the write hook of a live disk: copy-out before a write passes, what passes
// untouched, waiting on busy blocks, the copy-out's completion and failures, the hand-on to
// the disk's own function, and allocation failures anywhere on the way.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cow_fixture.h"

namespace {

// A fetched change record: device minor, first sector, sector count.
struct Rec {
	u64 minor, start, num;
	bool operator==(const Rec &o) const { return minor == o.minor && start == o.start && num == o.num; }
};
std::ostream &operator<<(std::ostream &os, const Rec &r)
{
	return os << "(" << r.minor << ")[" << r.start << "+" << r.num << "]";
}

// Every queued change record, taken off the queue.
std::vector<Rec> TakeRecords()
{
	int n = atomic_read(&record_list_lenght);
	std::vector<Rec> out;
	if (n <= 0)
		return out;
	std::vector<change_record_usr_v2> cru(n);
	change_recrod_request_v2 crr = {};
	crr.size = n;
	int got = ioctl_get_changed_records_v2(&crr, cru.data());
	for (int i = 0; i < got; i++)
		out.push_back({cru[i].minor, cru[i].start_sector, cru[i].num_sectors});
	return out;
}

class CowReqTest : public CowTest {};

// The block numbers of the copy-outs in `q` (device-relative sector / spb), ascending:
// copy-out reads complete in any order.
std::vector<u64> Blocks(const std::vector<QueuedBio> &q, unsigned int blk_size)
{
	std::vector<u64> v;
	for (const QueuedBio &b : q)
		v.push_back(b.sector * 512 / blk_size);
	std::sort(v.begin(), v.end());
	return v;
}

// Each copy-out is a write of one whole block of the session holding the old contents.
void ExpectOldCopies(const std::vector<QueuedBio> &q, struct cow_session *cs)
{
	for (const QueuedBio &b : q) {
		EXPECT_TRUE(b.copy_out);
		EXPECT_EQ(b.opf, (unsigned int)REQ_OP_WRITE);
		EXPECT_EQ(b.size, cs->blk_size);
		EXPECT_EQ(b.sector % (cs->blk_size / 512), 0u);
		EXPECT_TRUE(b.data == Pattern(cs->part.start_sect + b.sector, cs->blk_size / 512, kOldGen))
			<< "copy of device sector " << b.sector << " is not the old contents";
	}
}

TEST_F(CowReqTest, WriteShapesCopyEveryTouchedBlockOnceThenPassRecordedOnce)
{
	struct Case {
		const char *name;
		unsigned int op;
		unsigned int blk_size;
		sector_t offset;      // device-relative first sector
		unsigned int nsect;
		std::vector<u64> blocks; // copied, ascending
		u64 rec_num;          // sectors in the change record
	} cases[] = {
		{"one aligned block", REQ_OP_WRITE, 4096, 24, 8, {3}, 8},
		{"512 bytes inside a block", REQ_OP_WRITE, 4096, 9, 1, {1}, 1},
		{"unaligned across two blocks", REQ_OP_WRITE, 4096, 7, 2, {0, 1}, 2},
		{"three 1 KiB blocks, unaligned", REQ_OP_WRITE, 1024, 5, 5, {2, 3, 4}, 5},
		{"64 KiB over 16 blocks", REQ_OP_WRITE, 4096, 64, 128, {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}, 128},
		{"more blocks than one pass claims", REQ_OP_WRITE, 1024, 0, 96, {}, 96},
		{"0 bytes", REQ_OP_WRITE, 4096, 40, 0, {}, 0},
		{"discard", REQ_OP_DISCARD, 4096, 48, 8, {6}, 8},
		{"write-zeroes across two blocks", REQ_OP_WRITE_ZEROES, 4096, 52, 8, {6, 7}, 8},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.blocks.empty() && c.nsect)
			for (u64 b = 0; b < c.nsect * 512 / c.blk_size; b++)
				c.blocks.push_back(b);
		struct cow_session *cs = StartSession(1, c.blk_size, CHANGE_TRACKING);
		sector_t sector = kCowPart1Start + c.offset;
		struct bio *bio;
		std::vector<u8> data = Pattern(sector, c.nsect, 1);
		if (c.op != REQ_OP_WRITE) {
			// Dataless writes: the range alone says which blocks they change.
			bio = MakeBio(c.op, sector, 0);
			bio->bi_iter.bi_size = c.nsect * 512;
			data.assign(data.size(), 0);
		} else if (c.nsect) {
			bio = MakeBio(REQ_OP_WRITE, sector, c.nsect * 512, data.data());
		} else {
			bio = MakeBio(REQ_OP_WRITE | REQ_PREFLUSH, sector, 0);
		}
		EXPECT_EQ(Submit(bio), 0);
		FreeBio(bio);

		// When the write has passed, every block it touches is queued, once.
		std::vector<QueuedBio> q = Serve(cs);
		EXPECT_EQ(Blocks(q, c.blk_size), c.blocks);
		ExpectOldCopies(q, cs);
		for (u64 b : c.blocks) {
			EXPECT_EQ(spbm_check_bit(cs->cowed, b), 1);
			EXPECT_EQ(spbm_check_bit(cs->copying, b), 0);
		}
		if (c.nsect) {
			EXPECT_TRUE(DiskBytes(sector, c.nsect) == data);
		}
		EXPECT_EQ(TakeRecords(), (std::vector<Rec>{{1, c.offset, c.rec_num}}));

		// Again: the blocks are cowed, so it passes at once without a copy; one record more.
		if (c.nsect) {
			EXPECT_EQ(WriteSectors(sector, c.nsect, 2), 0);
			EXPECT_EQ(Queued(cs), 0);
			EXPECT_EQ(TakeRecords(), (std::vector<Rec>{{1, c.offset, c.rec_num}}));
		}
		EXPECT_EQ(get_users(cs), 0u);
		EXPECT_TRUE(is_valid_session(cs));
		StopSession(cs);
		std::vector<u8> all = Pattern(0, kCowCapacity, kOldGen);
		ASSERT_EQ(host_disk_write(disk_, 0, all.data(), all.size()), 0);
		TakeRecords();
	}
}

TEST_F(CowReqTest, ReadsAndServiceThreadWritesPassUntouched)
{
	struct cow_session *cs = StartSession(1, 4096, CHANGE_TRACKING);
	sector_t sector = kCowPart1Start + 16;

	// A read of an uncopied block: no bit, no queue, no record, the live data.
	std::vector<u8> buf(4096);
	struct bio *bio = MakeBio(REQ_OP_READ, sector, 4096);
	EXPECT_EQ(Submit(bio), 0);
	memcpy(buf.data(), page_address(bio->bi_io_vec[0].bv_page), 4096);
	FreeBio(bio);
	EXPECT_TRUE(buf == Pattern(sector, 8, kOldGen));

	// A write of a listed I/O service thread; a later one of the same thread, unlisted, is
	// intercepted again.
	struct process *proc = NewProcess("agent");
	RunInProcess(proc, "vyk_io", [&] {
		ASSERT_EQ(add_cow_thread(), 0);
		EXPECT_EQ(WriteSectors(sector, 8, 1), 0);
		remove_cow_thread();
		EXPECT_EQ(WriteSectors(sector + 8, 8, 1), 0);
	});
	EXPECT_TRUE(DiskBytes(sector, 16) == Pattern(sector, 16, 1));
	for (struct sp_bitmap *bm : {cs->copying, cs->cowed, cs->reading})
		EXPECT_EQ(spbm_check_bit(bm, 2), 0);
	std::vector<QueuedBio> q = Serve(cs);
	EXPECT_EQ(Blocks(q, 4096), (std::vector<u64>{3}));
	EXPECT_EQ(TakeRecords(), (std::vector<Rec>{{1, 24, 8}}));
}

TEST_F(CowReqTest, TwoSessionsConcerningOneWriteBothCopyFirst)
{
	struct cow_session *part = StartSession(1, 4096);
	struct cow_session *whole = StartSession(0, 1024);
	sector_t sector = kCowPart1Start + 8; // block 1 of the partition, blocks 1028..1031 of the disk

	EXPECT_EQ(WriteSectors(sector, 8, 1), 0);
	std::vector<QueuedBio> qp = Serve(part), qw = Serve(whole);
	EXPECT_EQ(Blocks(qp, 4096), (std::vector<u64>{1}));
	EXPECT_EQ(Blocks(qw, 1024), (std::vector<u64>{1028, 1029, 1030, 1031}));
	ExpectOldCopies(qp, part);
	ExpectOldCopies(qw, whole);
	EXPECT_TRUE(DiskBytes(sector, 8) == Pattern(sector, 8, 1));

	// A write outside the partition concerns only the whole-disk session.
	EXPECT_EQ(WriteSectors(100, 2, 1), 0);
	EXPECT_EQ(Queued(part), 0);
	EXPECT_EQ(Blocks(Serve(whole), 1024), (std::vector<u64>{50}));
}

// Sessions with change tracking on two adjacent partitions: a write at either side of the
// boundary is copied and recorded for its own partition only.
TEST_F(CowReqTest, WritesAtAPartitionBoundaryConcernTheirOwnPartition)
{
	struct cow_session *p1 = StartSession(1, 4096, CHANGE_TRACKING);
	struct cow_session *p2 = StartSession(2, 1024, CHANGE_TRACKING);

	EXPECT_EQ(WriteSectors(kCowPart2Start, 4, 1), 0);
	EXPECT_EQ(Queued(p1), 0);
	EXPECT_EQ(Blocks(Serve(p2), 1024), (std::vector<u64>{0, 1}));
	EXPECT_EQ(TakeRecords(), (std::vector<Rec>{{2, 0, 4}}));

	EXPECT_EQ(WriteSectors(kCowPart2Start - 1, 1, 1), 0);
	EXPECT_EQ(Queued(p2), 0);
	EXPECT_EQ(Blocks(Serve(p1), 4096), (std::vector<u64>{(kCowPart1Len - 1) / 8}));
	EXPECT_EQ(TakeRecords(), (std::vector<Rec>{{1, kCowPart1Len - 1, 1}}));
}

// Whole-disk writes that run from one device's range into another's are cut at the edge:
// each part is copied and recorded for the device it lies in, and the write lands whole.
TEST_F(CowReqTest, WritesAcrossDeviceRangesAreCutAtTheEdge)
{
	struct Case {
		const char *name;
		sector_t sector;
		unsigned int nsect;
		std::vector<u64> p1_blocks, p2_blocks;
		std::vector<Rec> records;
	} cases[] = {
		{"from partition 1 into 2", kCowPart2Start - 8, 16, {(kCowPart1Len - 8) / 8}, {0, 1, 2, 3},
		 {{1, kCowPart1Len - 8, 8}, {2, 0, 8}}},
		{"from before partition 1 into it", kCowPart1Start - 4, 12, {0}, {}, {{1, 0, 8}}},
		{"before partition 1, short of it", kCowPart1Start - 12, 8, {}, {}, {}},
		{"the last sectors of partition 2", kCowPart2Start + kCowPart2Len - 4, 4, {}, {3070, 3071},
		 {{2, kCowPart2Len - 4, 4}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *p1 = StartSession(1, 4096, CHANGE_TRACKING);
		struct cow_session *p2 = StartSession(2, 1024, CHANGE_TRACKING);
		EXPECT_EQ(WriteSectors(c.sector, c.nsect, 1), 0);
		std::vector<QueuedBio> q1 = Serve(p1), q2 = Serve(p2);
		EXPECT_EQ(Blocks(q1, 4096), c.p1_blocks);
		EXPECT_EQ(Blocks(q2, 1024), c.p2_blocks);
		ExpectOldCopies(q1, p1);
		ExpectOldCopies(q2, p2);
		EXPECT_EQ(TakeRecords(), c.records);
		EXPECT_TRUE(DiskBytes(c.sector, c.nsect) == Pattern(c.sector, c.nsect, 1));
		EXPECT_TRUE(is_valid_session(p1) && is_valid_session(p2));
		StopSession(p2);
		StopSession(p1);
		std::vector<u8> all = Pattern(0, kCowCapacity, kOldGen);
		ASSERT_EQ(host_disk_write(disk_, 0, all.data(), all.size()), 0);
	}

	// No memory to cut: the session and the range the write enters are failed and
	// disabled, never passed over; the one it starts in copies as before.
	struct cow_session *p1 = StartSession(1, 4096, CHANGE_TRACKING);
	struct cow_session *p2 = StartSession(2, 1024, CHANGE_TRACKING);
	host_fail_alloc(1, "cow_request", nullptr);
	EXPECT_EQ(WriteSectors(kCowPart2Start - 8, 16, 1), 0);
	host_fail_alloc_disarm();
	EXPECT_LOG(3, "vyk: ERROR: COW_REQ: Failed to split a write at sector 10240");
	EXPECT_STREQ(p2->errorMsg, "COW_REQ SPLIT");
	EXPECT_EQ(atomic_read(&p2->cts->missed_write), 1);
	EXPECT_TRUE(is_valid_session(p1));
	ExpectOldCopies(Serve(p1), p1);
	Serve(p2);
}

// A write to a block that is busy waits, issues no copy-out of its own while the block is
// busy, and passes once it settles.
TEST_F(CowReqTest, WriteToBusyBlockWaitsWithoutSecondCopy)
{
	enum Busy { kReading, kClaimed };
	for (Busy busy : {kReading, kClaimed}) {
		SCOPED_TRACE(busy == kReading ? "reading" : "claimed by another write");
		struct cow_session *cs = StartSession(1, 4096);
		sector_t sector = kCowPart1Start + 5 * 8;
		SetBit(busy == kReading ? cs->reading : cs->copying, 5, true);

		std::atomic<bool> done{false};
		struct process *proc = NewProcess("writer");
		TaskThread writer(proc, "writer", [&] {
			EXPECT_EQ(WriteSectors(sector + 1, 2, 1), 0);
			done = true;
		});
		msleep(30);
		EXPECT_FALSE(done.load());
		EXPECT_EQ(Queued(cs), 0);
		EXPECT_TRUE(DiskBytes(sector, 8) == Pattern(sector, 8, kOldGen));

		if (busy == kReading) {
			// The snapshot read completes: the write now claims and copies the block.
			SetBit(cs->reading, 5, false);
			writer.Join();
			std::vector<QueuedBio> q = Serve(cs);
			EXPECT_EQ(Blocks(q, 4096), (std::vector<u64>{5}));
			ExpectOldCopies(q, cs);
		} else {
			// The other claimant's copy-out completes: cowed, then copying cleared.
			SetBit(cs->cowed, 5, true);
			SetBit(cs->copying, 5, false);
			writer.Join();
			EXPECT_EQ(Queued(cs), 0);
		}
		EXPECT_TRUE(done.load());
		EXPECT_TRUE(DiskBytes(sector + 1, 2) == Pattern(sector + 1, 2, 1));
		StopSession(cs);
		std::vector<u8> old = Pattern(sector, 8, kOldGen);
		ASSERT_EQ(host_disk_write(disk_, sector * 512, old.data(), old.size()), 0);
	}
}

// A copy-out read that fails never becomes the block's snapshot contents: the session is
// failed, nothing is queued, the block never counts as copied, and the write passes.
TEST_F(CowReqTest, CopyOutReadErrorFailsSessionAndQueuesNothing)
{
	struct host_mem_stats before = MemSnapshot();
	struct cow_session *cs = StartSession(1, 4096);
	sector_t sector = kCowPart1Start + 7 * 8;
	int id = host_disk_inject_error(disk_, sector, 8, BLK_STS_IOERR, 1u << REQ_OP_READ);

	EXPECT_EQ(WriteSectors(sector, 8, 1), 0);
	EXPECT_TRUE(is_error(cs));
	EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO READ ERROR");
	EXPECT_LOG(3, "COPY_BIO: Failed to read block 7");
	EXPECT_EQ(Queued(cs), 0);
	EXPECT_EQ(spbm_check_bit(cs->cowed, 7), 0);
	EXPECT_TRUE(DiskBytes(sector, 8) == Pattern(sector, 8, 1));
	EXPECT_EQ(get_users(cs), 0u);

	// The failed session is no longer consulted: other writes pass without copy-outs.
	host_disk_clear_error(disk_, id);
	EXPECT_EQ(WriteSectors(kCowPart1Start, 8, 1), 0);
	EXPECT_EQ(Queued(cs), 0);
	StopSession(cs);
	EXPECT_NO_LEAK(before);
}

blk_qc_t (*g_own_fn)(struct request_queue *, struct bio *);
std::atomic<int> g_default_calls;
blk_qc_t CountingDefault(struct request_queue *q, struct bio *bio)
{
	g_default_calls++;
	return g_own_fn(q, bio);
}

TEST_F(CowReqTest, HandOnFindsSavedFunctionThenDefaultElseGivesDiskUp)
{
	struct request_queue *q = disk_->queue;
	g_own_fn = q->make_request_fn;
	struct saved_mrf *smrf = nullptr;

	// No record: nothing to hand on to; a disk is needed at all.
	EXPECT_EQ(get_mrf_fn(disk_, &smrf), nullptr);
	EXPECT_EQ(smrf, nullptr);
	EXPECT_LOG(3, "Could not find mrf for device (250,0)");
	EXPECT_EQ(get_mrf_fn(nullptr, &smrf), nullptr);
	EXPECT_LOG(3, "Get make request function for null disk!");

	// The saved function, through a user of the record taken for the caller.
	struct saved_mrf *hooked = HookDisk();
	EXPECT_EQ(get_mrf_fn(disk_, &smrf), g_own_fn);
	EXPECT_EQ(smrf, hooked);
	EXPECT_EQ(atomic_read(&hooked->users), 1);
	dec_smrf_users(smrf);
	UnhookDisk(hooked);

	// A record whose saved function is empty (the slot was empty when hooked): the default.
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	q->make_request_fn = nullptr;
	spin_unlock_irqrestore(q->queue_lock, flags);
	hooked = HookDisk();
	ASSERT_EQ(smrf_mrf(hooked), nullptr);
	default_request_fn = CountingDefault;
	g_default_calls = 0;
	EXPECT_EQ(WriteSectors(64, 8, 1), 0);
	EXPECT_EQ(g_default_calls.load(), 1);
	EXPECT_EQ(q->make_request_fn, cow_request);

	// Neither: the hook takes itself off the queue and the bio goes the platform's way.
	default_request_fn = nullptr;
	LogClear();
	EXPECT_EQ(WriteSectors(72, 8, 1), 0);
	EXPECT_LOG(3, "failed to get default request fn for device, incrementals would fail");
	EXPECT_EQ(q->make_request_fn, nullptr);
	EXPECT_TRUE(DiskBytes(64, 16) == Pattern(64, 16, 1));
	LogClear();
	EXPECT_EQ(WriteSectors(80, 8, 1), 0);
	EXPECT_NO_LOG(3, "failed to get default request fn");
	EXPECT_EQ(atomic_read(&hooked->users), 0);
	UnhookDisk(hooked);
}

// End status of a bio handed to the hook directly.
std::atomic<int> g_end_status{-1};
void NoteEnd(struct bio *bio) { g_end_status = bio->bi_status; }

TEST_F(CowReqTest, BioWithoutDiskEndsWithIoErrorAndUnhookedDiskResubmits)
{
	struct bio *bio = MakeBio(REQ_OP_WRITE, 8, 4096);
	bio->bi_disk = nullptr;
	bio->bi_end_io = NoteEnd;
	g_end_status = -1;
	cow_request(disk_->queue, bio);
	EXPECT_EQ(g_end_status.load(), BLK_STS_IOERR);
	EXPECT_LOG(3, "Get make request function for null disk!");
	FreeBio(bio);

	// A bio that reaches the hook after the disk was unhooked is only submitted anew: it
	// lands through the disk's own function and the queue's slot is left alone.
	make_request_fn *own = disk_->queue->make_request_fn;
	std::vector<u8> data = Pattern(16, 8, 1);
	bio = MakeBio(REQ_OP_WRITE, 16, 4096, data.data());
	bio->bi_end_io = NoteEnd;
	g_end_status = -1;
	cow_request(disk_->queue, bio);
	for (int i = 0; i < 10000 && g_end_status.load() < 0; i++)
		msleep(1);
	EXPECT_EQ(g_end_status.load(), BLK_STS_OK);
	EXPECT_EQ(disk_->queue->make_request_fn, own);
	EXPECT_TRUE(DiskBytes(16, 8) == data);
	FreeBio(bio);
}

TEST_F(CowReqTest, BlockSizeCheckRefusesWhatOnePageCannotCopy)
{
	for (unsigned int ok : {512u, 1024u, 2048u, 4096u})
		EXPECT_EQ(cow_check_blk_size(ok), 0) << ok;
	EXPECT_NO_LOG(3, "Block size");
	for (unsigned int bad : {0u, 256u, 1536u, 8192u, 65536u}) {
		LogClear();
		EXPECT_NE(cow_check_blk_size(bad), 0) << bad;
		EXPECT_LOG(3, "Block size " + std::to_string(bad) + " is not supported");
	}
}

// Every allocation of a first write through the hook fails in turn, once and then twice in
// a row (the retries): the write always completes and lands; the session either holds
// exactly the old contents of the block or is failed with a reason and holds no other data;
// nothing is leaked.
TEST_F(CowReqTest, AllocationFailuresOnTheWritePath)
{
	sector_t sector = kCowPart1Start + 3 * 8 + 2;
	std::vector<u8> data = Pattern(sector, 12, 1);
	for (unsigned long times : {1ul, 2ul}) {
		SCOPED_TRACE("failures in a row: " + std::to_string(times));
		int failed_runs = 0;
		for (unsigned long n = 1;; n++) {
			SCOPED_TRACE("allocation " + std::to_string(n));
			struct host_mem_stats before = MemSnapshot();
			struct cow_session *cs = StartSession(1, 4096);
			struct bio *bio = MakeBio(REQ_OP_WRITE, sector, 12 * 512, data.data());
			host_fail_alloc_times(n, times, nullptr, nullptr);
			int ret = Submit(bio);
			bool fired = host_fail_alloc_fired();
			host_fail_alloc_disarm();
			FreeBio(bio);

			EXPECT_EQ(ret, 0);
			EXPECT_TRUE(DiskBytes(sector, 12) == data);
			// A failed session lets held writes pass over copy-outs still in flight; what
			// those read is never served, so only a valid session's copies must be old.
			std::vector<QueuedBio> q = Serve(cs);
			if (is_valid_session(cs)) {
				EXPECT_EQ(Blocks(q, 4096), (std::vector<u64>{3, 4}));
				ExpectOldCopies(q, cs);
			} else {
				EXPECT_NE(cs->errorMsg[0], '\0');
			}
			StopSession(cs);
			EXPECT_NO_LEAK(before);
			std::vector<u8> old = Pattern(sector, 12, kOldGen);
			ASSERT_EQ(host_disk_write(disk_, sector * 512, old.data(), old.size()), 0);
			if (!fired)
				break;
			failed_runs++;
			ASSERT_LT(n, 200u);
		}
		EXPECT_GT(failed_runs, 0);
	}
}

} // namespace
