// The snapshot-device request path under concurrency: snapshot reads racing snapshot
// writes, whole and partial, of the same blocks.
#include "virt_fixture.h"

#include <functional>

namespace {

class VirtRaceTest : public VirtTest {
protected:
	// Joins the racing tasks; then none of them has failed, every block below n reads
	// want(b) and holds no bit any more, no user holds the session and it is still valid.
	void Settle(std::vector<std::unique_ptr<TaskThread>> &tasks, const std::atomic<int> &bad, unsigned long long n,
		    const std::function<std::vector<char>(unsigned long long)> &want)
	{
		for (auto &t : tasks)
			t->Join();
		EXPECT_EQ(bad.load(), 0);
		for (unsigned long long b = 0; b < n; b++) {
			std::vector<char> got;
			EXPECT_EQ(SubmitWait(REQ_OP_READ, b * 8, 4096, &got), 0);
			EXPECT_EQ(got, want(b)) << b;
			EXPECT_EQ(Bit(cs_->reading, b), 0) << b;
			EXPECT_EQ(Bit(cs_->copying, b), 0) << b;
		}
		EXPECT_EQ(get_users(cs_), 0u);
		EXPECT_EQ(is_valid_session(cs_), 1);
	}
};

// Every read sees a block either as it was or as a finished write left it, never a mix,
// and the writes all land: even blocks are replaced whole, odd ones get 512 bytes.
TEST_F(VirtRaceTest, SnapshotReadsRaceSnapshotWritesOfTheSameBlocks)
{
	Start();
	const unsigned long long kBlocks = 16;
	auto live = [](unsigned long long b) { return Fill(4096, (char)('a' + b % 26)); };
	auto written = [&](unsigned long long b) {
		if (b % 2 == 0)
			return Fill(4096, (char)('A' + b % 26));
		std::vector<char> v = live(b);
		memset(v.data(), 'p', 512);
		return v;
	};

	std::atomic<int> bad{0};
	std::vector<std::unique_ptr<TaskThread>> tasks;
	for (int t = 0; t < 3; t++) {
		tasks.push_back(std::make_unique<TaskThread>(nullptr, "reader", [&, t] {
			for (int round = 0; round < 20; round++) {
				for (unsigned long long b = 0; b < kBlocks; b++) {
					unsigned long long blk = (b + (unsigned long long)t * 5) % kBlocks;
					std::vector<char> got;
					if (SubmitWait(REQ_OP_READ, blk * 8, 4096, &got) != 0 ||
					    (got != live(blk) && got != written(blk)))
						bad++;
				}
			}
		}));
	}
	for (int t = 0; t < 2; t++) {
		tasks.push_back(std::make_unique<TaskThread>(nullptr, "writer", [&, t] {
			for (unsigned long long b = (unsigned long long)t; b < kBlocks; b += 2) {
				int ret;
				if (b % 2 == 0) {
					std::vector<char> data = written(b);
					ret = SubmitWait(REQ_OP_WRITE, b * 8, 4096, nullptr, &data);
				} else {
					std::vector<char> data = Fill(512, 'p');
					ret = SubmitWait(REQ_OP_WRITE, b * 8, 512, nullptr, &data);
				}
				if (ret != 0)
					bad++;
			}
		}));
	}
	Settle(tasks, bad, kBlocks, written);
}

// Snapshot reads of blocks that live writers overwrite meanwhile always return the
// contents at the snapshot: a read in flight on the live disk holds the writes of its
// block back, and a block copied out meanwhile is read from the store.
TEST_F(VirtRaceTest, ForwardedReadsRaceLiveWrites)
{
	Start();
	const unsigned long long kBlocks = 24;
	auto snap = [](unsigned long long b) { return Fill(4096, (char)('a' + b % 26)); };
	std::atomic<int> bad{0};
	std::vector<std::unique_ptr<TaskThread>> tasks;
	for (int t = 0; t < 3; t++) {
		tasks.push_back(std::make_unique<TaskThread>(nullptr, "reader", [&, t] {
			for (int round = 0; round < 10; round++) {
				for (unsigned long long b = 0; b < kBlocks; b++) {
					unsigned long long blk = (b * 7 + (unsigned long long)t) % kBlocks;
					std::vector<char> got;
					if (SubmitWait(REQ_OP_READ, blk * 8, 4096, &got) != 0 || got != snap(blk))
						bad++;
				}
			}
		}));
	}
	// Each writer owns its blocks: two writes of one block may be in flight together once
	// it is cowed, which the memory-backed disk does not order.
	for (int t = 0; t < 2; t++) {
		tasks.push_back(std::make_unique<TaskThread>(nullptr, "livewriter", [&, t] {
			for (int round = 0; round < 3; round++) {
				for (unsigned long long b = (unsigned long long)t; b < kBlocks; b += 2) {
					std::vector<char> data = Fill(4096, (char)('0' + round));
					if (SubmitWait(REQ_OP_WRITE, LIVE_PART_START + b * 8, 4096, nullptr, &data, live_) != 0)
						bad++;
				}
			}
		}));
	}
	Settle(tasks, bad, kBlocks, snap);
	for (unsigned long long b = 0; b < kBlocks; b++)
		EXPECT_EQ(LiveRead(b), Fill(4096, '2')) << b;
}

// The device is removed while one of its reads waits on the live disk and another in the
// session's queue: the removal waits for neither, and both complete afterwards with the
// snapshot contents, leaving no block held and no user of the session.
TEST_F(VirtRaceTest, ARemovalDoesNotWaitForBiosInFlightNorDoTheyNeedTheDevice)
{
	Start();
	Fd(); // the owner's open keeps the removed disk alive, as a reader's would
	server_->PutBlock(5, Fill(4096, 'Z'));
	server_->Pause(true);
	ReadGate::Arm(LIVE_PART_START + 3 * 8);
	std::vector<char> forwarded, queued;
	TaskThread r1(nullptr, "reader1", [&] { EXPECT_EQ(SubmitWait(REQ_OP_READ, 3 * 8, 4096, &forwarded), 0); });
	TaskThread r2(nullptr, "reader2", [&] { EXPECT_EQ(SubmitWait(REQ_OP_READ, 5 * 8, 4096, &queued), 0); });
	while (ReadGate::Parked() < 1 || atomic_read(&cs_->thread_info->io_threads[0]->bio_list_count) < 1)
		sched_yield();

	EXPECT_EQ(blkdev_unclone(id_), 0);
	EXPECT_EQ(get_blkdev_replica(id_), nullptr);
	ReadGate::Release();
	server_->Pause(false);
	r1.Join();
	r2.Join();
	EXPECT_EQ(forwarded, Fill(4096, 'd'));
	EXPECT_EQ(queued, Fill(4096, 'Z'));
	EXPECT_EQ(Bit(cs_->reading, 3), 0);
	EXPECT_EQ(get_users(cs_), 0u);
}

} // namespace
