// Throughput of the block layer on an image-file disk against the file itself: 128 KiB
// sequential writes and 4 KiB random reads, 1 GiB each, with the same I/O concurrency.
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/block.h"
#include "platform/host.h"
#include "platform/memory.h"

namespace {

const u64 kFileBytes = 1ull << 30;
const unsigned int kWriteSize = 128 * 1024;
const unsigned int kReadSize = 4096;
// Both paths run this many file system calls at once: the raw path on that many threads,
// the platform path on that many disk workers fed by one submitter.
const int kConcurrency = 4;
// Bios the platform submitter keeps in flight (so no worker waits for the submitter).
const int kQueueDepth = 4 * kConcurrency;
const int kPasses = 2; // each path runs twice, alternating; the better pass counts

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

// A directory on a real disk: TMPDIR or /tmp unless that is a memory file system, else the
// current directory.
std::string WorkDir()
{
	const char *base = getenv("TMPDIR");
	if (!base)
		base = "/tmp";
	struct statfs st;
	if (statfs(base, &st) == 0 && st.f_type == 0x01021994 /* tmpfs */)
		base = ".";
	std::string tmpl = std::string(base) + "/vyk-bench-XXXXXX";
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back(0);
	if (!mkdtemp(buf.data()))
		return std::string(".");
	return std::string(buf.data());
}

struct Workload {
	const char *name;
	bool write;
	unsigned int io_size;
	std::vector<u64> offsets; // the I/Os in submission order
};

Workload SeqWrite()
{
	Workload w{"seq_write_128k", true, kWriteSize, {}};
	for (u64 off = 0; off < kFileBytes; off += kWriteSize)
		w.offsets.push_back(off);
	return w;
}

Workload RandRead()
{
	Workload w{"rand_read_4k", false, kReadSize, {}};
	std::mt19937_64 rng(42);
	u64 blocks = kFileBytes / kReadSize;
	for (u64 i = 0; i < blocks; i++)
		w.offsets.push_back((rng() % blocks) * kReadSize);
	return w;
}

// The file's own speed: kConcurrency threads, each doing its share of pread/pwrite.
double RunRaw(int fd, const Workload &w)
{
	std::atomic<size_t> next{0};
	std::vector<std::thread> threads;
	auto start = Clock::now();
	for (int t = 0; t < kConcurrency; t++) {
		threads.emplace_back([&] {
			void *buf = aligned_alloc(PAGE_SIZE, w.io_size);
			memset(buf, 0x5a, w.io_size);
			for (size_t i; (i = next.fetch_add(1)) < w.offsets.size();) {
				ssize_t r = w.write ? pwrite(fd, buf, w.io_size, (off_t)w.offsets[i])
						    : pread(fd, buf, w.io_size, (off_t)w.offsets[i]);
				if (r != (ssize_t)w.io_size) {
					perror("raw I/O");
					exit(1);
				}
			}
			free(buf);
		});
	}
	for (auto &t : threads)
		t.join();
	return Seconds(start, Clock::now());
}

// One in-flight slot of the platform path: the pages its bio carries.
struct Slot {
	std::vector<struct page *> pages;
	struct Submitter *owner;
	std::atomic<bool> busy{false};
};

struct Submitter {
	std::atomic<int> inflight{0};
	std::atomic<int> errors{0};
};

void bench_endio(struct bio *bio)
{
	Slot *slot = (Slot *)bio->bi_private;
	Submitter *s = slot->owner;
	if (bio->bi_status)
		s->errors++;
	bio_put(bio);
	slot->busy.store(false, std::memory_order_release);
	s->inflight.fetch_sub(1);
	s->inflight.notify_one();
}

// Waits until fewer than `limit` bios are in flight: a short spin, then a sleep.
void WaitBelow(Submitter &s, int limit)
{
	for (int spin = 0; s.inflight.load() >= limit && spin < 20000; spin++)
		cpu_relax();
	int cur;
	while ((cur = s.inflight.load()) >= limit)
		s.inflight.wait(cur);
}

// The platform path: one submitter keeping kQueueDepth bios in flight through
// generic_make_request, completed by the disk's workers.
double RunPlatform(struct gendisk *disk, const Workload &w)
{
	Submitter s;
	std::vector<Slot> slots(kQueueDepth);
	unsigned int npages = w.io_size / PAGE_SIZE;
	for (Slot &slot : slots) {
		slot.owner = &s;
		// The pages of one slot are one allocation, so a bio's segments are adjacent in
		// memory and the driver moves them in one system call.
		struct page *p = alloc_pages(GFP_KERNEL, (unsigned int)__builtin_ctz(npages));
		memset(page_address(p), 0x5a, w.io_size);
		for (unsigned int i = 0; i < npages; i++) {
			struct page *sub = (struct page *)malloc(sizeof(struct page));
			*sub = *p;
			sub->virtual_ = (char *)page_address(p) + i * PAGE_SIZE;
			slot.pages.push_back(i ? sub : p);
			if (!i)
				free(sub);
		}
	}
	auto start = Clock::now();
	size_t hint = 0;
	for (u64 off : w.offsets) {
		WaitBelow(s, kQueueDepth);
		Slot *slot = NULL;
		while (!slot) {
			Slot &cand = slots[hint++ % slots.size()];
			if (!cand.busy.load(std::memory_order_acquire))
				slot = &cand;
		}
		slot->busy.store(true, std::memory_order_relaxed);
		struct bio *bio = bio_alloc(GFP_NOIO, npages);
		bio->bi_disk = disk;
		bio->bi_opf = w.write ? REQ_OP_WRITE : REQ_OP_READ;
		bio->bi_iter.bi_sector = off >> 9;
		for (struct page *p : slot->pages)
			bio_add_page(bio, p, PAGE_SIZE, 0);
		bio->bi_private = slot;
		bio->bi_end_io = bench_endio;
		s.inflight.fetch_add(1);
		generic_make_request(bio);
	}
	WaitBelow(s, 1);
	double secs = Seconds(start, Clock::now());
	for (Slot &slot : slots) {
		for (unsigned int i = 1; i < slot.pages.size(); i++)
			free(slot.pages[i]);
		__free_pages(slot.pages[0], (unsigned int)__builtin_ctz(npages));
	}
	if (s.errors) {
		fprintf(stderr, "%s: %d bios failed\n", w.name, s.errors.load());
		exit(1);
	}
	return secs;
}

void Report(const Workload &w, double raw, double plat, double target)
{
	double gib = (double)w.offsets.size() * w.io_size / (double)(1ull << 30);
	double ratio = raw / plat;
	printf("%s raw %.2f GiB/s (%.0f IOPS) platform %.2f GiB/s (%.0f IOPS)\n", w.name, gib / raw,
	       (double)w.offsets.size() / raw, gib / plat, (double)w.offsets.size() / plat);
	printf("%s ratio %.2f (target >= %.2f: %s)\n", w.name, ratio, target, ratio >= target ? "met" : "NOT met");
}

} // namespace

int main()
{
	host_boot();
	std::string dir = WorkDir();
	std::string image = dir + "/disk.img";
	printf("blockio: image %s, %llu MiB, %d concurrent file calls on both paths, platform queue depth %d\n",
	       image.c_str(), (unsigned long long)(kFileBytes >> 20), kConcurrency, kQueueDepth);

	struct host_disk_config cfg = {};
	cfg.name = "bench0";
	cfg.major = 8;
	cfg.minors = 1;
	cfg.capacity = kFileBytes >> 9;
	cfg.image_path = image.c_str();
	cfg.nr_workers = kConcurrency;
	int err = 0;
	struct gendisk *disk = host_disk_create(&cfg, &err);
	if (!disk) {
		fprintf(stderr, "host_disk_create: %d\n", err);
		return 1;
	}
	int fd = open(image.c_str(), O_RDWR);
	if (fd < 0) {
		perror(image.c_str());
		return 1;
	}

	Workload writes = SeqWrite();
	double raw = 1e9, plat = 1e9;
	for (int pass = 0; pass < kPasses; pass++) {
		raw = std::min(raw, RunRaw(fd, writes));
		fdatasync(fd); // each pass starts with nothing dirty
		plat = std::min(plat, RunPlatform(disk, writes));
		fdatasync(fd);
	}
	Report(writes, raw, plat, 0.8);

	Workload reads = RandRead();
	raw = plat = 1e9;
	for (int pass = 0; pass < kPasses; pass++) {
		raw = std::min(raw, RunRaw(fd, reads));
		plat = std::min(plat, RunPlatform(disk, reads));
	}
	Report(reads, raw, plat, 0.6);

	close(fd);
	host_disk_remove(disk);
	unlink(image.c_str());
	rmdir(dir.c_str());
	return 0;
}
