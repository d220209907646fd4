// Concurrency of request-function hooking: a record outlives the request functions inside the
// hook, a hooked queue always finds its record, and writers survive hook/unhook cycles.
#include <chrono>
#include <memory>
#include <thread>

#include "mrf_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds a wait that only a faulty implementation would make long; passing never waits it out.
constexpr auto kDeadline = std::chrono::seconds(20);

std::atomic<bool> g_inside;
std::atomic<bool> g_let_go;

// A hook that holds its bio (and its user of the record) until the test lets it go, then
// reads the record to pass the bio on.
blk_qc_t holding_hook(struct request_queue *q, struct bio *bio)
{
	struct saved_mrf *smrf = find_smrf_user(bio->bi_disk);
	blk_qc_t ret;

	EXPECT_NE(smrf, nullptr);
	g_inside = true;
	while (!g_let_go)
		std::this_thread::yield();
	ret = smrf_mrf(smrf)(q, bio);
	dec_smrf_users(smrf);
	return ret;
}

// The hook of the cycling test: a bio that found no record entered while the disk was being
// unhooked and goes to the disk's own function directly.
std::atomic<int> g_found, g_missed;
make_request_fn *g_own_fn;
blk_qc_t cycling_hook(struct request_queue *q, struct bio *bio)
{
	struct saved_mrf *smrf = find_smrf_user(bio->bi_disk);
	blk_qc_t ret;

	if (!smrf) {
		g_missed++;
		return g_own_fn(q, bio);
	}
	g_found++;
	// A listed record always carries the disk's own function, also just after its listing.
	make_request_fn *fn = smrf_mrf(smrf);
	EXPECT_EQ(fn, g_own_fn);
	ret = (fn == g_own_fn ? fn : g_own_fn)(q, bio);
	dec_smrf_users(smrf);
	return ret;
}

class MrfMtTest : public MrfTest {};

TEST_F(MrfMtTest, LastUnhookWaitsUntilNoBioIsInsideTheHook)
{
	struct process *proc = NewProcess("mrfmt");
	struct block_device *whole = bdget(disk_devt(disk_));
	struct block_device *bdev = bdget(disk_devt(disk_));
	struct saved_mrf *smrf = get_smrf(disk_);
	std::atomic<bool> unhooked{false};
	std::vector<u8> data(PAGE_SIZE, 0x77), in(PAGE_SIZE);

	g_inside = false;
	g_let_go = false;
	ASSERT_EQ(set_mrf(smrf, bdev, holding_hook), 0);

	TaskThread writer(proc, "writer", [&] { EXPECT_EQ(SubmitPage(whole, REQ_OP_WRITE, 64, data.data()), 0); });
	while (!g_inside)
		std::this_thread::yield();

	// The session's stop and release: the last mapping, then the last holder.
	TaskThread stopper(proc, "stopper", [&] {
		EXPECT_EQ(unset_mrf(smrf), 0);
		unhooked = true;
		put_smrf(smrf);
	});
	Clock::time_point until = Clock::now() + kDeadline;
	while (!LogHas(6, "Done flushing devices.") && Clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(disk_->queue->make_request_fn, own_fn_);
	// Give a faulty unhook the time to return early; a correct one keeps waiting however long.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(unhooked) << "the record was released while a bio was inside the hook";

	g_let_go = true; // the hook now reads the record: freed memory if the unhook did not wait
	writer.Join();
	stopper.Join();
	EXPECT_TRUE(unhooked);
	ASSERT_EQ(host_disk_read(disk_, 64 * 512, in.data(), in.size()), 0);
	EXPECT_EQ(in, data);
	bdput(bdev);
	bdput(whole);
}

// set_mrf must list the record, with the function to hand bios on to, before the queue can
// call the hook: here another task holds the queue's lock, so set_mrf stops right before the
// swap, and by then the record must be findable and complete.
TEST_F(MrfMtTest, RecordIsListedWithItsFunctionBeforeTheQueueCallsTheHook)
{
	struct process *proc = NewProcess("mrfmt");
	struct block_device *bdev = bdget(disk_devt(disk_));
	struct saved_mrf *smrf = get_smrf(disk_);
	struct request_queue *q = disk_->queue;
	std::atomic<bool> locked{false}, unlock{false};

	TaskThread holder(proc, "holder", [&] {
		unsigned long flags;
		spin_lock_irqsave(q->queue_lock, flags);
		locked = true;
		while (!unlock)
			std::this_thread::yield();
		spin_unlock_irqrestore(q->queue_lock, flags);
	});
	while (!locked)
		std::this_thread::yield();

	TaskThread setter(proc, "setter", [&] { EXPECT_EQ(set_mrf(smrf, bdev, test_hook), 0); });
	Clock::time_point until = Clock::now() + kDeadline;
	while (find_smrf(disk_) != smrf && Clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(find_smrf(disk_), smrf) << "the queue is about to call a hook whose record is unlisted";
	EXPECT_EQ(smrf_mrf(smrf), own_fn_) << "a bio entering the hook now would have nowhere to go";
	EXPECT_EQ(q->make_request_fn, own_fn_);

	unlock = true;
	holder.Join();
	setter.Join();
	EXPECT_EQ(q->make_request_fn, test_hook);
	Release(smrf);
	bdput(bdev);
}

// A disk removed while set_mrf or unset_mrf is between its steps stays allocated, with its
// queue, until the call returns: each holds the disk through an open of its whole-disk
// device. The call is stopped at a lock another task holds (set_mrf at the table's lock
// before the swap, unset_mrf at the queue's lock), the disk is removed, then the lock is
// let go; a call that used the disk through a bare reference touches freed memory.
TEST_F(MrfMtTest, DiskRemovedDuringTheCallStaysUntilItReturns)
{
	struct row {
		const char *name;
		bool unhook;
	} rows[] = {{"set_mrf", false}, {"unset_mrf", true}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct gendisk *disk = disk_ ? disk_ : MakeDisk("mrfa", kMajor, 0);
		ASSERT_NE(disk, nullptr);
		disk_ = nullptr;
		struct process *proc = NewProcess("mrfmt");
		struct block_device *bdev = bdget(disk_devt(disk));
		struct saved_mrf *smrf = r.unhook ? Hook(disk) : get_smrf(disk);
		spinlock_t *gate = r.unhook ? disk->queue->queue_lock : &mrf_mapping_lock;
		std::atomic<bool> locked{false}, unlock{false};
		int result = -1;

		TaskThread holder(proc, "holder", [&] {
			unsigned long flags;
			spin_lock_irqsave(gate, flags);
			locked = true;
			while (!unlock)
				std::this_thread::yield();
			spin_unlock_irqrestore(gate, flags);
		});
		while (!locked)
			std::this_thread::yield();
		LogClear();
		TaskThread caller(proc, "caller", [&] {
			result = r.unhook ? unset_mrf(smrf) : set_mrf(smrf, bdev, test_hook);
		});
		auto opened = [&] {
			mutex_lock(&bdev->bd_mutex);
			int n = bdev->bd_openers;
			mutex_unlock(&bdev->bd_mutex);
			return n > 0;
		};
		Clock::time_point until = Clock::now() + kDeadline;
		while (!opened() && Clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_TRUE(opened()) << "the call does not hold the disk open";

		ForgetDisk(disk);
		EXPECT_EQ(host_disk_remove(disk), 0);
		unlock = true;
		holder.Join();
		caller.Join();
		EXPECT_EQ(result, 0);
		EXPECT_FALSE(opened());
		if (r.unhook) {
			EXPECT_LOG(6, "vyk: INFO: Flushing devices (240,0)->(15)");
		} else {
			EXPECT_LOG(6, "vyk: INFO: Starting mapping.");
			bdput(bdev); // the last reference: the numbers lead nowhere now
			bdev = nullptr;
			LogClear();
			EXPECT_EQ(unset_mrf(smrf), 0);
			EXPECT_LOG(4, "vyk: INFO: Could not find (240,0) for unmapping!");
		}
		EXPECT_EQ(BucketEntries(smrf), 0);
		put_smrf(smrf);
		bdput(bdev);
	}
}

// Writers keep writing and reading back their own sectors while sessions hook and unhook the
// disk over and over: every bio completes with its data, and no record is used after its free.
TEST_F(MrfMtTest, WritersSurviveHookAndUnhookCycles)
{
	constexpr int kWriters = 4;
	constexpr int kCycles = 100;
	struct process *proc = NewProcess("mrfmt");
	struct block_device *bdev = bdget(disk_devt(disk_));
	std::atomic<bool> stop{false};
	std::atomic<int> errors{0};
	std::vector<std::unique_ptr<TaskThread>> writers;

	g_found = 0;
	g_missed = 0;
	g_own_fn = own_fn_;
	for (int w = 0; w < kWriters; w++) {
		writers.push_back(std::make_unique<TaskThread>(proc, "writer", [&, w] {
			struct block_device *whole = bdget(disk_devt(disk_));
			std::vector<u8> out(PAGE_SIZE), in(PAGE_SIZE);
			for (unsigned int round = 0; !stop; round++) {
				std::fill(out.begin(), out.end(), (u8)(w * 64 + round));
				if (SubmitPage(whole, REQ_OP_WRITE, 8 * w, out.data()) != 0 ||
				    SubmitPage(whole, REQ_OP_READ, 8 * w, in.data()) != 0 || in != out)
					errors++;
			}
			bdput(whole);
		}));
	}

	// No ASSERT in here: the writers must be stopped before the test may return.
	for (int i = 0; i < kCycles; i++) {
		struct saved_mrf *smrf = get_smrf(disk_);
		EXPECT_EQ(set_mrf(smrf, bdev, cycling_hook), 0);
		// Let at least one bio pass through this record before it goes again.
		int before = g_found;
		Clock::time_point until = Clock::now() + kDeadline;
		while (g_found == before && Clock::now() < until)
			std::this_thread::yield();
		bool passed = g_found > before;
		EXPECT_TRUE(passed) << "cycle " << i;
		EXPECT_EQ(unset_mrf(smrf), 0);
		put_smrf(smrf);
		if (!passed)
			break;
	}
	stop = true;
	for (auto &t : writers)
		t->Join();

	EXPECT_EQ(errors, 0);
	EXPECT_EQ(disk_->queue->make_request_fn, own_fn_);
	bdput(bdev);
}

} // namespace
