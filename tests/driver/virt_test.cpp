// The snapshot-device request path: reads from the live disk or the backing store,
// writes with and without copy-out, cutting bios at block boundaries, and the failures.
#include "virt_fixture.h"

#include <algorithm>
#include <thread>

namespace {

// Reads of untouched blocks come from the live disk and hold nothing afterwards.
TEST_F(VirtTest, AnUntouchedBlockReadsTheLiveData)
{
	Start();
	std::vector<char> want = LiveRead(1);
	std::vector<char> b2 = LiveRead(2);
	want.insert(want.end(), b2.begin(), b2.end());
	EXPECT_EQ(SnapRead(4096, 8192), want);
	// Not block-aligned: 100 bytes from the middle of block 3.
	EXPECT_EQ(SnapRead(3 * 4096 + 1000, 100), LiveRead(3, 100, 1000));
	EXPECT_EQ(Bit(cs_->reading, 1), 0);
	EXPECT_EQ(Bit(cs_->reading, 2), 0);
	EXPECT_EQ(get_users(cs_), 0u);
	EXPECT_EQ(server_->served(), 0);
}

// A block overwritten on the live disk after the snapshot reads as it was.
TEST_F(VirtTest, ABlockOverwrittenOnTheLiveDiskReadsItsOldContents)
{
	Start();
	std::vector<char> old = LiveRead(2);
	std::vector<char> fresh = Fill(4096, 'N');
	ASSERT_EQ(SubmitWait(REQ_OP_WRITE, LIVE_PART_START + 2 * 8, 4096, nullptr, &fresh, live_), 0);
	EXPECT_EQ(LiveRead(2), fresh);
	EXPECT_EQ(Bit(cs_->cowed, 2), 1);
	EXPECT_EQ(SnapRead(2 * 4096, 4096), old);
	// Its neighbours were not touched: still read from the live disk.
	EXPECT_EQ(SnapRead(3 * 4096, 4096), LiveRead(3));
}

// While a snapshot read of an untouched block is in flight on the live disk, a live
// write of that block and a second snapshot read of it wait; once the read completes the
// write lands and both reads return the snapshot contents.
TEST_F(VirtTest, AForwardedReadInFlightHoldsLiveWritesAndOtherReadsOfItsBlock)
{
	Start();
	const unsigned long long blk = 3;
	std::vector<char> old = LiveRead(blk);
	ReadGate::Arm(LIVE_PART_START + blk * 8);
	std::vector<char> first, second;
	std::atomic<bool> write_done{false}, second_done{false};
	TaskThread r1(nullptr, "reader1", [&] { EXPECT_EQ(SubmitWait(REQ_OP_READ, blk * 8, 4096, &first), 0); });
	while (ReadGate::Parked() < 1)
		sched_yield();
	EXPECT_EQ(Bit(cs_->reading, blk), 1);

	std::vector<char> fresh = Fill(4096, 'N');
	TaskThread w(nullptr, "writer", [&] {
		EXPECT_EQ(SubmitWait(REQ_OP_WRITE, LIVE_PART_START + blk * 8, 4096, nullptr, &fresh, live_), 0);
		write_done = true;
	});
	TaskThread r2(nullptr, "reader2", [&] {
		EXPECT_EQ(SubmitWait(REQ_OP_READ, blk * 8, 4096, &second), 0);
		second_done = true;
	});
	msleep(50);
	EXPECT_FALSE(write_done.load());
	EXPECT_FALSE(second_done.load());
	EXPECT_EQ(LiveRead(blk), old);

	ReadGate::Release();
	r1.Join();
	w.Join();
	r2.Join();
	EXPECT_EQ(first, old);
	EXPECT_EQ(second, old);
	EXPECT_EQ(LiveRead(blk), fresh);
	EXPECT_EQ(SnapRead(blk * 4096, 4096), old);
	EXPECT_EQ(Bit(cs_->reading, blk), 0);
}

// A snapshot write to a block whose forwarded read is in flight waits for that read: a
// live write that came meanwhile cannot overtake it and change what it returns.
TEST_F(VirtTest, ASnapshotWriteWaitsForAForwardedReadOfItsBlock)
{
	Start();
	const unsigned long long blk = 9;
	std::vector<char> old = LiveRead(blk);
	ReadGate::Arm(LIVE_PART_START + blk * 8);
	std::vector<char> first;
	TaskThread r1(nullptr, "reader", [&] { EXPECT_EQ(SubmitWait(REQ_OP_READ, blk * 8, 4096, &first), 0); });
	while (ReadGate::Parked() < 1)
		sched_yield();
	std::vector<char> mine = Fill(4096, 'S');
	std::atomic<bool> write_done{false};
	TaskThread w(nullptr, "snapwriter", [&] {
		EXPECT_EQ(SubmitWait(REQ_OP_WRITE, blk * 8, 4096, nullptr, &mine), 0);
		write_done = true;
	});
	msleep(50);
	EXPECT_FALSE(write_done.load());
	EXPECT_EQ(Bit(cs_->cowed, blk), 0);
	ReadGate::Release();
	r1.Join();
	w.Join();
	EXPECT_EQ(first, old);
	EXPECT_EQ(SnapRead(blk * 4096, 4096), mine);
}

// A cowed block is read from the backing store, whatever the live disk holds now.
TEST_F(VirtTest, ACowedBlockReadsTheBackingStore)
{
	Start();
	server_->PutBlock(5, Fill(4096, 'Z'));
	LiveWrite(5, Fill(4096, 'L'));
	EXPECT_EQ(SnapRead(5 * 4096, 4096), Fill(4096, 'Z'));
	EXPECT_EQ(server_->Log(), (std::vector<Served>{{false, 40, 4096}}));
}

// A block whose copy-out is in flight is read only once it is cowed.
TEST_F(VirtTest, AReadOfABlockBeingCopiedComesBackUntilTheBlockIsCowed)
{
	Start();
	ASSERT_EQ(spbm_set_bit(cs_->copying, 7), 1);
	std::vector<char> got;
	std::thread reader([&] { got = SnapRead(7 * 4096, 4096); });
	// The live block changes while the read waits; the snapshot keeps the copied contents.
	LiveWrite(7, Fill(4096, 'L'));
	server_->PutBlock(7, Fill(4096, 'C'));
	spbm_unset_bit(cs_->copying, 7);
	reader.join();
	EXPECT_EQ(got, Fill(4096, 'C'));
}

// A whole-block write is queued at once and cows the block without a copy-out.
TEST_F(VirtTest, AWholeBlockWriteIsQueuedAtOnceWithoutCopyOut)
{
	Start();
	std::vector<char> live = LiveRead(4);
	ASSERT_EQ(SnapWrite(4 * 4096, Fill(4096, 'W')), 4096);
	EXPECT_EQ(Bit(cs_->cowed, 4), 1);
	EXPECT_EQ(Bit(cs_->copying, 4), 0);
	EXPECT_EQ(server_->Log(), (std::vector<Served>{{true, 32, 4096}}));
	EXPECT_EQ(SnapRead(4 * 4096, 4096), Fill(4096, 'W'));
	EXPECT_EQ(LiveRead(4), live);
	// A second write to the cowed block is queued at once as well.
	ASSERT_EQ(SnapWrite(4 * 4096, Fill(4096, 'V')), 4096);
	EXPECT_EQ(SnapRead(4 * 4096, 4096), Fill(4096, 'V'));
}

// A 512-byte write first has the block copied from the live disk, then lands on the copy.
TEST_F(VirtTest, APartialWriteCopiesTheBlockFirst)
{
	Start();
	std::vector<char> want = LiveRead(6);
	ASSERT_EQ(SnapWrite(6 * 4096 + 1024, Fill(512, 'P')), 512);
	memset(want.data() + 1024, 'P', 512);
	EXPECT_EQ(Bit(cs_->cowed, 6), 1);
	EXPECT_EQ(Bit(cs_->copying, 6), 0);
	EXPECT_EQ(server_->Log(), (std::vector<Served>{{true, 48, 4096}, {true, 50, 512}}));
	EXPECT_EQ(SnapRead(6 * 4096, 4096), want);
	EXPECT_NE(LiveRead(6), want);
	EXPECT_EQ(get_users(cs_), 0u);
}

// With change tracking, writes to the snapshot device are recorded under its own numbers.
TEST_F(VirtTest, SnapshotWritesAreRecordedOnTheSnapshotDevice)
{
	ct_session *cts = alloc_cts_session();
	cts->dev = PartDev();
	cts->major = LIVE_MAJOR;
	cts->first_minor = LIVE_FIRST_MINOR;
	cts->start_sect = LIVE_PART_START;
	cts->nr_sects = LIVE_PART_SECTS;
	down(&session_list_lock);
	start_cts(cts);
	up(&session_list_lock);
	Start(cts);

	ASSERT_EQ(SnapWrite(2 * 4096, Fill(4096, 'W')), 4096);
	ASSERT_EQ(SnapWrite(3 * 4096, Fill(512, 'P')), 512);
	std::vector<std::pair<u64, u64>> whole, part;
	unsigned long flags;
	spin_lock_irqsave(&record_list_lock, flags);
	change_record *rc;
	list_for_each_entry(rc, &record_list, list) {
		EXPECT_EQ(rc->major, (u64)CLONE_MAJOR);
		EXPECT_EQ(rc->minor, (u64)id_);
		(rc->start_sector == 16 ? whole : part).push_back({rc->start_sector, rc->num_sectors});
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
	EXPECT_EQ(whole, (std::vector<std::pair<u64, u64>>{{16, 8}}));
	// The partial write came back after its copy-out: recorded each time it entered.
	ASSERT_GE(part.size(), 2u);
	for (auto &p : part)
		EXPECT_EQ(p, (std::pair<u64, u64>{24, 1}));
}

// Bios longer than a block, or crossing a boundary, reach the blocks as one-block pieces
// and complete once, after all of them.
TEST_F(VirtTest, BiosAreCutIntoOneBlockPieces)
{
	Start();
	for (unsigned long long b = 0; b < 5; b++)
		server_->PutBlock(b, Fill(4096, (char)('0' + b)));

	struct {
		sector_t sector;
		unsigned int bytes;
		std::vector<Served> pieces;
	} cases[] = {
		{8, 3 * 4096, {{false, 8, 4096}, {false, 16, 4096}, {false, 24, 4096}}},
		{4, 4096, {{false, 4, 2048}, {false, 8, 2048}}},
		// Off a boundary: block-long cuts straddle boundaries and are cut again.
		{12, 3 * 4096,
		 {{false, 12, 2048}, {false, 16, 2048}, {false, 20, 2048}, {false, 24, 2048}, {false, 28, 2048}, {false, 32, 2048}}},
		{9, 512, {{false, 9, 512}}},
	};
	for (auto &c : cases) {
		server_->ClearLog();
		std::vector<char> got;
		EXPECT_EQ(SubmitWait(REQ_OP_READ, c.sector, c.bytes, &got), 0);
		std::vector<Served> log = server_->Log();
		std::sort(log.begin(), log.end(), [](const Served &a, const Served &b) { return a.sector < b.sector; });
		EXPECT_EQ(log, c.pieces) << c.sector;
		std::vector<char> want;
		for (sector_t s = c.sector; s < c.sector + c.bytes / 512; s++) {
			std::vector<char> sec = Fill(512, (char)('0' + s / 8));
			want.insert(want.end(), sec.begin(), sec.end());
		}
		EXPECT_EQ(got, want) << c.sector;
	}
}

// One bio over a cowed and an untouched block: one piece from the store, one forwarded.
TEST_F(VirtTest, APieceFromTheStoreAndAForwardedPieceMakeOneRead)
{
	Start();
	server_->PutBlock(0, Fill(4096, 'S'));
	std::vector<char> got;
	EXPECT_EQ(SubmitWait(REQ_OP_READ, 4, 4096, &got), 0);
	std::vector<char> want = Fill(2048, 'S');
	std::vector<char> live = LiveRead(1, 2048);
	want.insert(want.end(), live.begin(), live.end());
	EXPECT_EQ(got, want);
	EXPECT_EQ(server_->Log(), (std::vector<Served>{{false, 4, 2048}}));
	EXPECT_EQ(Bit(cs_->reading, 1), 0);
	EXPECT_EQ(get_users(cs_), 0u);
}

// A bio without data has nothing to read or keep: it ends at once and touches no block.
TEST_F(VirtTest, AFlushEndsAtOnce)
{
	Start();
	EXPECT_EQ(SubmitWait(REQ_OP_WRITE | REQ_PREFLUSH, 0, 0), 0);
	EXPECT_EQ(Bit(cs_->copying, 0), 0);
	EXPECT_EQ(Bit(cs_->cowed, 0), 0);
	EXPECT_EQ(server_->served(), 0);
}

// A failed or stopping session ends every bio with an I/O error, silently.
TEST_F(VirtTest, BiosOfAStoppingOrFailedSessionEndWithAnIOError)
{
	Start();
	atomic_set(&cs_->sd, 1);
	LogClear();
	EXPECT_EQ(SubmitWait(REQ_OP_READ, 0, 4096), -EIO);
	EXPECT_EQ(SubmitWait(REQ_OP_WRITE, 0, 4096), -EIO);
	atomic_set(&cs_->sd, 0);
	invalidate_session(cs_, "TEST");
	EXPECT_EQ(SubmitWait(REQ_OP_READ, 0, 4096), -EIO);
	EXPECT_TRUE(host_log_lines().empty()) << LogDump();
	EXPECT_EQ(Bit(cs_->reading, 0), 0);
	EXPECT_EQ(Bit(cs_->copying, 0), 0);
}

// A record without its live device, or a live device without disk or queue.
TEST_F(VirtTest, ARecordWithoutUsableLiveDeviceEndsBiosWithAnIOError)
{
	Start();
	blkdev_replica *r = get_blkdev_replica(id_);
	block_device *saved = r->bdev;
	block_device no_disk = {};
	gendisk disk_no_queue = {};
	block_device no_queue = {};
	no_queue.bd_disk = &disk_no_queue;
	struct {
		block_device *bdev;
		const char *msg;
	} cases[] = {
		{nullptr, "vyk: ERROR: clone with no bdev!"},
		{&no_disk, "vyk: ERROR: could not get target queue for read."},
		{&no_queue, "vyk: ERROR: could not get target queue for read."},
	};
	for (auto &c : cases) {
		LogClear();
		r->bdev = c.bdev;
		EXPECT_EQ(SubmitWait(REQ_OP_READ, 0, 4096), -EIO);
		EXPECT_LOG(3, c.msg);
	}
	r->bdev = saved;
	EXPECT_EQ(is_valid_session(cs_), 1);
}

TEST_F(VirtTest, ABioOnADiskWithoutRecordEndsWithAnIOError)
{
	Start();
	gendisk other = {};
	other.major = CLONE_MAJOR;
	other.first_minor = 77;
	struct bio *b = bio_alloc(GFP_KERNEL, 0);
	b->bi_disk = &other;
	std::atomic<int> done{0};
	b->bi_private = &done;
	b->bi_end_io = [](struct bio *bio) { ((std::atomic<int> *)bio->bi_private)->store(bio->bi_status); };
	virt_request(nullptr, b);
	EXPECT_EQ(done.load(), BLK_STS_IOERR);
	EXPECT_LOG(3, "vyk: ERROR: IO on virtual device without clone!");
	bio_put(b);
}

// Allocation failures on the path: each ends the bio with an I/O error, with its message,
// fails the session where a block state could not be kept, and leaves no bit held.
TEST_F(VirtTest, AllocationFailuresEndTheBioAndFailTheSessionWithTheirReason)
{
	struct {
		const char *what;
		unsigned int op;
		sector_t sector;
		unsigned int bytes;
		unsigned long nth;
		const char *caller;
		const char *msg;
		const char *reason; // NULL: the session stays valid
		int status;
	} cases[] = {
		{"forward", REQ_OP_READ, 8, 4096, 1, "_virt_request_forward",
		 "vyk: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.", nullptr, -EIO},
		// One piece of a two-block read fails: the read completes once, with the error.
		{"forward of one piece", REQ_OP_READ, 8, 8192, 2, "_virt_request_forward",
		 "vyk: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.", nullptr, -EIO},
		{"split", REQ_OP_READ, 8, 8192, 1, "virt_request", nullptr, "VIRT FILE SPLIT", -EIO},
		{"reading bit", REQ_OP_READ, 8, 4096, 1, "_spbm_set_bit", "vyk: ERROR: Read failed to set reading bit 1",
		 "VIRT READ BIT", -EIO},
		{"whole copying bit", REQ_OP_WRITE, 8, 4096, 1, "_spbm_set_bit",
		 "vyk: ERROR: Write failed to set copying bit 1", "VIRT FWC COPY BIT", -EIO},
		{"partial copying bit", REQ_OP_WRITE, 8, 512, 1, "_spbm_set_bit",
		 "vyk: ERROR: Write failed to set copying bit 1", "VIRT COPYING BIT", -EIO},
		{"copy-out", REQ_OP_WRITE, 8, 512, 1, "alloc_bio", "vyk: ERROR: Write failed to copy block 1",
		 "VIRT WRITE COW", -EIO},
		// The write stays queued and is served; only the session fails.
		{"cowed bit", REQ_OP_WRITE, 8, 4096, 2, "_spbm_set_bit", "vyk: ERROR: Failed to set cowed bit on endIO!",
		 "VIRT SUBMIT COPY BIT", 0},
	};
	Start();
	for (auto &c : cases) {
		// Each case on a fresh session and device, so the bitmaps have no pages yet.
		SCOPED_TRACE(c.what);
		server_.reset();
		blkdev_unclone(id_);
		cs_ = Session();
		ASSERT_NO_FATAL_FAILURE(CloneAsOwner(virt_request));
		server_ = std::make_unique<QueueServer>(cs_, (size_t)LIVE_PART_SECTS * 512);
		LogClear();
		std::vector<char> data = Fill(c.bytes, 'x');
		host_fail_alloc_times(c.nth, 2, c.caller, nullptr);
		EXPECT_EQ(SubmitWait(c.op, c.sector, c.bytes, nullptr, &data), c.status);
		EXPECT_TRUE(host_fail_alloc_fired());
		host_fail_alloc_disarm();
		if (c.msg) {
			EXPECT_LOG(3, c.msg);
		}
		if (c.reason) {
			EXPECT_STREQ(cs_->errorMsg, c.reason);
		} else {
			EXPECT_EQ(is_valid_session(cs_), 1);
		}
		EXPECT_EQ(Bit(cs_->reading, 1), 0);
		EXPECT_EQ(Bit(cs_->reading, 2), 0);
		EXPECT_EQ(get_users(cs_), 0u);
	}
}

} // namespace
