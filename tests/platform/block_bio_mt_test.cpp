// Bios completed on several threads at once: chained children ending together hand on
// every error to the parent.
#include <atomic>
#include <thread>
#include <vector>

#include "vyktest.h"

#include "platform/block.h"

namespace {

struct parent_probe {
	std::atomic<int> ends{0};
	std::atomic<int> status{-1};
};

void probe_endio(struct bio *bio)
{
	struct parent_probe *p = (struct parent_probe *)bio->bi_private;
	p->status = bio->bi_status;
	p->ends++;
}

} // namespace

class ChainMtTest : public PlatformTest {};

// Children of one parent end on different threads at the same moment, only one of them
// (or only the parent itself) with an error: the parent ends once, always with an error.
// A child that succeeds must never overwrite what a sibling or the parent handed on.
TEST_F(ChainMtTest, ConcurrentChildrenNeverClearAnError)
{
	const int kChildren = 4;
	const int kRounds = 300;
	for (int round = 0; round < kRounds; round++) {
		SCOPED_TRACE(round);
		parent_probe probe;
		struct bio *parent = bio_alloc(GFP_KERNEL, 0);
		ASSERT_NE(parent, nullptr);
		parent->bi_private = &probe;
		parent->bi_end_io = probe_endio;
		std::vector<struct bio *> children;
		for (int i = 0; i < kChildren; i++) {
			struct bio *child = bio_alloc(GFP_KERNEL, 0);
			ASSERT_NE(child, nullptr);
			bio_chain(child, parent);
			children.push_back(child);
		}
		// Every fifth round the parent's own part failed; otherwise one child did.
		int failing = round % 5 == 4 ? -1 : round % kChildren;
		if (failing < 0)
			parent->bi_status = BLK_STS_IOERR;
		else
			children[(size_t)failing]->bi_status = BLK_STS_IOERR;

		std::atomic<int> ready{0};
		std::vector<std::thread> threads;
		for (int i = 0; i < kChildren; i++)
			threads.emplace_back([&, i] {
				ready++;
				while (ready.load() < kChildren)
					;
				bio_endio(children[(size_t)i]);
			});
		bio_endio(parent); // the parent's own part
		for (auto &t : threads)
			t.join();
		ASSERT_EQ(probe.ends.load(), 1);
		ASSERT_EQ(probe.status.load(), (int)BLK_STS_IOERR) << "failing part " << failing;
		bio_put(parent);
	}
}
