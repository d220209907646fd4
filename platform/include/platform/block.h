// The block layer: bios, bio lists and bio sets, request queues with their limits, disks,
// partitions and block devices, with the kernel's names and the semantics of Linux 4.18.
#pragma once

#include "platform/atomic.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/types.h"

struct bio;
struct block_device;
struct gendisk;
struct request_queue;
struct inode;
struct super_block;
struct module;
struct hd_geometry;
struct device;
struct attribute_group;

/* ---- status codes ------------------------------------------------------------------------ */

typedef u8 blk_status_t;
#define BLK_STS_OK ((blk_status_t)0)
#define BLK_STS_NOTSUPP ((blk_status_t)1)
#define BLK_STS_TIMEOUT ((blk_status_t)2)
#define BLK_STS_NOSPC ((blk_status_t)3)
#define BLK_STS_TRANSPORT ((blk_status_t)4)
#define BLK_STS_TARGET ((blk_status_t)5)
#define BLK_STS_NEXUS ((blk_status_t)6)
#define BLK_STS_MEDIUM ((blk_status_t)7)
#define BLK_STS_PROTECTION ((blk_status_t)8)
#define BLK_STS_RESOURCE ((blk_status_t)9)
#define BLK_STS_IOERR ((blk_status_t)10)
#define BLK_STS_DM_REQUEUE ((blk_status_t)11)
#define BLK_STS_AGAIN ((blk_status_t)12)
#define BLK_STS_DEV_RESOURCE ((blk_status_t)13)

// The negative errno of a status: BLK_STS_NOTSUPP -> -EOPNOTSUPP (-95), BLK_STS_IOERR -> -EIO.
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_value);

typedef unsigned int blk_qc_t;
#define BLK_QC_T_NONE (-1U)

/* ---- operations and flags of bi_opf -------------------------------------------------------- */

#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1u << REQ_OP_BITS) - 1)
#define REQ_FLAG_BITS 24

enum req_opf {
	REQ_OP_READ = 0,
	REQ_OP_WRITE = 1,
	REQ_OP_FLUSH = 2,
	REQ_OP_DISCARD = 3,
	REQ_OP_ZONE_REPORT = 4,
	REQ_OP_SECURE_ERASE = 5,
	REQ_OP_ZONE_RESET = 6,
	REQ_OP_WRITE_SAME = 7,
	REQ_OP_WRITE_ZEROES = 9,
	REQ_OP_SCSI_IN = 32,
	REQ_OP_SCSI_OUT = 33,
	REQ_OP_DRV_IN = 34,
	REQ_OP_DRV_OUT = 35,
	REQ_OP_LAST,
};

enum req_flag_bits {
	__REQ_FAILFAST_DEV = REQ_OP_BITS,
	__REQ_FAILFAST_TRANSPORT,
	__REQ_FAILFAST_DRIVER,
	__REQ_SYNC,
	__REQ_META,
	__REQ_PRIO,
	__REQ_NOMERGE,
	__REQ_IDLE,
	__REQ_INTEGRITY,
	__REQ_FUA,
	__REQ_PREFLUSH,
	__REQ_RAHEAD,
	__REQ_BACKGROUND,
	__REQ_NOWAIT,
	__REQ_NOUNMAP,
	__REQ_DRV,
	__REQ_NR_BITS,
};

#define REQ_FAILFAST_DEV (1u << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1u << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1u << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1u << __REQ_SYNC)
#define REQ_META (1u << __REQ_META)
#define REQ_PRIO (1u << __REQ_PRIO)
#define REQ_NOMERGE (1u << __REQ_NOMERGE)
#define REQ_IDLE (1u << __REQ_IDLE)
#define REQ_INTEGRITY (1u << __REQ_INTEGRITY)
#define REQ_FUA (1u << __REQ_FUA)
#define REQ_PREFLUSH (1u << __REQ_PREFLUSH)
#define REQ_RAHEAD (1u << __REQ_RAHEAD)
#define REQ_BACKGROUND (1u << __REQ_BACKGROUND)
#define REQ_NOWAIT (1u << __REQ_NOWAIT)
#define REQ_NOUNMAP (1u << __REQ_NOUNMAP)
#define REQ_DRV (1u << __REQ_DRV)
#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)

#ifndef READ
#define READ 0
#endif
#ifndef WRITE
#define WRITE 1
#endif

// An odd operation writes: the lowest bit of the operation code.
static inline bool op_is_write(unsigned int op) { return (op & 1) != 0; }
static inline bool op_is_flush(unsigned int op) { return (op & (REQ_FUA | REQ_PREFLUSH)) != 0; }
static inline bool op_is_sync(unsigned int op)
{
	return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
static inline bool op_is_discard(unsigned int op) { return (op & REQ_OP_MASK) == REQ_OP_DISCARD; }

/* ---- bio vectors and their iterator ------------------------------------------------------- */

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

struct bvec_iter {
	sector_t bi_sector;        // device address in 512-byte sectors
	unsigned int bi_size;      // residual I/O count in bytes
	unsigned int bi_idx;       // current index into bi_io_vec
	unsigned int bi_done;      // bytes completed
	unsigned int bi_bvec_done; // bytes completed in the current vector entry
};

static inline struct bio_vec *__bvec_iter_bvec(struct bio_vec *bvec, struct bvec_iter iter)
{
	return &bvec[iter.bi_idx];
}
static inline struct page *bvec_iter_page(struct bio_vec *bvec, struct bvec_iter iter)
{
	return __bvec_iter_bvec(bvec, iter)->bv_page;
}
static inline unsigned int bvec_iter_len(struct bio_vec *bvec, struct bvec_iter iter)
{
	unsigned int left = __bvec_iter_bvec(bvec, iter)->bv_len - iter.bi_bvec_done;
	return iter.bi_size < left ? iter.bi_size : left;
}
static inline unsigned int bvec_iter_offset(struct bio_vec *bvec, struct bvec_iter iter)
{
	return __bvec_iter_bvec(bvec, iter)->bv_offset + iter.bi_bvec_done;
}
static inline struct bio_vec bvec_iter_bvec(struct bio_vec *bvec, struct bvec_iter iter)
{
	struct bio_vec bv;
	bv.bv_page = bvec_iter_page(bvec, iter);
	bv.bv_len = bvec_iter_len(bvec, iter);
	bv.bv_offset = bvec_iter_offset(bvec, iter);
	return bv;
}

// Warns of an advance past the end of an iterator and empties it.
void bvec_iter_overrun(struct bvec_iter *iter);

// Moves the iterator on by `bytes`; false (and an emptied iterator) past its end. Inline, as
// every segment walk calls it once per segment.
static inline bool bvec_iter_advance(struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
	if (unlikely(bytes > iter->bi_size)) {
		bvec_iter_overrun(iter);
		return false;
	}
	while (bytes) {
		unsigned int iter_len = bvec_iter_len(bv, *iter);
		unsigned int len = bytes < iter_len ? bytes : iter_len;
		bytes -= len;
		iter->bi_size -= len;
		iter->bi_bvec_done += len;
		iter->bi_done += len;
		if (iter->bi_bvec_done == __bvec_iter_bvec(bv, *iter)->bv_len) {
			iter->bi_bvec_done = 0;
			iter->bi_idx++;
		}
	}
	return true;
}

/* ---- bio ----------------------------------------------------------------------------------- */

typedef void(bio_end_io_t)(struct bio *);

struct bio_set;
struct blkcg_gq;

struct bio {
	struct bio *bi_next;      // request queue link (bio_list)
	struct gendisk *bi_disk;
	unsigned int bi_opf;      // bottom bits REQ_OP, top bits REQ_* flags
	unsigned short bi_flags;  // BIO_* bits
	unsigned short bi_ioprio;
	unsigned short bi_write_hint;
	blk_status_t bi_status;
	u8 bi_partno;             // partition of bi_disk; 0 after submission's remap
	unsigned int bi_phys_segments;
	struct bvec_iter bi_iter;
	atomic_t __bi_remaining;  // completions still owed while BIO_CHAIN is set
	bio_end_io_t *bi_end_io;
	void *bi_private;
	struct blkcg_gq *bi_blkg; // control-group association; informational here
	unsigned short bi_vcnt;   // vector entries in use
	unsigned short bi_max_vecs;
	atomic_t __bi_cnt;        // pin count, counted once BIO_REFFED is set
	struct bio_vec *bi_io_vec;
	struct bio_set *bi_pool;  // NULL: plain heap bio
	struct bio_vec bi_inline_vecs[0];
};

// bi_flags bits
#define BIO_SEG_VALID 1
#define BIO_CLONED 2        // shares the vector of another bio
#define BIO_BOUNCED 3
#define BIO_USER_MAPPED 4
#define BIO_NULL_MAPPED 5
#define BIO_QUIET 6
#define BIO_CHAIN 7         // __bi_remaining counts outstanding completions
#define BIO_REFFED 8        // __bi_cnt is in use
#define BIO_THROTTLED 9
#define BIO_TRACE_COMPLETION 10

#define BIO_MAX_PAGES 256
#define BIO_INLINE_VECS 4

static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return (bio->bi_flags & (1u << bit)) != 0; }
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->bi_flags |= (unsigned short)(1u << bit); }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->bi_flags &= (unsigned short)~(1u << bit); }

static inline unsigned int bio_op(const struct bio *bio) { return bio->bi_opf & REQ_OP_MASK; }
static inline void bio_set_op_attrs(struct bio *bio, unsigned int op, unsigned int op_flags)
{
	bio->bi_opf = op | op_flags;
}
static inline int bio_data_dir(const struct bio *bio) { return op_is_write(bio_op(bio)) ? WRITE : READ; }
static inline unsigned int bio_sectors(const struct bio *bio) { return bio->bi_iter.bi_size >> 9; }
static inline sector_t bio_end_sector(const struct bio *bio) { return bio->bi_iter.bi_sector + bio_sectors(bio); }
static inline bool bio_has_data(const struct bio *bio)
{
	return bio && bio->bi_iter.bi_size && bio_op(bio) != REQ_OP_DISCARD &&
	       bio_op(bio) != REQ_OP_SECURE_ERASE && bio_op(bio) != REQ_OP_WRITE_ZEROES;
}
// Operations whose iterator counts bytes without walking the vector.
static inline bool bio_no_advance_iter(const struct bio *bio)
{
	unsigned int op = bio_op(bio);
	return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME ||
	       op == REQ_OP_WRITE_ZEROES;
}

static inline struct bio_vec bio_iter_iovec(struct bio *bio, struct bvec_iter iter)
{
	return bvec_iter_bvec(bio->bi_io_vec, iter);
}
#define bio_iter_page(bio, iter) bvec_iter_page((bio)->bi_io_vec, (iter))
#define bio_iter_len(bio, iter) bvec_iter_len((bio)->bi_io_vec, (iter))
#define bio_iter_offset(bio, iter) bvec_iter_offset((bio)->bi_io_vec, (iter))
#define bio_page(bio) bio_iter_page((bio), (bio)->bi_iter)
#define bio_offset(bio) bio_iter_offset((bio), (bio)->bi_iter)
#define bio_iovec(bio) bio_iter_iovec((bio), (bio)->bi_iter)

// Moves an iterator of `bio` on by `bytes` (sector too).
static inline void bio_advance_iter(struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	iter->bi_sector += bytes >> 9;
	if (bio_no_advance_iter(bio)) {
		iter->bi_size -= bytes;
		iter->bi_done += bytes;
	} else {
		bvec_iter_advance(bio->bi_io_vec, iter, bytes);
	}
}
// Moves the bio's own iterator on by `bytes`: the front of the bio is consumed.
void bio_advance(struct bio *bio, unsigned int bytes);

#define __bio_for_each_segment(bvl, bio, iter, start)                                  \
	for (iter = (start); (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
	     bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)
// Every vector entry of a bio that owns its vector (not for clones or splits).
#define bio_for_each_segment_all(bvl, bio, i) \
	for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

/* ---- bio lists: singly linked through bi_next, with head and tail ---------------------------- */

struct bio_list {
	struct bio *head;
	struct bio *tail;
};

#define BIO_EMPTY_LIST { NULL, NULL }
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

static inline int bio_list_empty(const struct bio_list *bl) { return bl->head == NULL; }
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = NULL; }
static inline unsigned int bio_list_size(const struct bio_list *bl)
{
	unsigned int sz = 0;
	for (struct bio *bio = bl->head; bio; bio = bio->bi_next)
		sz++;
	return sz;
}
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = NULL;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = bl->head;
	bl->head = bio;
	if (!bl->tail)
		bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->bi_next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}
static inline void bio_list_merge_head(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->head)
		bl2->tail->bi_next = bl->head;
	else
		bl->tail = bl2->tail;
	bl->head = bl2->head;
}
static inline struct bio *bio_list_peek(struct bio_list *bl) { return bl->head; }
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	if (bio) {
		bl->head = bl->head->bi_next;
		if (!bl->head)
			bl->tail = NULL;
		bio->bi_next = NULL;
	}
	return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	bl->head = bl->tail = NULL;
	return bio;
}

/* ---- bio sets and bio life cycle ------------------------------------------------------------ */

// A pool of bios. `front_pad` bytes in front of every bio belong to the pool's user.
// Allocations go through the platform heap (fault injection and accounting see them, under
// the name of the function that called the allocating macro).
struct bio_set {
	unsigned int front_pad;
	unsigned int pool_size;
	int flags;               // BIOSET_*
	atomic_t nr_allocated;   // live bios of this set
	int initialised;
};
#define BIOSET_NEED_BVECS 1
#define BIOSET_NEED_RESCUER 2

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags); // 0
void bioset_exit(struct bio_set *bs);

// The shared pool of file systems (and of drivers that need one).
extern struct bio_set fs_bio_set;

// A bio with room for `nr_iovecs` vector entries, zeroed, one pin and one completion owed;
// `bs` NULL: a plain heap bio (as bio_kmalloc). NULL on allocation failure.
// Sleeps only if `gfp_mask` allows it.
struct bio *__bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs, const char *caller);
#define bio_alloc_bioset(gfp, nr, bs) __bio_alloc_bioset((gfp), (nr), (bs), __func__)
#define bio_alloc(gfp, nr) __bio_alloc_bioset((gfp), (nr), &fs_bio_set, __func__)
#define bio_kmalloc(gfp, nr) __bio_alloc_bioset((gfp), (nr), NULL, __func__)

// Initialises caller-owned bio storage with an external vector table.
void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs);
void bio_uninit(struct bio *bio);
// Clears a bio for reuse, keeping its vector storage and pool.
void bio_reset(struct bio *bio);

// Pin and unpin: the bio is freed by the put that drops its last pin.
void bio_get(struct bio *bio);
void bio_put(struct bio *bio);

// Appends a page segment; merges with the last entry when contiguous in the same page.
// Returns `len`, or 0 when the vector is full (or the bio is a clone).
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);

// Ends the bio: when BIO_CHAIN is set, only the completion that brings __bi_remaining to 0
// goes on; a chained bio passes its status to its parent (first error wins) and is put,
// and the parent ends in turn; then bi_end_io runs. Does not sleep; any context.
void bio_endio(struct bio *bio);
static inline void bio_io_error(struct bio *bio)
{
	bio->bi_status = BLK_STS_IOERR;
	bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio)
{
	bio->bi_status = BLK_STS_AGAIN;
	bio_endio(bio);
}
// One more completion owed before the bio's bi_end_io runs.
static inline void bio_inc_remaining(struct bio *bio)
{
	bio_set_flag(bio, BIO_CHAIN);
	atomic_inc(&bio->__bi_remaining);
}

// Makes `parent` complete only after `bio` has: bio's end_io becomes the chain completion.
// REQUIRES: bio has no bi_private and no bi_end_io yet.
void bio_chain(struct bio *bio, struct bio *parent);

// A clone sharing the vector of `bio` (which must outlive it); BIO_CLONED is set.
struct bio *__bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs, const char *caller);
#define bio_clone_fast(bio, gfp, bs) __bio_clone_fast((bio), (gfp), (bs), __func__)

// Cuts the first `sectors` off `bio` into a new bio (sharing its vector) and advances `bio`
// past them. REQUIRES: 0 < sectors < bio_sectors(bio). `bs` NULL: a heap bio.
struct bio *__bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs, const char *caller);
#define bio_split(bio, sectors, gfp, bs) __bio_split((bio), (sectors), (gfp), (bs), __func__)

// Points the bio at a block device (its disk and partition). Sectors stay relative to the
// block device until submission remaps them to the whole disk.
void bio_set_dev(struct bio *bio, struct block_device *bdev);
#define bio_copy_dev(dst, src) do { (dst)->bi_disk = (src)->bi_disk; (dst)->bi_partno = (src)->bi_partno; } while (0)
#define bio_dev(bio) disk_devt((bio)->bi_disk)

// Copies the data of src's iterator into dst's iterator (as many bytes as both hold).
void bio_copy_data(struct bio *dst, struct bio *src);
// Zero-fills the data of the bio's remaining iterator.
void zero_fill_bio(struct bio *bio);

/* ---- submission ---------------------------------------------------------------------------- */

// Sends a bio to its disk's request queue. Outside a request function: calls the queue's
// make_request_fn (the disk driver's own when the slot is empty), then dispatches what that
// call submitted, bios for other queues before bios for the same queue, then the rest of
// the pending list. Inside a request function (current->bio_list set) the bio is only added
// to current->bio_list[0]. At submission a partition's bio is remapped to whole-disk sectors
// (bi_partno cleared); a bio beyond the end of its device, without a disk or queue, or of a
// dying queue ends with BLK_STS_IOERR; an unsupported discard or write-zeroes ends with
// BLK_STS_NOTSUPP. May sleep only inside the request functions it calls.
blk_qc_t generic_make_request(struct bio *bio);
blk_qc_t submit_bio(struct bio *bio);
// Submits and waits for the bio; returns blk_status_to_errno of its status. May sleep.
int submit_bio_wait(struct bio *bio);

// A plug: while a task has one, the bios its submissions bring to the platform's disk driver
// are held and handed to the disk together, so that contiguous ones can be served as one
// request. They go on, in submission order, when the plug is finished, when the task is
// about to sleep, when it holds a request's worth, and before a write goes to a request
// function that is not the disk driver's own. generic_make_request plugs on its own for the
// bios one outermost call dispatches. A nested start leaves the outer plug in place.
struct blk_plug {
	struct bio_list bios;
	unsigned int count;
	unsigned int bytes;
	void (*unplug_fn)(struct bio_list *bios); // the holder's hand-over; NULL while empty
};
// Does not sleep.
void blk_start_plug(struct blk_plug *plug);
// Hands the held bios on and clears the task's plug if it is this one. Does not sleep.
void blk_finish_plug(struct blk_plug *plug);
// Hands the current task's held bios on. Does not sleep.
void blk_flush_plug(void);

// The request function of the platform's disk driver (registered in the symbol table under
// this name): queues the bio for the disk's workers. Does not sleep.
blk_qc_t blk_mq_make_request(struct request_queue *q, struct bio *bio);

/* ---- request queues ------------------------------------------------------------------------ */

typedef blk_qc_t(make_request_fn)(struct request_queue *q, struct bio *bio);

struct blkcg_gq {
	struct request_queue *q;
};

enum blk_zoned_model { BLK_ZONED_NONE = 0, BLK_ZONED_HA, BLK_ZONED_HM };

struct queue_limits {
	unsigned long bounce_pfn;
	unsigned long seg_boundary_mask;
	unsigned long virt_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int max_dev_sectors;
	unsigned int chunk_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_hw_discard_sectors;
	unsigned int max_write_same_sectors;
	unsigned int max_write_zeroes_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	unsigned short logical_block_size;
	unsigned short max_segments;
	unsigned short max_integrity_segments;
	unsigned short max_discard_segments;
	unsigned char misaligned;
	unsigned char discard_misaligned;
	unsigned char cluster;
	unsigned char raid_partial_stripes_expensive;
	enum blk_zoned_model zoned;
};

#define BLK_MAX_SEGMENTS 128
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 2560
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL
#define BLK_BOUNCE_HIGH (-1ULL)
#define BLK_BOUNCE_ANY (-1ULL)
#define BLK_BOUNCE_ISA (-1ULL)

// queue_flags bits
#define QUEUE_FLAG_QUEUED 0
#define QUEUE_FLAG_STOPPED 1
#define QUEUE_FLAG_DYING 2     // blk_cleanup_queue began: new bios end with BLK_STS_IOERR
#define QUEUE_FLAG_BYPASS 3
#define QUEUE_FLAG_BIDI 4
#define QUEUE_FLAG_NOMERGES 5
#define QUEUE_FLAG_SAME_COMP 6
#define QUEUE_FLAG_FAIL_IO 7
#define QUEUE_FLAG_NONROT 8
#define QUEUE_FLAG_VIRT QUEUE_FLAG_NONROT
#define QUEUE_FLAG_IO_STAT 9
#define QUEUE_FLAG_DISCARD 10
#define QUEUE_FLAG_NOXMERGES 11
#define QUEUE_FLAG_ADD_RANDOM 12
#define QUEUE_FLAG_SECERASE 13
#define QUEUE_FLAG_SAME_FORCE 14
#define QUEUE_FLAG_DEAD 15     // blk_cleanup_queue finished
#define QUEUE_FLAG_INIT_DONE 16
#define QUEUE_FLAG_NO_SG_MERGE 17
#define QUEUE_FLAG_POLL 18
#define QUEUE_FLAG_WC 19       // the device has a volatile write cache
#define QUEUE_FLAG_FUA 20
#define QUEUE_FLAG_FLUSH_NQ 21
#define QUEUE_FLAG_DAX 22
#define QUEUE_FLAG_STATS 23
#define QUEUE_FLAG_POLL_STATS 24
#define QUEUE_FLAG_REGISTERED 25

struct request_queue {
	spinlock_t *queue_lock;           // points at __queue_lock; guards make_request_fn swaps
	spinlock_t __queue_lock;
	// receives every bio; read and replaced directly by drivers (`::` because the member
	// shares the type's name, which C++ otherwise refuses)
	::make_request_fn *make_request_fn;
	void *queuedata;                  // the queue owner's private data
	unsigned long queue_flags;        // QUEUE_FLAG_* bits, atomic bit operations
	struct blkcg_gq *root_blkg;       // points at __root_blkg
	struct queue_limits limits;
	unsigned int dma_alignment;
	int node;
	// Platform: the disk driver's own request function, which a bio reaches when the
	// make_request_fn slot is empty; NULL for queues without a disk driver behind them.
	::make_request_fn *driver_make_request_fn;
	atomic_t refcount;                // blk_get_queue / blk_put_queue; freed at 0
	// Request-function calls running now, counted in slots of their own lines so that
	// submitters on different processors share none; the count is their sum. Outside
	// checking builds most threads own a slot (block_core.cpp), the rest share stripes.
	struct {
		atomic_t n;
		char pad[60];
	} q_usage[64];
	struct blkcg_gq __root_blkg;
};

// A queue whose bios all reach the function given to blk_queue_make_request. May sleep.
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
// Sets the request function and resets the limits to the defaults.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
// Marks the queue dying, waits until no request-function call runs on it, drops the
// allocation's reference. Afterwards every new bio ends with BLK_STS_IOERR. May sleep.
void blk_cleanup_queue(struct request_queue *q);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);

void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q);
bool blk_queue_flag_test_and_clear(unsigned int flag, struct request_queue *q);
static inline bool blk_queue_flag_test(unsigned int flag, const struct request_queue *q)
{
	return (__atomic_load_n(&q->queue_flags, __ATOMIC_SEQ_CST) >> flag) & 1;
}
#define blk_queue_dying(q) blk_queue_flag_test(QUEUE_FLAG_DYING, (q))
#define blk_queue_dead(q) blk_queue_flag_test(QUEUE_FLAG_DEAD, (q))
#define blk_queue_discard(q) blk_queue_flag_test(QUEUE_FLAG_DISCARD, (q))
#define blk_queue_nonrot(q) blk_queue_flag_test(QUEUE_FLAG_NONROT, (q))

// Limits, with the kernel's adjustments (e.g. a logical block size raises the physical one).
void blk_set_default_limits(struct queue_limits *lim);
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_dev_sectors(struct request_queue *q, unsigned int max_dev_sectors);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_integrity_segments(struct request_queue *q, unsigned short segs);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_queue_write_cache(struct request_queue *q, bool enabled, bool fua);

static inline unsigned short queue_logical_block_size(const struct request_queue *q)
{
	return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned int queue_physical_block_size(const struct request_queue *q)
{
	return q ? q->limits.physical_block_size : 512;
}
static inline unsigned int queue_max_sectors(const struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q) { return q->limits.max_hw_sectors; }
static inline unsigned short queue_max_segments(const struct request_queue *q) { return q->limits.max_segments; }
static inline unsigned int queue_max_segment_size(const struct request_queue *q) { return q->limits.max_segment_size; }
static inline unsigned int queue_io_min(const struct request_queue *q) { return q->limits.io_min; }

/* ---- disks and partitions ------------------------------------------------------------------ */

#define DISK_NAME_LEN 32
#define BDEVNAME_SIZE 32
#define DISK_MAX_PARTS 256

// gendisk flags
#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_MEDIA_CHANGE_NOTIFY 4
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16           // set by device_add_disk, cleared by del_gendisk
#define GENHD_FL_SUPPRESS_PARTITION_INFO 32
#define GENHD_FL_EXT_DEVT 64
#define GENHD_FL_NATIVE_CAPACITY 128
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE 256
#define GENHD_FL_NO_PART_SCAN 512
#define GENHD_FL_HIDDEN 1024

// One partition of a disk (partno > 0), or the whole disk (part0, partno 0).
struct hd_struct {
	sector_t start_sect;       // first sector on the whole disk
	sector_t nr_sects;         // length in sectors
	sector_t alignment_offset;
	unsigned int discard_alignment;
	int policy;                // read-only flag
	int partno;
};

// The partitions of a disk, indexed by partition number; part[0] is &disk->part0.
struct disk_part_tbl {
	int len;
	struct hd_struct **part;
};

#ifndef FMODE_READ
#define FMODE_READ ((fmode_t)0x1)
#endif
#ifndef FMODE_WRITE
#define FMODE_WRITE ((fmode_t)0x2)
#endif
#ifndef FMODE_EXCL
#define FMODE_EXCL ((fmode_t)0x80)
#endif
#ifndef FMODE_NDELAY
#define FMODE_NDELAY ((fmode_t)0x40)
#endif

// Entries left out are NULL (designated initialisers must follow the declaration order).
struct block_device_operations {
	int (*open)(struct block_device *bdev, fmode_t mode) = NULL;
	void (*release)(struct gendisk *disk, fmode_t mode) = NULL;
	int (*rw_page)(struct block_device *bdev, sector_t sector, struct page *page, bool is_write) = NULL;
	int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg) = NULL;
	int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg) = NULL;
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing) = NULL;
	int (*media_changed)(struct gendisk *disk) = NULL;
	void (*unlock_native_capacity)(struct gendisk *disk) = NULL;
	int (*revalidate_disk)(struct gendisk *disk) = NULL;
	int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo) = NULL;
	void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long offset) = NULL;
	struct module *owner = NULL; // held while the device is open
	const void *pr_ops = NULL;
};

struct gendisk {
	int major;                 // device numbers first_minor .. first_minor + minors - 1
	int first_minor;
	int minors;                // 1: no partitions
	char disk_name[DISK_NAME_LEN];
	struct disk_part_tbl *part_tbl; // partitions 1..len-1 may be NULL
	struct hd_struct part0;    // the whole disk; nr_sects is its capacity
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;        // the disk driver's data
	int flags;                 // GENHD_FL_*
	int node_id;
	atomic_t refcount;         // alloc_disk: 1; put_disk drops; freed at 0
};

// A disk with room for `minors` device numbers (the whole disk and minors - 1 partitions).
// May sleep.
struct gendisk *__alloc_disk_node(int minors, int node_id);
#define alloc_disk_node(minors, node_id) __alloc_disk_node((minors), (node_id))
#define alloc_disk(minors) __alloc_disk_node((minors), -1)
// Publishes the disk and its partitions: bdget finds them from now on; takes a reference
// on the disk's queue (dropped when the disk is freed). May sleep.
void device_add_disk(struct device *parent, struct gendisk *disk);
void device_add_disk_groups(struct device *parent, struct gendisk *disk, const struct attribute_group **groups);
static inline void add_disk(struct gendisk *disk) { device_add_disk(NULL, disk); }
// Unpublishes the disk: bdget no longer finds its numbers and new opens fail with -ENXIO.
// Its block devices still referenced but not open lose bd_disk, bd_part and bd_queue (set
// NULL); an open one keeps them, and its disk reference, until its last close, whose
// release of the disk's driver still runs. May sleep.
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
struct gendisk *get_disk_and_module(struct gendisk *disk);
void put_disk_and_module(struct gendisk *disk);

static inline sector_t get_capacity(const struct gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
static inline u32 disk_devt(const struct gendisk *disk) { return MKDEV(disk->major, disk->first_minor); }
static inline u32 part_devt_of(const struct gendisk *disk, int partno) { return MKDEV(disk->major, disk->first_minor + partno); }
static inline sector_t part_nr_sects_read(const struct hd_struct *part) { return part->nr_sects; }

// Adds (or, with nr_sects 0, removes) partition `partno` of a disk: start and length in
// sectors. Before device_add_disk or while published. 0, -EINVAL, -ENOMEM, or -EBUSY when
// the partition to remove is open. May sleep.
int add_partition(struct gendisk *disk, int partno, sector_t start, sector_t nr_sects);
// The partition record, or NULL; partno 0 is the whole disk. Caller keeps the disk alive.
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
static inline void disk_put_part(struct hd_struct *part) { (void)part; }

// "sda" for partno 0; "sda1", or "nvme0n1p1" when the disk name ends in a digit.
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buf); // buf: BDEVNAME_SIZE bytes

// Block majors: major 0 picks a free one (returned); otherwise 0, or -EBUSY when taken,
// -EINVAL when out of range.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);

/* ---- block devices ------------------------------------------------------------------------- */

// The block device of one device number: a whole disk or a partition. Counted references
// (bdget/bdput); opens (blkdev_get/blkdev_put) are counted in bd_openers under bd_mutex.
struct block_device {
	u32 bd_dev;                   // major << 20 | minor
	int bd_openers;               // opens; changed under bd_mutex and the block-device table lock
	struct inode *bd_inode;       // NULL: this platform gives block devices no inode
	struct super_block *bd_super; // the file system mounted on it, or NULL
	struct mutex bd_mutex;        // open and release
	void *bd_claiming;
	void *bd_holder;              // exclusive opener (FMODE_EXCL)
	int bd_holders;
	bool bd_write_holder;
	struct block_device *bd_contains; // the whole-disk device; itself for a whole disk
	unsigned int bd_block_size;   // soft block size, 512 .. 4096; logical block size at first
	u8 bd_partno;
	struct hd_struct *bd_part;    // its partition record (part0 for a whole disk); NULL once detached
	unsigned int bd_part_count;   // opens of partitions on a whole-disk device
	int bd_invalidated;
	struct gendisk *bd_disk;      // NULL once detached: after del_gendisk, or its last close after it
	struct request_queue *bd_queue; // NULL once detached
	unsigned long bd_private;
	int bd_fsfreeze_count;        // under bd_fsfreeze_mutex: freeze_bdev nesting
	struct mutex bd_fsfreeze_mutex;
	// Platform: references (bdget/bdput), guarded by the platform's block-device table lock;
	// the module that the opens hold (the disk's fops->owner at open), under bd_mutex.
	int bd_refcount;
	struct module *bd_fops_owner;
};

// A counted reference to the block device of `dev`: the existing one while it is still
// referenced, else a new one if `dev` is a published disk or partition; NULL otherwise.
// May sleep.
struct block_device *bdget(u32 dev);
struct block_device *bdgrab(struct block_device *bdev);
void bdput(struct block_device *bdev);
// Opens a referenced block device (calls the disk's fops->open, holds its owner module).
// On failure the reference is dropped. 0 or a negative errno. May sleep.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
// bdget + blkdev_get: the open block device, or ERR_PTR(-ENXIO) (or the open's error).
struct block_device *blkdev_get_by_dev(u32 dev, fmode_t mode, void *holder);

static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_queue; }
static inline unsigned int bdev_logical_block_size(struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}
static inline unsigned int bdev_physical_block_size(struct block_device *bdev)
{
	return queue_physical_block_size(bdev_get_queue(bdev));
}
// Size of the device in bytes.
static inline s64 bdev_nr_bytes(struct block_device *bdev)
{
	return bdev->bd_part ? (s64)(bdev->bd_part->nr_sects << 9) : 0;
}
int set_blocksize(struct block_device *bdev, int size); // 0 or -EINVAL

// An empty write with REQ_PREFLUSH, waited for: 0, or blk_status_to_errno of its status
// (-EOPNOTSUPP from a disk without a cache flush). May sleep.
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
// Discard / write-zeroes of a range, split within the queue's limits and waited for.
#define BLKDEV_DISCARD_SECURE (1 << 0)
#define BLKDEV_ZERO_NOUNMAP (1 << 0)
#define BLKDEV_ZERO_NOFALLBACK (1 << 1)
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask, unsigned long flags);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask, unsigned int flags);

// Writes back what is cached for the device (its mounted file system's dirty blocks). 0 or
// a negative errno. May sleep.
int sync_blockdev(struct block_device *bdev);
