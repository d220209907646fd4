// Tests of the write hook of a live disk: copy-out before a write passes, what passes
// untouched, waiting on busy blocks, the copy-out's completion and failures, the hand-on to
// the disk's own function, and allocation failures anywhere on the way.
#include <sched.h>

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
		SettleCopyOuts(cs);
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

// A device of more than 4 TiB: sectors and block numbers past 32 bits.
class CowReqBigDiskTest : public CowReqTest {
protected:
	static constexpr sector_t kBigLen = (1ull << 33) + 8192;
	void Configure(struct host_disk_config &cfg) override
	{
		static const struct host_partition parts[] = {{kCowPart1Start, kBigLen}};
		cfg.capacity = kCowPart1Start + kBigLen;
		cfg.partitions = parts;
		cfg.nr_partitions = 1;
	}
};

// A write far out on the device copies its own block's old contents, queued at the block's
// device-relative sector, before it passes.
TEST_F(CowReqBigDiskTest, BlocksPast32BitsCopyTheirOwnOldContents)
{
	struct Case {
		unsigned int blk_size;
		sector_t offset; // device-relative sector written
	} cases[] = {
		{512, (1ull << 32) + 77},      // block number past 32 bits
		{4096, (1ull << 33) + 8 * 3 + 2}, // sector past 33 bits
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.blk_size);
		unsigned int spb = c.blk_size / 512;
		sector_t first = c.offset / spb * spb;
		u64 blk = c.offset / spb;
		std::vector<u8> old = Pattern(kCowPart1Start + first, spb, kOldGen);
		ASSERT_EQ(host_disk_write(disk_, (kCowPart1Start + first) * 512, old.data(), old.size()), 0);
		struct cow_session *cs = StartSession(1, c.blk_size);
		ASSERT_NE(cs, nullptr);

		EXPECT_EQ(WriteSectors(kCowPart1Start + c.offset, 1, 1), 0);
		std::vector<QueuedBio> q = Serve(cs);
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].sector, first);
		ExpectOldCopies(q, cs);
		EXPECT_EQ(spbm_check_bit(cs->cowed, blk), 1);
		EXPECT_TRUE(DiskBytes(kCowPart1Start + c.offset, 1) == Pattern(kCowPart1Start + c.offset, 1, 1));
		StopSession(cs);
	}
}

// A disk whose last block is partial: 16381 sectors, partition 2 ending with the disk.
class CowReqPartialTailTest : public CowReqTest {
protected:
	static constexpr sector_t kTailCapacity = kCowCapacity - 3;
	void Configure(struct host_disk_config &cfg) override
	{
		static const struct host_partition parts[] = {{kCowPart1Start, kCowPart1Len},
							       {kCowPart2Start, kTailCapacity - kCowPart2Start}};
		cfg.capacity = kTailCapacity;
		cfg.partitions = parts;
	}
};

// A write to the partial last block of the disk copies the sectors the disk has, the rest
// of the block as zeros, and the session stays valid: the copy-out read stops at the end of
// the disk instead of failing beyond it.
TEST_F(CowReqPartialTailTest, WriteToThePartialLastBlockCopiesWhatTheDiskHas)
{
	struct Case {
		int partno;
		unsigned int blk_size;
	} cases[] = {{0, 4096}, {2, 4096}, {2, 2048}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.partno) + " " + std::to_string(c.blk_size));
		unsigned int spb = c.blk_size / 512;
		struct cow_session *cs = StartSession(c.partno, c.blk_size);
		ASSERT_NE(cs, nullptr);
		sector_t last = kTailCapacity - 1;
		sector_t first = cs->part.start_sect + (last - cs->part.start_sect) / spb * spb;

		EXPECT_EQ(WriteSectors(last, 1, 1), 0);
		std::vector<QueuedBio> q = Serve(cs);
		EXPECT_TRUE(is_valid_session(cs)) << cs->errorMsg;
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(q[0].sector, first - cs->part.start_sect);
		EXPECT_EQ(q[0].size, c.blk_size);
		std::vector<u8> want = Pattern(first, (unsigned int)(kTailCapacity - first), kOldGen);
		want.resize(c.blk_size, 0);
		EXPECT_TRUE(q[0].data == want);
		EXPECT_TRUE(DiskBytes(last, 1) == Pattern(last, 1, 1));
		StopSession(cs);
		std::vector<u8> old = Pattern(last, 1, kOldGen);
		ASSERT_EQ(host_disk_write(disk_, last * 512, old.data(), old.size()), 0);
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

	// A write from partition 1 on into partition 2 copies for each of them only its own
	// blocks (partition 1's last one is copied already), is recorded for partition 1, where
	// it starts, and disables partition 2's range, which gets no record of it.
	EXPECT_EQ(WriteSectors(kCowPart2Start - 8, 16, 2), 0);
	EXPECT_EQ(Blocks(Serve(p1), 4096), (std::vector<u64>{}));
	EXPECT_EQ(Blocks(Serve(p2), 1024), (std::vector<u64>{2, 3}));
	EXPECT_EQ(TakeRecords(), (std::vector<Rec>{{1, kCowPart1Len - 8, 16}}));
	EXPECT_EQ(atomic_read(&p1->cts->missed_write), 0);
	EXPECT_EQ(atomic_read(&p2->cts->missed_write), 1);
}

// One call of the hook claims every block a long write touches, in two sessions, and puts
// all their copy-out reads ahead of the write on the task's submission list: the write
// comes back once, not once per batch of claims.
TEST_F(CowReqTest, OneCallClaimsEveryBlockOfALongWrite)
{
	struct cow_session *part = StartSession(1, 1024);
	struct cow_session *whole = StartSession(0, 512);
	const unsigned int nsect = 200; // 100 blocks of the partition, 200 of the disk
	sector_t sector = kCowPart1Start;
	std::vector<u8> data = Pattern(sector, nsect, 1);
	struct bio *bio = MakeBio(REQ_OP_WRITE, sector, nsect * 512, data.data());
	struct completion done;
	init_completion(&done);
	bio->bi_private = &done;
	bio->bi_end_io = [](struct bio *b) { complete((struct completion *)b->bi_private); };

	// Inside a request function, as the block layer calls it.
	struct bio_list lists[2];
	bio_list_init(&lists[0]);
	bio_list_init(&lists[1]);
	current->bio_list = lists;
	EXPECT_EQ(cow_request(disk_->queue, bio), BLK_QC_T_NONE);
	current->bio_list = nullptr;

	std::vector<struct bio *> listed;
	for (struct bio *b = lists[0].head; b; b = b->bi_next)
		listed.push_back(b);
	EXPECT_EQ(listed.size(), 100u + 200u + 1u);
	EXPECT_EQ(listed.back(), bio);
	for (size_t i = 0; i + 1 < listed.size(); i++)
		EXPECT_EQ(bio_op(listed[i]), REQ_OP_READ) << i;
	int claimed = 0;
	for (u64 b = 0; b < 100; b++)
		claimed += spbm_check_bit(part->copying, b) == 1;
	for (u64 b = sector; b < sector + nsect; b++)
		claimed += spbm_check_bit(whole->copying, b) == 1;
	EXPECT_EQ(claimed, 300);

	// Dispatched as the block layer would after the call: the write passes behind its reads.
	struct bio *b;
	while ((b = bio_list_pop(&lists[0])) != nullptr)
		generic_make_request(b);
	wait_for_completion(&done);
	EXPECT_EQ(bio->bi_status, BLK_STS_OK);
	FreeBio(bio);
	EXPECT_EQ(Serve(part).size(), 100u);
	EXPECT_EQ(Serve(whole).size(), 200u);
	EXPECT_TRUE(DiskBytes(sector, nsect) == data);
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

// A write of the whole disk that starts outside a session's partition and runs into it
// still has the partition's blocks copied first; the partition's change-tracking range,
// which cannot be given a record of such a write, is disabled rather than left to report
// itself complete.
TEST_F(CowReqTest, WriteRunningIntoAPartitionCopiesItsBlocks)
{
	struct Case {
		const char *name;
		int partno;        // the session's partition
		sector_t sector;   // whole-disk start of the write
		unsigned int nsect;
		std::vector<u64> blocks; // of the session's partition
	} cases[] = {
		{"from before partition 1", 1, kCowPart1Start - 8, 24, {0, 1}},
		{"from partition 1 into partition 2", 2, kCowPart2Start - 8, 16, {0}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *cs = StartSession(c.partno, 4096, CHANGE_TRACKING);
		ASSERT_NE(cs, nullptr);
		ASSERT_NE(cs->cts, nullptr);
		EXPECT_EQ(WriteSectors(c.sector, c.nsect, 1), 0);
		std::vector<QueuedBio> q = Serve(cs);
		EXPECT_EQ(Blocks(q, 4096), c.blocks);
		ExpectOldCopies(q, cs);
		EXPECT_TRUE(DiskBytes(c.sector, c.nsect) == Pattern(c.sector, c.nsect, 1));
		EXPECT_EQ(atomic_read(&cs->cts->missed_write), 1);
		TakeRecords();
		StopSession(cs);
		std::vector<u8> old = Pattern(c.sector, c.nsect, kOldGen);
		ASSERT_EQ(host_disk_write(disk_, c.sector * 512, old.data(), old.size()), 0);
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
	// The write may pass as soon as the completion has failed the session, before that
	// completion gives its user back.
	SettleCopyOuts(cs);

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

	// The saved function, through a user of the record taken for the caller. A read takes
	// the function under the lock and no user.
	struct saved_mrf *hooked = HookDisk();
	EXPECT_EQ(get_mrf_fn(disk_, &smrf), g_own_fn);
	EXPECT_EQ(smrf, hooked);
	EXPECT_EQ(atomic_read(&hooked->users), 1);
	dec_smrf_users(smrf);
	bool found = false;
	EXPECT_EQ(find_smrf_fn(disk_, &found), g_own_fn);
	EXPECT_TRUE(found);
	EXPECT_EQ(atomic_read(&hooked->users), 0);
	UnhookDisk(hooked);
	EXPECT_EQ(find_smrf_fn(disk_, &found), nullptr);
	EXPECT_FALSE(found);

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
	struct bio *read = MakeBio(REQ_OP_READ, 64, 4096);
	EXPECT_EQ(Submit(read), 0);
	FreeBio(read);
	EXPECT_EQ(g_default_calls.load(), 2);
	EXPECT_EQ(q->make_request_fn, cow_request);

	// Neither: the hook takes itself off the queue and the bio goes the platform's way;
	// a read as a write.
	default_request_fn = nullptr;
	LogClear();
	read = MakeBio(REQ_OP_READ, 64, 4096);
	EXPECT_EQ(Submit(read), 0);
	EXPECT_EQ(memcmp(page_address(read->bi_io_vec[0].bv_page), Pattern(64, 8, 1).data(), 4096), 0);
	FreeBio(read);
	EXPECT_LOG(3, "failed to get default request fn for device, incrementals would fail");
	EXPECT_EQ(q->make_request_fn, nullptr);
	spin_lock_irqsave(q->queue_lock, flags);
	q->make_request_fn = cow_request;
	spin_unlock_irqrestore(q->queue_lock, flags);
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
