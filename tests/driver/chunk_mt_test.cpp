// Concurrency tests of the sparse bitmap: threads and completions setting, testing and
// clearing bits that share bit pages, with pages coming and going all the time.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyktest.h"

#include "chunk.h"
#include "platform/host.h"
#include "platform/sync.h"

namespace {

class SpbmMtTest : public PlatformTest {};

// Each worker owns the bits b with b % kWorkers == its index, spread over kPages pages, so
// every page is shared by all workers. Half the workers run as completions. Each round a
// worker sets its bits, sees them set, clears them and sees them clear; when all are done
// no page is left in the table and at most the spare is held.
TEST_F(SpbmMtTest, SharedPagesFromTasksAndCompletions)
{
	const int kWorkers = 4;
	const unsigned long long kPages = 8;
	const unsigned long long kBits = kPages * 32768;
	const int kRounds = 30;
	const unsigned long long kStride = 211; // odd: reaches every page for each worker

	long base = host_mem_stats().pages;
	sp_bitmap *spbm = nullptr;
	ASSERT_EQ(0, init_spbm(&spbm, kBits));

	std::vector<int> errors(kWorkers);
	struct process *proc = NewProcess("writers");
	std::vector<std::unique_ptr<TaskThread>> tasks;
	for (int w = 0; w < kWorkers; w++) {
		tasks.push_back(std::make_unique<TaskThread>(proc, "writer", [&, w] {
			bool completion = w % 2 == 1;
			for (int round = 0; round < kRounds; round++) {
				if (completion)
					irq_enter();
				for (unsigned long long b = (unsigned long long)w; b < kBits; b += kWorkers * kStride)
					errors[w] += spbm_set_bit(spbm, b) != 1;
				for (unsigned long long b = (unsigned long long)w; b < kBits; b += kWorkers * kStride)
					errors[w] += spbm_check_bit(spbm, b) != 1;
				for (unsigned long long b = (unsigned long long)w; b < kBits; b += kWorkers * kStride)
					errors[w] += spbm_unset_bit(spbm, b) != 1;
				for (unsigned long long b = (unsigned long long)w; b < kBits; b += kWorkers * kStride)
					errors[w] += spbm_check_bit(spbm, b) != 0;
				if (completion)
					irq_exit();
			}
		}));
	}
	for (auto &t : tasks)
		t->Join();

	for (int w = 0; w < kWorkers; w++)
		EXPECT_EQ(0, errors[w]) << "worker " << w;
	for (u32 i = 0; i < spbm->pages; i++)
		EXPECT_EQ(nullptr, spbm->pt[i]) << "page " << i;
	EXPECT_EQ(base + (spbm->cache ? 1 : 0), host_mem_stats().pages);
	free_spbm(spbm);
	EXPECT_EQ(base, host_mem_stats().pages);
}

// Many setters of new ranges at once race for the spare: every bit ends up set, each page
// counts exactly its bits, and no more than pages + 1 pages are ever kept.
TEST_F(SpbmMtTest, RacingSetsOfNewRanges)
{
	const int kWorkers = 4;
	const unsigned long long kPages = 64;
	long base = host_mem_stats().pages;
	sp_bitmap *spbm = nullptr;
	ASSERT_EQ(0, init_spbm(&spbm, kPages * 32768));

	std::vector<int> errors(kWorkers);
	struct process *proc = NewProcess("writers");
	std::vector<std::unique_ptr<TaskThread>> tasks;
	for (int w = 0; w < kWorkers; w++) {
		tasks.push_back(std::make_unique<TaskThread>(proc, "writer", [&, w] {
			for (unsigned long long p = 0; p < kPages; p++)
				errors[w] += spbm_set_bit(spbm, p * 32768 + (unsigned long long)w * 8) != 1;
		}));
	}
	for (auto &t : tasks)
		t->Join();

	for (int w = 0; w < kWorkers; w++)
		EXPECT_EQ(0, errors[w]);
	long held = spbm->cache ? 1 : 0;
	for (u32 i = 0; i < kPages; i++) {
		ASSERT_NE(nullptr, spbm->pt[i]);
		EXPECT_EQ((unsigned long)kWorkers, page_private(spbm->pt[i])) << "page " << i;
		held++;
	}
	EXPECT_EQ(base + held, host_mem_stats().pages);
	free_spbm(spbm);
	EXPECT_EQ(base, host_mem_stats().pages);
}

} // namespace
