// The snapshot-device request path under concurrency: snapshot reads racing snapshot
// writes, whole and partial, of the same blocks.
#include "virt_fixture.h"

namespace {

class VirtRaceTest : public VirtTest {};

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
	for (auto &t : tasks)
		t->Join();
	EXPECT_EQ(bad.load(), 0);
	for (unsigned long long b = 0; b < kBlocks; b++) {
		std::vector<char> got;
		EXPECT_EQ(SubmitWait(REQ_OP_READ, b * 8, 4096, &got), 0);
		EXPECT_EQ(got, written(b)) << b;
		EXPECT_EQ(Bit(cs_->reading, b), 0) << b;
		EXPECT_EQ(Bit(cs_->copying, b), 0) << b;
	}
	EXPECT_EQ(get_users(cs_), 0u);
	EXPECT_EQ(is_valid_session(cs_), 1);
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
	for (auto &t : tasks)
		t->Join();
	EXPECT_EQ(bad.load(), 0);
	for (unsigned long long b = 0; b < kBlocks; b++) {
		std::vector<char> got;
		EXPECT_EQ(SubmitWait(REQ_OP_READ, b * 8, 4096, &got), 0);
		EXPECT_EQ(got, snap(b)) << b;
		EXPECT_EQ(LiveRead(b), Fill(4096, '2')) << b;
		EXPECT_EQ(Bit(cs_->reading, b), 0) << b;
	}
	EXPECT_EQ(get_users(cs_), 0u);
	EXPECT_EQ(is_valid_session(cs_), 1);
}

} // namespace
