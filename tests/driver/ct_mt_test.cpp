// Change-tracking ranges released at unload while writes keep passing a hook that looks
// the ranges up and records for them, as the write path does: no request function in
// flight and no queued record may reach a freed range (the sanitizers watch).
#include <atomic>
#include <thread>
#include <vector>

#include "ct_fixture.h"

namespace {

class RangeReleaseMtTest : public ChangeTrackingTest {
protected:
	// The write path's use of a range: the saved record's user first, the range looked up
	// under session_list_lock, recorded while that user is held, the bio passed on.
	static blk_qc_t TrackingHook(request_queue *q, bio *b)
	{
		saved_mrf *smrf = find_smrf_user(b->bi_disk);
		if (!smrf)
			return generic_make_request(b); // unhooked meanwhile: the disk's own function
		down(&session_list_lock);
		ct_session *cts = get_cts_session_bio(b);
		up(&session_list_lock);
		if (op_is_write(bio_op(b)))
			record_change(cts, b, 0);
		blk_qc_t ret = smrf_mrf(smrf)(q, b);
		dec_smrf_users(smrf);
		return ret;
	}
};

TEST_F(RangeReleaseMtTest, WritesAndFetchesBesideTheRelease)
{
	static const host_partition parts[] = {{2048, 1000}, {3048, 1000}};
	host_disk_config cfg = {};
	cfg.name = "vde";
	cfg.major = 252;
	cfg.minors = 16;
	cfg.capacity = 8192;
	cfg.partitions = parts;
	cfg.nr_partitions = 2;
	gendisk *disk = host_disk_create(&cfg);
	ASSERT_NE(disk, nullptr);
	make_request_fn *own_fn = disk->queue->make_request_fn;

	// Two ranges mapping the disk, as two sessions with change tracking leave them.
	saved_mrf *smrf = get_smrf(disk);
	block_device *whole = bdget(disk_devt(disk));
	ASSERT_EQ(set_mrf(smrf, whole, TrackingHook), 0);
	for (int p = 1; p <= 2; p++) {
		ct_session *cts = Range(252, 0, p, parts[p - 1].start, parts[p - 1].nr_sects, false);
		unlisted_.pop_back();
		cts->smrf = smrf;
		grab_smrf(smrf);
		down(&session_list_lock);
		cts_start_mapping(cts);
		up(&session_list_lock);
	}
	EXPECT_EQ(unset_mrf(smrf), 0); // the sessions end; the ranges keep the disk hooked
	put_smrf(smrf);

	std::atomic<bool> stop{false};
	std::atomic<long> writes{0};
	struct process *agent = NewProcess("agent");
	std::vector<std::unique_ptr<TaskThread>> tasks;
	for (int w = 0; w < 3; w++) {
		tasks.push_back(std::make_unique<TaskThread>(agent, "writer", [&, w] {
			struct page *page = alloc_page(GFP_KERNEL);
			// Each writer keeps to its own 640 sectors: overlapping writes in flight
			// at once are the disk's business, not this test's.
			for (long i = 0; !stop.load(); i++) {
				bio *b = bio_alloc(GFP_KERNEL, 1);
				bio_set_dev(b, whole);
				b->bi_opf = REQ_OP_WRITE;
				b->bi_iter.bi_sector = 2048 + (sector_t)w * 640 + (sector_t)(i % 80) * 8;
				bio_add_page(b, page, 4096, 0);
				submit_bio_wait(b);
				bio_put(b);
				writes++;
			}
			__free_page(page);
		}));
	}
	tasks.push_back(std::make_unique<TaskThread>(agent, "fetcher", [&] {
		while (!stop.load())
			Fetch(16);
	}));
	while (writes.load() < 200)
		std::this_thread::yield();

	stop_all_cts();
	EXPECT_EQ(disk->queue->make_request_fn, own_fn);
	EXPECT_TRUE(list_empty(&ct_list_head));
	long after_release = writes.load();
	while (writes.load() < after_release + 50)
		std::this_thread::yield(); // writes go on, straight to the disk
	stop = true;
	handle_ioctlUnblockChangeRecords(0);
	for (auto &t : tasks)
		t->Join();
	// The release discarded what was queued, and nothing was recorded after it.
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	bdput(whole);
	host_disk_remove(disk);
}

} // namespace
