// The request function of the snapshot devices: bios are cut into one-block pieces; a
// read of a copied block goes to the session's I/O queue (the backing file), a read of an
// untouched block to the live disk with the block held against live writes; writes go to
// the backing file, a partial one after the block's old contents were copied there.
#include "clone.h"
#include "cow.h"
#include "session.h"
#include "chunk.h"

#include "platform/block.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/task.h"

// Block of a snapshot-device sector (the device starts at block 0 of the live device).
static inline unsigned long long virt_blk(struct cow_session *cs, sector_t sector)
{
	return ((unsigned long long)sector * 512) / cs->blk_size;
}

// A block state that a test answers with anything but 0 (-1: out of range) counts as set.
static inline int bit_set(struct sp_bitmap *spbm, unsigned long long blk)
{
	return spbm_check_bit(spbm, blk) != 0;
}

// A block state that could not be kept: fails the session with reason, releases
// session_list_lock (which the caller holds) and ends the bio. May sleep.
static blk_qc_t virt_bit_failed(struct cow_session *cs, struct bio *bio, const char *reason)
{
	invalidate_session(cs, reason);
	up(&session_list_lock);
	bio_endIO(bio, BLK_STS_IOERR);
	return BLK_QC_T_NONE;
}

// Resubmits a bio whose block is busy, yielding first when the task has no write of
// its own waiting in its submission list (the completion it waits for must get to run).
// May sleep.
static blk_qc_t virt_resubmit(struct bio *bio)
{
	if (current_outstanding_writes() == 0)
		io_schedule();
	generic_make_request(bio);
	return BLK_QC_T_NONE;
}

/*
 * The reader's context comes back with the bio: the block's reading bit is released, the
 * bio gets its own completion back and is ended again with the live read's status. The
 * remaining-count is raised first because the bio is ended a second time.
 *
 * Completion context: does not sleep.
 */
void forward_endIO(struct bio *bio)
{
	struct forward_info *fi = (struct forward_info *)bio->bi_private;
	struct cow_session *cs = fi->cs;

	spbm_unset_bit(cs->reading, fi->blk);
	bio->bi_private = fi->private_;
	bio->bi_end_io = fi->end_io;
	kfree(fi);
	atomic_inc(&bio->__bi_remaining);
	bio_endio(bio);
	dec_users(cs);
}

// The caller set blk's reading bit. May sleep.
blk_qc_t _virt_request_forward(struct cow_session *cs, struct gendisk *target_disk, unsigned long long blk,
			       struct bio *bio)
{
	struct forward_info *fi;

	fi = (struct forward_info *)kmalloc(sizeof(*fi), GFP_NOIO);
	if (!fi) {
		printk(KERN_ERR "%s: ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n", VYK_NAME);
		spbm_unset_bit(cs->reading, blk);
		bio_endIO(bio, BLK_STS_IOERR);
		return BLK_QC_T_NONE;
	}
	fi->cs = cs;
	fi->blk = blk;
	fi->end_io = bio->bi_end_io;
	fi->private_ = bio->bi_private;

	/* Device-relative sector to the live disk's. */
	bio->bi_disk = target_disk;
	bio->bi_iter.bi_sector += cs->part.start_sect;
	bio->bi_end_io = forward_endIO;
	bio->bi_private = fi;

	inc_users(cs);
	generic_make_request(bio);
	return BLK_QC_T_NONE;
}

/*
 * The direction is taken before the bio is queued: once queued, the serving thread may
 * complete and free it at any moment.
 *
 * May sleep.
 */
blk_qc_t _virt_request_submit(struct cow_session *cs, unsigned long long blk, struct bio *bio)
{
	int write = op_is_write(bio_op(bio));

	queue_bio_for_io(cs->thread_info, bio);
	if (!write)
		return BLK_QC_T_NONE;

	if (!spbm_set_bit(cs->cowed, blk)) {
		printk(KERN_ERR "%s: ERROR: Failed to set cowed bit on endIO!\n", VYK_NAME);
		invalidate_session(cs, "VIRT SUBMIT COPY BIT");
	}
	cow_copy_done(cs, blk);
	return BLK_QC_T_NONE;
}

// The bio lies within one block. May sleep.
blk_qc_t _virt_request_read(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio)
{
	unsigned long long blk = virt_blk(cs, bio->bi_iter.bi_sector);
	int copying, cowed, reading;

	down(&session_list_lock);
	copying = bit_set(cs->copying, blk);
	cowed = bit_set(cs->cowed, blk);
	reading = bit_set(cs->reading, blk);

	if (!copying && !cowed && !reading) {
		/* Untouched: read the live block, which live writes leave alone meanwhile. */
		if (!spbm_set_bit(cs->reading, blk)) {
			printk(KERN_ERR "%s: ERROR: Read failed to set reading bit %llu\n", VYK_NAME, blk);
			return virt_bit_failed(cs, bio, "VIRT READ BIT");
		}
		up(&session_list_lock);
		return _virt_request_forward(cs, target_disk, blk, bio);
	}
	up(&session_list_lock);

	if (cowed && !reading)
		return _virt_request_submit(cs, blk, bio);

	/* A copy-out or another forwarded read of the block is in flight. */
	return virt_resubmit(bio);
}

// The bio lies within one block. May sleep.
blk_qc_t _virt_request_write(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio)
{
	unsigned long long blk = virt_blk(cs, bio->bi_iter.bi_sector);
	unsigned int spb = cs->blk_size / 512;
	int copying, cowed, reading, whole;

	down(&session_list_lock);
	copying = bit_set(cs->copying, blk);
	cowed = bit_set(cs->cowed, blk);
	reading = bit_set(cs->reading, blk);
	record_change(cs->cts, bio, 1);

	/*
	 * A forwarded read of the block waits like a copy-out: were the block cowed now, a
	 * live write could pass before that read and change what it returns.
	 */
	if (copying || reading) {
		up(&session_list_lock);
		return virt_resubmit(bio);
	}
	if (cowed) {
		up(&session_list_lock);
		return _virt_request_submit(cs, blk, bio);
	}

	whole = bio->bi_iter.bi_sector % spb == 0 && bio->bi_iter.bi_size == cs->blk_size;
	if (!spbm_set_bit(cs->copying, blk)) {
		printk(KERN_ERR "%s: ERROR: Write failed to set copying bit %llu\n", VYK_NAME, blk);
		return virt_bit_failed(cs, bio, whole ? "VIRT FWC COPY BIT" : "VIRT COPYING BIT");
	}
	up(&session_list_lock);

	/* The whole block is replaced: its old contents need no copy. */
	if (whole)
		return _virt_request_submit(cs, blk, bio);

	/* Copy the block out first; the write comes back and is queued behind the copy. */
	if (!cow_block(cs, blk, target_disk)) {
		printk(KERN_ERR "%s: ERROR: Write failed to copy block %llu\n", VYK_NAME, blk);
		invalidate_session(cs, "VIRT WRITE COW");
		bio_endIO(bio, BLK_STS_IOERR);
		return BLK_QC_T_NONE;
	}
	generic_make_request(bio);
	return BLK_QC_T_NONE;
}

// May sleep.
blk_qc_t _virt_request(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio)
{
	if (op_is_write(bio_op(bio)))
		return _virt_request_write(cs, target_disk, bio);
	return _virt_request_read(cs, target_disk, bio);
}

// Chains piece to bio and submits it. May sleep.
static void virt_submit_piece(struct bio *piece, struct bio *bio)
{
	bio_chain(piece, bio);
	generic_make_request(piece);
}

/*
 * Every decision is taken per block, so a bio longer than a block is cut into block-long
 * pieces, and a bio that crosses a block boundary is cut at it; the pieces come back
 * through here, chained to the bio, which completes after all of them.
 *
 * May sleep.
 */
blk_qc_t virt_request(struct request_queue *q, struct bio *bio)
{
	struct blkdev_replica *r;
	struct gendisk *target_disk;
	struct cow_session *cs;
	unsigned int spb, off;
	struct bio *piece;

	(void)q;
	r = get_blkdev_replica(bio->bi_disk ? bio->bi_disk->first_minor : 0);
	if (!r) {
		printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", VYK_NAME);
		goto out_ioerr;
	}
	if (!r->bdev) {
		printk(KERN_ERR "%s: ERROR: clone with no bdev!\n", VYK_NAME);
		goto out_ioerr;
	}
	target_disk = r->bdev->bd_disk;
	if (!target_disk || !target_disk->queue) {
		printk(KERN_ERR "%s: ERROR: could not get target queue for read.\n", VYK_NAME);
		goto out_ioerr;
	}
	cs = r->cs;
	if (!is_valid_session(cs))
		goto out_ioerr;

	/* A bio without data (a flush) has nothing to read or keep: it is done. */
	if (!bio->bi_iter.bi_size) {
		bio_endIO(bio, BLK_STS_OK);
		return BLK_QC_T_NONE;
	}

	spb = cs->blk_size / 512;
	if (bio->bi_iter.bi_size > cs->blk_size) {
		while (bio_sectors(bio) > spb) {
			piece = bio_split(bio, (int)spb, GFP_NOIO, NULL);
			if (!piece)
				goto out_split;
			virt_submit_piece(piece, bio);
		}
		generic_make_request(bio);
		return BLK_QC_T_NONE;
	}

	off = (unsigned int)(bio->bi_iter.bi_sector % spb);
	if (off && off + bio_sectors(bio) > spb) {
		piece = bio_split(bio, (int)(spb - off), GFP_NOIO, NULL);
		if (!piece)
			goto out_split;
		virt_submit_piece(piece, bio);
		generic_make_request(bio);
		return BLK_QC_T_NONE;
	}

	return _virt_request(cs, target_disk, bio);

out_split:
	invalidate_session(cs, "VIRT FILE SPLIT");
out_ioerr:
	bio_endIO(bio, BLK_STS_IOERR);
	return BLK_QC_T_NONE;
}
