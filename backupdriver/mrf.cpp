// Request-function hooking: the hash of the hooked disks' saved request functions, their
// holder, mapping and user counts, and the swap of a disk queue's request function.
#include "mrf.h"

#include "cow.h"
#include "platform/block.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/memory.h"

struct list_head *mrf_hash;
spinlock_t mrf_mapping_lock;

// An unset_mrf waiting for the last user of its record sleeps here. The queue is global, not
// per record: the releasing request function must not touch the record after its decrement.
static wait_queue_head_t mrf_users_wait;
// Number of such waiters; lets the releasing side skip the wake-up on the usual path.
static atomic_t mrf_users_waiters;

int init_mrf_hash(void)
{
	struct list_head *table;
	unsigned long flags;
	int i;

	spin_lock_init(&mrf_mapping_lock);
	init_waitqueue_head(&mrf_users_wait);
	atomic_set(&mrf_users_waiters, 0);

	table = (struct list_head *)kmalloc(MRF_HASH_SIZE * sizeof(*table), GFP_KERNEL);
	if (!table)
		return 0;
	for (i = 0; i < MRF_HASH_SIZE; i++)
		INIT_LIST_HEAD(&table[i]);

	spin_lock_irqsave(&mrf_mapping_lock, flags);
	mrf_hash = table;
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	return 1;
}

void free_mrf_hash(void)
{
	struct list_head *table;
	unsigned long flags;
	int i;

	if (!mrf_hash)
		return;

	spin_lock_irqsave(&mrf_mapping_lock, flags);
	table = mrf_hash;
	mrf_hash = NULL;
	// A record left linked would point into the freed table; leave it unlinked instead.
	for (i = 0; i < MRF_HASH_SIZE; i++)
		while (!list_empty(&table[i]))
			list_del_init(table[i].next);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);

	kfree(table);
}

// The listed record of (major, first minor), or NULL. Caller holds mrf_mapping_lock.
static struct saved_mrf *__find_smrf(unsigned int bucket, int major, int minor)
{
	struct saved_mrf *r;

	if (!mrf_hash)
		return NULL;
	list_for_each_entry(r, &mrf_hash[bucket], list) {
		if (r->major == major && r->minor == minor)
			return r;
	}
	return NULL;
}

// The listed record of the disk, with one user taken when `user` is set, or NULL; with
// `fn`, the record's saved function read under the lock (NULL without a record).
// Does not sleep.
static struct saved_mrf *lookup_smrf(struct gendisk *disk, bool user, make_request_fn **fn = NULL)
{
	struct saved_mrf *r;
	unsigned long flags;
	unsigned int bucket;

	if (!disk) {
		printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", VYK_NAME);
		return NULL;
	}

	bucket = mrf_bucket(disk->major, disk->first_minor);
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	r = __find_smrf(bucket, disk->major, disk->first_minor);
	// Taken under the lock: once unset_mrf has unlinked the record, no new user can appear.
	if (r && user)
		atomic_inc(&r->users);
	if (fn)
		*fn = r ? smrf_mrf(r) : NULL;
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	return r;
}

// For a bio that reaches nothing else through the record; the record itself is not
// touched once the lock is dropped. Does not sleep.
make_request_fn *find_smrf_fn(struct gendisk *disk, bool *found)
{
	make_request_fn *fn = NULL;

	*found = lookup_smrf(disk, false, &fn) != NULL;
	return fn;
}

struct saved_mrf *find_smrf(struct gendisk *disk)
{
	return lookup_smrf(disk, false);
}

struct saved_mrf *find_smrf_user(struct gendisk *disk)
{
	return lookup_smrf(disk, true);
}

void dec_smrf_users(struct saved_mrf *smrf)
{
	if (!smrf)
		return;
	// Nothing of the record may be touched after the decrement: a waiting unset_mrf may
	// return and the record be freed at once.
	if (atomic_dec_and_test(&smrf->users) && atomic_read(&mrf_users_waiters))
		wake_up_all(&mrf_users_wait);
}

// Sleeps until no request function holds a user of the (unlinked) record. May sleep.
static void wait_smrf_users(struct saved_mrf *smrf)
{
	if (!atomic_read(&smrf->users))
		return;
	atomic_inc(&mrf_users_waiters);
	// The waiter count must be visible before users is tested again, or a user leaving
	// just now could miss it and skip the wake-up.
	smp_mb();
	wait_event(mrf_users_wait, atomic_read(&smrf->users) == 0);
	atomic_dec(&mrf_users_waiters);
}

struct saved_mrf *get_smrf(struct gendisk *disk)
{
	struct saved_mrf *r;

	r = find_smrf(disk);
	if (!disk)
		return NULL;

	if (!r) {
		r = (struct saved_mrf *)kzalloc(sizeof(*r), GFP_KERNEL);
		if (!r) {
			printk(KERN_ERR "%s: ERROR: Failed to allocate saved_mrf, size: %lu.\n",
			       VYK_NAME, (unsigned long)sizeof(*r));
			return NULL;
		}
		r->major = disk->major;
		r->minor = disk->first_minor;
		// Unlinked but initialised, so unlinking it again is harmless.
		INIT_LIST_HEAD(&r->list);
	}

	atomic_inc(&r->count);
	return r;
}

void grab_smrf(struct saved_mrf *smrf)
{
	if (smrf)
		atomic_inc(&smrf->count);
}

void put_smrf(struct saved_mrf *smrf)
{
	if (!smrf)
		return;
	if (!atomic_dec_and_test(&smrf->count))
		return;

	if (atomic_read(&smrf->users) > 0) {
		printk(KERN_ERR "%s: ERROR: Freeing of smrf while users, will not allow!\n", VYK_NAME);
		return;
	}
	if (atomic_read(&smrf->mapped) > 0) {
		printk(KERN_ERR "%s: ERROR: Freeing of smrf while mapped, will not allow!\n", VYK_NAME);
		return;
	}
	// Not mapped, hence not linked: no request function can find it any more.
	kfree(smrf);
}

void inc_mapped(struct saved_mrf *smrf)
{
	if (smrf)
		atomic_inc(&smrf->mapped);
}

// Stores the function to hand bios on to; request functions inside the hook may be reading it
// (smrf_mrf) when a listed record's mapping is restarted. Does not sleep.
static void set_smrf_mrf(struct saved_mrf *smrf, make_request_fn *fn)
{
	__atomic_store_n(&smrf->mrf, fn, __ATOMIC_RELEASE);
}

// Puts the record at the head of its bucket unless it is there already. Does not sleep.
static void link_smrf(struct saved_mrf *smrf)
{
	unsigned int bucket = mrf_bucket(smrf->major, smrf->minor);
	struct saved_mrf *r;
	unsigned long flags;

	spin_lock_irqsave(&mrf_mapping_lock, flags);
	if (mrf_hash) {
		list_for_each_entry(r, &mrf_hash[bucket], list) {
			if (r == smrf)
				goto out_unlock;
		}
		list_add(&smrf->list, &mrf_hash[bucket]);
	}
out_unlock:
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF)
{
	make_request_fn *cur;
	struct request_queue *q;
	struct gendisk *disk;
	unsigned long flags;
	int ret = 1;

	if (!smrf) {
		printk(KERN_ERR "%s: ERROR: Starting mapping with no smrf!\n", VYK_NAME);
		return 1;
	}
	if (!newMRF) {
		printk(KERN_ERR "%s: ERROR: Starting mappig to NULL!.\n", VYK_NAME);
		return 1;
	}
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: Can not start mapping: No block device!\n", VYK_NAME);
		return 1;
	}
	// The hook sits on the whole disk's queue, which the partitions' bios reach too.
	if (bdev->bd_contains && bdev->bd_contains != bdev) {
		printk(KERN_INFO "%s: INFO: Using parent block device for mapping.\n", VYK_NAME);
		bdev = bdev->bd_contains;
	}
	// The caller's reference keeps the block device, not its disk: hold the disk (and its
	// queue) for the duration through an open, which a disk being removed refuses.
	if (blkdev_get(bdgrab(bdev), FMODE_READ, NULL)) {
		printk(KERN_ERR "%s: ERROR: Can not start mapping: No disk!\n", VYK_NAME);
		return 1;
	}
	disk = bdev->bd_disk;
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: Can not start mapping: No disk!\n", VYK_NAME);
		goto out_close;
	}
	q = disk->queue;
	if (!q) {
		printk(KERN_ERR "%s: ERROR: Can not start mapping: No queue!\n", VYK_NAME);
		goto out_close;
	}
	if (disk->major != smrf->major || disk->first_minor != smrf->minor)
		printk(KERN_WARNING "%s: INFO: Starting mapping MRF with mismatched device numbers "
		       "(%llu,%llu) -> (%d,%d).\n", VYK_NAME, (unsigned long long)disk->major,
		       (unsigned long long)disk->first_minor, smrf->major, smrf->minor);

	// Point of no return. The record goes into the table before the queue's function is
	// swapped: a bio that enters the hook must find it, or the hook would give the disk up.
	// And it must find it with the function to hand on to, so an unlisted record gets the
	// queue's present function first (unless that already is the hook); the swap below
	// stores it again under the queue's lock, in case it changed meanwhile.
	if (atomic_read(&smrf->mapped) == 0) {
		cur = __atomic_load_n(&q->make_request_fn, __ATOMIC_RELAXED);
		if (cur != newMRF)
			set_smrf_mrf(smrf, cur);
	}
	link_smrf(smrf);

	spin_lock_irqsave(q->queue_lock, flags);
	if (q->make_request_fn == newMRF) {
		printk(KERN_INFO "%s: INFO: Mapping unchanged.\n", VYK_NAME);
	} else {
		if (atomic_read(&smrf->mapped) == 0) {
			printk(KERN_INFO "%s: INFO: Starting mapping.\n", VYK_NAME);
		} else {
			if (smrf->omrf != newMRF)
				printk(KERN_WARNING "%s: INFO: New mapping differs from old!\n", VYK_NAME);
			printk(KERN_INFO "%s: INFO: Restarting mapping.\n", VYK_NAME);
		}
		set_smrf_mrf(smrf, q->make_request_fn);
		q->make_request_fn = newMRF;
		smrf->omrf = newMRF;
	}
	spin_unlock_irqrestore(q->queue_lock, flags);

	atomic_inc(&smrf->mapped);
	ret = 0;
out_close:
	blkdev_put(bdev, FMODE_READ);
	return ret;
}

void bdev_flush_all(struct gendisk *disk)
{
	struct block_device *bdev;
	int minor;

	printk(KERN_INFO "%s: INFO: Flushing devices (%llu,%llu)->(%llu)\n", VYK_NAME,
	       (unsigned long long)disk->major, (unsigned long long)disk->first_minor,
	       (unsigned long long)(disk->first_minor + disk->minors - 1));
	// Every possible minor: a partition without a block device is simply skipped.
	for (minor = disk->first_minor; minor < disk->first_minor + disk->minors; minor++) {
		bdev = bdget(MKDEV(disk->major, minor));
		if (!bdev)
			continue;
		fsync_bdev(bdev);
		bdput(bdev);
	}
	printk(KERN_INFO "%s: INFO: Done flushing devices.\n", VYK_NAME);
}

int unset_mrf(struct saved_mrf *smrf)
{
	struct block_device *bdev;
	struct request_queue *q;
	struct gendisk *disk;
	unsigned long flags;
	int ret = 0;

	if (!smrf)
		return 0;
	if (atomic_dec_return(&smrf->mapped) > 0)
		return 0;

	printk(KERN_INFO "%s: INFO: Stopping mapping (%d,%d).\n", VYK_NAME, smrf->major, smrf->minor);

	bdev = bdget(MKDEV(smrf->major, smrf->minor));
	if (!bdev) {
		printk(KERN_WARNING "%s: INFO: Could not find (%d,%d) for unmapping!\n", VYK_NAME,
		       smrf->major, smrf->minor);
		goto out_unlink;
	}
	// The reference keeps the block device, not its disk: hold the disk (and its queue)
	// through an open. A disk being removed refuses it, and is then as good as offline.
	if (blkdev_get(bdev, FMODE_READ, NULL)) { // drops the reference on failure
		printk(KERN_WARNING "%s: INFO: Device (%d,%d) is offline.\n", VYK_NAME, smrf->major,
		       smrf->minor);
		ret = 1;
		goto out_unlink;
	}
	disk = bdev->bd_disk;
	if (!disk) {
		printk(KERN_WARNING "%s: INFO: Device (%d,%d) is offline.\n", VYK_NAME, smrf->major,
		       smrf->minor);
		ret = 1;
		goto out_close;
	}
	q = disk->queue;
	if (!q) {
		printk(KERN_ERR "%s: ERROR: Could not get device queue for (%d,%d)!\n", VYK_NAME,
		       smrf->major, smrf->minor);
		ret = 1;
		goto out_close;
	}

	spin_lock_irqsave(q->queue_lock, flags);
	if (q->make_request_fn == smrf->omrf)
		q->make_request_fn = smrf->mrf;
	else
		printk(KERN_INFO "%s: INFO: Not resetting mapping because mapping has changed on "
		       "device (%d,%d)!\n", VYK_NAME, smrf->major, smrf->minor);
	spin_unlock_irqrestore(q->queue_lock, flags);

	// Still listed while flushing: a foreign function left in place may hand the flush's
	// bios to our hook, which must find its record.
	bdev_flush_all(disk);

out_close:
	blkdev_put(bdev, FMODE_READ); // and the reference
out_unlink:
	// On every path on which mapped reached 0, so that put_smrf never frees a record that
	// the table still reaches.
	spin_lock(&mrf_mapping_lock);
	list_del_init(&smrf->list);
	spin_unlock(&mrf_mapping_lock);
	// Request functions that found the record before the unlink may still pass bios on
	// through it; the callers free what those use once this returns.
	wait_smrf_users(smrf);
	return ret;
}
