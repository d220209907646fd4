// Cost of the write hook on an image-file disk against the same writes with no session:
// rewrites of blocks already copied (4 KiB random, 128 KiB sequential), and first writes
// whose copy-outs a stand-in serving thread only ends (the hook's own share of a first
// write, without the backing file). Four writer threads, synchronous bios.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "chunk.h"
#include "cow.h"
#include "mrf.h"
#include "session.h"

#include "platform/block.h"
#include "platform/host.h"
#include "platform/memory.h"

namespace {

using bench::Clock;

const sector_t kSectors = 131072; // 64 MiB
const unsigned int kBlk = 4096;
const int kWriters = 4;
const int kRuns = 5;

struct Workload {
	const char *name;
	unsigned int size;
	// The lists are built before any timing starts, so a run measures only the writes and not the
	// drawing of offsets.
	std::vector<std::vector<sector_t>> sectors; // per writer
};

// Draws 4096 of the 16384 block numbers for each writer, with repeats allowed, so one block can
// come up twice or with two writers. The fixed seed gives the plain and the hooked runs the same
// offsets.
Workload Random4k()
{
	Workload w{"rand_4k", 4096, std::vector<std::vector<sector_t>>(kWriters)};
	std::mt19937_64 rng(1);
	u64 blocks = kSectors / 8;
	for (int t = 0; t < kWriters; t++)
		for (u64 i = 0; i < blocks / kWriters; i++)
			w.sectors[t].push_back((rng() % blocks) * 8);
	return w;
}

// Gives each writer its own quarter of the disk, 32768 sectors, in steps of 256 sectors (128 KiB).
// Writer 1 starts at sector 32768 and makes 128 writes, none overlapping another writer's.
Workload Seq128k()
{
	Workload w{"seq_128k", 131072, std::vector<std::vector<sector_t>>(kWriters)};
	sector_t quarter = kSectors / kWriters;
	for (int t = 0; t < kWriters; t++)
		for (sector_t s = 0; s < quarter; s += 256)
			w.sectors[t].push_back(t * quarter + s);
	return w;
}

// A session of the whole disk, hooked and registered as the start leaves it.
struct cow_session *StartSession(struct gendisk *disk, bool cowed)
{
	struct cow_session *cs = alloc_cow_session();
	// One bit per block plus one: 131072 * 512 / 4096 + 1 = 16385.
	u64 bits = kSectors * 512 / kBlk + 1;
	cs->dev = disk_devt(disk);
	cs->major = disk->major;
	cs->first_minor = disk->first_minor;
	cs->part = disk->part0;
	cs->blk_size = kBlk;
	// Blocks per 128 KiB chunk: 131072 / 4096 = 32.
	cs->chunk_len = 131072 / kBlk;
	cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
	cs->thread_info = alloc_io_thread_info();
	new_io_threads(cs->thread_info->io_threads);
	init_extent_map(&cs->em);
	init_spbm(&cs->copying, bits);
	init_spbm(&cs->cowed, bits);
	init_spbm(&cs->reading, bits);
	// With every block marked as copied beforehand, the writes of the run count as rewrites.
	if (cowed)
		for (u64 b = 0; b < bits; b++)
			spbm_set_bit(cs->cowed, b);
	cs->bdev = bdget(cs->dev);
	// workLock is taken before session_list_lock here and in StopSession; the reverse order in one
	// of them could deadlock.
	down(&workLock);
	cs->smrf = get_smrf(disk);
	set_mrf(cs->smrf, cs->bdev, cow_request);
	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	up(&session_list_lock);
	up(&workLock);
	return cs;
}

void StopSession(struct cow_session *cs)
{
	struct bio *bio;
	atomic_set(&cs->sd, 1);
	down(&workLock);
	unset_mrf(cs->smrf);
	up(&workLock);
	// No serving thread runs by now, so bios still queued are ended here; a bare wait would leave
	// them unfinished while users remain.
	while (get_users(cs)) {
		while ((bio = take_bio_from_queue(cs->thread_info)))
			bio_endio(bio);
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	// Catches a bio queued after the loop's last drain but before the user count was seen at zero.
	while ((bio = take_bio_from_queue(cs->thread_info)))
		bio_endio(bio);
	down(&workLock);
	down(&session_list_lock);
	list_del_init(&cs->list);
	up(&session_list_lock);
	put_cow_session(cs);
	up(&workLock);
}

// Seconds for the workload from kWriters writer threads.
double Run(struct gendisk *disk, const Workload &w)
{
	std::vector<std::thread> threads;
	auto start = Clock::now();
	for (int t = 0; t < kWriters; t++)
		threads.emplace_back([&, t] {
			unsigned int npages = w.size / PAGE_SIZE;
			// One set of pages serves all bios of the thread, which works because each write is
			// waited for before the next is built. They are freed once, after the last write.
			std::vector<struct page *> pages;
			for (unsigned int i = 0; i < npages; i++)
				pages.push_back(alloc_page(GFP_KERNEL | __GFP_ZERO));
			for (sector_t s : w.sectors[t]) {
				struct bio *bio = bio_alloc(GFP_KERNEL, npages);
				bio->bi_disk = disk;
				bio->bi_opf = REQ_OP_WRITE;
				bio->bi_iter.bi_sector = s;
				for (struct page *p : pages)
					bio_add_page(bio, p, PAGE_SIZE, 0);
				submit_bio_wait(bio);
				bio_put(bio);
			}
			for (struct page *p : pages)
				__free_page(p);
		});
	for (auto &t : threads)
		t.join();
	return bench::Seconds(start, Clock::now());
}

// A serving thread that ends every queued bio at once, until stopped.
struct Drainer {
	// Must be set before Start(), since the thread uses it at once.
	struct cow_session *cs;
	std::atomic<bool> stop{false};
	std::thread th;
	void Start()
	{
		th = std::thread([this] {
			struct io_thread *iot = cs->thread_info->io_threads[0];
			for (;;) {
				wait_event(iot->io_wait, atomic_read(&iot->bio_list_count) > 0 || stop.load());
				struct bio *bio;
				bool any = false;
				while ((bio = take_bio_from_queue(cs->thread_info))) {
					bio_endio(bio);
					any = true;
				}
				// Leaves only after a pass that found the queue empty with stop set, so bios
				// queued before the stop are still ended.
				if (!any && stop.load())
					return;
			}
		});
	}
	void Stop()
	{
		// The flag goes up before the wake-up; the other way round, the thread could check its
		// condition, see no stop and sleep on.
		stop = true;
		wake_up(&cs->thread_info->io_threads[0]->io_wait);
		th.join();
	}
};

} // namespace

int main()
{
	if (!bench::LoadDriver())
		return 1;
	std::string dir = bench::WorkDir();
	std::string image = dir + "/cowreq.img";
	struct host_disk_config cfg = {};
	cfg.name = "benchc";
	cfg.major = 251;
	cfg.minors = 1;
	cfg.capacity = kSectors;
	cfg.image_path = image.c_str();
	struct gendisk *disk = host_disk_create(&cfg);
	if (!disk) {
		fprintf(stderr, "could not create the disk\n");
		return 1;
	}

	printf("cowreq: %d cores, %d writers, 64 MiB image-file disk, %u-byte blocks\n", bench::Cores(), kWriters,
	       kBlk);
	for (const Workload &w : {Random4k(), Seq128k()}) {
		std::vector<double> rew, first;
		for (int r = 0; r < kRuns; r++) {
			double plain = Run(disk, w);
			struct cow_session *cs = StartSession(disk, true);
			double hooked = Run(disk, w);
			StopSession(cs);
			// Both values are seconds for the same writes, so plain / hooked is the throughput
			// kept: 0.40 s plain and 0.50 s hooked give 0.80.
			rew.push_back(plain / hooked);

			// The reference is measured anew right before the second session, so drift of the
			// machine weighs less on the ratio.
			plain = Run(disk, w);
			cs = StartSession(disk, false);
			Drainer d;
			d.cs = cs;
			d.Start();
			hooked = Run(disk, w);
			// The drainer is joined first, then StopSession ends what is left in the queue.
			d.Stop();
			StopSession(cs);
			first.push_back(plain / hooked);
		}
		printf("cowreq: %s: rewrites %.2f, first writes (hook only, copies ended at once) %.2f "
		       "of the throughput without a session (median of %d)\n",
		       w.name, bench::Median(rew), bench::Median(first), kRuns);
		char what[200];
		snprintf(what, sizeof(what),
			 "write hook alone, %s rewrites vs no session, %d writers (session made in place, median of %d)",
			 w.name, kWriters, kRuns);
		bench::FigureInfo(what, bench::Median(rew));
		snprintf(what, sizeof(what),
			 "write hook alone, %s first writes (copies ended at once) vs no session, %d writers", w.name,
			 kWriters);
		bench::FigureInfo(what, bench::Median(first));
	}
	host_disk_remove(disk);
	unlink(image.c_str());
	rmdir(dir.c_str());
	return 0;
}
