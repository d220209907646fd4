// Tests of a session's I/O queue: creation and release of the queue set, first-in
// first-out queueing and taking, and who is woken when.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyktest.h"

#include "cow.h"
#include "platform/block.h"
#include "platform/host.h"
#include "platform/sync.h"

namespace {

// Counts the wake-ups of a wait queue without anyone sleeping on it.
struct WakeCounter {
	wait_queue_entry_t entry;
	int wakes = 0;
	wait_queue_head_t *head = nullptr;

	static int Func(wait_queue_entry_t *e, unsigned, int, void *)
	{
		container_of(e, WakeCounter, entry)->wakes++;
		return 0;
	}
	void Attach(wait_queue_head_t *wq)
	{
		init_wait_entry(&entry, 0);
		entry.func = Func;
		head = wq;
		add_wait_queue(wq, &entry);
	}
	~WakeCounter()
	{
		if (head)
			remove_wait_queue(head, &entry);
	}
};

bool SameMemory(const struct host_mem_stats &a, const struct host_mem_stats &b)
{
	return a.kmalloc_objects == b.kmalloc_objects && a.kvmalloc_blocks == b.kvmalloc_blocks &&
	       a.pages == b.pages;
}

class IoQueueTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ti_ = alloc_io_thread_info();
		ASSERT_NE(nullptr, ti_);
		ASSERT_EQ(1, new_io_threads(ti_->io_threads));
		iot_ = ti_->io_threads[0];
	}
	void TearDown() override
	{
		io_wake_.reset();
		queue_wake_.reset();
		free_io_thread_info(ti_);
		PlatformTest::TearDown();
	}
	void CountWakes()
	{
		io_wake_ = std::make_unique<WakeCounter>();
		queue_wake_ = std::make_unique<WakeCounter>();
		io_wake_->Attach(&iot_->io_wait);
		queue_wake_->Attach(&iot_->queue_wait);
	}
	int Count() { return atomic_read(&iot_->bio_list_count); }

	io_thread_info *ti_ = nullptr;
	io_thread *iot_ = nullptr;
	std::unique_ptr<WakeCounter> io_wake_, queue_wake_;
};

// A new queue set: counters at 0, empty list, nothing signalled; releasing it gives back
// both records.
TEST_F(IoQueueTest, CreationAndRelease)
{
	EXPECT_EQ(0, atomic_read(&iot_->started));
	EXPECT_EQ(0, Count());
	EXPECT_EQ(0u, iot_->thread_pos);
	EXPECT_EQ(nullptr, iot_->bio_list.head);
	EXPECT_EQ(nullptr, iot_->bio_list.tail);
	EXPECT_FALSE(waitqueue_active(&iot_->io_wait));
	EXPECT_FALSE(waitqueue_active(&iot_->queue_wait));
	EXPECT_FALSE(spin_is_locked(&iot_->bio_list_lock));
	EXPECT_EQ(0, atomic_read(&ti_->io_threads_started));
	EXPECT_EQ(0, atomic_read(&ti_->io_threads_stop));
	EXPECT_FALSE(spin_is_locked(&ti_->io_threads_lock));
	EXPECT_FALSE(completion_done(&ti_->io_thread_done));

	// Every allocation of creation may fail; each failure leaves nothing behind.
	for (unsigned long n = 1;; n++) {
		ASSERT_LT(n, 10u);
		struct host_mem_stats before = host_mem_stats();
		LogClear();
		host_fail_alloc(n, nullptr, nullptr);
		io_thread_info *ti = alloc_io_thread_info();
		int ok = ti ? new_io_threads(ti->io_threads) : 0;
		bool fired = host_fail_alloc_fired();
		host_fail_alloc_disarm();
		if (ti && !ok) {
			EXPECT_EQ(nullptr, ti->io_threads[0]);
			EXPECT_LOG(3, "vyk: ERROR: Failed to alloc 0th iothread");
		}
		free_io_thread_info(ti);
		EXPECT_TRUE(SameMemory(before, host_mem_stats())) << "failure " << n;
		if (!fired) {
			EXPECT_TRUE(ti && ok);
			break;
		}
		EXPECT_FALSE(ti && ok);
	}
	free_io_thread_info(nullptr);
}

// 300 bios: every queueing wakes io_wait; takes 1..44 leave 299..256 and do not wake
// queue_wait, the 45th leaves 255 and wakes it, as does every later take. Order is FIFO,
// links are cleared, and the tail is cleared with the last take.
TEST_F(IoQueueTest, ThreeHundredBiosAndTheWakeRule)
{
	const int kBios = 300;
	std::unique_ptr<bio[]> bios(new bio[kBios]());
	CountWakes();
	for (int i = 0; i < kBios; i++) {
		bios[i].bi_next = &bios[(i + 1) % kBios]; // stale link, must be cleared
		queue_bio_for_io(ti_, &bios[i]);
		ASSERT_EQ(i + 1, io_wake_->wakes);
	}
	EXPECT_EQ(kBios, Count());
	EXPECT_EQ(&bios[kBios - 1], iot_->bio_list.tail);
	EXPECT_EQ(nullptr, iot_->bio_list.tail->bi_next);
	EXPECT_EQ(0, queue_wake_->wakes);

	struct Row {
		int takes;     // total takes so far
		int remaining; // bio_list_count after them
		int wakes;     // queue_wait wake-ups so far
	};
	const Row rows[] = {{1, 299, 0}, {44, 256, 0}, {45, 255, 1}, {46, 254, 2}, {299, 1, 255}, {300, 0, 256}};
	int taken = 0;
	for (const Row &r : rows) {
		for (; taken < r.takes; taken++) {
			bio *b = take_bio_from_queue(ti_);
			ASSERT_EQ(&bios[taken], b);
			EXPECT_EQ(nullptr, b->bi_next);
		}
		EXPECT_EQ(r.remaining, Count()) << "after " << r.takes;
		EXPECT_EQ(r.wakes, queue_wake_->wakes) << "after " << r.takes;
	}
	EXPECT_EQ(nullptr, iot_->bio_list.head);
	EXPECT_EQ(nullptr, iot_->bio_list.tail);
	EXPECT_EQ(kBios, io_wake_->wakes) << "taking wakes no producer-side queue";
}

// Taking from an empty queue answers NULL, changes nothing and wakes nobody; the queue
// works normally afterwards.
TEST_F(IoQueueTest, TakeFromEmptyQueue)
{
	CountWakes();
	EXPECT_EQ(nullptr, take_bio_from_queue(ti_));
	EXPECT_EQ(0, Count());
	EXPECT_EQ(nullptr, iot_->bio_list.head);
	EXPECT_EQ(nullptr, iot_->bio_list.tail);
	EXPECT_EQ(0, queue_wake_->wakes);
	EXPECT_EQ(0, io_wake_->wakes);

	bio one{}, two{};
	queue_bio_for_io(ti_, &one);
	EXPECT_EQ(&one, take_bio_from_queue(ti_));
	EXPECT_EQ(nullptr, take_bio_from_queue(ti_));
	EXPECT_EQ(1, queue_wake_->wakes);
	queue_bio_for_io(ti_, &two);
	EXPECT_EQ(&two, iot_->bio_list.head);
	EXPECT_EQ(&two, iot_->bio_list.tail);
	EXPECT_EQ(&two, take_bio_from_queue(ti_));
	EXPECT_EQ(0, Count());
}

// Bios are taken in the order they were queued, whoever queued them: interleaved
// producers in different tasks and in completion context.
TEST_F(IoQueueTest, FifoAcrossProducers)
{
	const int kBios = 12;
	std::unique_ptr<bio[]> bios(new bio[kBios]());
	for (int i = 0; i < kBios; i++) {
		switch (i % 3) {
		case 0:
			queue_bio_for_io(ti_, &bios[i]);
			break;
		case 1:
			RunAsTask("writer", "writer", [&] { queue_bio_for_io(ti_, &bios[i]); });
			break;
		default:
			irq_enter();
			queue_bio_for_io(ti_, &bios[i]);
			irq_exit();
			break;
		}
	}
	for (int i = 0; i < kBios; i++)
		EXPECT_EQ(&bios[i], take_bio_from_queue(ti_)) << i;
	EXPECT_EQ(nullptr, take_bio_from_queue(ti_));
}

} // namespace
