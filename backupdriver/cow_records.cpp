// Change records: the producer on the write paths, the global record queue with its two
// flushes, and the commands that deliver the records to the agent.
#include "cow.h"

#include "platform/block.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/uaccess.h"

#include "session.h"

struct list_head record_list = LIST_HEAD_INIT(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
atomic_t records_dropped;
atomic_t cts_losses;
atomic_t cts_losses_reported;
wait_queue_head_t record_list_wait_queue;
kmem_cache_zt *record_cache;

/* ---- allocation ---- */

// May sleep.
kmem_cache_zt *kmem_cache_create_zt(const char *name, size_t size)
{
	return kmem_cache_create(name, (unsigned int)size, 0, SLAB_HWCACHE_ALIGN, NULL);
}

// Callers are on the I/O submission path: the allocation never sleeps, and one failure
// is retried at once. Does not sleep.
void *alloc_common(kmem_cache_zt *cache, size_t size)
{
	void *p;

	if (cache) {
		p = kmem_cache_alloc(cache, GFP_ATOMIC);
		if (!p)
			p = kmem_cache_alloc(cache, GFP_ATOMIC);
	} else {
		p = kmalloc(size, GFP_ATOMIC);
		if (!p)
			p = kmalloc(size, GFP_ATOMIC);
	}
	return p;
}

// Does not sleep.
void free_common(kmem_cache_zt *cache, void *ptr)
{
	if (!ptr)
		return;
	if (cache)
		kmem_cache_free(cache, ptr);
	else
		kfree(ptr);
}

// Does not sleep.
struct change_record *alloc_change_record(void)
{
	return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

// Does not sleep.
void put_change_record(struct change_record *rc)
{
	free_common(record_cache, rc);
}

/* ---- the producer ---- */

// Runs in the submitting task on any number of processors; the caller keeps cts alive
// (see ct_session). Does not sleep.
void record_change(struct ct_session *cts, struct bio *bio, int virt)
{
	struct change_record *rc;
	unsigned long flags;
	unsigned int size;

	if (!cts)
		return;
	if (atomic_read(&cts->missed_write)) {
		printk(KERN_ERR "%s: ERROR: %s Error!\n", VYK_NAME, "record_change");
		return;
	}
	rc = alloc_change_record();
	if (!rc) {
		printk(KERN_ERR "%s: ERROR: %s Error!\n", VYK_NAME, "record_change");
		cts_set_error(cts);
		return;
	}
	memset(rc, 0, sizeof(*rc));
	size = bio->bi_iter.bi_size;
	rc->num_sectors = size / SECTOR_SIZE + (size % SECTOR_SIZE ? 1 : 0);
	if (virt) {
		rc->major = (u64)(s64)bio->bi_disk->major;
		rc->minor = (u64)(s64)bio->bi_disk->first_minor;
		rc->start_sector = bio->bi_iter.bi_sector;
	} else {
		rc->major = MAJOR(cts->dev);
		rc->minor = MINOR(cts->dev);
		rc->start_sector = bio->bi_iter.bi_sector - cts->start_sect;
	}
	rc->cts = cts;

	spin_lock_irqsave(&record_list_lock, flags);
	list_add_tail(&rc->list, &record_list);
	atomic_inc(&record_list_lenght);
	wake_up_interruptible(&record_list_wait_queue);
	spin_unlock_irqrestore(&record_list_lock, flags);
}

/* ---- the flushes ---- */

// Releases every waiting fetch once. Does not sleep.
static void unblock_fetches(void)
{
	atomic_inc(&record_list_unblock);
	wake_up_interruptible(&record_list_wait_queue);
}

// Frees a private list of records. Does not sleep.
static void free_record_list(struct list_head *lh)
{
	struct change_record *rc, *next;

	list_for_each_entry_safe(rc, next, lh, list) {
		list_del(&rc->list);
		put_change_record(rc);
	}
}

// Moves every queued record onto `to`, oldest first; with mark_ranges each record's range
// is disabled (silently) on the way. The ranges are marked under the lock: a queued
// record's range cannot be freed before the record leaves the queue (stop_all_cts
// discards the queue first). With teardown, a queue that held records sets
// records_dropped under the same lock, so every fetch after it answers tracking 0.
// Does not sleep.
static void take_all_records(struct list_head *to, int mark_ranges, int teardown)
{
	struct change_record *rc, *next;
	unsigned long flags;

	spin_lock_irqsave(&record_list_lock, flags);
	if (teardown && !list_empty(&record_list))
		atomic_set(&records_dropped, 1);
	list_for_each_entry_safe(rc, next, &record_list, list) {
		if (mark_ranges && rc->cts && !atomic_xchg(&rc->cts->missed_write, 1))
			atomic_inc(&cts_losses);
		list_move_tail(&rc->list, to);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
}

// Does not sleep.
void safe_flush_changed_records(void)
{
	LIST_HEAD(flushed);

	take_all_records(&flushed, 1, 0);
	unblock_fetches();
	free_record_list(&flushed);
}

// Does not sleep.
void discard_changed_records(void)
{
	LIST_HEAD(discarded);

	take_all_records(&discarded, 0, 1);
	free_record_list(&discarded);
}

// Does not sleep.
void discard_changed_records_of(struct ct_session *cts)
{
	struct change_record *rc, *next;
	unsigned long flags;
	LIST_HEAD(discarded);

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(rc, next, &record_list, list) {
		if (rc->cts == cts) {
			list_move_tail(&rc->list, &discarded);
			atomic_dec(&record_list_lenght);
		}
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
	free_record_list(&discarded);
}

// Does not sleep.
void shutdown_flush_changed_recores(void)
{
	unblock_fetches();
	discard_changed_records();
}

/* ---- delivery ---- */

// The two user record forms differ only in the width of the device numbers.
enum record_form { FORM_V1, FORM_V2 };

// Does not sleep.
static size_t record_form_size(enum record_form form)
{
	return form == FORM_V1 ? sizeof(struct change_record_usr) : sizeof(struct change_record_usr_v2);
}

// Writes rc as entry i of the kernel array cru. Does not sleep.
static void convert_record(struct change_record *rc, void *cru, int i, enum record_form form)
{
	if (form == FORM_V1) {
		struct change_record_usr *u = (struct change_record_usr *)cru + i;

		u->major = (unsigned short)rc->major;
		u->minor = (unsigned short)rc->minor;
		u->start_sector = rc->start_sector;
		u->num_sectors = rc->num_sectors;
	} else {
		struct change_record_usr_v2 *u = (struct change_record_usr_v2 *)cru + i;

		u->major = rc->major;
		u->minor = rc->minor;
		u->start_sector = rc->start_sector;
		u->num_sectors = rc->num_sectors;
	}
}

// The fetch of both forms: waits, takes up to *size records into cru, sets tracking and
// inqueue. The records taken are moved to `taken` (the caller frees them, and can still
// tell which ranges they belonged to). Returns the number taken. May sleep.
static int fetch_changed_records(int size, int *tracking, int *inqueue, void *cru,
				 enum record_form form, struct list_head *taken, int *losses)
{
	struct change_record *rc;
	unsigned long flags;
	int n = 0;

	// A signal ends the wait as if the condition held; what is queued is delivered.
	(void)wait_event_interruptible(record_list_wait_queue,
				       size <= atomic_read(&record_list_lenght) ||
					       atomic_read(&record_list_unblock) != 0);
	atomic_set(&record_list_unblock, 0);
	// Read before the tests: a loss after this point is not covered by this reply.
	*losses = atomic_read(&cts_losses);
	*tracking = any_cts_has_error() ? 0 : 1;
	if (*losses != atomic_read(&cts_losses_reported))
		*tracking = 0;

	spin_lock_irqsave(&record_list_lock, flags);
	while (n < size && !list_empty(&record_list)) {
		rc = list_first_entry(&record_list, struct change_record, list);
		list_move_tail(&rc->list, taken);
		if (rc->cts && atomic_read(&rc->cts->missed_write) == 1)
			*tracking = 0;
		convert_record(rc, cru, n, form);
		atomic_dec(&record_list_lenght);
		n++;
	}
	if (atomic_read(&records_dropped))
		*tracking = 0;
	*inqueue = atomic_read(&record_list_lenght);
	spin_unlock_irqrestore(&record_list_lock, flags);
	return n;
}

// May sleep.
// A reply with tracking 0 reached the agent: the losses counted up to `seen` are reported.
// Does not sleep.
static void cts_losses_delivered(int tracking, int seen)
{
	int cur = atomic_read(&cts_losses_reported);

	if (tracking)
		return;
	// Only forward: a slower fetch that saw fewer losses must not undo a later report.
	while ((int)(seen - cur) > 0) {
		int prev = atomic_cmpxchg(&cts_losses_reported, cur, seen);
		if (prev == cur)
			break;
		cur = prev;
	}
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
	LIST_HEAD(taken);
	int losses;
	int n = fetch_changed_records(crr->size, &crr->tracking, &crr->inqueue, cru, FORM_V1, &taken,
				      &losses);

	cts_losses_delivered(crr->tracking, losses);
	free_record_list(&taken);
	return n;
}

// May sleep.
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
				 struct change_record_usr_v2 *cru)
{
	LIST_HEAD(taken);
	int losses;
	int n = fetch_changed_records(crr->size, &crr->tracking, &crr->inqueue, cru, FORM_V2, &taken,
				      &losses);

	cts_losses_delivered(crr->tracking, losses);
	free_record_list(&taken);
	return n;
}

// Records that could not be handed to the agent are lost: disable the ranges they
// belonged to, so the next fetch reports tracking 0. A range is touched only while it is
// still listed (under session_list_lock), since an unload may have freed it meanwhile.
// May sleep.
static void disable_lost_ranges(struct list_head *taken)
{
	struct ct_session *cts;
	struct change_record *rc;

	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list) {
		list_for_each_entry(rc, taken, list) {
			if (rc->cts == cts) {
				cts_set_error(cts);
				break;
			}
		}
	}
	up(&session_list_lock);
}

// The handler of both forms. The request's layout is the same for both: size, tracking,
// inqueue, the user address of the array. May sleep.
static int get_changed_records(unsigned long arg, enum record_form form)
{
	struct change_recrod_request_v2 crr;
	size_t rec_size = record_form_size(form);
	void *cru = NULL;
	LIST_HEAD(taken);
	int n, losses, ret = -1;

	static_assert(sizeof(struct change_recrod_request) == sizeof(struct change_recrod_request_v2),
		      "both request forms share one layout");

	memset(&crr, 0, sizeof(crr));
	if (copy_from_user(&crr, (const void __user *)arg, sizeof(crr))) {
		printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", VYK_NAME);
		return -1;
	}
	// A negative size is an allocation that cannot succeed; size 0 needs no array.
	if (crr.size < 0 ||
	    (crr.size > 0 && !(cru = kzalloc((size_t)crr.size * rec_size, GFP_KERNEL)))) {
		printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", VYK_NAME);
		return -1;
	}

	n = fetch_changed_records(crr.size, &crr.tracking, &crr.inqueue, cru, form, &taken, &losses);

	if (copy_to_user((void __user *)arg, &crr, sizeof(crr))) {
		printk(KERN_ERR "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
		       VYK_NAME);
		disable_lost_ranges(&taken);
		goto out_free;
	}
	if (crr.size > 0 && copy_to_user((void __user *)crr.cru, cru, (size_t)crr.size * rec_size)) {
		printk(KERN_ERR "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
		       VYK_NAME);
		disable_lost_ranges(&taken);
		goto out_free;
	}
	cts_losses_delivered(crr.tracking, losses);
	ret = n;

out_free:
	free_record_list(&taken);
	kfree(cru);
	return ret;
}

// May sleep.
int handle_ioctlGetChangedRecords(unsigned long arg)
{
	return get_changed_records(arg, FORM_V1);
}

// May sleep.
int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
	return get_changed_records(arg, FORM_V2);
}

// Releases a waiting fetch, or makes the next fetch return at once. Does not sleep.
int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
	(void)arg;
	unblock_fetches();
	return 0;
}

// May sleep.
int handle_ioctlErrorCTS(unsigned long arg)
{
	(void)arg;
	error_all_cts();
	return 0;
}
