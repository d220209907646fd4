// Throughput of the block layer on an image-file disk against the file itself, with the
// same number of submitting threads on both paths: each raw thread calls pread/pwrite, each
// platform thread submits one bio and waits for it (as pread waits), completed by the disk's
// workers. 4 KiB random reads and 128 KiB sequential writes, and the cost of one bio.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/block.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/task.h"

using namespace bench;

namespace {

const u64 kFileBytes = 256ull << 20; // fits the page cache: per-I/O overhead is measured
const unsigned int kWriteSize = 128 * 1024;
const unsigned int kReadSize = 4096;
const int kThreads = 4; // submitting threads on each path; the disk asks for as many workers
const int kDepth = 4;   // bios a platform submitter keeps in flight

struct Workload {
	const char *name;
	bool write;
	unsigned int io_size;
	bool random;
};

const Workload kRandRead = {"4 KiB random reads", false, kReadSize, true};
const Workload kSeqWrite = {"128 KiB sequential writes", true, kWriteSize, false};

// Where the next I/O goes: random blocks, or the next sequential chunk shared by all threads.
struct Cursor {
	std::atomic<u64> next{0};
	u64 Take(const Workload &w, std::mt19937_64 &rng)
	{
		u64 chunks = kFileBytes / w.io_size;
		if (w.random)
			return (rng() % chunks) * w.io_size;
		return (next.fetch_add(1, std::memory_order_relaxed) % chunks) * w.io_size;
	}
};

// Runs `body(thread, rng, cursor)` on `threads` threads for one slice; I/Os per second.
template <typename Start, typename Join>
double TimedRun(int threads, double slice, Start start_thread, Join join_all)
{
	std::atomic<bool> go{false}, stop{false};
	std::atomic<long> ops{0};
	std::atomic<int> ready{0};
	for (int t = 0; t < threads; t++)
		start_thread(t, go, stop, ops, ready);
	while (ready.load() < threads)
		std::this_thread::yield();
	auto t0 = Clock::now();
	go = true;
	std::this_thread::sleep_for(std::chrono::duration<double>(slice));
	stop = true;
	join_all();
	double secs = Seconds(t0, Clock::now());
	return (double)ops.load() / secs;
}

// The file's own speed: each thread calls pread/pwrite, one I/O at a time.
double RunRaw(int fd, const Workload &w, int threads, double slice)
{
	Cursor cur;
	std::vector<std::thread> ts;
	return TimedRun(
		threads, slice,
		[&](int t, std::atomic<bool> &go, std::atomic<bool> &stop, std::atomic<long> &ops, std::atomic<int> &ready) {
			ts.emplace_back([&, t] {
				std::mt19937_64 rng(42 + t);
				void *buf = aligned_alloc(PAGE_SIZE, w.io_size);
				memset(buf, 0x5a, w.io_size);
				ready++;
				while (!go.load())
					;
				long n = 0;
				while (!stop.load(std::memory_order_relaxed)) {
					off_t off = (off_t)cur.Take(w, rng);
					ssize_t r = w.write ? pwrite(fd, buf, w.io_size, off) : pread(fd, buf, w.io_size, off);
					if (r != (ssize_t)w.io_size) {
						perror("raw I/O");
						exit(1);
					}
					n++;
				}
				ops += n;
				free(buf);
			});
		},
		[&] {
			for (auto &t : ts)
				t.join();
		});
}

// The pages of one submitter's bio: one allocation, so the segments are adjacent in memory
// and the driver moves them in one system call.
struct Buffer {
	struct page *head;
	std::vector<struct page *> pages;
	unsigned int order;
	explicit Buffer(unsigned int bytes)
	{
		unsigned int npages = bytes / PAGE_SIZE;
		order = (unsigned int)__builtin_ctz(npages);
		head = alloc_pages(GFP_KERNEL, order);
		memset(page_address(head), 0x5a, bytes);
		pages.push_back(head);
		for (unsigned int i = 1; i < npages; i++) {
			struct page *sub = (struct page *)malloc(sizeof(struct page));
			*sub = *head;
			sub->virtual_ = (char *)page_address(head) + i * PAGE_SIZE;
			pages.push_back(sub);
		}
	}
	~Buffer()
	{
		for (size_t i = 1; i < pages.size(); i++)
			free(pages[i]);
		__free_pages(head, order);
	}
};

// What one platform submitter has in flight; its bios complete on the disk's workers. The
// bios of one submitter share its buffer: what they carry does not matter here.
struct Flight {
	std::atomic<int> inflight{0};
	std::atomic<int> waiting{0};
	std::atomic<int> errors{0};
	std::atomic<long> ended{0}; // completions wholly done with this record
	struct task_struct *task = NULL;
};

// The submitter may leave as soon as `inflight` drops: what the completion still needs is
// read before, and `ended` is its last touch of the record.
void flight_endio(struct bio *bio)
{
	Flight *f = (Flight *)bio->bi_private;
	struct task_struct *task = f->task;
	if (bio->bi_status)
		f->errors++;
	bio_put(bio);
	f->inflight.fetch_sub(1);
	if (f->waiting.load())
		wake_up_process(task);
	f->ended.fetch_add(1);
}

// Sleeps until fewer than `limit` of the submitter's bios are in flight.
void flight_wait_below(Flight *f, int limit)
{
	while (f->inflight.load() >= limit) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		f->waiting.store(1);
		if (f->inflight.load() >= limit)
			schedule();
		__set_current_state(TASK_RUNNING);
		f->waiting.store(0);
	}
}

struct bio *make_bio(struct gendisk *disk, const Workload &w, Buffer *buf, u64 off)
{
	struct bio *bio = bio_alloc(GFP_NOIO, (unsigned int)buf->pages.size());
	bio->bi_disk = disk;
	bio->bi_opf = w.write ? REQ_OP_WRITE : REQ_OP_READ;
	bio->bi_iter.bi_sector = off >> 9;
	for (struct page *p : buf->pages)
		bio_add_page(bio, p, PAGE_SIZE, 0);
	return bio;
}

// The platform path: each task submits bios through generic_make_request. With depth 0 it
// waits for each with submit_bio_wait, as a synchronous caller does; otherwise it keeps up
// to `depth` bios in flight and sleeps while that many are.
double RunPlatform(struct process *proc, struct gendisk *disk, const Workload &w, int threads, int depth,
		   double slice)
{
	Cursor cur;
	std::atomic<int> errors{0};
	std::vector<struct task_struct *> ts;
	double iops = TimedRun(
		threads, slice,
		[&](int t, std::atomic<bool> &go, std::atomic<bool> &stop, std::atomic<long> &ops, std::atomic<int> &ready) {
			ts.push_back(host_create_task(proc, "submitter", [&, t] {
				std::mt19937_64 rng(42 + t);
				Buffer buf(w.io_size);
				Flight f;
				f.task = current;
				ready++;
				while (!go.load())
					;
				long n = 0;
				while (!stop.load(std::memory_order_relaxed)) {
					struct bio *bio = make_bio(disk, w, &buf, cur.Take(w, rng));
					if (!depth) {
						if (submit_bio_wait(bio))
							errors++;
						bio_put(bio);
					} else {
						flight_wait_below(&f, depth);
						bio->bi_private = &f;
						bio->bi_end_io = flight_endio;
						f.inflight.fetch_add(1);
						generic_make_request(bio);
					}
					n++;
				}
				flight_wait_below(&f, 1);
				// The last completion may still be waking this task.
				while (depth && f.ended.load() != n)
					cpu_relax();
				errors += f.errors.load();
				ops += n;
			}));
		},
		[&] {
			for (struct task_struct *t : ts)
				host_join_task(t);
		});
	if (errors) {
		fprintf(stderr, "%s: %d bios failed\n", w.name, errors.load());
		exit(1);
	}
	return iops;
}

struct Pair {
	double raw, plat; // I/Os per second
};

// Alternating raw and platform slices; the median of the per-run ratios counts.
Pair Measure(int fd, struct process *proc, struct gendisk *disk, const Workload &w, int threads, int depth,
	     int runs, double slice, double *ratio)
{
	std::vector<double> raws, plats, ratios;
	for (int r = 0; r < runs; r++) {
		if (w.write)
			fdatasync(fd); // each run starts with nothing dirty
		double raw = RunRaw(fd, w, threads, slice);
		if (w.write)
			fdatasync(fd);
		double plat = RunPlatform(proc, disk, w, threads, depth, slice);
		raws.push_back(raw);
		plats.push_back(plat);
		ratios.push_back(plat / raw);
	}
	*ratio = Median(ratios);
	return {Median(raws), Median(plats)};
}

void Detail(const Workload &w, int threads, int depth, const Pair &p)
{
	double mib = w.io_size / (double)(1 << 20);
	printf("blockio: %s, %d threads, %s: pread/pwrite %.0f IOPS (%.2f GiB/s, %.0f ns each), bios %.0f IOPS "
	       "(%.2f GiB/s, %.0f ns each per thread)\n",
	       w.name, threads, depth ? "bios in flight per thread" : "one bio at a time", p.raw, p.raw * mib / 1024,
	       1e9 * threads / p.raw, p.plat, p.plat * mib / 1024, 1e9 * threads / p.plat);
}

} // namespace

// With arguments, only the named measurements run (reads, writes, sync, cost): for profiling.
int main(int argc, char **argv)
{
	auto wanted = [&](const char *name) {
		if (argc < 2)
			return true;
		for (int i = 1; i < argc; i++)
			if (!strcmp(argv[i], name))
				return true;
		return false;
	};
	host_boot();
	std::string dir = WorkDir();
	std::string image = dir + "/disk.img";
	int runs = Runs(5);
	double slice = SliceSeconds(300);
	struct host_disk_config cfg = {};
	cfg.name = "bench0";
	cfg.major = 8;
	cfg.minors = 1;
	cfg.capacity = kFileBytes >> 9;
	cfg.image_path = image.c_str();
	cfg.nr_workers = kThreads;
	int err = 0;
	struct gendisk *disk = host_disk_create(&cfg, &err);
	if (!disk) {
		fprintf(stderr, "host_disk_create: %d\n", err);
		return 1;
	}
	printf("blockio: image %s, %llu MiB in the page cache, %d submitting threads on both paths, %d disk worker%s, "
	       "median of %d runs of %.2f s, %d cores\n",
	       image.c_str(), (unsigned long long)(kFileBytes >> 20), kThreads, host_disk_nr_workers(disk),
	       host_disk_nr_workers(disk) == 1 ? "" : "s", runs, slice, Cores());
	int fd = open(image.c_str(), O_RDWR);
	if (fd < 0) {
		perror(image.c_str());
		return 1;
	}
	// Written once in full, so every read finds its page cached.
	{
		std::vector<char> chunk(1 << 20, 0x3c);
		for (u64 off = 0; off < kFileBytes; off += chunk.size())
			if (pwrite(fd, chunk.data(), chunk.size(), (off_t)off) != (ssize_t)chunk.size()) {
				perror("fill");
				return 1;
			}
		fdatasync(fd);
	}
	struct process *proc = host_create_process("bench", nullptr);

	double ratio;
	char what[200];
	if (wanted("reads")) {
	Pair reads = Measure(fd, proc, disk, kRandRead, kThreads, kDepth, runs, slice, &ratio);
	Detail(kRandRead, kThreads, kDepth, reads);
	snprintf(what, sizeof(what), "4 KiB random reads, bios vs pread, %d threads each (%d bios in flight per thread)",
		 kThreads, kDepth);
	FigureAtLeast(what, ratio, 0.6);
	// What each bio adds to its pread when bios are in flight: the time per I/O of one
	// thread on each path, told apart.
	FigureInfo("cost of a 4 KiB read bio beyond its pread, bios in flight, 4 threads",
		   1e9 * kThreads / reads.plat - 1e9 * kThreads / reads.raw, " ns");
	}

	if (wanted("writes")) {
	Pair writes = Measure(fd, proc, disk, kSeqWrite, kThreads, kDepth, runs, slice, &ratio);
	Detail(kSeqWrite, kThreads, kDepth, writes);
	snprintf(what, sizeof(what),
		 "128 KiB sequential writes, bios vs pwrite, %d threads each (%d bios in flight per thread)", kThreads,
		 kDepth);
	FigureAtLeast(what, ratio, 0.8);
	}

	// One bio at a time per thread, waited for with submit_bio_wait: the whole round trip
	// (submission, the hand-off to a worker, completion, the waiter's wake-up) is in each I/O.
	if (wanted("sync")) {
	Pair sync = Measure(fd, proc, disk, kRandRead, kThreads, 0, runs, slice, &ratio);
	Detail(kRandRead, kThreads, 0, sync);
	snprintf(what, sizeof(what), "4 KiB random reads, one bio at a time (submit_bio_wait) vs pread, %d threads each",
		 kThreads);
	FigureInfo(what, ratio);
	}

	// The cost of a bio: one thread on each path, one I/O at a time, so the difference in
	// time per I/O is what the platform adds to the pread its worker makes.
	if (wanted("cost")) {
	Pair one = Measure(fd, proc, disk, kRandRead, 1, 0, runs, slice, &ratio);
	Detail(kRandRead, 1, 0, one);
	FigureInfo("cost of a 4 KiB read bio beyond its pread (submit_bio_wait round trip), 1 thread",
		   1e9 / one.plat - 1e9 / one.raw, " ns");
	}

	host_release_process(proc);
	close(fd);
	host_disk_remove(disk);
	unlink(image.c_str());
	rmdir(dir.c_str());
	return 0;
}
