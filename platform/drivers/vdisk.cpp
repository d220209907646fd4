// The platform's disk driver: disks backed by an image file or by memory, with partitions,
// whose worker threads do the I/O and complete bios in completion context.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/block_internal.h"
#include "platform/block.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/task.h"

#define VDISK_MAGIC 0x76646b31u
#define VDISK_IOV_BATCH 64
#define VDISK_DEFAULT_WORKERS 4
#define VDISK_MAX_HW_SECTORS 2048 // 1 MiB per bio
#define VDISK_SPIN_US 50           // how long an idle worker watches the queue before it sleeps
#define VDISK_BATCH 4              // most requests a worker takes at once
#define VDISK_MAX_REQ_BYTES (1u << 20) // most bytes of contiguous bios served by one call
#define VDISK_MAX_REQ_IOV 256          // most memory segments of one such call
#define VDISK_DIRECT_ALIGN 4096        // transfers of the O_DIRECT descriptor align to this

namespace {

struct vdisk_error {
	int id;
	sector_t start;
	sector_t nr_sects;
	blk_status_t status;
	unsigned int ops_mask;
};

// A short spin lock: a pending list is held for a few instructions, and a sleeping lock
// would cost submitter and workers system calls under load. A holder is a host thread that
// may have lost its processor (more threads than processors): a waiter soon gives way.
struct queue_spinlock {
	std::atomic<bool> held{false};
	void lock()
	{
		unsigned int spins = 0;
		while (held.exchange(true, std::memory_order_acquire))
			while (held.load(std::memory_order_relaxed)) {
				if (++spins > 64)
					sched_yield();
				else
					cpu_relax();
			}
	}
	void unlock() { held.store(false, std::memory_order_release); }
};

enum { WORKER_BUSY, WORKER_POLLING, WORKER_SLEEPING };

// A worker's own queue. Submitters queue a bio with an idle worker when there is one, else
// with the shorter queue of two; an idle worker takes from the other queues too, so no bio
// waits behind a slow one while a worker is free. `lock` guards `pending`; `queued` is its
// length, readable without the lock. `state` is WORKER_SLEEPING only while the worker
// holds or waits under its own sleep_lock; it re-checks every queue after setting it.
struct vdisk_wq {
	alignas(64) queue_spinlock lock;
	struct bio_list pending = BIO_EMPTY_LIST;
	std::atomic<int> queued{0};
	alignas(64) std::atomic<int> state{WORKER_BUSY};
	// 1 from before the worker looks for bios until it has completed those it took and found
	// no more; written by the worker only. With `queued` it tells removal that every bio
	// accepted has completed.
	std::atomic<int> active{0};
	std::mutex sleep_lock;
	std::condition_variable cv; // under sleep_lock
};

// One disk. Each worker's queue has its own locks (see vdisk_wq); a worker registers in
// `idle` under its sleep_lock; err_lock guards errors.
struct vdisk {
	u32 magic = VDISK_MAGIC;
	std::string name;
	struct gendisk *disk = NULL;
	struct request_queue *q = NULL;
	int fd = -1;        // image file, or -1
	int dfd = -1;       // the image opened with O_DIRECT (host_disk_config::direct), or -1
	std::atomic<bool> dfd_refused{false}; // the host refused an aligned direct transfer
	char *mem = NULL;   // memory store, or NULL
	u64 bytes = 0;
	bool no_flush = false;

	vdisk_wq *wq = NULL; // nr_workers of them
	int nr_workers = 0;  // set before the first worker starts
	alignas(64) std::atomic<int> idle{0}; // workers asleep or about to sleep
	std::atomic<bool> stopping{false};
	// Bios accepted and held in a task's plug, not yet queued: every submission changes it.
	// Counted in stripes of their own lines, one per submitting thread (a plug's bios are
	// held and handed on by its task), so no stripe is ever below 0; the count is the sum.
	struct held_stripe {
		alignas(64) std::atomic<int> n{0};
	} held[8];
	std::vector<std::thread> workers;

	// Slot of the disk in help_disks: -1 not yet published, -2 being published or no slot
	// free, else the slot.
	std::atomic<int> help_slot{-1};

	std::mutex err_lock;
	std::vector<vdisk_error> errors;
	std::atomic<int> nr_errors{0};
	int next_err_id = 1;

	std::vector<std::string> nodes;
};

// The stripe of `held` the calling thread changes.
std::atomic<int> &vdisk_held(struct vdisk *vd)
{
	static std::atomic<unsigned int> next_stripe;
	static thread_local unsigned int stripe = next_stripe.fetch_add(1, std::memory_order_relaxed) % ARRAY_SIZE(vd->held);
	return vd->held[stripe].n;
}

int vdisk_held_sum(struct vdisk *vd)
{
	int sum = 0;
	for (auto &h : vd->held)
		sum += h.n.load();
	return sum;
}

struct vdisk_registry {
	std::mutex lock;
	std::map<std::string, vdisk *> disks;
	std::map<unsigned int, int> majors; // majors this driver registered, with their disk counts
};

vdisk_registry &registry()
{
	static vdisk_registry *r = new vdisk_registry; // outlives static destruction at exit
	return *r;
}

const struct block_device_operations vdisk_fops = {};

struct vdisk *vdisk_of(struct gendisk *disk)
{
	struct vdisk *vd = disk ? (struct vdisk *)disk->private_data : NULL;
	return vd && vd->magic == VDISK_MAGIC ? vd : NULL;
}

blk_status_t errno_status(int err)
{
	return err == ENOSPC ? BLK_STS_NOSPC : BLK_STS_IOERR;
}

// The status injected for this bio's range and operation, or BLK_STS_OK.
blk_status_t injected_status(struct vdisk *vd, struct bio *bio)
{
	if (!vd->nr_errors.load(std::memory_order_relaxed) || !bio->bi_iter.bi_size)
		return BLK_STS_OK;
	sector_t s = bio->bi_iter.bi_sector, e = s + DIV_ROUND_UP(bio->bi_iter.bi_size, SECTOR_SIZE);
	std::lock_guard<std::mutex> g(vd->err_lock);
	for (const vdisk_error &r : vd->errors) {
		if (r.ops_mask && !(r.ops_mask & (1u << bio_op(bio))))
			continue;
		if (s < r.start + r.nr_sects && r.start < e)
			return r.status;
	}
	return BLK_STS_OK;
}

blk_status_t store_flush(struct vdisk *vd)
{
	if (vd->fd >= 0 && fdatasync(vd->fd))
		return BLK_STS_IOERR;
	return BLK_STS_OK;
}

// Whether a transfer may take the O_DIRECT descriptor: every buffer, length and the offset
// on the host's direct-I/O alignment.
bool direct_aligned(const struct iovec *iov, int n, u64 off)
{
	uintptr_t bits = (uintptr_t)off;
	for (int i = 0; i < n; i++)
		bits |= (uintptr_t)iov[i].iov_base | iov[i].iov_len;
	return !(bits & (VDISK_DIRECT_ALIGN - 1));
}

// Moves whole iovec batches with as few system calls as the kernel lets us. With the image
// opened for direct I/O, aligned transfers bypass the host's page cache; the kernel keeps
// both descriptors coherent (a direct transfer writes back and drops cached pages of its
// range first).
blk_status_t file_rw(struct vdisk *vd, struct iovec *iov, int n, u64 off, bool write)
{
	while (n > 0) {
		ssize_t r;
		int fd = vd->dfd >= 0 && !vd->dfd_refused.load(std::memory_order_relaxed) && direct_aligned(iov, n, off)
				 ? vd->dfd
				 : vd->fd;
		if (n == 1)
			r = write ? pwrite(fd, iov->iov_base, iov->iov_len, (off_t)off)
				  : pread(fd, iov->iov_base, iov->iov_len, (off_t)off);
		else
			r = write ? pwritev(fd, iov, n, (off_t)off) : preadv(fd, iov, n, (off_t)off);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EINVAL && fd == vd->dfd) {
				// The host file system wants a larger alignment: buffered from now on.
				vd->dfd_refused.store(true, std::memory_order_relaxed);
				continue;
			}
			return errno_status(errno);
		}
		if (r == 0) {
			if (write)
				return BLK_STS_IOERR;
			// Past the end of the image: the disk reads zeros there.
			for (int i = 0; i < n; i++)
				memset(iov[i].iov_base, 0, iov[i].iov_len);
			return BLK_STS_OK;
		}
		off += (u64)r;
		while (n > 0 && (size_t)r >= iov->iov_len) {
			r -= (ssize_t)iov->iov_len;
			iov++;
			n--;
		}
		if (n > 0) {
			iov->iov_base = (char *)iov->iov_base + r;
			iov->iov_len -= (size_t)r;
		}
	}
	return BLK_STS_OK;
}

blk_status_t store_rw(struct vdisk *vd, struct bio *bio, bool write)
{
	u64 off = bio->bi_iter.bi_sector << SECTOR_SHIFT;
	struct bio_vec bv;
	struct bvec_iter iter;

	if (vd->mem) {
		bio_for_each_segment(bv, bio, iter) {
			char *p = (char *)page_address(bv.bv_page) + bv.bv_offset;
			if (write)
				memcpy(vd->mem + off, p, bv.bv_len);
			else
				memcpy(p, vd->mem + off, bv.bv_len);
			off += bv.bv_len;
		}
		return BLK_STS_OK;
	}

	struct iovec iov[VDISK_IOV_BATCH];
	int n = 0;
	u64 batch_off = off;
	u64 batch_len = 0;
	bio_for_each_segment(bv, bio, iter) {
		char *p = (char *)page_address(bv.bv_page) + bv.bv_offset;
		if (n && (char *)iov[n - 1].iov_base + iov[n - 1].iov_len == p) {
			iov[n - 1].iov_len += bv.bv_len; // adjacent memory: one segment
		} else {
			if (n == VDISK_IOV_BATCH) {
				blk_status_t st = file_rw(vd, iov, n, batch_off, write);
				if (st)
					return st;
				batch_off += batch_len;
				batch_len = 0;
				n = 0;
			}
			iov[n].iov_base = p;
			iov[n].iov_len = bv.bv_len;
			n++;
		}
		batch_len += bv.bv_len;
	}
	return n ? file_rw(vd, iov, n, batch_off, write) : BLK_STS_OK;
}

blk_status_t store_write_zeros(struct vdisk *vd, u64 off, u64 len)
{
	if (vd->mem) {
		memset(vd->mem + off, 0, len);
		return BLK_STS_OK;
	}
	static const char zeros[64 * 1024] = {};
	while (len) {
		size_t n = len < sizeof(zeros) ? (size_t)len : sizeof(zeros);
		ssize_t r = pwrite(vd->fd, zeros, n, (off_t)off);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return r < 0 ? errno_status(errno) : BLK_STS_IOERR;
		off += (u64)r;
		len -= (u64)r;
	}
	return BLK_STS_OK;
}

// Discard: the range reads as zeros afterwards (holes in the image, fresh pages in memory).
blk_status_t store_punch(struct vdisk *vd, u64 off, u64 len)
{
	if (vd->mem) {
		u64 a = (off + PAGE_SIZE - 1) & PAGE_MASK, b = (off + len) & PAGE_MASK;
		if (a < b) {
			memset(vd->mem + off, 0, a - off);
			if (madvise(vd->mem + a, b - a, MADV_DONTNEED))
				memset(vd->mem + a, 0, b - a);
			memset(vd->mem + b, 0, off + len - b);
			return BLK_STS_OK;
		}
		return store_write_zeros(vd, off, len);
	}
	if (!fallocate(vd->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)off, (off_t)len))
		return BLK_STS_OK;
	return store_write_zeros(vd, off, len);
}

blk_status_t store_zero_range(struct vdisk *vd, u64 off, u64 len, bool nounmap)
{
	if (vd->fd >= 0) {
		if (!fallocate(vd->fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, (off_t)off, (off_t)len))
			return BLK_STS_OK;
		if (!nounmap)
			return store_punch(vd, off, len);
	}
	return store_write_zeros(vd, off, len);
}

blk_status_t store_write_same(struct vdisk *vd, struct bio *bio)
{
	if (!bio->bi_vcnt && !bio->bi_io_vec)
		return BLK_STS_IOERR;
	struct bio_vec *bv = &bio->bi_io_vec[0];
	const char *pattern = (const char *)page_address(bv->bv_page) + bv->bv_offset;
	unsigned int lbs = queue_logical_block_size(vd->q);
	u64 off = bio->bi_iter.bi_sector << SECTOR_SHIFT;
	for (u64 done = 0; done < bio->bi_iter.bi_size; done += lbs) {
		if (vd->mem) {
			memcpy(vd->mem + off + done, pattern, lbs);
		} else if (pwrite(vd->fd, pattern, lbs, (off_t)(off + done)) != (ssize_t)lbs) {
			return BLK_STS_IOERR;
		}
	}
	return BLK_STS_OK;
}

blk_status_t vdisk_do_bio(struct vdisk *vd, struct bio *bio)
{
	blk_status_t st = injected_status(vd, bio);
	if (st)
		return st;
	u64 off = bio->bi_iter.bi_sector << SECTOR_SHIFT;
	u64 len = bio->bi_iter.bi_size;
	if (off + len > vd->bytes)
		return BLK_STS_IOERR;

	switch (bio_op(bio)) {
	case REQ_OP_READ:
		return len ? store_rw(vd, bio, false) : BLK_STS_OK;
	case REQ_OP_WRITE:
		if (bio->bi_opf & REQ_PREFLUSH) {
			// A disk without a volatile cache has nothing to flush; an empty flush to it
			// is answered as not supported.
			if (vd->no_flush) {
				if (!len)
					return BLK_STS_NOTSUPP;
			} else if ((st = store_flush(vd))) {
				return st;
			}
		}
		if (len && (st = store_rw(vd, bio, true)))
			return st;
		if ((bio->bi_opf & REQ_FUA) && !vd->no_flush)
			return store_flush(vd);
		return BLK_STS_OK;
	case REQ_OP_FLUSH:
		return vd->no_flush ? BLK_STS_NOTSUPP : store_flush(vd);
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		return store_punch(vd, off, len);
	case REQ_OP_WRITE_ZEROES:
		return store_zero_range(vd, off, len, bio->bi_opf & REQ_NOUNMAP);
	case REQ_OP_WRITE_SAME:
		return store_write_same(vd, bio);
	default:
		return BLK_STS_NOTSUPP;
	}
}

// True when `next` may be served in one call together with `prev` and the bios before it
// (`bytes` in all so far): plain reads or plain writes of an image file, `next` starting
// where `prev` ends, within the disk and the request size.
bool vdisk_mergeable(struct vdisk *vd, struct bio *prev, struct bio *next, u64 bytes)
{
	const unsigned int alone = REQ_PREFLUSH | REQ_FUA | REQ_NOMERGE;
	if (vd->fd < 0 || bio_op(next) != bio_op(prev) || ((next->bi_opf | prev->bi_opf) & alone))
		return false;
	if (bio_op(next) != REQ_OP_READ && bio_op(next) != REQ_OP_WRITE)
		return false;
	u64 len = next->bi_iter.bi_size, off = next->bi_iter.bi_sector << SECTOR_SHIFT;
	if (!len || !prev->bi_iter.bi_size || (len & (SECTOR_SIZE - 1)) || (prev->bi_iter.bi_size & (SECTOR_SIZE - 1)))
		return false;
	if (next->bi_iter.bi_sector != bio_end_sector(prev) || bytes + len > VDISK_MAX_REQ_BYTES)
		return false;
	return off + len <= vd->bytes;
}

// Takes up to `want` requests from a queue (bios linked through bi_next), or NULL: a run
// of bios that vdisk_mergeable joins counts as one.
struct bio *vdisk_pop(struct vdisk *vd, vdisk_wq *wq, int want)
{
	if (!wq->queued.load(std::memory_order_acquire))
		return NULL;
	struct bio *first = NULL, **tail = &first, *last = NULL;
	int n = 0, reqs = 0;
	u64 run = 0;
	wq->lock.lock();
	struct bio *bio;
	while ((bio = wq->pending.head) != NULL) {
		if (last && vdisk_mergeable(vd, last, bio, run)) {
			run += bio->bi_iter.bi_size;
		} else {
			if (reqs == want)
				break;
			reqs++;
			run = bio->bi_iter.bi_size;
		}
		bio_list_pop(&wq->pending);
		*tail = bio;
		tail = &bio->bi_next;
		last = bio;
		n++;
	}
	if (n)
		wq->queued.fetch_sub(n, std::memory_order_relaxed);
	wq->lock.unlock();
	return first;
}

// One bio from another worker's queue, or NULL.
struct bio *vdisk_steal(struct vdisk *vd, int self)
{
	for (int i = 1; i < vd->nr_workers; i++) {
		struct bio *bio = vdisk_pop(vd, &vd->wq[(self + i) % vd->nr_workers], 1);
		if (bio)
			return bio;
	}
	return NULL;
}

bool vdisk_any_queued(struct vdisk *vd)
{
	for (int i = 0; i < vd->nr_workers; i++)
		if (vd->wq[i].queued.load())
			return true;
	return false;
}

bool vdisk_drained(struct vdisk *vd)
{
	// A plug's bios are counted held until they are queued: read before the queues.
	if (vdisk_held_sum(vd) || vdisk_any_queued(vd))
		return false;
	for (int i = 0; i < vd->nr_workers; i++)
		if (vd->wq[i].active.load())
			return false;
	return true;
}

// Processors this process may run on, as they were at the first call.
int vdisk_cpus(void)
{
	static const int cpus = [] {
		cpu_set_t set;
		CPU_ZERO(&set);
		return sched_getaffinity(0, sizeof(set), &set) != 0 ? 1024 : CPU_COUNT(&set);
	}();
	return cpus;
}

// Idle workers watch their queues only where submitters can run meanwhile: with more
// processors than the disk has workers. With fewer, watching workers would take the
// processors from the submitters, which serve their own bios while they wait.
bool vdisk_spin_useful(struct vdisk *vd)
{
	return vdisk_cpus() > vd->nr_workers;
}

// The next bios for worker `self`, or NULL when the disk is stopping and nothing is left.
struct bio *vdisk_next(struct vdisk *vd, int self)
{
	vdisk_wq *me = &vd->wq[self];
	for (;;) {
		me->active.store(1);
		struct bio *bio = vdisk_pop(vd, me, VDISK_BATCH);
		if (!bio)
			bio = vdisk_steal(vd, self);
		if (bio)
			return bio;
		me->active.store(0);
		// Out of work: watch the queues a little before sleeping. Under load the next bio
		// comes within microseconds, and a sleeping worker would cost the submitter a
		// wake-up and the bio the scheduling delay.
		me->state.store(WORKER_POLLING);
		auto until = std::chrono::steady_clock::now() +
			     std::chrono::microseconds(vdisk_spin_useful(vd) ? VDISK_SPIN_US : 0);
		for (unsigned int i = 1; !me->queued.load(std::memory_order_acquire); i++) {
			if (vd->stopping.load(std::memory_order_relaxed))
				break;
			cpu_relax();
			if (i % 64)
				continue;
			// A submitter may be waiting for this processor.
			sched_yield();
			if ((vdisk_any_queued(vd) || std::chrono::steady_clock::now() > until))
				break;
		}
		me->state.store(WORKER_BUSY);
		if (vdisk_any_queued(vd))
			continue;
		std::unique_lock<std::mutex> g(me->sleep_lock);
		vd->idle.fetch_add(1);
		me->state.store(WORKER_SLEEPING);
		while (!vdisk_any_queued(vd) && !vd->stopping.load())
			me->cv.wait(g);
		me->state.store(WORKER_BUSY);
		vd->idle.fetch_sub(1);
		if (!vdisk_any_queued(vd) && vd->stopping.load())
			return NULL;
	}
}

/*
 * Disks whose queued bios a task about to sleep may serve (blk_poll_fn). A helper counts
 * itself in the slot's help_users before it reads the slot, so once removal has emptied the
 * slot and seen the count at 0, no helper touches the disk any more (all sequentially
 * consistent). A disk is published when its first bio is queued.
 */
#define VDISK_HELP_SLOTS 64

struct help_slot {
	alignas(64) std::atomic<struct vdisk *> vd{NULL};
	std::atomic<int> users{0};
};

help_slot help_disks[VDISK_HELP_SLOTS];
std::atomic<int> help_top{0}; // slots below this may be in use

void vdisk_publish(struct vdisk *vd)
{
	int expect = -1;
	if (!vd->help_slot.compare_exchange_strong(expect, -2))
		return;
	for (int i = 0; i < VDISK_HELP_SLOTS; i++) {
		struct vdisk *none = NULL;
		if (help_disks[i].vd.load() || !help_disks[i].vd.compare_exchange_strong(none, vd))
			continue;
		int top = help_top.load();
		while (top < i + 1 && !help_top.compare_exchange_weak(top, i + 1))
			;
		vd->help_slot.store(i);
		return;
	}
	// No slot free: only the disk's workers serve its bios.
}

// Called once nothing can queue bios on the disk any more: after it, no helper touches it.
void vdisk_unpublish(struct vdisk *vd)
{
	int slot = vd->help_slot.load();
	if (slot < 0)
		return;
	help_disks[slot].vd.store(NULL);
	while (help_disks[slot].users.load())
		std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Whether no worker of the disk watches its queue. A watching worker takes a new bio within
// a fraction of a microsecond, and a waiting task that stepped in would only compete with it
// for the queue and the image file; a sleeping one would first have to wake, while the
// waiting task is running already and keeps the bio's data and completion on its processor.
bool vdisk_no_worker_watching(struct vdisk *vd)
{
	for (int i = 0; i < vd->nr_workers; i++)
		if (vd->wq[i].state.load(std::memory_order_relaxed) == WORKER_POLLING)
			return false;
	return true;
}

// Takes up to VDISK_BATCH requests from the first of the disk's queues that has any.
struct bio *vdisk_take_any(struct vdisk *vd)
{
	static thread_local unsigned int hint;
	unsigned int n = (unsigned int)vd->nr_workers;
	for (unsigned int i = 0; i < n; i++) {
		unsigned int w = (hint + i) % n;
		struct bio *bio = vdisk_pop(vd, &vd->wq[w], VDISK_BATCH);
		if (bio) {
			hint = w;
			return bio;
		}
	}
	return NULL;
}

void vdisk_serve(struct vdisk *vd, struct bio *batch);

// blk_poll_fn: serves one batch of bios queued on any disk; true when it served any. Its
// completions run in completion context, as a worker's do.
bool vdisk_help(void)
{
	static thread_local bool helping;
	if (helping)
		return false;
	int top = help_top.load(std::memory_order_acquire);
	for (int i = 0; i < top; i++) {
		help_slot *h = &help_disks[i];
		if (!h->vd.load(std::memory_order_relaxed))
			continue;
		h->users.fetch_add(1);
		struct vdisk *vd = h->vd.load();
		struct bio *bio = NULL;
		if (vd && !vd->stopping.load(std::memory_order_relaxed) && vdisk_any_queued(vd) &&
		    vdisk_no_worker_watching(vd))
			bio = vdisk_take_any(vd);
		if (bio) {
			helping = true;
			vdisk_serve(vd, bio);
			helping = false;
		}
		h->users.fetch_sub(1);
		if (bio)
			return true;
	}
	return false;
}

// Adds the bio's segments to `iov` (joining adjacent memory), at most `max` entries in all;
// false (and `*n` unchanged) when they do not fit.
bool vdisk_add_iov(struct bio *bio, struct iovec *iov, int *n, int max)
{
	int k = *n;
	struct bio_vec bv;
	struct bvec_iter iter;
	bio_for_each_segment(bv, bio, iter) {
		char *p = (char *)page_address(bv.bv_page) + bv.bv_offset;
		if (k && (char *)iov[k - 1].iov_base + iov[k - 1].iov_len == p) {
			iov[k - 1].iov_len += bv.bv_len;
			continue;
		}
		if (k == max)
			return false;
		iov[k].iov_base = p;
		iov[k].iov_len = bv.bv_len;
		k++;
	}
	*n = k;
	return true;
}

void vdisk_complete(struct bio *bio, blk_status_t st)
{
	// A marked store: the bio may be the parent of chained pieces whose completions
	// hand their errors to it at the same moment.
	if (st)
		__atomic_store_n(&bio->bi_status, st, __ATOMIC_RELAXED);
	// Completions run as the kernel runs them: in interrupt context.
	irq_enter();
	bio_endio(bio);
	irq_exit();
}

// Serves the bios of `batch` (linked through bi_next) in order and completes each with its
// own status. A run of contiguous plain reads or writes is served by one call with the
// bios' segments as its vector; while an error is injected every bio is served on its own,
// and a run whose call fails is served again bio by bio, so each bio gets its own status.
void vdisk_serve(struct vdisk *vd, struct bio *batch)
{
	struct iovec iov[VDISK_MAX_REQ_IOV];
	while (batch) {
		struct bio *head = batch, *last = batch;
		u64 bytes = head->bi_iter.bi_size;
		int n = 0;
		bool run = batch->bi_next && !vd->nr_errors.load(std::memory_order_relaxed) &&
			   vdisk_mergeable(vd, head, batch->bi_next, bytes) && vdisk_add_iov(head, iov, &n, VDISK_MAX_REQ_IOV);
		if (run) {
			while (last->bi_next && vdisk_mergeable(vd, last, last->bi_next, bytes) &&
			       vdisk_add_iov(last->bi_next, iov, &n, VDISK_MAX_REQ_IOV)) {
				last = last->bi_next;
				bytes += last->bi_iter.bi_size;
			}
			run = last != head;
		}
		if (!run) {
			batch = head->bi_next;
			head->bi_next = NULL;
			vdisk_complete(head, vdisk_do_bio(vd, head));
			continue;
		}
		batch = last->bi_next;
		last->bi_next = NULL;
		bool write = bio_op(head) == REQ_OP_WRITE;
		blk_status_t st = file_rw(vd, iov, n, head->bi_iter.bi_sector << SECTOR_SHIFT, write);
		while (head) {
			struct bio *bio = head;
			head = bio->bi_next;
			bio->bi_next = NULL;
			vdisk_complete(bio, st ? vdisk_do_bio(vd, bio) : BLK_STS_OK);
		}
	}
}

void vdisk_worker(struct vdisk *vd, int index)
{
	char comm[TASK_COMM_LEN];
	snprintf(comm, sizeof(comm), "kvdisk/%d", index);
	set_task_comm(current, comm);
	struct bio *batch;
	while ((batch = vdisk_next(vd, index)) != NULL)
		vdisk_serve(vd, batch);
}

// Queues bios `first` .. `last` (`count` of them, linked through bi_next) with one worker:
// an idle one if any (starting with the one this thread used last), else the shorter of two
// queues. Wakes a sleeping worker that should take them.
void vdisk_queue(struct vdisk *vd, struct bio *first, struct bio *last, int count)
{
	static std::atomic<unsigned int> next_hint;
	static thread_local unsigned int hint = next_hint.fetch_add(1, std::memory_order_relaxed);
	unsigned int n = (unsigned int)vd->nr_workers;
	unsigned int h = hint % n, w = n;
	// A watching worker is claimed (marked busy) so the next submitter picks another; a
	// sleeping one only if none watches.
	for (unsigned int i = 0; i < n && w == n; i++) {
		vdisk_wq *c = &vd->wq[(h + i) % n];
		int st = WORKER_POLLING;
		if (c->state.load(std::memory_order_relaxed) == st && c->state.compare_exchange_strong(st, WORKER_BUSY))
			w = (h + i) % n;
	}
	for (unsigned int i = 0; i < n && w == n; i++)
		if (vd->wq[(h + i) % n].state.load(std::memory_order_relaxed) == WORKER_SLEEPING)
			w = (h + i) % n;
	if (w == n) {
		unsigned int alt = (h + 1) % n;
		w = vd->wq[alt].queued.load(std::memory_order_relaxed) < vd->wq[h].queued.load(std::memory_order_relaxed)
			    ? alt
			    : h;
	}
	hint = w;
	if (unlikely(vd->help_slot.load(std::memory_order_relaxed) == -1))
		vdisk_publish(vd);
	vdisk_wq *wq = &vd->wq[w];
	last->bi_next = NULL;
	wq->lock.lock();
	if (wq->pending.tail)
		wq->pending.tail->bi_next = first;
	else
		wq->pending.head = first;
	wq->pending.tail = last;
	wq->queued.fetch_add(count);
	wq->lock.unlock();
	// A worker sets its state or `idle` before its last look at the queues, so either it
	// sees this bio or we see it asleep and wake it: it holds its sleep_lock from that look
	// until it waits, so once we have taken that lock it waits and the notification reaches
	// it. The notification comes after the unlock, so the worker does not wake to a lock
	// still held. The chosen worker first; if it is busy, a sleeping one, which takes the
	// bio from the busy worker's queue. (The disk outlives this call: the caller is in a
	// request-function call on its queue or holds the bios counted in `held`.)
	vdisk_wq *wake = NULL;
	if (wq->state.load() == WORKER_SLEEPING) {
		wake = wq;
	} else if (vd->idle.load()) {
		for (unsigned int i = 0; i < n && !wake; i++)
			if (vd->wq[i].state.load() == WORKER_SLEEPING)
				wake = &vd->wq[i];
	}
	if (wake) {
		{
			std::lock_guard<std::mutex> g(wake->sleep_lock);
		}
		wake->cv.notify_one();
	}
}

void vdisk_free_store(struct vdisk *vd)
{
	if (vd->mem)
		munmap(vd->mem, vd->bytes);
	if (vd->fd >= 0)
		close(vd->fd);
	if (vd->dfd >= 0)
		close(vd->dfd);
	vd->dfd = -1;
	vd->mem = NULL;
	vd->fd = -1;
}

void vdisk_unregister_major_locked(vdisk_registry &r, unsigned int major, const char *name)
{
	auto it = r.majors.find(major);
	if (it != r.majors.end() && --it->second == 0) {
		r.majors.erase(it);
		unregister_blkdev(major, name);
	}
}

struct register_vdisk_symbols {
	register_vdisk_symbols()
	{
		kallsyms_register("blk_mq_make_request", (const void *)&blk_mq_make_request);
		blk_poll_fn = vdisk_help;
	}
} vdisk_symbols;

} // namespace

// Takes a plug's bios: each run of bios for one disk goes to one worker's queue at once.
static void vdisk_unplug(struct bio_list *bios)
{
	struct bio *bio = bios->head;
	while (bio) {
		struct vdisk *vd = vdisk_of(bio->bi_disk);
		struct bio *first = bio, *last = bio;
		int count = 1;
		while (last->bi_next && last->bi_next->bi_disk == first->bi_disk) {
			last = last->bi_next;
			count++;
		}
		bio = last->bi_next;
		vdisk_queue(vd, first, last, count);
		vdisk_held(vd).fetch_sub(count);
	}
	bio_list_init(bios);
}

// The request function of every disk of this driver: queues the bio for the workers, or
// holds it in the task's plug. Does not sleep.
blk_qc_t blk_mq_make_request(struct request_queue *q, struct bio *bio)
{
	(void)q;
	struct vdisk *vd = vdisk_of(bio->bi_disk);
	if (!vd) {
		printk(KERN_ERR "blk_mq_make_request: bio for a disk of no disk driver\n");
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	if (current->plug) {
		vdisk_held(vd).fetch_add(1);
		blk_plug_hold(bio, vdisk_unplug);
	} else {
		vdisk_queue(vd, bio, bio, 1);
	}
	return BLK_QC_T_NONE;
}

struct gendisk *host_disk_create(const struct host_disk_config *cfg, int *err)
{
	int e = 0;
	int dummy;
	int &ret = err ? *err : dummy;
	host_boot();
	kallsyms_register("blk_mq_make_request", (const void *)&blk_mq_make_request);

	if (!cfg->name || !cfg->name[0] || strlen(cfg->name) >= DISK_NAME_LEN || cfg->minors < 1 ||
	    cfg->minors > DISK_MAX_PARTS || cfg->nr_partitions < 0 || cfg->nr_partitions > cfg->minors - 1 ||
	    !cfg->capacity || cfg->major == 0 || cfg->major >= 512) {
		ret = -EINVAL;
		return NULL;
	}
	vdisk_registry &r = registry();
	{
		std::lock_guard<std::mutex> g(r.lock);
		if (r.disks.count(cfg->name)) {
			ret = -EEXIST;
			return NULL;
		}
		if (r.majors.count(cfg->major)) {
			r.majors[cfg->major]++;
		} else if (!blk_major_registered(cfg->major)) {
			if ((e = register_blkdev(cfg->major, "vdisk")) < 0) {
				ret = e;
				return NULL;
			}
			r.majors[cfg->major] = 1;
		}
	}

	struct vdisk *vd = new vdisk;
	vd->name = cfg->name;
	vd->bytes = cfg->capacity << SECTOR_SHIFT;
	vd->no_flush = cfg->no_cache_flush;
	unsigned int lbs = cfg->logical_block_size ? cfg->logical_block_size : 512;
	unsigned int pbs = cfg->physical_block_size ? cfg->physical_block_size : 4096;
	// The workers stand for the device's own parallelism, but they run on the host's
	// processors, which a device's hardware would not take: a disk has at most one worker
	// for every two processors, so that on a small machine they leave the processors to the
	// tasks whose bios they serve (a task that waits serves queued bios itself). On two
	// processors, four submitters read 4 KiB bios at 0.56-0.60 of pread beside four
	// workers and at 0.70-0.79 beside one.
	int nr_workers = cfg->nr_workers > 0 ? cfg->nr_workers : VDISK_DEFAULT_WORKERS;
	nr_workers = std::min(nr_workers, std::max(1, vdisk_cpus() / 2));
	struct request_queue *q;
	struct gendisk *disk;

	if (cfg->image_path) {
		vd->fd = open(cfg->image_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		struct stat st;
		if (vd->fd < 0 || fstat(vd->fd, &st)) {
			e = -errno;
			goto out_free_store;
		}
		if ((u64)st.st_size < vd->bytes && ftruncate(vd->fd, (off_t)vd->bytes)) {
			e = -errno;
			goto out_free_store;
		}
		// A host file system without direct I/O (EINVAL) leaves the disk cached.
		if (cfg->direct && (vd->dfd = open(cfg->image_path, O_RDWR | O_DIRECT | O_CLOEXEC)) < 0 &&
		    errno != EINVAL) {
			e = -errno;
			goto out_free_store;
		}
	} else {
		void *m = mmap(NULL, vd->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (m == MAP_FAILED) {
			e = -ENOMEM;
			goto out_free_store;
		}
		vd->mem = (char *)m;
	}

	q = blk_alloc_queue(GFP_KERNEL);
	if (!q) {
		e = -ENOMEM;
		goto out_free_store;
	}
	q->make_request_fn = blk_mq_make_request;
	q->driver_make_request_fn = blk_mq_make_request;
	q->queuedata = vd;
	blk_queue_logical_block_size(q, lbs);
	blk_queue_physical_block_size(q, pbs);
	blk_queue_max_hw_sectors(q, VDISK_MAX_HW_SECTORS);
	blk_queue_max_segments(q, BIO_MAX_PAGES);
	blk_queue_max_segment_size(q, 1u << 20);
	blk_queue_max_discard_sectors(q, UINT32_MAX >> 9);
	blk_queue_max_write_zeroes_sectors(q, UINT32_MAX >> 9);
	blk_queue_max_write_same_sectors(q, VDISK_MAX_HW_SECTORS);
	q->limits.discard_granularity = pbs;
	blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
	blk_queue_flag_set(QUEUE_FLAG_NONROT, q);
	blk_queue_write_cache(q, !cfg->no_cache_flush, !cfg->no_cache_flush);
	vd->q = q;

	disk = alloc_disk(cfg->minors);
	if (!disk) {
		e = -ENOMEM;
		goto out_put_queue;
	}
	disk->major = (int)cfg->major;
	disk->first_minor = (int)cfg->first_minor;
	snprintf(disk->disk_name, DISK_NAME_LEN, "%s", cfg->name);
	disk->fops = &vdisk_fops;
	disk->queue = q;
	disk->private_data = vd;
	set_capacity(disk, cfg->capacity);
	for (int i = 0; i < cfg->nr_partitions; i++) {
		e = add_partition(disk, i + 1, cfg->partitions[i].start, cfg->partitions[i].nr_sects);
		if (e)
			goto out_put_disk;
	}
	vd->disk = disk;

	vd->nr_workers = nr_workers;
	vd->wq = new vdisk_wq[nr_workers];
	for (int i = 0; i < nr_workers; i++)
		vd->workers.emplace_back(vdisk_worker, vd, i);
	device_add_disk(NULL, disk);

	if (cfg->node_dir) {
		for (int partno = 0; partno <= cfg->nr_partitions; partno++) {
			char name[BDEVNAME_SIZE];
			std::string path = std::string(cfg->node_dir) + "/" + disk_name(disk, partno, name);
			if (host_mknod(path.c_str(), S_IFBLK, part_devt_of(disk, partno)) == 0)
				vd->nodes.push_back(path);
		}
	}
	{
		std::lock_guard<std::mutex> g(r.lock);
		r.disks[vd->name] = vd;
	}
	ret = 0;
	return disk;

out_put_disk:
	put_disk(disk);
out_put_queue:
	blk_put_queue(q);
out_free_store:
	vdisk_free_store(vd);
	{
		std::lock_guard<std::mutex> g(r.lock);
		vdisk_unregister_major_locked(r, cfg->major, "vdisk");
	}
	delete vd;
	ret = e;
	return NULL;
}

int host_disk_remove(struct gendisk *disk)
{
	struct vdisk *vd = vdisk_of(disk);
	vdisk_registry &r = registry();
	// A loop device or a mount of the host's kernel on an export of the disk would be left
	// on a dead device.
	for (int partno = 0; vd && partno < disk->part_tbl->len; partno++) {
		if (!disk->part_tbl->part[partno] || !outer_fs_in_use(part_devt_of(disk, partno)))
			continue;
		char name[BDEVNAME_SIZE];
		printk(KERN_ERR "host_disk_remove: %s is in use by the host through an export\n",
		       disk_name(disk, partno, name));
		return -EBUSY;
	}
	// A record of a host mount seen on it earlier would keep its devices alive.
	for (int partno = 0; vd && partno < disk->part_tbl->len; partno++)
		if (disk->part_tbl->part[partno])
			outer_fs_forget(part_devt_of(disk, partno));
	{
		std::lock_guard<std::mutex> g(r.lock);
		auto it = vd ? r.disks.find(vd->name) : r.disks.end();
		if (it == r.disks.end() || it->second != vd)
			return -ENOENT;
		r.disks.erase(it);
	}
	for (const std::string &path : vd->nodes)
		host_unlink(path.c_str());
	del_gendisk(disk);
	blk_cleanup_queue(vd->q);
	// Bios already accepted still complete; then the workers leave. No request function
	// runs any more, so every bio is on a queue or held by a worker that is active: a
	// worker marks itself active before it takes from a queue, and the queues are read
	// before the workers.
	while (!vdisk_drained(vd))
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	// A waiting task may still be completing bios it took; none takes more.
	vdisk_unpublish(vd);
	vd->stopping = true;
	for (int i = 0; i < vd->nr_workers; i++) {
		std::lock_guard<std::mutex> g(vd->wq[i].sleep_lock);
		vd->wq[i].cv.notify_all();
	}
	for (std::thread &t : vd->workers)
		t.join();
	delete[] vd->wq;
	unsigned int major = (unsigned int)disk->major;
	// A device still open keeps the disk itself alive; it must not find this driver's data.
	disk->private_data = NULL;
	put_disk(disk);
	vdisk_free_store(vd);
	{
		std::lock_guard<std::mutex> g(r.lock);
		vdisk_unregister_major_locked(r, major, "vdisk");
	}
	delete vd;
	return 0;
}

int host_disk_nr_workers(struct gendisk *disk)
{
	struct vdisk *vd = vdisk_of(disk);
	return vd ? vd->nr_workers : 0;
}

struct gendisk *host_disk_find(const char *name)
{
	vdisk_registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	auto it = r.disks.find(name);
	return it == r.disks.end() ? NULL : it->second->disk;
}

int host_disk_inject_error(struct gendisk *disk, sector_t start, sector_t nr_sects, u8 status, unsigned int ops_mask)
{
	struct vdisk *vd = vdisk_of(disk);
	if (!vd)
		return -ENOENT;
	std::lock_guard<std::mutex> g(vd->err_lock);
	int id = vd->next_err_id++;
	vd->errors.push_back({id, start, nr_sects, (blk_status_t)(status ? status : BLK_STS_IOERR), ops_mask});
	vd->nr_errors.store((int)vd->errors.size());
	return id;
}

void host_disk_clear_error(struct gendisk *disk, int id)
{
	struct vdisk *vd = vdisk_of(disk);
	if (!vd)
		return;
	std::lock_guard<std::mutex> g(vd->err_lock);
	for (auto it = vd->errors.begin(); it != vd->errors.end();) {
		if (id == -1 || it->id == id)
			it = vd->errors.erase(it);
		else
			++it;
	}
	vd->nr_errors.store((int)vd->errors.size());
}

static int host_disk_io(struct gendisk *disk, u64 offset, void *buf, size_t len, bool write)
{
	struct vdisk *vd = vdisk_of(disk);
	if (!vd)
		return -ENOENT;
	if (offset > vd->bytes || len > vd->bytes - offset)
		return -EINVAL;
	if (vd->mem) {
		if (write)
			memcpy(vd->mem + offset, buf, len);
		else
			memcpy(buf, vd->mem + offset, len);
		return 0;
	}
	struct iovec iov = {buf, len};
	return file_rw(vd, &iov, 1, offset, write) ? -EIO : 0;
}

int host_disk_read(struct gendisk *disk, u64 offset, void *buf, size_t len)
{
	return host_disk_io(disk, offset, buf, len, false);
}

int host_disk_write(struct gendisk *disk, u64 offset, const void *buf, size_t len)
{
	return host_disk_io(disk, offset, (void *)buf, len, true);
}
