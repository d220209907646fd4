// Concurrency of the block layer: blk_cleanup_queue against a running request function,
// many submitters on one disk, a request function swapped while bios flow.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "block_fixture.h"

#include "platform/sync.h"
#include "platform/task.h"
#include "platform/time.h"

namespace {

struct blocking_fn_state {
	struct completion entered;
	struct completion release;
	std::atomic<int> calls{0};
};
blocking_fn_state *g_state;

blk_qc_t blocking_fn(struct request_queue *q, struct bio *bio)
{
	(void)q;
	g_state->calls++;
	complete(&g_state->entered);
	wait_for_completion(&g_state->release);
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

void status_endio(struct bio *bio)
{
	*(int *)bio->bi_private = blk_status_to_errno(bio->bi_status) - 1000;
}

// blk_cleanup_queue returns only after the running request function has returned; bios
// submitted afterwards fail without reaching it.
class QueueCleanupTest : public PlatformTest {};

TEST_F(QueueCleanupTest, WaitsForRunningRequestFunction)
{
	blocking_fn_state st;
	init_completion(&st.entered);
	init_completion(&st.release);
	g_state = &st;
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	blk_queue_make_request(q, blocking_fn);
	struct gendisk *disk = alloc_disk(1);
	disk->queue = q;
	set_capacity(disk, 1024);
	ASSERT_TRUE(blk_get_queue(q)); // keeps the queue for the bio after the clean-up

	std::atomic<bool> released{false};
	std::atomic<bool> released_when_cleaned{false};
	int first = 0;
	std::thread submitter([&] {
		struct bio *bio = bio_alloc(GFP_KERNEL, 0);
		bio->bi_disk = disk;
		bio->bi_private = &first;
		bio->bi_end_io = status_endio;
		generic_make_request(bio);
		bio_put(bio);
	});
	wait_for_completion(&st.entered);
	std::atomic<bool> cleaned{false};
	TaskThread cleaner(NewProcess("cleaner"), "cleaner", [&] {
		blk_cleanup_queue(q);
		released_when_cleaned = released.load();
		cleaned = true;
	});
	// The clean-up must go to sleep while the request function runs, not return.
	while (!cleaned && __atomic_load_n(&cleaner.task()->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
		std::this_thread::yield();
	EXPECT_FALSE(cleaned.load()) << "blk_cleanup_queue returned while a request function ran";
	EXPECT_TRUE(blk_queue_dying(q));
	released = true;
	complete(&st.release);
	cleaner.Join();
	submitter.join();
	EXPECT_TRUE(released_when_cleaned);
	EXPECT_EQ(-1000, first);
	EXPECT_TRUE(blk_queue_dead(q));

	int later = 0;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	bio->bi_disk = disk;
	bio->bi_private = &later;
	bio->bi_end_io = status_endio;
	generic_make_request(bio);
	bio_put(bio);
	EXPECT_EQ(-EIO - 1000, later);
	EXPECT_EQ(1, st.calls.load());
	EXPECT_FALSE(blk_get_queue(q));
	blk_put_queue(q);
	put_disk(disk);
}

std::atomic<int> g_hook_calls{0};

blk_qc_t counting_hook(struct request_queue *q, struct bio *bio)
{
	g_hook_calls++;
	return blk_mq_make_request(q, bio);
}

// Several submitters write their own regions of one disk while the queue's request function
// is swapped back and forth under its lock; every byte lands where it was written.
TEST_F(BlockTest, ParallelSubmittersWithRequestFunctionSwaps)
{
	const int kThreads = 4, kRounds = 64, kPagesPerBio = 8;
	struct gendisk *d = MakeDisk((sector_t)kThreads * kRounds * kPagesPerBio * 8, {}, true);
	ASSERT_NE(nullptr, d);
	struct request_queue *q = d->queue;
	std::atomic<bool> stop{false};
	std::thread swapper([&] {
		while (!stop) {
			unsigned long flags;
			spin_lock_irqsave(q->queue_lock, flags);
			q->make_request_fn = q->make_request_fn == counting_hook ? blk_mq_make_request : counting_hook;
			spin_unlock_irqrestore(q->queue_lock, flags);
			std::this_thread::yield();
		}
	});
	std::vector<std::thread> writers;
	std::atomic<int> failures{0};
	for (int t = 0; t < kThreads; t++) {
		writers.emplace_back([&, t] {
			TestPages pages(kPagesPerBio);
			for (int r = 0; r < kRounds; r++) {
				pages.Fill((unsigned char)(t * 64 + r));
				sector_t sector = ((sector_t)r * kThreads + t) * kPagesPerBio * 8;
				if (PageIO(d, nullptr, REQ_OP_WRITE, sector, pages))
					failures++;
			}
		});
	}
	for (auto &w : writers)
		w.join();
	stop = true;
	swapper.join();
	q->make_request_fn = blk_mq_make_request;
	EXPECT_EQ(0, failures.load());

	TestPages expect(kPagesPerBio), got(kPagesPerBio);
	for (int t = 0; t < kThreads; t++) {
		for (int r = 0; r < kRounds; r++) {
			expect.Fill((unsigned char)(t * 64 + r));
			sector_t sector = ((sector_t)r * kThreads + t) * kPagesPerBio * 8;
			ASSERT_EQ(0, PageIO(d, nullptr, REQ_OP_READ, sector, got));
			for (int i = 0; i < kPagesPerBio; i++)
				ASSERT_EQ(0, memcmp(expect.data(i), got.data(i), PAGE_SIZE)) << t << "/" << r << "/" << i;
		}
	}
}

// Removing a disk while bios are in flight: every accepted bio completes first.
TEST_F(BlockTest, RemoveDiskCompletesBiosInFlight)
{
	struct gendisk *d = MakeDisk(1 << 16, {}, true);
	ASSERT_NE(nullptr, d);
	const int kBios = 64;
	TestPages pages(1);
	std::atomic<int> done{0};
	for (int i = 0; i < kBios; i++) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_disk = d;
		bio->bi_opf = REQ_OP_WRITE;
		bio->bi_iter.bi_sector = (sector_t)i * 8;
		bio_add_page(bio, pages.pages[0], PAGE_SIZE, 0);
		bio->bi_private = &done;
		bio->bi_end_io = [](struct bio *b) {
			(*(std::atomic<int> *)b->bi_private)++;
			bio_put(b);
		};
		submit_bio(bio);
	}
	RemoveDisk(d);
	EXPECT_EQ(kBios, done.load());
}

// A task that waits for its bio while every worker of the disk is held up serves the bio
// itself: with one worker stuck in a long completion, a synchronous read still completes.
TEST_F(BlockTest, WaitingTaskServesItsBioWhileTheWorkersAreBusy)
{
	struct host_disk_config cfg = {};
	cfg.name = "vdh";
	cfg.major = kMajor;
	cfg.first_minor = 112;
	cfg.minors = 1;
	cfg.capacity = 1 << 12;
	cfg.nr_workers = 1;
	int err = 1;
	struct gendisk *d = host_disk_create(&cfg, &err);
	ASSERT_NE(nullptr, d) << err;

	struct held_state {
		std::atomic<bool> entered{false}, release{false};
	} held;
	TestPages pages(2);
	struct bio *a = bio_alloc(GFP_KERNEL, 1);
	a->bi_disk = d;
	a->bi_opf = REQ_OP_READ;
	bio_add_page(a, pages.pages[0], PAGE_SIZE, 0);
	a->bi_private = &held;
	// Holds the only worker in completion context (no sleep) until released.
	a->bi_end_io = [](struct bio *b) {
		held_state *h = (held_state *)b->bi_private;
		h->entered = true;
		while (!h->release.load())
			cpu_relax();
		bio_put(b);
	};
	submit_bio(a);
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!held.entered.load() && std::chrono::steady_clock::now() < give_up)
		std::this_thread::yield();
	EXPECT_TRUE(held.entered.load());

	std::atomic<bool> done{false};
	std::atomic<int> result{1};
	TaskThread reader(NewProcess("reader"), "reader", [&] {
		struct bio *b = bio_alloc(GFP_KERNEL, 1);
		b->bi_disk = d;
		b->bi_opf = REQ_OP_READ;
		b->bi_iter.bi_sector = 8;
		bio_add_page(b, pages.pages[1], PAGE_SIZE, 0);
		result = submit_bio_wait(b);
		bio_put(b);
		done = true;
	});
	// Only a guard against a hang: the read does not need the worker at all.
	while (!done.load() && std::chrono::steady_clock::now() < give_up)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	bool served_while_held = done.load();
	held.release = true;
	reader.Join();
	EXPECT_TRUE(served_while_held) << "the read waited for the held worker";
	EXPECT_EQ(0, result.load());
	EXPECT_EQ(0, host_disk_remove(d));
}

} // namespace
