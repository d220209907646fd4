// Bios: allocation from bio sets or the heap, pins, page segments, iteration, completion
// with the chain counter, chaining, clones and splits, status codes.
#include <sched.h>

#include <atomic>

#include "platform/block.h"
#include "platform/log.h"
#include "platform/memory.h"

struct bio_set fs_bio_set = {0, 0, BIOSET_NEED_BVECS, ATOMIC_INIT(0), 1};

int blk_status_to_errno(blk_status_t status)
{
	switch (status) {
	case BLK_STS_OK: return 0;
	case BLK_STS_NOTSUPP: return -EOPNOTSUPP;
	case BLK_STS_TIMEOUT: return -ETIMEDOUT;
	case BLK_STS_NOSPC: return -ENOSPC;
	case BLK_STS_TRANSPORT: return -ENOLINK;
	case BLK_STS_TARGET: return -EREMOTEIO;
	case BLK_STS_NEXUS: return -EBADE;
	case BLK_STS_MEDIUM: return -ENODATA;
	case BLK_STS_PROTECTION: return -EILSEQ;
	case BLK_STS_RESOURCE: return -ENOMEM;
	case BLK_STS_DEV_RESOURCE: return -EBUSY;
	case BLK_STS_AGAIN: return -EAGAIN;
	case BLK_STS_DM_REQUEUE: return -EREMCHG;
	default: return -EIO;
	}
}

blk_status_t errno_to_blk_status(int errno_value)
{
	static const blk_status_t all[] = {BLK_STS_OK, BLK_STS_NOTSUPP, BLK_STS_TIMEOUT, BLK_STS_NOSPC,
					   BLK_STS_TRANSPORT, BLK_STS_TARGET, BLK_STS_NEXUS, BLK_STS_MEDIUM,
					   BLK_STS_PROTECTION, BLK_STS_RESOURCE, BLK_STS_DEV_RESOURCE,
					   BLK_STS_AGAIN, BLK_STS_DM_REQUEUE};
	for (blk_status_t s : all)
		if (blk_status_to_errno(s) == errno_value)
			return s;
	return BLK_STS_IOERR;
}

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags)
{
	bs->front_pad = front_pad;
	bs->pool_size = pool_size;
	bs->flags = flags;
	atomic_set(&bs->nr_allocated, 0);
	bs->initialised = 1;
	return 0;
}

void bioset_exit(struct bio_set *bs)
{
	if (bs->initialised && atomic_read(&bs->nr_allocated))
		printk(KERN_ERR "bioset_exit: %d bios still allocated\n", atomic_read(&bs->nr_allocated));
	bs->initialised = 0;
}

// The counters of a bio being set up are still the caller's alone: plain stores (as the
// kernel's atomic_set is), not the locked exchange of an ordered atomic store.
static inline void bio_count_init(atomic_t *v, int i)
{
	__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);
}

void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs)
{
	memset(bio, 0, sizeof(*bio));
	bio_count_init(&bio->__bi_remaining, 1);
	bio_count_init(&bio->__bi_cnt, 1);
	bio->bi_io_vec = table;
	bio->bi_max_vecs = max_vecs;
}

void bio_uninit(struct bio *bio)
{
	bio->bi_blkg = NULL;
}

// bi_flags bit of a bio whose storage came from the bio cache's size classes (release builds).
#define BIO_PLATFORM_CACHED 14

void bio_reset(struct bio *bio)
{
	unsigned short keep = (unsigned short)((1u << BIO_REFFED) | (1u << BIO_PLATFORM_CACHED));
	unsigned short flags = bio->bi_flags & keep;
	struct bio_vec *vec = bio->bi_io_vec;
	unsigned short max = bio->bi_max_vecs;
	struct bio_set *pool = bio->bi_pool;
	int cnt = atomic_read(&bio->__bi_cnt);

	bio_uninit(bio);
	memset(bio, 0, sizeof(*bio));
	bio->bi_flags = flags;
	bio->bi_io_vec = vec;
	bio->bi_max_vecs = max;
	bio->bi_pool = pool;
	atomic_set(&bio->__bi_cnt, cnt);
	atomic_set(&bio->__bi_remaining, 1);
}

// Release builds keep freed pool bios for reuse, as the kernel's bio slabs do: bios are
// typically freed on a disk worker and allocated on a submitter, and the C library's
// allocator serialises exactly that pattern. Test builds allocate every bio from the heap,
// so accounting and fault injection see each one.
#ifndef PLATFORM_CHECKS
#define BIO_CACHE 1
#endif

#ifdef BIO_CACHE
namespace {

// Vector room of the size classes; a cached bio has the room of its class.
const unsigned int bio_cache_room[] = {BIO_INLINE_VECS, 16, 64, 128, BIO_MAX_PAGES};
const int bio_cache_limit = 256; // bios kept per class

struct bio_cache_class {
	std::atomic<bool> held{false};
	struct bio *head = NULL; // linked through bi_next
	int count = 0;
	// The holder may have lost its processor: a waiter soon gives way.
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

bio_cache_class bio_cache[ARRAY_SIZE(bio_cache_room)];

unsigned int bio_cache_class_of(unsigned int nr_iovecs)
{
	unsigned int i = 0;
	while (bio_cache_room[i] < nr_iovecs)
		i++;
	return i;
}

// Each thread keeps a few bios per class of its own and trades them with the shared lists in
// batches, so a submitter and the worker that frees its bios meet at a shared lock once per
// batch, not once per bio.
const int bio_local_limit = 32;
const int bio_local_batch = 16;

struct bio_cache_local {
	struct bio *head[ARRAY_SIZE(bio_cache_room)] = {};
	int count[ARRAY_SIZE(bio_cache_room)] = {};
	~bio_cache_local();
};

thread_local bio_cache_local bio_local;

// Moves up to `n` bios of the thread's class `cls` to the shared list; frees those it has
// no room for.
void bio_local_flush(bio_cache_local &l, unsigned int cls, int n)
{
	bio_cache_class &c = bio_cache[cls];
	struct bio *spill = NULL;
	c.lock();
	while (n-- > 0 && l.head[cls]) {
		struct bio *bio = l.head[cls];
		l.head[cls] = bio->bi_next;
		l.count[cls]--;
		if (c.count < bio_cache_limit) {
			bio->bi_next = c.head;
			c.head = bio;
			c.count++;
		} else {
			bio->bi_next = spill;
			spill = bio;
		}
	}
	c.unlock();
	while (spill) {
		struct bio *bio = spill;
		spill = bio->bi_next;
		kfree(bio);
	}
}

bio_cache_local::~bio_cache_local()
{
	for (unsigned int cls = 0; cls < ARRAY_SIZE(bio_cache_room); cls++)
		bio_local_flush(*this, cls, count[cls]);
}

struct bio *bio_cache_get(unsigned int cls)
{
	bio_cache_local &l = bio_local;
	if (!l.head[cls]) {
		bio_cache_class &c = bio_cache[cls];
		c.lock();
		for (int i = 0; i < bio_local_batch && c.head; i++) {
			struct bio *bio = c.head;
			c.head = bio->bi_next;
			c.count--;
			bio->bi_next = l.head[cls];
			l.head[cls] = bio;
			l.count[cls]++;
		}
		c.unlock();
	}
	struct bio *bio = l.head[cls];
	if (bio) {
		l.head[cls] = bio->bi_next;
		l.count[cls]--;
	}
	return bio;
}

bool bio_cache_put(struct bio *bio, unsigned int cls)
{
	bio_cache_local &l = bio_local;
	if (l.count[cls] >= bio_local_limit)
		bio_local_flush(l, cls, bio_local_batch);
	bio->bi_next = l.head[cls];
	l.head[cls] = bio;
	l.count[cls]++;
	return true;
}

} // namespace
#endif

// Whether a set counts its live bios (for the leak report of bioset_exit). The shared
// fs_bio_set is never exited, and outside checking builds its count would be one atomic
// counter that every submitter and every completing worker writes; it counts only in
// checking builds.
static inline bool bio_set_counted(struct bio_set *bs)
{
#ifdef BIO_CACHE
	return bs != &fs_bio_set;
#else
	(void)bs;
	return true;
#endif
}

struct bio *__bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs, const char *caller)
{
	unsigned int front_pad = bs ? bs->front_pad : 0;
	// A pool bio holds at most BIO_MAX_PAGES segments; a heap bio up to the iovec limit.
	if ((bs && nr_iovecs > BIO_MAX_PAGES) || nr_iovecs > 1024)
		return NULL;
	unsigned int room = nr_iovecs;
	struct bio *bio = NULL;
	bool cached = false;
#ifdef BIO_CACHE
	unsigned int cls = 0;
	if (bs && !front_pad) {
		cls = bio_cache_class_of(nr_iovecs);
		room = bio_cache_room[cls];
		bio = bio_cache_get(cls);
		cached = true;
	}
#endif
	if (!bio) {
		size_t size = front_pad + sizeof(struct bio) + room * sizeof(struct bio_vec);
		char *p = (char *)__kmalloc(size, gfp_mask & ~__GFP_ZERO, caller);
		if (!p)
			return NULL;
		if (front_pad)
			memset(p, 0, front_pad);
		bio = (struct bio *)(p + front_pad);
	}
	bio_init(bio, nr_iovecs ? bio->bi_inline_vecs : NULL, (unsigned short)nr_iovecs);
	if (cached)
		bio_set_flag(bio, BIO_PLATFORM_CACHED);
	bio->bi_pool = bs;
	if (bs && bio_set_counted(bs))
		atomic_inc(&bs->nr_allocated);
	return bio;
}

static void bio_free(struct bio *bio)
{
	struct bio_set *bs = bio->bi_pool;
	bio_uninit(bio);
	if (bs) {
		if (bio_set_counted(bs))
			atomic_dec(&bs->nr_allocated);
#ifdef BIO_CACHE
		if (bio_flagged(bio, BIO_PLATFORM_CACHED) && bio_cache_put(bio, bio_cache_class_of(bio->bi_max_vecs)))
			return;
#endif
		kfree((char *)bio - bs->front_pad);
	} else {
		kfree(bio);
	}
}

void bio_get(struct bio *bio)
{
	bio_set_flag(bio, BIO_REFFED);
	atomic_inc(&bio->__bi_cnt);
}

void bio_put(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_REFFED)) {
		bio_free(bio);
		return;
	}
	if (atomic_read(&bio->__bi_cnt) <= 0) {
		printk(KERN_ERR "bio_put: bio %p without pins\n", (void *)bio);
		return;
	}
	if (atomic_dec_and_test(&bio->__bi_cnt))
		bio_free(bio);
}

void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];
	bv->bv_page = page;
	bv->bv_offset = offset;
	bv->bv_len = len;
	bio->bi_iter.bi_size += len;
	bio->bi_vcnt++;
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	if (bio_flagged(bio, BIO_CLONED))
		return 0;
	if (bio->bi_vcnt > 0) {
		struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt - 1];
		if (page == bv->bv_page && offset == bv->bv_offset + bv->bv_len) {
			bv->bv_len += len;
			bio->bi_iter.bi_size += len;
			return (int)len;
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;
	__bio_add_page(bio, page, len, offset);
	return (int)len;
}

void bvec_iter_overrun(struct bvec_iter *iter)
{
	printk(KERN_WARNING "Attempted to advance past end of bvec iter\n");
	iter->bi_size = 0;
}

void bio_advance(struct bio *bio, unsigned int bytes)
{
	bio_advance_iter(bio, &bio->bi_iter, bytes);
}

static void bio_chain_endio(struct bio *bio);

// The completion that brings __bi_remaining to 0 goes on; the others stop here.
static bool bio_remaining_done(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_CHAIN))
		return true;
	if (atomic_read(&bio->__bi_remaining) <= 0)
		printk(KERN_ERR "bio_endio: bio %p completed more often than owed\n", (void *)bio);
	if (atomic_dec_and_test(&bio->__bi_remaining)) {
		bio_clear_flag(bio, BIO_CHAIN);
		return true;
	}
	return false;
}

// A chained child hands on only an error (the first one wins) and goes away. Siblings
// may end at the same moment on other workers: a child that succeeded never writes, so it
// cannot overwrite a sibling's error, or the parent's own, with success.
static struct bio *__bio_chain_endio(struct bio *bio)
{
	struct bio *parent = (struct bio *)bio->bi_private;
	blk_status_t status = bio->bi_status;
	if (status) {
		blk_status_t ok = BLK_STS_OK;
		__atomic_compare_exchange_n(&parent->bi_status, &ok, status, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED);
	}
	bio_put(bio);
	return parent;
}

static void bio_chain_endio(struct bio *bio)
{
	bio_endio(__bio_chain_endio(bio));
}

void bio_endio(struct bio *bio)
{
again:
	if (!bio_remaining_done(bio))
		return;
	// Walk up a chain iteratively, so long chains do not recurse.
	if (bio->bi_end_io == bio_chain_endio) {
		bio = __bio_chain_endio(bio);
		goto again;
	}
	if (bio->bi_end_io)
		bio->bi_end_io(bio);
}

void bio_chain(struct bio *bio, struct bio *parent)
{
	if (bio->bi_private || bio->bi_end_io)
		printk(KERN_ERR "bio_chain: bio %p already has a completion\n", (void *)bio);
	bio->bi_private = parent;
	bio->bi_end_io = bio_chain_endio;
	bio_inc_remaining(parent);
}

struct bio *__bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs, const char *caller)
{
	struct bio *b = __bio_alloc_bioset(gfp, 0, bs, caller);
	if (!b)
		return NULL;
	b->bi_disk = bio->bi_disk;
	b->bi_partno = bio->bi_partno;
	bio_set_flag(b, BIO_CLONED);
	if (bio_flagged(bio, BIO_THROTTLED))
		bio_set_flag(b, BIO_THROTTLED);
	b->bi_opf = bio->bi_opf;
	b->bi_write_hint = bio->bi_write_hint;
	b->bi_ioprio = bio->bi_ioprio;
	b->bi_iter = bio->bi_iter;
	b->bi_io_vec = bio->bi_io_vec;
	b->bi_blkg = bio->bi_blkg;
	return b;
}

struct bio *__bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs, const char *caller)
{
	if (sectors <= 0 || (unsigned int)sectors >= bio_sectors(bio)) {
		printk(KERN_ERR "bio_split: %d sectors of a %u-sector bio\n", sectors, bio_sectors(bio));
		return NULL;
	}
	struct bio *split = __bio_clone_fast(bio, gfp, bs, caller);
	if (!split)
		return NULL;
	split->bi_iter.bi_size = (unsigned int)sectors << 9;
	bio_advance(bio, split->bi_iter.bi_size);
	bio->bi_iter.bi_done = 0;
	if (bio_flagged(bio, BIO_TRACE_COMPLETION))
		bio_set_flag(split, BIO_TRACE_COMPLETION);
	return split;
}

void bio_copy_data(struct bio *dst, struct bio *src)
{
	struct bvec_iter src_iter = src->bi_iter;
	struct bvec_iter dst_iter = dst->bi_iter;

	while (src_iter.bi_size && dst_iter.bi_size) {
		struct bio_vec s = bio_iter_iovec(src, src_iter);
		struct bio_vec d = bio_iter_iovec(dst, dst_iter);
		unsigned int bytes = s.bv_len < d.bv_len ? s.bv_len : d.bv_len;
		memcpy((char *)page_address(d.bv_page) + d.bv_offset,
		       (const char *)page_address(s.bv_page) + s.bv_offset, bytes);
		bio_advance_iter(src, &src_iter, bytes);
		bio_advance_iter(dst, &dst_iter, bytes);
	}
}

void zero_fill_bio(struct bio *bio)
{
	struct bio_vec bv;
	struct bvec_iter iter;
	bio_for_each_segment(bv, bio, iter)
		memset((char *)page_address(bv.bv_page) + bv.bv_offset, 0, bv.bv_len);
}
