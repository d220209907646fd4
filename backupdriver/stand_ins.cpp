// Weak stand-ins for the write hook and the snapshot-device table, used until their own
// files are built: the hook only passes bios on, the table only hands out numbers.
#include "cow.h"

#include "platform/block.h"
#include "platform/log.h"
#include "platform/sync.h"

#include "clone.h"
#include "mrf.h"
#include "session.h"

__attribute__((weak)) int cow_check_blk_size(unsigned int blk_size)
{
	// A power of two shares no bit with the number below it: 4096 & 4095 is 0 and passes, while
	// 1536 & 1535 is 1024 and is refused.
	if (blk_size < 512 || blk_size > 4096 || (blk_size & (blk_size - 1))) {
		printk(KERN_ERR "%s: ERROR: Block size %u is not supported.\n", VYK_NAME, blk_size);
		return 1;
	}
	return 0;
}

__attribute__((weak)) void stop_io_threads(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;

	if (!ti || !ti->io_threads[0])
		return;
	// Raised before the wake-up, so a woken thread can already see the stop count.
	atomic_inc(&ti->io_threads_stop);
	if (atomic_read(&ti->io_threads[0]->started) > 0)
		wake_up(&ti->io_threads[0]->io_wait);
}

__attribute__((weak)) blk_qc_t cow_request(struct request_queue *q, struct bio *bio)
{
	struct saved_mrf *smrf = find_smrf_user(bio->bi_disk);
	blk_qc_t ret;

	if (!smrf)
		return generic_make_request(bio);
	// The result is kept in a local so that smrf is not touched after its user count is dropped.
	ret = smrf_mrf(smrf)(q, bio);
	dec_smrf_users(smrf);
	return ret;
}

__attribute__((weak)) blk_qc_t virt_request(struct request_queue *q, struct bio *bio)
{
	(void)q;
	// Ends the bio with an error, so its submitter gets a completion instead of waiting forever.
	bio_io_error(bio);
	return BLK_QC_T_NONE;
}

static bool stand_in_used[256]; // under workLock

// Returns the lowest free number without reserving it, so workLock must stay held until the caller
// marks it. With 1 and 2 taken it gives 3; 256 means all are taken.
__attribute__((weak)) int next_replica(void)
{
	int i;

	for (i = 1; i < 256; i++)
		if (!stand_in_used[i])
			return i;
	return 256;
}

__attribute__((weak)) int blkdev_clone(u32 dev, struct cow_session *cs, make_request_fn *mrf)
{
	int id = next_replica();

	(void)dev;
	(void)cs;
	(void)mrf;
	if (id > 255)
		return -12;
	stand_in_used[id] = true;
	return id;
}

__attribute__((weak)) int blkdev_unclone(int clone_id)
{
	// Ignores 0 and out-of-range ids, such as the -12 of a failed blkdev_clone.
	if (clone_id > 0 && clone_id < 256)
		stand_in_used[clone_id] = false;
	return 0;
}

// Leaves the number taken; blkdev_unclone is what frees it.
__attribute__((weak)) int blkdev_shutdown(int clone_id)
{
	(void)clone_id;
	return 0;
}
