// The write hook of a live disk and the one-block copy-out, the list of I/O service
// threads that the hook lets through, and the allocation helpers of the I/O path.
#include "cow.h"

#include "chunk.h"
#include "mrf.h"
#include "session.h"

#include "platform/block.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/task.h"

struct list_head cow_pids_list;
spinlock_t cow_thread_lock;

/* ---- the list of I/O service threads ---- */

// May sleep.
int add_cow_thread(void)
{
	struct cow_pid_tracker *cpt, *pos;
	unsigned long flags;

	cpt = (struct cow_pid_tracker *)kzalloc(sizeof(*cpt), GFP_KERNEL);
	if (!cpt)
		return 1;
	cpt->pid = current->pid;
	INIT_LIST_HEAD(&cpt->list);

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(pos, &cow_pids_list, list) {
		if (pos->pid == cpt->pid) {
			spin_unlock_irqrestore(&cow_thread_lock, flags);
			kfree(cpt);
			return 0;
		}
	}
	list_add_tail(&cpt->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return 0;
}

// Does not sleep.
void remove_cow_thread(void)
{
	struct cow_pid_tracker *pos, *n;
	unsigned long flags;
	LIST_HEAD(gone);

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry_safe(pos, n, &cow_pids_list, list) {
		if (pos->pid == current->pid)
			list_move_tail(&pos->list, &gone);
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);

	list_for_each_entry_safe(pos, n, &gone, list) {
		list_del(&pos->list);
		kfree(pos);
	}
}

// Does not sleep.
int is_cow_thread(void)
{
	struct cow_pid_tracker *pos;
	unsigned long flags;
	int found = 0;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(pos, &cow_pids_list, list) {
		if (pos->pid == current->pid) {
			found = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return found;
}

// Does not sleep.
int is_cow_file_for_any_session(struct list_head *session_list_head, struct bio *bio)
{
	(void)session_list_head;
	(void)bio;
	return is_cow_thread();
}

int calc_thread_id(struct cow_session *cs, unsigned long long blk)
{
	(void)cs;
	(void)blk;
	return 0;
}

// Does not sleep.
int current_outstanding_writes(void)
{
	struct bio *bio;
	int n = 0;

	if (!current->bio_list)
		return 0;
	for (bio = current->bio_list[0].head; bio; bio = bio->bi_next)
		if (op_is_write(bio_op(bio)))
			n++;
	return n;
}

/* ---- allocation helpers of the I/O path ---- */

// No-I/O mode: reclaim must not start block I/O, which could wait on a write that this
// very request function is holding back. May sleep.
struct bio *alloc_bio(unsigned int max_pages)
{
	struct bio *bio;

	bio = bio_alloc_bioset(GFP_NOIO, max_pages, &fs_bio_set);
	if (!bio)
		bio = bio_alloc_bioset(GFP_NOIO, max_pages, &fs_bio_set);
	return bio;
}

// Pages may be taken in no-file-system mode, except inside a request function
// (current->bio_list set): there reclaim must not start block I/O either, because bios it
// issued would wait on the submitting task's list until the function returns. May sleep.
struct page *alloc_one_page(void)
{
	gfp_t gfp = current->bio_list ? GFP_NOIO : GFP_NOFS;
	struct page *page;

	page = alloc_page(gfp | __GFP_NOWARN);
	if (!page)
		page = alloc_page(gfp | __GFP_NOWARN | __GFP_HIGH | __GFP_MEMALLOC);
	return page;
}

// Any context.
void bio_endIO(struct bio *bio, blk_status_t status)
{
	// Pieces chained to this bio may hand it their errors at the same moment.
	__atomic_store_n(&bio->bi_status, status, __ATOMIC_RELAXED);
	bio_endio(bio);
}

/* ---- block size ---- */

// Does not sleep.
int cow_check_blk_size(unsigned int blk_size)
{
	if (blk_size < 512 || blk_size > VYK_MAX_BLK_SIZE || (blk_size & (blk_size - 1))) {
		printk(KERN_ERR "%s: ERROR: Block size %u is not supported: copy-on-write needs a "
		       "power of two from 512 to %d bytes.\n", VYK_NAME, blk_size, VYK_MAX_BLK_SIZE);
		return 1;
	}
	return 0;
}

/* ---- the hand-on ---- */

// A record's saved function, or the agent's default for a record saved without one.
// Does not sleep.
static make_request_fn *saved_or_default_fn(make_request_fn *fn)
{
	// SetDefaultRequestFn may store a new one meanwhile, without a lock.
	return fn ? fn : __atomic_load_n(&default_request_fn, __ATOMIC_ACQUIRE);
}

// Does not sleep.
make_request_fn *get_mrf_fn(struct gendisk *disk, struct saved_mrf **smrfp)
{
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: Get make request function for null disk!\n", VYK_NAME);
		return NULL;
	}
	if (!*smrfp)
		*smrfp = find_smrf_user(disk);
	if (!*smrfp) {
		printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n", VYK_NAME,
		       disk->major, disk->first_minor);
		return NULL;
	}
	return saved_or_default_fn(smrf_mrf(*smrfp));
}

/* ---- the one-block copy-out ---- */

// Does not sleep.
void write_block_endIO(struct bio *bio)
{
	struct bio_vec *bv;
	int i;

	bio_for_each_segment_all(bv, bio, i) {
		if (bv->bv_page)
			__free_page(bv->bv_page);
	}
	bio_put(bio);
}

// Completion context: spin locks only. The bio is queued before cowed is set and copying
// cleared, so a snapshot read that finds the block cowed queues itself behind the data.
void copy_block_endIO(struct bio *bio)
{
	struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
	struct cow_session *cs = cbi->cs;
	unsigned long long blk = cbi->blk;
	blk_status_t status = bio->bi_status;

	kfree(cbi);
	bio->bi_private = NULL;

	if (status) {
		// The page holds no valid data of the block: it must never become the snapshot's
		// contents. The session is failed first, so the writes held on the block pass and
		// every later snapshot bio is refused; the block stays claimed (copying) and never
		// counts as copied.
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to read block %llu for the snapshot, "
		       "status %d\n", VYK_NAME, blk, blk_status_to_errno(status));
		invalidate_session(cs, "COPY BLOCK ENDIO READ ERROR");
		write_block_endIO(bio);
		dec_users(cs);
		return;
	}

	// The copy-out write: device-relative sector, the whole block, the page as it is.
	bio->bi_end_io = write_block_endIO;
	bio->bi_iter.bi_sector = (sector_t)(((u64)cs->blk_size * blk) >> 9);
	bio->bi_iter.bi_size = cs->blk_size;
	bio->bi_iter.bi_idx = 0;
	bio->bi_iter.bi_bvec_done = 0;
	bio->bi_opf = REQ_OP_WRITE;
	// From here the serving thread may end and free the bio at any moment.
	queue_bio_for_io(cs->thread_info, bio);

	if (spbm_set_bit(cs->cowed, blk) <= 0) {
		printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", VYK_NAME);
		invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
	}
	cow_copy_done(cs, blk);
	dec_users(cs);
}

void cow_copy_done(struct cow_session *cs, unsigned long long blk)
{
	spbm_unset_bit(cs->copying, blk);
	// The bit is clear before the waiters are counted: see cow_wait_copied.
	smp_mb();
	if (atomic_read(&cs->copy_waiters))
		__wake_up(&cs->copy_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0, &blk);
}

// The bytes of a copy-out of len bytes at sector that the disk holds: the last block of a
// disk whose size is not a multiple of the block size is partial, and a read past the end
// of the disk would fail. Does not sleep.
static unsigned int cow_read_len(struct gendisk *disk, sector_t sector, unsigned int len)
{
	sector_t cap = get_capacity(disk);

	if (sector < cap && (u64)(cap - sector) * 512 < len)
		return (unsigned int)((cap - sector) * 512);
	return len;
}

// May sleep (no-I/O allocations); inside a request function the read is only queued on
// the task's submission list.
int cow_block(struct cow_session *cs, unsigned long long blk, struct gendisk *disk)
{
	sector_t sector = (sector_t)(((u64)cs->blk_size * blk) >> 9) + cs->part.start_sect;
	unsigned int len = cs->blk_size < PAGE_SIZE ? cs->blk_size : (unsigned int)PAGE_SIZE;
	unsigned int read_len = cow_read_len(disk, sector, len);
	struct cow_block_info *cbi;
	struct page *page;
	struct bio *bio;

	bio = alloc_bio(1);
	if (!bio) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate bio\n", VYK_NAME);
		return 0;
	}
	cbi = (struct cow_block_info *)kmalloc(sizeof(*cbi), GFP_NOIO);
	if (!cbi) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate cbi.\n", VYK_NAME);
		goto out_put_bio;
	}
	cbi->cs = cs;
	cbi->page = NULL;
	cbi->blk = blk;
	cbi->tid = calc_thread_id(cs, blk);

	bio->bi_disk = disk;
	bio->bi_opf = REQ_OP_READ;
	bio->bi_end_io = copy_block_endIO;
	bio->bi_iter.bi_sector = sector;
	bio->bi_private = cbi;
	bio->bi_blkg = disk->queue ? disk->queue->root_blkg : NULL;

	page = alloc_one_page();
	if (!page) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to allocate page!\n", VYK_NAME);
		goto out_free_cbi;
	}
	cbi->page = page;
	if (bio_add_page(bio, page, len, 0) != (int)len) {
		printk(KERN_ERR "%s: ERROR: COPY_BIO: Failed to add page!\n", VYK_NAME);
		__free_page(page);
		goto out_free_cbi;
	}
	if (read_len < len) {
		// Past the end of the disk the block reads as zeros; the copy-out write still
		// carries the whole block.
		memset((char *)page_address(page) + read_len, 0, len - read_len);
		bio->bi_iter.bi_size = read_len;
	}

	inc_users(cs); // given back by copy_block_endIO
	generic_make_request(bio);
	return 1;

out_free_cbi:
	kfree(cbi);
	bio->bi_private = NULL;
out_put_bio:
	bio_put(bio);
	return 0;
}

/* ---- the hook ---- */

// Blocks one batch of claims holds; a write that touches more unclaimed blocks claims the
// rest in further batches of the same call, each after the copy-outs of the one before.
#define COW_REQ_MAX_CLAIMS 32

struct cow_claim {
	struct cow_session *cs; // held by the hook's collection node
	unsigned long long blk;
};

// What held a write back: the last block found being copied (cs null if none), and
// whether a block was found being read from the snapshot device.
struct cow_busy {
	struct cow_session *cs; // held by the hook's collection node
	unsigned long long blk;
	int reading;
};

// First pass over one session from block *from on (0: the write's first block): tests
// every block the write touches and claims (copying) those that nobody copies yet. 1 when
// the batch filled up, with *from the block to go on with; else 0. Caller holds
// session_list_lock. May sleep (a bit page).
static int cow_claim_blocks(struct cow_session *cs, struct bio *bio, unsigned long long *from,
			    struct cow_claim *claims, int *nclaims, int *needs_cow, int *not_ready,
			    struct cow_busy *busy)
{
	sector_t sector = bio->bi_iter.bi_sector;
	unsigned int nsect = bio->bi_iter.bi_size >> 9;
	unsigned long long blk, first, last;

	if (!nsect || sector + nsect <= cs->part.start_sect)
		return 0;
	// A write of the whole disk may start before the session's device.
	first = sector < cs->part.start_sect ? 0 :
		((u64)(sector - cs->part.start_sect) << 9) / cs->blk_size;
	last = ((u64)(sector + nsect - 1 - cs->part.start_sect) << 9) / cs->blk_size;
	// Nor copy past the device's last block (a partial one included): a write that runs on
	// into the next partition would copy that partition's block as one of this device.
	if (last > (((u64)cs->part.nr_sects << 9) - 1) / cs->blk_size)
		last = (((u64)cs->part.nr_sects << 9) - 1) / cs->blk_size;

	// The four tests of each block (cowed; reading; copying; cowed again, for a copy-out
	// that completed meanwhile) are made for a window of up to 64 blocks at once, in that
	// order, each bitmap read under one taking of its lock. Only the holder of
	// session_list_lock claims blocks or marks them read, and completions only set cowed
	// before they clear copying: a block clear in all four was untouched when the last was
	// read and stays unclaimed until this pass claims it.
	for (blk = first > *from ? first : *from; blk <= last;) {
		unsigned int n = last - blk + 1 > 64 ? 64 : (unsigned int)(last - blk + 1);
		u64 all = n == 64 ? ~0ULL : (1ULL << n) - 1;
		u64 cowed, reading, copying, claim = 0, got;
		unsigned int i;

		// Any non-zero answer counts as set; beyond the bitmap thus needs nothing.
		cowed = spbm_get_bits(cs->cowed, blk, n);
		if ((cowed & all) == all) {
			blk += n;
			continue;
		}
		reading = spbm_get_bits(cs->reading, blk, n) & ~cowed;
		copying = spbm_get_bits(cs->copying, blk, n) & ~cowed & ~reading;
		if (reading) {
			*not_ready = 1;
			busy->reading = 1;
		}
		if (copying) {
			*not_ready = 1;
			busy->cs = cs;
			busy->blk = blk + 63 - __builtin_clzll(copying);
		}
		cowed |= spbm_get_bits(cs->cowed, blk, n);
		for (i = 0; i < n; i++) {
			if ((cowed | reading | copying) & (1ULL << i))
				continue;
			if (*nclaims == COW_REQ_MAX_CLAIMS)
				break;
			claim |= 1ULL << i;
			claims[*nclaims].cs = cs;
			claims[*nclaims].blk = blk + i;
			(*nclaims)++;
		}
		if (claim) {
			got = spbm_set_bits(cs->copying, blk, claim);
			if (got != claim) {
				// The blocks whose bit was set stay claimed and are copied; no other
				// block is claimed.
				unsigned int k = (unsigned int)*nclaims - (unsigned int)__builtin_popcountll(claim);
				unsigned int j;

				*nclaims = (int)k;
				for (j = 0; j < n; j++) {
					if (got & (1ULL << j)) {
						claims[*nclaims].cs = cs;
						claims[*nclaims].blk = blk + j;
						(*nclaims)++;
					}
				}
				if (got)
					*needs_cow = 1;
				printk(KERN_ERR "%s: ERROR: Failed to set cow bit!\n", VYK_NAME);
				invalidate_session(cs, "COW_REQ COPYING SET BIT");
				return 0; // a failed session claims nothing more
			}
			*needs_cow = 1;
		}
		if (i < n) {
			// The batch is full at block blk + i.
			*from = blk + i;
			return 1;
		}
		blk += n;
	}
	return 0;
}

// One batch of the first pass, from session node *snp and its block *from on, in
// collection order. 1 when the batch filled up (*snp and *from say where to go on); else
// 0. Caller holds session_list_lock. May sleep (a bit page).
static int cow_claim_batch(struct list_head *sessions, struct bio *bio, struct session_node **snp,
			   unsigned long long *from, struct cow_claim *claims, int *nclaims,
			   int *needs_cow, int *not_ready, struct cow_busy *busy)
{
	struct session_node *sn;

	for (sn = *snp; &sn->list != sessions; sn = list_next_entry(sn, list), *from = 0) {
		if (is_shutdown(sn->cs) || is_error(sn->cs))
			continue;
		if (cow_claim_blocks(sn->cs, bio, from, claims, nclaims, needs_cow, not_ready, busy)) {
			*snp = sn;
			return 1;
		}
	}
	return 0;
}

// Second pass over one batch, without the lock: the copy-out reads of its claims, queued
// on the task's submission list. May sleep (no-I/O allocations).
static void cow_copy_batch(struct cow_claim *claims, int nclaims, struct gendisk *disk)
{
	int i;

	for (i = 0; i < nclaims; i++) {
		if (spbm_check_bit(claims[i].cs->cowed, claims[i].blk))
			continue;
		if (!cow_block(claims[i].cs, claims[i].blk, disk))
			invalidate_session(claims[i].cs, "COW_REQ COWED SET BIT");
	}
}

// Is block blk of cs no longer being copied, or the session failed (a failed copy-out
// leaves its block claimed)? Does not sleep.
static int cow_copy_over(struct cow_session *cs, unsigned long long blk)
{
	return !spbm_check_bit(cs->copying, blk) || is_error(cs) || is_shutdown(cs);
}

// A write waiting for one block's copy-out: woken only by the completion of that block.
struct cow_copy_waiter {
	struct wait_queue_entry wq;
	unsigned long long blk;
};

// Wake function of a cow_copy_waiter; key points at the completed block. Any context.
static int cow_copy_wake(struct wait_queue_entry *wq, unsigned mode, int sync, void *key)
{
	struct cow_copy_waiter *w = container_of(wq, struct cow_copy_waiter, wq);

	if (key && *(unsigned long long *)key != w->blk)
		return 0;
	return autoremove_wake_function(wq, mode, sync, key);
}

// A write held on block blk of cs, whose copy-out read has been dispatched, sleeps until
// that read has completed rather than passing through the hook again and again: each pass
// takes session_list_lock and the bitmaps' locks, which the completions need too. The
// sleep ends after one tick at the latest, so a wake-up that never comes (a copy-out that
// failed, a read still waiting on this task's own list) only delays the write. Inside a
// request function, with no other write of this task pending. May sleep.
static void cow_wait_copied(struct cow_session *cs, unsigned long long blk)
{
	struct cow_copy_waiter w;
	long left = 1;

	init_wait_entry(&w.wq, 0);
	w.wq.func = cow_copy_wake;
	w.blk = blk;
	atomic_inc(&cs->copy_waiters);
	// Counted before the bit is tested: a completion that clears it afterwards sees the count.
	smp_mb();
	for (;;) {
		prepare_to_wait(&cs->copy_wait, &w.wq, TASK_UNINTERRUPTIBLE);
		if (cow_copy_over(cs, blk) || !left)
			break;
		left = schedule_timeout(left);
	}
	finish_wait(&cs->copy_wait, &w.wq);
	atomic_dec(&cs->copy_waiters);
}

// Hands a bio that may pass to the function the disk had before the hook. Without one the
// hook gives the disk up: the queue's slot is cleared and the bio goes the platform's
// own way. A bio without a disk can go nowhere and ends with an I/O error. May sleep.
static blk_qc_t cow_hand_on_fn(struct request_queue *q, struct bio *bio, make_request_fn *fn)
{
	struct request_queue *dq;
	unsigned long flags;

	if (fn)
		return fn(q, bio);
	if (!bio->bi_disk) {
		bio_endIO(bio, BLK_STS_IOERR);
		return BLK_QC_T_NONE;
	}
	printk(KERN_ERR "%s: ERROR: failed to get default request fn for device, incrementals "
	       "would fail\n", VYK_NAME);
	dq = bio->bi_disk->queue;
	if (dq) {
		spin_lock_irqsave(dq->queue_lock, flags);
		dq->make_request_fn = NULL;
		spin_unlock_irqrestore(dq->queue_lock, flags);
	}
	return generic_make_request(bio);
}

static blk_qc_t cow_hand_on(struct request_queue *q, struct bio *bio, struct saved_mrf **smrfp)
{
	return cow_hand_on_fn(q, bio, get_mrf_fn(bio->bi_disk, smrfp));
}

// A read passes straight on to the disk's own function. A disk without a record was being
// unhooked: the bio is only submitted anew.
static blk_qc_t cow_pass_read(struct request_queue *q, struct bio *bio)
{
	make_request_fn *fn;
	bool found;

	fn = find_smrf_fn(bio->bi_disk, &found);
	if (!found)
		return generic_make_request(bio);
	return cow_hand_on_fn(q, bio, saved_or_default_fn(fn));
}

// Runs in the submitting task with its submission list active. May sleep.
blk_qc_t cow_request(struct request_queue *q, struct bio *bio)
{
	struct cow_claim claims[COW_REQ_MAX_CLAIMS];
	struct saved_mrf *smrf = NULL;
	struct ct_session *cts = NULL;
	struct session_node *sn;
	struct cow_busy busy = {NULL, 0, 0};
	unsigned long long from = 0;
	LIST_HEAD(sessions);
	int nclaims = 0, needs_cow = 0, not_ready = 0, more;
	blk_qc_t ret = BLK_QC_T_NONE;

	if (bio->bi_disk && !op_is_write(bio_op(bio)))
		return cow_pass_read(q, bio);

	// The disk's record, held until the bio has been handed on: while it is held, the
	// sessions' and change-tracking records reached through this disk stay valid. A bio
	// that finds none entered while the disk was being unhooked; the queue holds the
	// disk's own function again, so it is only submitted anew.
	if (bio->bi_disk) {
		smrf = find_smrf_user(bio->bi_disk);
		if (!smrf)
			return generic_make_request(bio);
	}

	// Reads (of a bio without a disk), and the service threads' writes to the backing
	// file, pass untouched; no session decision concerns them.
	if (!op_is_write(bio_op(bio)) || is_cow_file_for_any_session(&session_list_head, bio)) {
		ret = cow_hand_on(q, bio, &smrf);
		dec_smrf_users(smrf);
		return ret;
	}

	// First pass: every test-then-claim under session_list_lock, in batches; each batch's
	// copy-out reads are queued (second pass) with the lock released.
	down(&session_list_lock);
	get_cow_sessions(bio, &sessions);
	// The record goes to the range holding the bio's start sector; a session that the
	// bio only runs into cannot name it.
	list_for_each_entry(sn, &sessions, list)
		if (!cts && !is_shutdown(sn->cs) && !is_error(sn->cs) &&
		    sn->cs->part.start_sect <= bio->bi_iter.bi_sector &&
		    bio->bi_iter.bi_sector < sn->cs->part.start_sect + sn->cs->part.nr_sects)
			cts = sn->cs->cts;
	if (!cts)
		cts = get_cts_session_bio(bio);
	cts_disable_spanned(bio);
	sn = list_first_entry(&sessions, struct session_node, list);
	for (;;) {
		more = cow_claim_batch(&sessions, bio, &sn, &from, claims, &nclaims, &needs_cow,
				       &not_ready, &busy);
		up(&session_list_lock);
		cow_copy_batch(claims, nclaims, bio->bi_disk);
		if (!more)
			break;
		nclaims = 0;
		down(&session_list_lock);
	}

	if (needs_cow) {
		// The write behind its copy-out reads on the task's submission list, so that it
		// comes back only after they have been dispatched.
		generic_make_request(bio);
		goto out;
	}
	if (not_ready) {
		// A block of the write is busy: come back later, waiting unless this task has
		// other writes to dispatch meanwhile. A block being copied is waited for until
		// its copy-out read completes; a snapshot-device read in the way only yields.
		if (!current_outstanding_writes()) {
			if (busy.cs && !busy.reading)
				cow_wait_copied(busy.cs, busy.blk);
			else
				io_schedule();
		}
		generic_make_request(bio);
		goto out;
	}

	// The write passes: recorded once, now.
	if (cts)
		record_change(cts, bio, 0);
	ret = cow_hand_on(q, bio, &smrf);
out:
	dec_smrf_users(smrf);
	put_cow_sessions(&sessions);
	return ret;
}
