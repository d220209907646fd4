// Sequential reads of a snapshot device in 1 MiB calls against reading the live device:
// untouched blocks (every piece forwarded to the live disk), and copied blocks (every
// piece served from a backing file by a stand-in serving thread) against reading that
// file directly.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/block.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/task.h"

#include "bench_util.h"
#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "mrf.h"
#include "session.h"

namespace {

const u64 kDevBytes = 256ull << 20;
const size_t kCall = 1u << 20;
const int kPasses = 3;

using bench::Clock;
using bench::Seconds;

// Reads the whole node sequentially in kCall pieces through the system calls.
double ReadNode(const char *path)
{
	int fd = sys_open(path, O_RDONLY);
	if (fd < 0) {
		perror(path);
		exit(1);
	}
	std::vector<char> buf(kCall);
	auto start = Clock::now();
	for (u64 off = 0; off < kDevBytes; off += kCall) {
		if (sys_pread(fd, buf.data(), kCall, (off_t)off) != (ssize_t)kCall) {
			perror("sys_pread");
			exit(1);
		}
	}
	double secs = Seconds(start, Clock::now());
	sys_close(fd);
	return secs;
}

// Reads the file directly in kCall pieces.
double ReadFile(int fd)
{
	std::vector<char> buf(kCall);
	auto start = Clock::now();
	for (u64 off = 0; off < kDevBytes; off += kCall)
		if (pread(fd, buf.data(), kCall, (off_t)off) != (ssize_t)kCall) {
			perror("pread");
			exit(1);
		}
	return Seconds(start, Clock::now());
}

// Serves the session's queue from the backing file: each bio's pages read from (or
// written to) the file at the bio's device offset, then ended.
void Serve(struct cow_session *cs, int fd, std::atomic<bool> *stop)
{
	while (!stop->load()) {
		struct bio *b = take_bio_from_queue(cs->thread_info);
		if (!b) {
			struct io_thread *iot = cs->thread_info->io_threads[0];
			wait_event_interruptible_timeout(iot->io_wait, atomic_read(&iot->bio_list_count) > 0 || stop->load(), 10);
			continue;
		}
		bool write = op_is_write(bio_op(b));
		off_t pos = (off_t)b->bi_iter.bi_sector * 512;
		struct bio_vec bv;
		struct bvec_iter it;
		bio_for_each_segment(bv, b, it)
		{
			char *p = (char *)page_address(bv.bv_page) + bv.bv_offset;
			ssize_t n = write ? pwrite(fd, p, bv.bv_len, pos) : pread(fd, p, bv.bv_len, pos);
			if (n != (ssize_t)bv.bv_len)
				b->bi_status = BLK_STS_IOERR;
			pos += bv.bv_len;
		}
		bio_endio(b);
	}
}

} // namespace

int main()
{
	if (!bench::LoadDriver())
		return 1;
	std::string dir = bench::WorkDir();
	std::string image = dir + "/live.img";
	std::string backing = dir + "/backing.img";

	struct host_partition part = {2048, kDevBytes >> 9};
	struct host_disk_config cfg = {};
	cfg.name = "sdb";
	cfg.major = 8;
	cfg.first_minor = 16;
	cfg.minors = 2;
	cfg.capacity = 2048 + (kDevBytes >> 9);
	cfg.partitions = &part;
	cfg.nr_partitions = 1;
	cfg.image_path = image.c_str();
	cfg.node_dir = "/dev";
	int err = 0;
	struct gendisk *disk = host_disk_create(&cfg, &err);
	if (!disk) {
		fprintf(stderr, "host_disk_create: %d\n", err);
		return 1;
	}
	int bfd = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (bfd < 0 || ftruncate(bfd, (off_t)kDevBytes)) {
		perror(backing.c_str());
		return 1;
	}
	{
		std::vector<char> fill(kCall, 0x5a);
		for (u64 off = 0; off < kDevBytes; off += kCall)
			if (pwrite(bfd, fill.data(), kCall, (off_t)off) != (ssize_t)kCall)
				return 1;
	}

	// A running session of the partition, hooked, with its snapshot device vyk1.
	double live = 1e9, untouched = 1e9, file = 1e9, copied = 1e9;
	host_run_task(NULL, "agent", [&] {
		u32 dev = MKDEV(8, 17);
		struct cow_session *cs = alloc_cow_session();
		cs->bdev = bdget(dev);
		cs->dev = dev;
		cs->major = 8;
		cs->first_minor = 16;
		cs->part = *cs->bdev->bd_part;
		cs->blk_size = 4096;
		cs->chunk_len = 32;
		cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
		u64 bits = cs->part.nr_sects * 512 / 4096 + 1;
		init_spbm(&cs->copying, bits);
		init_spbm(&cs->cowed, bits);
		init_spbm(&cs->reading, bits);
		init_extent_map(&cs->em);
		cs->thread_info = alloc_io_thread_info();
		new_io_threads(cs->thread_info->io_threads);
		down(&workLock);
		cs->smrf = get_smrf(disk);
		set_mrf(cs->smrf, cs->bdev, cow_request);
		cs->set_mrf = 1;
		down(&session_list_lock);
		list_add_tail(&cs->list, &session_list_head);
		up(&session_list_lock);
		cs->clone_id = blkdev_clone(dev, cs, virt_request);
		up(&workLock);
		if (cs->clone_id != 1) {
			fprintf(stderr, "blkdev_clone: %d\n", cs->clone_id);
			exit(1);
		}
		host_mknod("/dev/vyk1", S_IFBLK, MKDEV(CLONE_MAJOR, 1));

		std::atomic<bool> stop{false};
		struct task_struct *server = host_create_task(NULL, "vyk_io", [&] { Serve(cs, bfd, &stop); });

		for (int pass = 0; pass < kPasses; pass++) {
			live = std::min(live, ReadNode("/dev/sdb1"));
			untouched = std::min(untouched, ReadNode("/dev/vyk1"));
		}
		// Every block copied: the snapshot reads all come from the backing file.
		for (u64 b = 0; b < kDevBytes / 4096; b++)
			spbm_set_bit(cs->cowed, b);
		for (int pass = 0; pass < kPasses; pass++) {
			file = std::min(file, ReadFile(bfd));
			copied = std::min(copied, ReadNode("/dev/vyk1"));
		}
		stop = true;
		host_join_task(server);

		blkdev_unclone(1);
		host_unlink("/dev/vyk1");
		atomic_set(&cs->sd, 1);
		down(&workLock);
		unset_mrf(cs->smrf);
		down(&session_list_lock);
		list_del_init(&cs->list);
		up(&session_list_lock);
		put_cow_session(cs);
		up(&workLock);
	});

	double mib = (double)(kDevBytes >> 20);
	printf("snapread: %llu MiB in 1 MiB calls, %d cores\n", (unsigned long long)(kDevBytes >> 20), bench::Cores());
	// The targets belong to the session bench's figures, measured through a whole session;
	// these are the request path alone.
	printf("untouched: live %.0f MiB/s snapshot %.0f MiB/s ratio %.2f\n", mib / live, mib / untouched,
	       live / untouched);
	printf("copied: file %.0f MiB/s snapshot %.0f MiB/s ratio %.2f\n", mib / file, mib / copied, file / copied);
	bench::FigureInfo("snapshot-device request path alone, untouched blocks vs the live device, 1 MiB "
			  "sequential reads (session made in place)",
			  live / untouched);
	bench::FigureInfo("snapshot-device request path alone, copied blocks vs the backing file, 1 MiB "
			  "sequential reads (stand-in serving thread)",
			  file / copied);

	close(bfd);
	host_disk_remove(disk);
	host_unload_module("vykdriver");
	unlink(image.c_str());
	unlink(backing.c_str());
	rmdir(dir.c_str());
	return 0;
}
