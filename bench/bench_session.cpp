// Snapshot sessions end to end, driven as an agent drives them: the control device's start
// and stop commands, an I/O thread lent with RunIOThread, the snapshot device read through
// its node, change records fetched with GetChangedRecordsV2. Live writes with a session
// (first writes and rewrites) against the same writes with no session; snapshot reads of
// untouched blocks against the live device and of copied blocks against the backing file;
// the frozen window; session memory per GiB of changed data; change records per second;
// the first-write and read figures at a 2 GiB device, and the write figures (4 KiB random
// and 128 KiB sequential) with one writer.
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/block.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/task.h"
#include "platform/uaccess.h"
#include "chunk.h"
#include "vykdriver.h"

using namespace bench;

namespace {

const char *const kControl = "/dev/vykdriver";
const unsigned int kBlock = 4096;
const unsigned int kDiskMajor = 8;
const unsigned int kSnapMajor = 121; // the snapshot devices' block major
const sector_t kPartStart = 2048;
const size_t kIoBuffer = 1 << 20; // the buffer lent with the I/O thread
const size_t kReadCall = 1 << 20;
const int kReadPasses = 7; // passes of each read measurement, alternating (one lasts 10-50 ms)
// Rounds of writes per run on the device whose figures have targets (one elsewhere): every
// round's session costs the host's removal of its backing file, seconds on a file system
// that discards what it frees.
const int kRounds = 5;

std::string work_dir;
// Files of the run whose dirty pages are written back before each timed pass, so no pass
// pays for the write-back of the one before.
std::vector<std::string> flushed_files;

// The world of one device size: a disk with one partition on an image file, the
// file-system stand-in mounted on it, nodes for both.
struct Device {
	u64 bytes = 0;
	std::string image;
	struct gendisk *disk = nullptr;
	struct super_block *sb = nullptr;
	struct block_device *bdev = nullptr; // the partition, one reference
	u32 dev = MKDEV(kDiskMajor, 1);

	bool Make(u64 part_bytes, u64 filled)
	{
		bytes = part_bytes;
		image = work_dir + "/live.img";
		flushed_files = {image, work_dir + "/snap.cow"};
		// The region the reads cover holds data and is in the page cache, as a busy
		// device's would be.
		int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (fd < 0)
			return false;
		std::vector<char> chunk(1 << 20, 0x3c);
		for (u64 off = 0; off < filled; off += chunk.size())
			if (pwrite(fd, chunk.data(), chunk.size(), (off_t)((kPartStart << 9) + off)) != (ssize_t)chunk.size())
				return false;
		close(fd);
		static struct host_partition part;
		part = {kPartStart, part_bytes >> 9};
		struct host_disk_config cfg = {};
		cfg.name = "sda";
		cfg.major = kDiskMajor;
		cfg.minors = 16;
		cfg.capacity = kPartStart + (part_bytes >> 9);
		cfg.partitions = &part;
		cfg.nr_partitions = 1;
		cfg.image_path = image.c_str();
		cfg.node_dir = "/dev";
		int err = 0;
		disk = host_disk_create(&cfg, &err);
		if (!disk)
			return false;
		sb = host_mount(dev, kBlock, &err);
		bdev = bdget(dev);
		return sb && bdev;
	}
	void Remove()
	{
		if (bdev)
			bdput(bdev);
		if (sb)
			host_umount(sb);
		if (disk)
			host_disk_remove(disk);
		unlink(image.c_str());
		bdev = nullptr;
		sb = nullptr;
		disk = nullptr;
	}
};

long Ioctl(int fd, unsigned int code, void *arg)
{
	return sys_ioctl(fd, code, (unsigned long)arg);
}

std::unique_ptr<snap_shot_request> Request(int mode, const char *backing)
{
	auto ssr = std::make_unique<snap_shot_request>();
	memset(ssr.get(), 0, sizeof(*ssr));
	ssr->major = (int)kDiskMajor;
	ssr->minor = 1;
	ssr->mode = mode;
	snprintf(ssr->device_name, sizeof(ssr->device_name), "sda1");
	snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sda1");
	snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing);
	snprintf(ssr->backing_dev, sizeof(ssr->backing_dev), "/dev/sdb1");
	ssr->bfree = 1ull << 40;
	return ssr;
}

// A running session as the agent holds it: the id, the backing file, the lent I/O thread.
// Every call runs in the agent's main task, which made the snapshot device and so may
// open it; writers, the I/O thread and fetchers are its children.
struct Session {
	int ctl = -1;
	int id = -1;
	int backing_fd = -1;
	std::string backing;
	std::string node;
	char *buffer = nullptr;
	struct task_struct *io = nullptr;
	double frozen_ns = 0; // the session's own report: freeze request to thaw

	bool Start(struct process *agent, int mode)
	{
		backing = work_dir + "/snap.cow";
		backing_fd = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (backing_fd < 0)
			return false;
		auto ssr = Request(mode | USER_SPACE_FILE, backing.c_str());
		if (Ioctl(ctl, IOCTL_START_VYK2, ssr.get()) != 0)
			return false;
		id = ssr->id;
		frozen_ns = (double)ssr->sec_froze * 1e9 + (double)ssr->nsec_froze;
		buffer = (char *)aligned_alloc(PAGE_SIZE, kIoBuffer);
		int sid = id, ffd = backing_fd, cfd = ctl;
		char *buf = buffer;
		io = host_create_task(agent, "tevagent", [sid, ffd, cfd, buf] {
			struct zt_thread_info ti = {};
			ti.id = 0;
			ti.session_id = sid;
			ti.file_fd = ffd;
			ti.buffer_size = (int)kIoBuffer;
			ti.user_addr = (unsigned long)buf;
			(void)Ioctl(cfd, IOCTL_RUN_IO_THREAD, &ti);
		});
		auto wait = Request(0, "");
		wait->id = id;
		if (Ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, wait.get()) != 0)
			return false;
		node = "/dev/vyk" + std::to_string(id);
		host_mknod(node.c_str(), S_IFBLK, MKDEV(kSnapMajor, id));
		return true;
	}
	// Waits until the I/O thread has written out what was queued: the backing file stops
	// growing (at most two seconds).
	void Settle()
	{
		off_t last = -1;
		for (int stable = 0, i = 0; stable < 3 && i < 200; i++) {
			struct stat st;
			fstat(backing_fd, &st);
			stable = st.st_size == last ? stable + 1 : 0;
			last = st.st_size;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}
	void Stop()
	{
		if (id >= 0) {
			auto ssr = Request(0, "");
			ssr->id = id;
			(void)Ioctl(ctl, IOCTL_STOP_VYK, ssr.get());
		}
		if (io)
			host_join_task(io);
		io = nullptr;
		if (!node.empty())
			host_unlink(node.c_str());
		node.clear();
		free(buffer);
		buffer = nullptr;
		if (backing_fd >= 0)
			close(backing_fd);
		backing_fd = -1;
		unlink(backing.c_str());
		id = -1;
	}
};

// A write pattern: the byte offsets (within the partition) and the size of each write.
struct Pattern {
	const char *name;
	unsigned int size;
	std::vector<u64> offsets;
};

// `bytes` worth of 4 KiB writes at distinct random blocks of the device.
Pattern Random4k(u64 dev_bytes, u64 bytes, u64 seed)
{
	Pattern p{"4 KiB random", kBlock, {}};
	u64 blocks = dev_bytes / kBlock;
	std::vector<u64> all(blocks);
	for (u64 i = 0; i < blocks; i++)
		all[i] = i;
	std::mt19937_64 rng(seed);
	u64 n = std::min<u64>(bytes / kBlock, blocks);
	for (u64 i = 0; i < n; i++) {
		u64 j = i + rng() % (blocks - i);
		std::swap(all[i], all[j]);
		p.offsets.push_back(all[i] * kBlock);
	}
	return p;
}

Pattern Seq128k(u64 bytes)
{
	Pattern p{"128 KiB sequential", 128 * 1024, {}};
	for (u64 off = 0; off < bytes; off += p.size)
		p.offsets.push_back(off);
	return p;
}

// Writes the pattern once with `writers` child tasks of the caller, each taking the next
// write from a shared cursor and waiting for it; bytes per second.
void FlushFiles()
{
	for (const std::string &f : flushed_files) {
		int fd = open(f.c_str(), O_RDWR);
		if (fd >= 0) {
			fdatasync(fd);
			close(fd);
		}
	}
}

double WritePass(struct process *agent, Device &d, const Pattern &p, int writers)
{
	std::atomic<size_t> next{0};
	std::atomic<int> errors{0};
	std::vector<struct task_struct *> ts;
	FlushFiles();
	auto t0 = Clock::now();
	for (int w = 0; w < writers; w++) {
		ts.push_back(host_create_task(agent, "writer", [&] {
			unsigned int npages = p.size / PAGE_SIZE;
			std::vector<struct page *> pages;
			for (unsigned int i = 0; i < npages; i++) {
				pages.push_back(alloc_page(GFP_KERNEL));
				memset(page_address(pages.back()), 0x6b, PAGE_SIZE);
			}
			for (size_t i; (i = next.fetch_add(1)) < p.offsets.size();) {
				struct bio *bio = bio_alloc(GFP_NOIO, npages);
				bio_set_dev(bio, d.bdev);
				bio->bi_opf = REQ_OP_WRITE;
				bio->bi_iter.bi_sector = p.offsets[i] >> 9;
				for (struct page *pg : pages)
					bio_add_page(bio, pg, PAGE_SIZE, 0);
				if (submit_bio_wait(bio))
					errors++;
				bio_put(bio);
			}
			for (struct page *pg : pages)
				__free_page(pg);
		}));
	}
	for (struct task_struct *t : ts)
		host_join_task(t);
	double secs = Seconds(t0, Clock::now());
	if (errors) {
		fprintf(stderr, "session: %d writes failed\n", errors.load());
		exit(1);
	}
	return (double)p.offsets.size() * p.size / secs;
}

// The rates of a few passes of the pattern, added to `v`: one pass of 128 KiB writes lasts
// about ten milliseconds and one of 4 KiB writes about fifty, short enough for a scheduling
// hiccup to move it by a third on 2 cores, so figures take the median of many.
void WriteRates(struct process *agent, Device &d, const Pattern &p, int writers, std::vector<double> *v)
{
	int passes = p.size >= 128 * 1024 ? 4 : 2;
	for (int i = 0; i < passes; i++)
		v->push_back(WritePass(agent, d, p, writers));
}

// Reads `bytes` from the start of node `path` in 1 MiB calls; bytes per second.
double ReadNode(const char *path, u64 bytes)
{
	int fd = sys_open(path, O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "session: cannot open %s\n", path);
		exit(1);
	}
	std::vector<char> buf(kReadCall);
	auto t0 = Clock::now();
	for (u64 off = 0; off < bytes; off += kReadCall)
		if (sys_pread(fd, buf.data(), kReadCall, (off_t)off) != (ssize_t)kReadCall) {
			fprintf(stderr, "session: read of %s at %llu failed\n", path, (unsigned long long)off);
			exit(1);
		}
	double secs = Seconds(t0, Clock::now());
	sys_close(fd);
	return (double)bytes / secs;
}

// Reads `bytes` of the backing file through a disk of the platform made on it, as the
// snapshot device reads its copied blocks: device I/O through a node, not a copy out of the
// page cache. Bytes per second, or 0 when the disk cannot be made.
double ReadFileAsDisk(const std::string &path, u64 bytes)
{
	struct host_disk_config cfg = {};
	cfg.name = "sdz";
	cfg.major = kDiskMajor;
	cfg.first_minor = 240;
	cfg.minors = 1;
	cfg.capacity = bytes >> 9;
	cfg.image_path = path.c_str();
	cfg.node_dir = "/dev";
	int err = 0;
	struct gendisk *disk = host_disk_create(&cfg, &err);
	if (!disk)
		return 0;
	double rate = ReadNode("/dev/sdz", bytes);
	host_disk_remove(disk);
	return rate;
}

double ReadFile(int fd, u64 bytes)
{
	std::vector<char> buf(kReadCall);
	auto t0 = Clock::now();
	u64 done = 0;
	for (u64 off = 0; off < bytes; off += kReadCall) {
		ssize_t r = pread(fd, buf.data(), kReadCall, (off_t)off);
		if (r <= 0)
			break;
		done += (u64)r;
	}
	return (double)done / Seconds(t0, Clock::now());
}

// Reads `bytes` of the file one block per call, as the serving thread must read copied
// blocks (its read window holds one block), into a buffer of the caller's memory; with
// `copy`, each block is then also copied into a page with the platform's user copy, as the
// serving thread moves it into the bio. No bios, no queue: the least the serving thread's
// work can cost. Bytes per second.
double ReadFileBlocks(int fd, u64 bytes, bool copy)
{
	std::vector<char> buf(kBlock);
	struct page *page = alloc_page(GFP_KERNEL);
	auto t0 = Clock::now();
	u64 done = 0;
	for (u64 off = 0; off < bytes; off += kBlock) {
		if (pread(fd, buf.data(), kBlock, (off_t)off) != (ssize_t)kBlock)
			break;
		if (copy && copy_from_user(page_address(page), buf.data(), kBlock))
			break;
		done += kBlock;
	}
	double rate = (double)done / Seconds(t0, Clock::now());
	__free_page(page);
	return rate;
}

size_t HeapBytes()
{
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}


// The stand-in's own freeze and thaw of the partition, as the start does them.
double FreezeThawNs(Device &d)
{
	std::vector<double> v;
	for (int i = 0; i < 5; i++) {
		auto t0 = Clock::now();
		struct super_block *sb = freeze_bdev(d.bdev);
		thaw_bdev(d.bdev, sb);
		v.push_back(Seconds(t0, Clock::now()) * 1e9);
	}
	return Median(v);
}

// The frozen window seen from the file system: a writer through the stand-in writes blocks
// without pause while a session starts; the longest time one write was held, in ms.
double WriterHeldMs(struct process *agent, int ctl, Device &d)
{
	std::atomic<bool> stop{false}, starting{false};
	std::atomic<long> longest_ns{0};
	struct task_struct *writer = host_create_task(agent, "writer", [&] {
		std::vector<char> block(kBlock, 0x4d);
		u64 n = 0;
		while (!stop.load()) {
			auto t0 = Clock::now();
			host_fs_write(d.sb, 64 + n++ % 64, block.data());
			long ns = (long)(Seconds(t0, Clock::now()) * 1e9);
			if (starting.load() && ns > longest_ns.load())
				longest_ns = ns;
		}
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	Session s;
	s.ctl = ctl;
	starting = true;
	bool ok = s.Start(agent, 0);
	starting = false;
	stop = true;
	host_join_task(writer);
	s.Stop();
	return ok ? (double)longest_ns.load() / 1e6 : -1;
}

// Every pass of one write pattern over the runs: with no session, first writes, rewrites.
// A figure is the median rate of one kind over the median of the reference: a single pass
// lasts tens of milliseconds and moves by a third on a busy 2-core host, so the ratio of
// one run's passes is far noisier than the ratio of all runs' medians.
struct WriteRuns {
	std::vector<double> plain, first, again;
	std::vector<double> First() const { return Ratio(first); }
	std::vector<double> Again() const { return Ratio(again); }
	std::vector<double> Ratio(const std::vector<double> &v) const
	{
		if (v.empty() || plain.empty())
			return {};
		return {Median(v) / Median(plain)};
	}
};

struct Figures {
	WriteRuns rand, seq;
	std::vector<double> untouched, copied, frozen_ms, mem_per_gib, mem_seq_per_gib, records;
	std::vector<double> copied_cache; // copied blocks against pread of the file's page cache
	// The serving thread's least work against the same reference: the file read a block per
	// call, without and with the user copy of each block.
	std::vector<double> block_reads, block_reads_copied;
};

// Parts of the run to measure: BENCH_PARTS from the environment, a list of "rand" (4 KiB
// random writes), "seq" (128 KiB sequential writes and the snapshot reads), "one" (one
// writer), "records", "held" (the writer's frozen window) and "large" (the 2 GiB device);
// every part when unset.
bool Part(const char *name)
{
	const char *e = getenv("BENCH_PARTS");
	return !e || !*e || strstr(e, name) != nullptr;
}

// Bytes one extent node and one bit page cost: nodes, many taken from the node cache at
// once, the heap's growth divided by their number; a page, its data and its descriptor (the
// page allocator hands out resident pages it keeps, which the heap does not see).
double node_cost = 0, page_cost = PAGE_SIZE + sizeof(struct page);

void MeasureUnitCosts()
{
	const int n = 16384;
	std::vector<void *> objs;
	objs.reserve(n);
	size_t h0 = HeapBytes();
	for (int i = 0; i < n; i++)
		objs.push_back(kmem_cache_alloc(extent_node_slab, GFP_KERNEL));
	node_cost = (double)(HeapBytes() - h0) / n;
	for (void *o : objs)
		kmem_cache_free(extent_node_slab, o);
}

// The session's maps after `region` bytes of first writes, per GiB of them, in MiB: the
// extent nodes and bit pages it gained, each at what the heap spends on one.
double PerGiB(const struct host_mem_stats &m0, long nodes0, const struct host_mem_stats &m1, long nodes1, u64 region)
{
	double bytes = (double)(nodes1 - nodes0) * node_cost + (double)(m1.pages - m0.pages) * page_cost;
	return bytes / (1 << 20) * (double)(1ull << 30) / (double)region;
}


std::string Size(u64 bytes)
{
	return bytes >= (1ull << 30) ? std::to_string(bytes >> 30) + " GiB" : std::to_string(bytes >> 20) + " MiB";
}

// What the session holds after `region` bytes of first writes: the heap's growth and what
// it is made of (extent nodes are the cache objects, bit pages the pages).
void PrintMemory(const char *what, u64 dev_bytes, u64 region, size_t heap0, size_t heap1, const struct host_mem_stats &m0,
		 long nodes0, const struct host_mem_stats &m1, long nodes1)
{
	double per_gib = (double)(1ull << 30) / (double)region;
	printf("session: %s device, %s of %s first writes: extent nodes %+ld (%.0f per GiB, %.0f heap bytes each), "
	       "pages %+ld (%.0f bytes each); whole heap %+.3f MiB, kmalloc objects %+ld, kvmalloc blocks %+ld\n",
	       Size(dev_bytes).c_str(), Size(region).c_str(), what, nodes1 - nodes0, (double)(nodes1 - nodes0) * per_gib,
	       node_cost, m1.pages - m0.pages, page_cost, ((double)heap1 - (double)heap0) / (1 << 20),
	       m1.kmalloc_objects - m0.kmalloc_objects, m1.kvmalloc_blocks - m0.kvmalloc_blocks);
}

// First writes of the pattern into the running session, then the wait for their copies:
// the rate. What the session's maps gained meanwhile is printed as `what` and stored in
// *per_gib (MiB per GiB of changed data).
double FirstWrites(struct process *agent, Session &s, Device &d, const Pattern &p, int writers, u64 region,
		   const char *what, double *per_gib)
{
	size_t heap0 = HeapBytes();
	struct host_mem_stats m0 = host_mem_stats();
	long nodes0 = host_cache_objects("zt_extent_node");
	double rate = WritePass(agent, d, p, writers);
	s.Settle();
	size_t heap1 = HeapBytes();
	struct host_mem_stats m1 = host_mem_stats();
	long nodes1 = host_cache_objects("zt_extent_node");
	PrintMemory(what, d.bytes, region, heap0, heap1, m0, nodes0, m1, nodes1);
	*per_gib = PerGiB(m0, nodes0, m1, nodes1, region);
	return rate;
}

// Rounds of one write pattern: passes with no session, a session's first writes and its
// rewrites, passes with no session again. The reference is measured within a second of
// what it is compared with, and every round adds a first-write pass: on a 2-core host the
// speed of the same pass drifts by a third from one second to the next. `during`, when
// set, runs in the first round's session before its first writes (nothing copied yet) and
// again after them (everything of the region copied). False when a session did not start.
bool WriteRounds(struct process *agent, int ctl, Device &d, const Pattern &p, int writers, u64 region, int rounds,
		 const char *what, Figures *f, WriteRuns *w, std::vector<double> *per_gibs,
		 const std::function<void(Session &, bool copied)> &during)
{
	for (int round = 0; round < rounds; round++) {
		std::vector<double> plains, agains;
		WriteRates(agent, d, p, writers, &plains);
		Session s;
		s.ctl = ctl;
		if (!s.Start(agent, 0))
			return false;
		f->frozen_ms.push_back(s.frozen_ns / 1e6);
		if (round == 0 && during)
			during(s, false);
		double per_gib;
		double first = FirstWrites(agent, s, d, p, writers, region, what, &per_gib);
		per_gibs->push_back(per_gib);
		WriteRates(agent, d, p, writers, &agains);
		if (round == 0 && during)
			during(s, true);
		s.Stop();
		WriteRates(agent, d, p, writers, &plains);
		printf("session: %s device, %s writes, %d writers: no session %.1f MB/s, first writes %.1f MB/s, "
		       "rewrites %.1f MB/s\n", Size(d.bytes).c_str(), what, writers, Median(plains) / 1e6, first / 1e6,
		       Median(agains) / 1e6);
		w->plain.insert(w->plain.end(), plains.begin(), plains.end());
		w->again.insert(w->again.end(), agains.begin(), agains.end());
		w->first.push_back(first);
	}
	return true;
}

// Snapshot reads of the region in a running session: of untouched blocks against the live
// device before any first write (its rate kept in *live), of copied blocks against the
// backing file after them.
void SnapshotReads(Session &s, const Device &d, u64 region, bool copied, double *live, Figures *f)
{
	std::vector<double> refs, snaps;
	if (!copied) {
		// Live and snapshot passes alternate; the median of each is taken.
		for (int i = 0; i < kReadPasses; i++) {
			refs.push_back(ReadNode("/dev/sda1", region));
			snaps.push_back(ReadNode(s.node.c_str(), region));
		}
		*live = Median(refs);
		f->untouched.push_back(Median(snaps) / *live);
		return;
	}
	// What the file holds (the write window's last bytes may not have reached it) is read
	// both ways: from the page cache and through a disk made on it.
	struct stat st = {};
	fstat(s.backing_fd, &st);
	u64 held = std::min<u64>(region, (u64)st.st_size & ~(u64)(kReadCall - 1));
	double file = ReadFile(s.backing_fd, held);
	for (int i = 0; i < kReadPasses; i++) {
		refs.push_back(ReadFileAsDisk(s.backing, held));
		snaps.push_back(ReadNode(s.node.c_str(), region));
	}
	double file_disk = Median(refs);
	double snap = Median(snaps);
	double blocks = ReadFileBlocks(s.backing_fd, held, false);
	double blocks_copied = ReadFileBlocks(s.backing_fd, held, true);
	printf("session: %s device, 1 MiB reads: live device %.1f MB/s, untouched snapshot blocks %.1f MB/s, "
	       "backing file %.1f MB/s (through a disk %.1f MB/s; a block per read %.1f MB/s, with its user copy "
	       "%.1f MB/s), copied snapshot blocks %.1f MB/s\n",
	       Size(d.bytes).c_str(), *live / 1e6, f->untouched.back() * *live / 1e6, file / 1e6, file_disk / 1e6,
	       blocks / 1e6, blocks_copied / 1e6, snap / 1e6);
	if (file_disk > 0) {
		f->copied.push_back(snap / file_disk);
		f->block_reads.push_back(blocks / file_disk);
		f->block_reads_copied.push_back(blocks_copied / file_disk);
	}
	f->copied_cache.push_back(snap / file);
}

// The agent's work on one device: every measurement `runs` times, the writes in `rounds`
// rounds each; the snapshot reads (one reader whatever the writers) when `reads`.
bool Measure(struct process *agent, int ctl, Device &d, u64 region, int writers, bool reads, int runs, int rounds,
	     Figures *f)
{
	for (int r = 0; r < runs; r++) {
		if (Part("rand")) {
			Pattern rnd = Random4k(d.bytes, region, 7 + r);
			// Once before measuring, so every pass finds the image's blocks allocated.
			WritePass(agent, d, rnd, writers);
			if (!WriteRounds(agent, ctl, d, rnd, writers, region, rounds, "4 KiB random", f, &f->rand, &f->mem_per_gib,
					 nullptr))
				return false;
		}
		if (!Part("seq"))
			continue;
		Pattern seq = Seq128k(region);
		WritePass(agent, d, seq, writers);
		double live = 0;
		auto snapshot_reads = [&](Session &s, bool copied) { SnapshotReads(s, d, region, copied, &live, f); };
		if (!WriteRounds(agent, ctl, d, seq, writers, region, rounds, "128 KiB sequential", f, &f->seq,
				 &f->mem_seq_per_gib, reads ? snapshot_reads : std::function<void(Session &, bool)>()))
			return false;
	}
	return true;
}

// Change records end to end: writers rewrite blocks of a tracked session while one child
// task fetches records with GetChangedRecordsV2; records fetched per second.
double Records(struct process *agent, int ctl, Device &d, u64 region, int writers)
{
	Session s;
	s.ctl = ctl;
	if (!s.Start(agent, CHANGE_TRACKING))
		return -1;
	Pattern rnd = Random4k(d.bytes, region, 99);
	std::atomic<bool> writing{true}, done{false};
	std::atomic<long> fetched{0};
	struct task_struct *fetcher = host_create_task(agent, "tevagent", [&] {
		std::vector<change_record_usr_v2> cru(4096);
		for (;;) {
			change_recrod_request_v2 crr = {};
			crr.size = (int)cru.size();
			crr.cru = cru.data();
			bool last = !writing.load();
			long n = Ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, &crr);
			if (n > 0)
				fetched += n;
			if (n < 0 || (last && crr.inqueue == 0))
				break;
		}
		done = true;
	});
	auto t0 = Clock::now();
	WritePass(agent, d, rnd, writers);
	writing = false;
	// The tail is smaller than one fetch: release the fetcher until it is through.
	while (!done) {
		host_run_task(agent, "tevagent", [ctl] { (void)Ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr); });
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	host_join_task(fetcher);
	double secs = Seconds(t0, Clock::now());
	s.Stop();
	return (double)fetched.load() / secs;
}

} // namespace

int main()
{
	host_boot();
	work_dir = WorkDir();
	if (host_mknod(kControl, S_IFCHR, MKDEV(120, 0)) != 0 || host_load_module("vykdriver") != 0) {
		fprintf(stderr, "session: could not load the driver\n");
		return 1;
	}
	const int runs = Runs(3);
	const u64 kSmall = 256ull << 20, kLarge = 2ull << 30;
	const u64 kRegion = 64ull << 20; // data written and read per measurement
	int rc = 0;
	struct process *agent = host_create_process("tevagent", nullptr);
	host_run_task(agent, "tevagent", [&] {
		int ctl = sys_open(kControl, O_RDWR);
		Device d;
		if (ctl < 0 || !d.Make(kSmall, kRegion)) {
			fprintf(stderr, "session: set-up failed\n");
			rc = 1;
			return;
		}
		// Without the session commands there is nothing to measure.
		auto probe = std::make_unique<int>(0);
		if (Ioctl(ctl, IOCTL_GET_VYK_LIST_COUNT, probe.get()) != 0) {
			printf("session: the session commands are not in this build: session figures left out\n");
			d.Remove();
			sys_close(ctl);
			return;
		}
		printf("session: %d cores, %s and %s devices, %s written and read per measurement, "
		       "median of %d runs\n",
		       Cores(), Size(kSmall).c_str(), Size(kLarge).c_str(), Size(kRegion).c_str(), runs);
		double own_freeze = FreezeThawNs(d);
		MeasureUnitCosts();
		Figures main4, one, large;
		if (!Measure(agent, ctl, d, kRegion, 4, true, runs, kRounds, &main4) ||
		    (Part("one") && !Measure(agent, ctl, d, kRegion, 1, false, runs, 1, &one))) {
			fprintf(stderr, "session: a session did not start\n");
			rc = 1;
		}
		std::vector<double> rec, held;
		for (int r = 0; !rc && Part("records") && r < runs; r++)
			rec.push_back(Records(agent, ctl, d, kRegion, 4));
		for (int r = 0; !rc && Part("held") && r < runs; r++)
			held.push_back(WriterHeldMs(agent, ctl, d));
		d.Remove();
		if (!rc && Part("large") &&
		    (!d.Make(kLarge, kRegion) || !Measure(agent, ctl, d, kRegion, 4, true, runs, 1, &large))) {
			fprintf(stderr, "session: the large device failed\n");
			rc = 1;
		}
		d.Remove();
		sys_close(ctl);
		if (rc)
			return;

		std::string s = Size(kSmall), l = Size(kLarge);
		// A figure whose part was left out of the run is not printed.
		auto at_least = [](const std::string &what, const std::vector<double> &v, double target) {
			if (!v.empty())
				FigureAtLeast(what, Median(v), target);
		};
		auto info = [](const std::string &what, const std::vector<double> &v, const char *unit = "") {
			if (!v.empty())
				FigureInfo(what, Median(v), unit);
		};
		at_least("session live writes, 4 KiB random rewrites vs no session, 4 writers, " + s, main4.rand.Again(), 0.95);
		at_least("session live writes, 4 KiB random first writes vs no session, 4 writers, " + s, main4.rand.First(), 0.33);
		at_least("session live writes, 128 KiB sequential rewrites vs no session, 4 writers, " + s, main4.seq.Again(), 0.95);
		at_least("session live writes, 128 KiB sequential first writes vs no session, 4 writers, " + s, main4.seq.First(), 0.33);
		at_least("snapshot reads, 1 MiB sequential, untouched blocks vs the live device, " + s, main4.untouched, 0.8);
		at_least("snapshot reads, 1 MiB sequential, copied blocks vs the backing file read through a disk, " + s,
			 main4.copied, 0.5);
		info("snapshot reads, 1 MiB sequential, copied blocks vs pread of the backing file from the page cache, " + s,
		     main4.copied_cache);
		info("bound of copied snapshot reads: the backing file read a block per call (the serving thread's "
		     "read window) vs read through a disk, " + s,
		     main4.block_reads);
		info("bound of copied snapshot reads: a block per call and its user copy vs the backing file read "
		     "through a disk, " + s,
		     main4.block_reads_copied);
		char what[200];
		// The session reports its window from the coarse wall clock.
		struct timespec res = {};
		clock_getres(CLOCK_REALTIME_COARSE, &res);
		snprintf(what, sizeof(what),
			 "frozen window as the session reports it (clock resolution %.0f ms) minus the stand-in's own "
			 "freeze and thaw (%.3f ms), median of %zu starts",
			 (double)res.tv_nsec / 1e6, own_freeze / 1e6, main4.frozen_ms.size());
		std::vector<double> window;
		for (double ms : main4.frozen_ms)
			window.push_back(std::max(0.0, ms - own_freeze / 1e6));
		if (!window.empty())
			FigureBelow(what, Median(window), 1.0, " ms");
		snprintf(what, sizeof(what),
			 "frozen window seen by a file-system writer: its longest held write during a start, minus "
			 "the stand-in's own freeze and thaw");
		if (!held.empty())
			FigureInfo(what, Median(held) - own_freeze / 1e6, " ms");
		// Memory of the session's bit pages and extent nodes (one node per 128 KiB chunk
		// placed). Changes that fill their chunks need 8192 nodes per GiB; 4 KiB random
		// changes need one node per change when the device is large enough that few share
		// a chunk, so those are reported beside, as what they are.
		if (!main4.mem_seq_per_gib.empty())
			FigureBelow("session memory (bit pages and extent nodes) per GiB of changed data, 4 KiB blocks, "
				    "changes filling their 128 KiB chunks (128 KiB sequential first writes), " + s,
				    Median(main4.mem_seq_per_gib), 1.0, " MiB", true);
		info("session memory per GiB of changed data, 4 KiB random first writes, 1 in 4 blocks of " + s +
			     " (every chunk placed, 4 changes per chunk)",
		     main4.mem_per_gib, " MiB");
		if (!rec.empty())
			FigureInfo("change records end to end (writes recorded and fetched), 4 writers, " + s,
				   Median(rec) / 1e6, " M records/s");
		info("scaling: 4 KiB random first writes vs no session, 1 writer, " + s, one.rand.First());
		info("scaling: 4 KiB random rewrites vs no session, 1 writer, " + s, one.rand.Again());
		info("scaling: 128 KiB sequential first writes vs no session, 1 writer, " + s, one.seq.First());
		info("scaling: 128 KiB sequential rewrites vs no session, 1 writer, " + s, one.seq.Again());
		info("scaling: 4 KiB random first writes vs no session, 4 writers, " + l, large.rand.First());
		info("scaling: 128 KiB sequential first writes vs no session, 4 writers, " + l, large.seq.First());
		info("scaling: snapshot reads, untouched blocks vs the live device, " + l, large.untouched);
		info("scaling: snapshot reads, copied blocks vs the backing file read through a disk, " + l, large.copied);
		info("scaling: session memory per GiB of changed data, 4 KiB random first writes, 1 in 32 blocks of " + l +
			     " (about one chunk placed per change)",
		     large.mem_per_gib, " MiB");
		info("scaling: session memory per GiB of changed data, changes filling their chunks, " + l,
		     large.mem_seq_per_gib, " MiB");
	});
	host_release_process(agent);
	host_unload_module("vykdriver");
	rmdir(work_dir.c_str());
	return rc;
}
