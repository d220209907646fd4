// Request queues and bio submission: generic_make_request with the per-task submission
// lists, the checks and partition remap at submission, queue life cycle and limits.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "block_internal.h"
#include "platform/block.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/task.h"
#include "platform/time.h"

// The request function of a queue. Drivers swap it with a plain store under queue_lock
// while bios flow (as the kernel does; a pointer store is atomic), so this read is left
// out of the race detector.
__attribute__((no_sanitize("thread"))) static make_request_fn *queue_request_fn(struct request_queue *q)
{
	make_request_fn *fn = *(make_request_fn *volatile *)&q->make_request_fn;
	return fn ? fn : q->driver_make_request_fn;
}

/*
 * Counts a request-function call on the queue; refused once the queue is dying. The
 * decrement is the last touch of the queue, so the clean-up may free it as soon as it reads
 * 0 (a wake-up after the decrement could reach a freed queue).
 *
 * Outside checking builds a thread that owns a slot counts there with plain stores, as the
 * kernel counts a queue's users per processor, and no locked instruction is spent on the two
 * entries of every bio. The test for a dying queue after the increment then needs the
 * clean-up's side of the fence: after marking the queue dying it makes every thread of the
 * process pass a full barrier (membarrier), so either the call sees the mark or the clean-up
 * sees the count. Threads without a slot, checking builds and hosts without membarrier use
 * the shared stripes with sequentially consistent increments.
 */
#define QUEUE_USAGE_SLOTS ARRAY_SIZE(((struct request_queue *)0)->q_usage)
#define QUEUE_USAGE_SHARED 8 // the last slots: stripes shared by threads without a slot

namespace {

#ifndef PLATFORM_CHECKS
bool usage_fence_ok()
{
	static const bool ok = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
	return ok;
}

std::mutex usage_slot_mu;
bool usage_slot_taken[QUEUE_USAGE_SLOTS - QUEUE_USAGE_SHARED]; // under usage_slot_mu

// The calling thread's own slot while it lives, or -1. A thread ends outside request
// functions, so its slot holds 0 in every queue when the next thread takes it.
struct usage_slot_owner {
	int slot = -1;
	usage_slot_owner()
	{
		if (!usage_fence_ok())
			return;
		std::lock_guard<std::mutex> g(usage_slot_mu);
		for (int i = 0; i < (int)ARRAY_SIZE(usage_slot_taken); i++)
			if (!usage_slot_taken[i]) {
				usage_slot_taken[i] = true;
				slot = i;
				break;
			}
	}
	~usage_slot_owner()
	{
		if (slot < 0)
			return;
		std::lock_guard<std::mutex> g(usage_slot_mu);
		usage_slot_taken[slot] = false;
	}
};
thread_local usage_slot_owner usage_slot;
#endif

atomic_t *queue_usage_stripe(struct request_queue *q)
{
	static std::atomic<unsigned int> next_stripe;
	static thread_local unsigned int stripe = QUEUE_USAGE_SLOTS - QUEUE_USAGE_SHARED +
						  next_stripe.fetch_add(1, std::memory_order_relaxed) % QUEUE_USAGE_SHARED;
	return &q->q_usage[stripe].n;
}

// Adds d to the calling thread's own slot of the queue; false when the thread has none.
// After an increment the clean-up's membarrier orders the store before the dying test.
inline bool usage_slot_add(struct request_queue *q, int d)
{
#ifndef PLATFORM_CHECKS
	int slot = usage_slot.slot;
	if (likely(slot >= 0)) {
		int *n = &q->q_usage[slot].n.counter;
		__atomic_store_n(n, __atomic_load_n(n, __ATOMIC_RELAXED) + d, __ATOMIC_RELEASE);
		__atomic_signal_fence(__ATOMIC_SEQ_CST);
		return true;
	}
#else
	(void)q;
	(void)d;
#endif
	return false;
}

} // namespace

// Either a call sees the queue dying or the clean-up sees the call counted.
static int queue_usage(struct request_queue *q)
{
	int sum = 0;
	for (size_t i = 0; i < QUEUE_USAGE_SLOTS; i++)
		sum += atomic_read(&q->q_usage[i].n);
	return sum;
}

static void blk_queue_exit(struct request_queue *q)
{
	if (!usage_slot_add(q, -1))
		atomic_dec(queue_usage_stripe(q));
}

static int blk_queue_enter(struct request_queue *q)
{
	if (!usage_slot_add(q, 1))
		atomic_inc(queue_usage_stripe(q));
	if (unlikely(blk_queue_dying(q))) {
		blk_queue_exit(q);
		return -ENODEV;
	}
	return 0;
}

static bool bio_beyond_end(struct bio *bio, sector_t maxsector)
{
	unsigned int nr_sectors = bio_sectors(bio);
	if (!nr_sectors || !maxsector)
		return false;
	if (nr_sectors > maxsector || bio->bi_iter.bi_sector > maxsector - nr_sectors) {
		char b[BDEVNAME_SIZE];
		printk(KERN_INFO "attempt to access beyond end of device\n");
		printk(KERN_INFO "%s: rw=%u, want=%llu, limit=%llu\n", disk_name(bio->bi_disk, bio->bi_partno, b), bio->bi_opf,
		       (unsigned long long)bio_end_sector(bio), (unsigned long long)maxsector);
		return true;
	}
	return false;
}

// What the block layer checks before a bio reaches a request function; false when the bio
// has been ended here.
static bool generic_make_request_checks(struct bio *bio)
{
	struct gendisk *disk = bio->bi_disk;
	struct request_queue *q = disk ? disk->queue : NULL;
	blk_status_t status = BLK_STS_IOERR;

	if (!disk || !q) {
		printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device\n");
		goto end_io;
	}
	if (bio->bi_partno) {
		struct hd_struct *p = disk_get_part(disk, bio->bi_partno);
		if (!p || bio_beyond_end(bio, p->nr_sects))
			goto end_io;
		// Request functions see sectors of the whole disk.
		bio->bi_iter.bi_sector += p->start_sect;
		bio->bi_partno = 0;
	} else if (bio_beyond_end(bio, get_capacity(disk))) {
		goto end_io;
	}

	switch (bio_op(bio)) {
	case REQ_OP_DISCARD:
		if (!blk_queue_discard(q))
			goto not_supported;
		break;
	case REQ_OP_SECURE_ERASE:
		if (!blk_queue_flag_test(QUEUE_FLAG_SECERASE, q))
			goto not_supported;
		break;
	case REQ_OP_WRITE_SAME:
		if (!q->limits.max_write_same_sectors)
			goto not_supported;
		break;
	case REQ_OP_WRITE_ZEROES:
		if (!q->limits.max_write_zeroes_sectors)
			goto not_supported;
		break;
	case REQ_OP_ZONE_REPORT:
	case REQ_OP_ZONE_RESET:
		goto not_supported;
	default:
		break;
	}
	return true;

not_supported:
	status = BLK_STS_NOTSUPP;
end_io:
	__atomic_store_n(&bio->bi_status, status, __ATOMIC_RELAXED);
	bio_endio(bio);
	return false;
}

// Calls the queue's request function for one bio (or fails it when the queue is dying).
static blk_qc_t dispatch_one(struct request_queue *q, struct bio *bio)
{
	blk_qc_t ret = BLK_QC_T_NONE;
	if (blk_queue_enter(q)) {
		if (!blk_queue_dying(q) && (bio->bi_opf & REQ_NOWAIT))
			bio_wouldblock_error(bio);
		else
			bio_io_error(bio);
		return ret;
	}
	make_request_fn *fn = queue_request_fn(q);
	if (fn) {
		ret = fn(q, bio);
	} else {
		printk(KERN_ERR "generic_make_request: queue of %s has no request function\n",
		       bio->bi_disk->disk_name);
		bio_io_error(bio);
	}
	blk_queue_exit(q);
	return ret;
}

bool (*blk_poll_fn)(void);

#define PLUG_MAX_BIOS 256
#define PLUG_MAX_BYTES (1u << 20)

void blk_start_plug(struct blk_plug *plug)
{
	struct task_struct *tsk = current;
	bio_list_init(&plug->bios);
	plug->count = 0;
	plug->bytes = 0;
	plug->unplug_fn = NULL;
	if (!tsk->plug)
		tsk->plug = plug;
}

static void plug_hand_on(struct blk_plug *plug)
{
	while (plug->count) {
		struct bio_list bios = plug->bios;
		void (*fn)(struct bio_list *) = plug->unplug_fn;
		bio_list_init(&plug->bios);
		plug->count = 0;
		plug->bytes = 0;
		plug->unplug_fn = NULL;
		fn(&bios);
	}
}

void blk_finish_plug(struct blk_plug *plug)
{
	struct task_struct *tsk = current;
	if (tsk->plug != plug)
		return;
	plug_hand_on(plug);
	tsk->plug = NULL;
}

void blk_flush_plug(void)
{
	struct blk_plug *plug = current->plug;
	if (plug)
		plug_hand_on(plug);
}

bool blk_plug_hold(struct bio *bio, void (*unplug_fn)(struct bio_list *bios))
{
	struct blk_plug *plug = current->plug;
	if (!plug)
		return false;
	if (plug->count && plug->unplug_fn != unplug_fn)
		plug_hand_on(plug);
	plug->unplug_fn = unplug_fn;
	bio_list_add(&plug->bios, bio);
	plug->count++;
	plug->bytes += bio->bi_iter.bi_size;
	if (plug->count >= PLUG_MAX_BIOS || plug->bytes >= PLUG_MAX_BYTES)
		plug_hand_on(plug);
	return true;
}

blk_qc_t generic_make_request(struct bio *bio)
{
	struct task_struct *tsk = current;
	struct bio_list bio_list_on_stack[2];
	blk_qc_t ret = BLK_QC_T_NONE;

	// A submission may sleep (queue entry, the request function's allocations): never from
	// a completion or under a spin lock.
	might_sleep();
	if (!generic_make_request_checks(bio))
		return ret;

	// Inside a request function: only queue it; the outermost call dispatches it after
	// the running request function has returned, so submissions never recurse.
	if (tsk->bio_list) {
		bio_list_add(&tsk->bio_list[0], bio);
		return ret;
	}

	// The bios this call dispatches to disks are held until it returns, so that the
	// contiguous ones reach the disk together. A write for another request function than
	// the disk driver's own goes there only after the held bios: that function may wait,
	// without sleeping, for bios this task submitted before.
	struct blk_plug plug;
	blk_start_plug(&plug);
	bio_list_init(&bio_list_on_stack[0]);
	tsk->bio_list = bio_list_on_stack;
	do {
		struct request_queue *q = bio->bi_disk->queue;
		struct bio_list lower, same;

		if (tsk->plug->count && op_is_write(bio_op(bio)) && queue_request_fn(q) != q->driver_make_request_fn)
			blk_flush_plug();
		// A fresh list for what this request function submits; the pending rest waits in [1].
		bio_list_on_stack[1] = bio_list_on_stack[0];
		bio_list_init(&bio_list_on_stack[0]);
		ret = dispatch_one(q, bio);

		// Bios for other (lower) queues first, then those for the same queue, then the
		// bios that were pending before this call.
		bio_list_init(&lower);
		bio_list_init(&same);
		while ((bio = bio_list_pop(&bio_list_on_stack[0])) != NULL)
			if (q == bio->bi_disk->queue)
				bio_list_add(&same, bio);
			else
				bio_list_add(&lower, bio);
		bio_list_merge(&bio_list_on_stack[0], &lower);
		bio_list_merge(&bio_list_on_stack[0], &same);
		bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);

		bio = bio_list_pop(&bio_list_on_stack[0]);
	} while (bio);
	tsk->bio_list = NULL;
	blk_finish_plug(&plug);
	return ret;
}

blk_qc_t submit_bio(struct bio *bio)
{
	return generic_make_request(bio);
}

static void submit_bio_wait_endio(struct bio *bio)
{
	complete((struct completion *)bio->bi_private);
}

int submit_bio_wait(struct bio *bio)
{
	struct completion done;
	init_completion(&done);
	bio->bi_private = &done;
	bio->bi_end_io = submit_bio_wait_endio;
	bio->bi_opf |= REQ_SYNC;
	submit_bio(bio);
	wait_for_completion(&done);
	return blk_status_to_errno(bio->bi_status);
}

/* ---- queues ------------------------------------------------------------------------------ */

void blk_queue_flag_set(unsigned int flag, struct request_queue *q)
{
	__atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}

void blk_queue_flag_clear(unsigned int flag, struct request_queue *q)
{
	__atomic_fetch_and(&q->queue_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}

bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q)
{
	return (__atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST) >> flag) & 1;
}

bool blk_queue_flag_test_and_clear(unsigned int flag, struct request_queue *q)
{
	return (__atomic_fetch_and(&q->queue_flags, ~(1UL << flag), __ATOMIC_SEQ_CST) >> flag) & 1;
}

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
	struct request_queue *q = (struct request_queue *)kzalloc(sizeof(*q), gfp_mask);
	if (!q)
		return NULL;
	spin_lock_init(&q->__queue_lock);
	q->queue_lock = &q->__queue_lock;
	q->node = node_id;
	q->root_blkg = &q->__root_blkg;
	q->__root_blkg.q = q;
	q->queue_flags = (1UL << QUEUE_FLAG_IO_STAT) | (1UL << QUEUE_FLAG_SAME_COMP) |
			 (1UL << QUEUE_FLAG_ADD_RANDOM);
	blk_set_default_limits(&q->limits);
	q->dma_alignment = 511;
	atomic_set(&q->refcount, 1);
	for (size_t i = 0; i < QUEUE_USAGE_SLOTS; i++)
		atomic_set(&q->q_usage[i].n, 0);
	return q;
}

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
	return blk_alloc_queue_node(gfp_mask, -1);
}

void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
	q->make_request_fn = mfn;
	blk_queue_dma_alignment(q, 511);
	blk_set_default_limits(&q->limits);
}

bool blk_get_queue(struct request_queue *q)
{
	if (likely(!blk_queue_dying(q))) {
		atomic_inc(&q->refcount);
		return true;
	}
	return false;
}

// Takes a reference whatever the queue's state (a disk keeps its queue until freed).
void __blk_get_queue(struct request_queue *q)
{
	atomic_inc(&q->refcount);
}

void blk_put_queue(struct request_queue *q)
{
	if (q && atomic_dec_and_test(&q->refcount))
		kfree(q);
}

void blk_cleanup_queue(struct request_queue *q)
{
	might_sleep();
	blk_queue_flag_set(QUEUE_FLAG_DYING, q);
#ifndef PLATFORM_CHECKS
	// The fence of the calls counted with plain stores (blk_queue_enter).
	if (usage_fence_ok())
		syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#endif
	// Request functions already running finish; new calls are refused from now on. Calls
	// leave without a wake-up (see blk_queue_enter), so the clean-up polls.
	while (queue_usage(q))
		msleep(1);
	blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
	blk_put_queue(q);
}

/* ---- limits ------------------------------------------------------------------------------ */

void blk_set_default_limits(struct queue_limits *lim)
{
	memset(lim, 0, sizeof(*lim));
	lim->max_segments = BLK_MAX_SEGMENTS;
	lim->max_discard_segments = 1;
	lim->max_integrity_segments = 0;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->virt_boundary_mask = 0;
	lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim->max_sectors = lim->max_dev_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 1 << 9;
	lim->cluster = 1;
	lim->zoned = BLK_ZONED_NONE;
}

void blk_queue_logical_block_size(struct request_queue *q, unsigned int size)
{
	q->limits.logical_block_size = (unsigned short)size;
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	q->limits.physical_block_size = size;
	if (q->limits.physical_block_size < q->limits.logical_block_size)
		q->limits.physical_block_size = q->limits.logical_block_size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_io_min(struct request_queue *q, unsigned int min)
{
	q->limits.io_min = min;
	if (q->limits.io_min < q->limits.logical_block_size)
		q->limits.io_min = q->limits.logical_block_size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_io_opt(struct request_queue *q, unsigned int opt)
{
	q->limits.io_opt = opt;
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	struct queue_limits *limits = &q->limits;
	if ((max_hw_sectors << 9) < PAGE_SIZE)
		max_hw_sectors = 1 << (PAGE_SHIFT - 9);
	limits->max_hw_sectors = max_hw_sectors;
	unsigned int max_sectors = limits->max_dev_sectors && limits->max_dev_sectors < max_hw_sectors
					   ? limits->max_dev_sectors
					   : max_hw_sectors;
	if (max_sectors > BLK_DEF_MAX_SECTORS)
		max_sectors = BLK_DEF_MAX_SECTORS;
	limits->max_sectors = max_sectors;
}

void blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors)
{
	q->limits.max_dev_sectors = max_dev_sectors;
}

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
	q->limits.chunk_sectors = chunk_sectors;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	q->limits.max_segment_size = max_size < PAGE_SIZE ? (unsigned int)PAGE_SIZE : max_size;
}

void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_discard_segments = max_segments;
}

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors)
{
	q->limits.max_hw_discard_sectors = max_discard_sectors;
	q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors)
{
	q->limits.max_write_same_sectors = max_sectors;
}

void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors)
{
	q->limits.max_write_zeroes_sectors = max_sectors;
}

void blk_queue_max_integrity_segments(struct request_queue *q, unsigned short segs)
{
	q->limits.max_integrity_segments = segs;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	q->limits.seg_boundary_mask = mask < PAGE_SIZE - 1 ? PAGE_SIZE - 1 : mask;
}

void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
	q->limits.virt_boundary_mask = mask;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask)
{
	q->dma_alignment = (unsigned int)mask;
}

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
	q->limits.bounce_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
}

void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua)
{
	if (wc)
		blk_queue_flag_set(QUEUE_FLAG_WC, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_WC, q);
	if (fua)
		blk_queue_flag_set(QUEUE_FLAG_FUA, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_FUA, q);
}
