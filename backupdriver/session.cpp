// The session registry: lookups by id and by bio, user counts, release of a session record;
// change-tracking ranges: their list, lookups, missed-writes flag and release at unload.
#include <cstdio>

#include "session.h"

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/task.h"

#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "mrf.h"

struct list_head session_list_head = LIST_HEAD_INIT(session_list_head);
int session_count;
struct semaphore session_list_lock;
struct list_head ct_list_head = LIST_HEAD_INIT(ct_list_head);
struct list_head ct_retired_head = LIST_HEAD_INIT(ct_retired_head);

/* ---- registry and lookup ---- */

// Does the range of nr sectors from start hold sector? The first sector past the range is
// not the range's: it belongs to the next partition, whose writes must be copied and
// recorded for that partition. Does not sleep.
static int range_holds(sector_t start, sector_t nr, sector_t sector)
{
	return start <= sector && sector < start + nr;
}

// Does the session's device range hold the bio's start sector? Does not sleep.
static int session_matches_bio(struct cow_session *cs, struct bio *bio)
{
	struct gendisk *disk = bio->bi_disk;
	sector_t sector = bio->bi_iter.bi_sector;

	if (!disk)
		return 0;
	return (int)MAJOR(cs->dev) == disk->major && cs->first_minor == disk->first_minor &&
	       range_holds(cs->part.start_sect, cs->part.nr_sects, sector);
}

// Does the bio's range, [start sector, last sector], meet the sectors start .. start + nr - 1
// of the disk (major, first_minor)? A bio without data counts as its start sector. Does not
// sleep.
static int bio_meets_range(struct bio *bio, int major, int first_minor, sector_t start,
			   sector_t nr)
{
	struct gendisk *disk = bio->bi_disk;
	sector_t sector = bio->bi_iter.bi_sector;
	sector_t nsect = bio->bi_iter.bi_size >> 9;
	sector_t last = nsect ? sector + nsect - 1 : sector;

	if (!disk || disk->major != major || disk->first_minor != first_minor)
		return 0;
	return sector < start + nr && start <= last;
}

// Caller holds session_list_lock or workLock. Does not sleep.
struct cow_session *get_cow_session_by_id(int id)
{
	struct cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list)
		if (cs->clone_id == id)
			return cs;
	return NULL;
}

// Caller holds session_list_lock. Does not sleep.
struct cow_session *get_cow_session(struct bio *bio)
{
	struct cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list)
		if (session_matches_bio(cs, bio) && !is_error(cs))
			return cs;
	return NULL;
}

// Appends a node for cs to lh; 1 when it was added, 0 (logged) when no node could be had.
// May sleep.
static int collect_session(struct cow_session *cs, struct list_head *lh)
{
	struct session_node *sn = get_session_node(cs);

	if (!sn) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", VYK_NAME);
		return 0;
	}
	list_add_tail(&sn->list, lh);
	return 1;
}

// Caller holds session_list_lock. May sleep (NOIO allocation).
sector_t get_cow_sessions(struct bio *bio, struct list_head *lh)
{
	struct cow_session *cs;
	sector_t n = 0;

	// Every session whose range the bio meets, not only the one holding its start sector:
	// a write of the whole disk that runs into a partition must have the partition's
	// blocks copied too.
	list_for_each_entry(cs, &session_list_head, list) {
		if (!bio_meets_range(bio, (int)MAJOR(cs->dev), cs->first_minor,
				     cs->part.start_sect, cs->part.nr_sects) ||
		    is_error(cs) || is_shutdown(cs))
			continue;
		if (collect_session(cs, lh))
			n++;
		else
			// The write would pass this session without its blocks copied: the
			// snapshot can no longer be trusted, so it is failed rather than left wrong.
			invalidate_session(cs, "COW_REQ SESSION NODE");
	}
	return n;
}

// Caller holds session_list_lock. May sleep (NOIO allocation).
int get_all_sessions(struct list_head *lh)
{
	struct cow_session *cs;
	int n = 0;

	list_for_each_entry(cs, &session_list_head, list)
		n += collect_session(cs, lh);
	return n;
}

// Needs no lock: every node holds its session. Does not sleep.
void put_cow_sessions(struct list_head *lh)
{
	struct session_node *sn, *next;

	list_for_each_entry_safe(sn, next, lh, list) {
		list_del(&sn->list);
		put_session_node(sn);
	}
}

// The caller may be inside a request function: the allocation must not start block I/O
// itself, and a failure is retried once at once. May sleep.
struct session_node *get_session_node(struct cow_session *cs)
{
	struct session_node *sn = (struct session_node *)kmalloc(sizeof(*sn), GFP_NOIO);

	if (!sn)
		sn = (struct session_node *)kmalloc(sizeof(*sn), GFP_NOIO);
	if (!sn)
		return NULL;
	inc_users(cs);
	sn->cs = cs;
	INIT_LIST_HEAD(&sn->list);
	return sn;
}

// Does not sleep.
void put_session_node(struct session_node *sn)
{
	if (!sn)
		return;
	if (sn->cs)
		dec_users(sn->cs);
	sn->cs = NULL;
	kfree(sn);
}

/* ---- users ---- */

// Any context: users are given back from bio completion.
void inc_users(struct cow_session *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	cs->cs_users++;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

// Any context. A count of 0 stays 0.
void dec_users(struct cow_session *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	if (cs->cs_users > 0)
		cs->cs_users--;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

// Any context.
u64 get_users(struct cow_session *cs)
{
	unsigned long flags;
	u64 users;

	spin_lock_irqsave(&cs->users_lock, flags);
	users = cs->cs_users;
	spin_unlock_irqrestore(&cs->users_lock, flags);
	return users;
}

/* ---- the record ---- */

// May sleep.
struct cow_session *alloc_cow_session(void)
{
	struct cow_session *cs = (struct cow_session *)kzalloc(sizeof(*cs), GFP_KERNEL);

	if (cs) {
		spin_lock_init(&cs->users_lock);
		init_waitqueue_head(&cs->copy_wait);
		atomic_set(&cs->copy_waiters, 0);
	}
	return cs;
}

// Releases in a fixed order, each member only when present, each pointer cleared after
// its object is gone; the smrf is given back before the bdev reference so the saved
// record is never left pointing at a device nobody holds. May sleep.
void put_cow_session(struct cow_session *cs)
{
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: %s: cs == NULL!\n", VYK_NAME, "put_cow_session");
		return;
	}
	if (cs->errorMsg) {
		kfree(cs->errorMsg);
		cs->errorMsg = NULL;
	}
	if (cs->thread_info) {
		free_io_thread_info(cs->thread_info); // its one io_thread first, then the set
		cs->thread_info = NULL;
	}
	if (cs->snap_info) {
		kfree(cs->snap_info);
		cs->snap_info = NULL;
	}
	if (cs->other_info) {
		kfree(cs->other_info);
		cs->other_info = NULL;
	}
	if (cs->smrf) {
		put_smrf(cs->smrf);
		cs->smrf = NULL;
	}
	if (cs->copying) {
		free_spbm(cs->copying);
		cs->copying = NULL;
	}
	if (cs->cowed) {
		free_spbm(cs->cowed);
		cs->cowed = NULL;
	}
	if (cs->reading) {
		free_spbm(cs->reading);
		cs->reading = NULL;
	}
	if (cs->em) {
		free_extent_map(cs->em);
		cs->em = NULL;
	}
	if (cs->bdev) {
		bdput(cs->bdev);
		cs->bdev = NULL;
	}
	kfree(cs);
}

/* ---- predicates: atomics read or raised without a lock; any context ---- */

void set_close_files(struct cow_session *cs)
{
	atomic_inc(&cs->close_files);
}

int close_files(struct cow_session *cs)
{
	return atomic_read(&cs->close_files) != 0;
}

int is_error(struct cow_session *cs)
{
	return atomic_read(&cs->error) != 0;
}

int is_shutdown(struct cow_session *cs)
{
	return atomic_read(&cs->sd) != 0;
}

int is_valid_session(struct cow_session *cs)
{
	return !is_shutdown(cs) && !is_error(cs);
}

// Any context. The text and the flag change together under users_lock, so the first
// failure keeps one whole text and the error query, which reads it under the same lock,
// never sees a part of it. Does not sleep.
void invalidate_session(struct cow_session *cs, const char *errorMsg)
{
	unsigned long flags;

	if (!cs || atomic_read(&cs->error))
		return;
	spin_lock_irqsave(&cs->users_lock, flags);
	if (!atomic_read(&cs->error)) {
		if (cs->errorMsg && errorMsg)
			strncpy(cs->errorMsg, errorMsg, COW_ERROR_MSG_LEN);
		atomic_set(&cs->error, 1);
	}
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

// Any context.
void get_session_error_text(struct cow_session *cs, char *buf)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	strncpy(buf, cs->errorMsg, COW_ERROR_MSG_LEN);
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

// The snapshot device counts the agent's own opens apart from everyone else's. Does not sleep.
int is_tev_process(void)
{
	return strncmp(current->comm, "tev", 3) == 0;
}

// Does not sleep.
void calcTimeDiff(struct timespec64 *start, struct timespec64 *end, struct timespec64 *timeDiff)
{
	memset(timeDiff, 0, sizeof(*timeDiff));
	timeDiff->tv_sec = end->tv_sec - start->tv_sec;
	timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
	if (timeDiff->tv_nsec < 0) {
		timeDiff->tv_nsec += 1000000000L;
		timeDiff->tv_sec -= 1;
	}
}

/* ---- change-tracking ranges ---- */

// May sleep.
struct ct_session *alloc_cts_session(void)
{
	return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

// Does not sleep.
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts)
{
	if (!cs || !cts)
		return;
	cts->dev = cs->dev;
	cts->major = cs->major;
	cts->first_minor = cs->first_minor;
	cts->start_sect = cs->part.start_sect;
	cts->nr_sects = cs->part.nr_sects;
	atomic_set(&cts->missed_write, 0);
	atomic_set(&cts->started, 0);
	atomic_set(&cts->reset, 0);
}

// Caller holds workLock and session_list_lock. The append publishes a fully linked
// entry, so lock-free readers of the list see the old or the new list.
void start_cts(struct ct_session *cts)
{
	if (!cts || atomic_read(&cts->started))
		return;
	if (!atomic_read(&cts->reset))
		list_add_tail(&cts->list, &ct_list_head);
	atomic_set(&cts->started, 1);
}

// Does not sleep.
void cts_set_error(struct ct_session *cts)
{
	if (!cts)
		return;
	printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", VYK_NAME, cts->major,
	       cts->first_minor, (unsigned long long)cts->start_sect,
	       (unsigned long long)cts->nr_sects);
	atomic_set(&cts->missed_write, 1);
	atomic_inc(&cts_losses);
}

// Does not sleep.
void cts_clear_error(struct ct_session *cts)
{
	if (cts)
		atomic_set(&cts->missed_write, 0);
}

// The walks below run in command context beside an unload that frees the records;
// session_list_lock, under which stop_all_cts unlinks them, keeps them alive. May sleep.
int any_cts_has_error(void)
{
	struct ct_session *cts;
	int err = 0;

	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list) {
		if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
			err = 1;
			break;
		}
	}
	up(&session_list_lock);
	return err;
}

// May sleep.
void error_all_cts(void)
{
	struct ct_session *cts;

	down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list)
		if (atomic_read(&cts->started))
			cts_set_error(cts);
	up(&session_list_lock);
}

// May sleep.
void clear_all_cts(void)
{
	struct cow_session *cs;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
		if (cs->cts && !atomic_xchg(&cs->cts->missed_write, 1))
			atomic_inc(&cts_losses);
	up(&session_list_lock);
}

// Caller holds workLock and every snapshot session is stopped. First every mapping is
// released (outside session_list_lock: the last one flushes the disk's devices through
// the block layer), then the records are unlinked under session_list_lock, so no request
// function can find or still hold one, then the queued change records that point to them
// are discarded; only then are the records given back and freed. May sleep.
void stop_all_cts(void)
{
	struct ct_session *cts, *next;
	LIST_HEAD(doomed);

	list_for_each_entry(cts, &ct_list_head, list) {
		if (atomic_xchg(&cts->mapped, 0))
			unset_mrf(cts->smrf);
	}

	down(&session_list_lock);
	list_splice_init(&ct_list_head, &doomed);
	up(&session_list_lock);

	discard_changed_records();

	// Records kept aside after failed starts: their disks are unhooked by now.
	list_splice_init(&ct_retired_head, &doomed);

	list_for_each_entry_safe(cts, next, &doomed, list) {
		list_del(&cts->list);
		if (cts->smrf) {
			put_smrf(cts->smrf);
			cts->smrf = NULL;
		}
		kfree(cts);
	}
}

// Caller holds session_list_lock. Does not sleep.
struct ct_session *get_cts_session_bio(struct bio *bio)
{
	struct gendisk *disk = bio->bi_disk;
	sector_t sector = bio->bi_iter.bi_sector;
	struct ct_session *cts;

	if (!disk)
		return NULL;
	list_for_each_entry(cts, &ct_list_head, list) {
		if (cts->major == disk->major && cts->first_minor == disk->first_minor &&
		    range_holds(cts->start_sect, cts->nr_sects, sector))
			return atomic_read(&cts->missed_write) ? NULL : cts;
	}
	return NULL;
}

// Caller holds session_list_lock. Does not sleep.
void cts_disable_spanned(struct bio *bio)
{
	sector_t sector = bio->bi_iter.bi_sector;
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list) {
		if (range_holds(cts->start_sect, cts->nr_sects, sector))
			continue;
		if (bio_meets_range(bio, cts->major, cts->first_minor, cts->start_sect, cts->nr_sects) &&
		    !atomic_read(&cts->missed_write))
			cts_set_error(cts);
	}
}

// Caller holds workLock or session_list_lock. Does not sleep.
struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list)
		if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
		    cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
			return cts;
	return NULL;
}

// Caller holds workLock, not session_list_lock. May sleep.
void cts_replace_smrf(struct ct_session *cts, struct saved_mrf *smrf)
{
	printk(KERN_INFO "%s: INFO: Found old chage tracking with stale smrf!\n", VYK_NAME);
	printk(KERN_INFO "%s: INFO: Attempting to unmapp stale smrf!\n", VYK_NAME);
	// Only a mapping the record really holds is given back; clearing mapped makes the
	// next start take a mapping of the new saved record, so the disk stays hooked for
	// change tracking after that session ends.
	if (atomic_xchg(&cts->mapped, 0))
		unset_mrf(cts->smrf);
	if (cts->smrf)
		put_smrf(cts->smrf);
	cts_set_error(cts);
	cts->smrf = smrf;
	grab_smrf(smrf);
}

// Caller holds workLock and session_list_lock. Does not sleep.
void cts_start_mapping(struct ct_session *cts)
{
	if (!cts)
		return;
	if (atomic_cmpxchg(&cts->mapped, 0, 1) == 0)
		inc_mapped(cts->smrf);
	cts_clear_error(cts);
	start_cts(cts);
}

// Caller holds workLock. A record is mapped only by the start that also starts it, so an
// unstarted one holds no mapping. May sleep.
int free_cts_session(struct ct_session *cts)
{
	if (!cts || atomic_read(&cts->started))
		return 0;
	if (cts->smrf) {
		put_smrf(cts->smrf);
		cts->smrf = NULL;
	}
	kfree(cts);
	return 1;
}

/* ---- creation ---- */

// May sleep.
void lock_bdev(struct block_device *bdev)
{
	mutex_lock(&bdev->bd_fsfreeze_mutex);
}

// Does not sleep.
void unlock_bdev(struct block_device *bdev)
{
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

// Does not sleep.
static int field_terminated(const char *field, size_t size)
{
	return memchr(field, 0, size) != NULL;
}

// Copies the request's names into oi; the backing file gets the suffix and the number n,
// cut to fit its field. -EINVAL, nothing copied, when a text field of the request has no
// terminating zero within it. Does not sleep.
static int fill_other_info(struct other_info *oi, const struct snap_shot_request *ssr, int n)
{
	const size_t room = sizeof(oi->backing_file) - 1;
	char suffix[32];
	size_t len, slen;

	if (!field_terminated(ssr->device_name, sizeof(ssr->device_name)) ||
	    !field_terminated(ssr->device_path, sizeof(ssr->device_path)) ||
	    !field_terminated(ssr->backing_file, sizeof(ssr->backing_file)) ||
	    !field_terminated(ssr->backing_dev, sizeof(ssr->backing_dev)))
		return -EINVAL;
	static_assert(sizeof(oi->device_name) == sizeof(ssr->device_name), "same field sizes");
	static_assert(sizeof(oi->device_path) == sizeof(ssr->device_path), "same field sizes");
	static_assert(sizeof(oi->backing_device) == sizeof(ssr->backing_dev), "same field sizes");
	strcpy(oi->device_name, ssr->device_name);
	// "%s.cow_vyk%d", cut to 4095 characters and the zero when the name is too long.
	slen = (size_t)snprintf(suffix, sizeof(suffix), ".cow_vyk%d", n);
	len = min_t(size_t, strlen(ssr->backing_file), room);
	memcpy(oi->backing_file, ssr->backing_file, len);
	slen = min_t(size_t, slen, room - len);
	memcpy(oi->backing_file + len, suffix, slen);
	oi->backing_file[len + slen] = '\0';
	strcpy(oi->device_path, ssr->device_path);
	strcpy(oi->backing_device, ssr->backing_dev);
	return 0;
}

// The device numbers of a request that form a device number: a major of 12 bits and a
// minor of 20. Anything larger would wrap into another device's number. Does not sleep.
static int request_dev_valid(const struct snap_shot_request *ssr)
{
	return ssr->major >= 0 && ssr->major <= (int)(0xFFFFFFFFu >> MINORBITS) && ssr->minor >= 0 &&
	       (unsigned int)ssr->minor <= MINORMASK;
}

// Caller holds workLock. May sleep.
struct cow_session *new_cow_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs;
	struct block_device *bdev;
	struct super_block *sb;
	struct ct_session *cts;
	unsigned long long bits;
	unsigned int blk_size;
	u32 dev;
	int n;

	// A request whose numbers do not form a device number names no device.
	if (!request_dev_valid(ssr))
		return NULL;
	dev = MKDEV(ssr->major, ssr->minor);

	/* 1. The number the start will give the snapshot device, for the backing-file name. */
	n = next_replica();

	/* 2. */
	bdev = bdget(dev);
	if (!bdev) {
		printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d).\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		return NULL;
	}

	/* 3. Only a device with a mounted file system can be snapshotted. */
	lock_bdev(bdev);
	sb = get_super(bdev);
	if (!sb) {
		unlock_bdev(bdev);
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		bdput(bdev);
		return NULL;
	}
	blk_size = (unsigned int)sb->s_blocksize;
	drop_super(sb);
	unlock_bdev(bdev);
	if (cow_check_blk_size(blk_size)) {
		bdput(bdev);
		return NULL;
	}

	/* 4. */
	cs = alloc_cow_session();
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		bdput(bdev);
		return NULL;
	}
	// Owned from here on: the clean-up gives it back through the session.
	cs->bdev = bdev;

	/* 5.-8. */
	cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
	if (!cs->errorMsg) {
		printk(KERN_ERR "%s: ERROR: could not allocate error message storage!\n", VYK_NAME);
		goto out_cleanup;
	}
	cs->thread_info = alloc_io_thread_info();
	if (!cs->thread_info) {
		printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n",
		       VYK_NAME, MAJOR(dev), MINOR(dev));
		goto out_cleanup;
	}
	cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
	if (!cs->snap_info) {
		printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		goto out_cleanup;
	}
	cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
	if (!cs->other_info) {
		printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n",
		       VYK_NAME, MAJOR(dev), MINOR(dev));
		goto out_cleanup;
	}

	/* 9. The device's range on its disk: its own partition record, else the whole disk's. */
	if (!bdev->bd_disk) {
		printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n",
		       VYK_NAME, MAJOR(dev), MINOR(dev));
		printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		goto out_cleanup;
	}
	cs->part = bdev->bd_part ? *bdev->bd_part : bdev->bd_disk->part0;

	/* 10. */
	cs->dev = dev;
	cs->major = bdev->bd_disk->major;
	cs->first_minor = bdev->bd_disk->first_minor;
	cs->blk_size = blk_size;
	cs->chunk_len = 131072 / blk_size;

	/* 11. The saved record hooked on the disk now, or a new unhooked one. */
	cs->smrf = get_smrf(bdev->bd_disk);
	if (!cs->smrf) {
		printk(KERN_ERR "%s: ERROR: Could not get smrf for device!\n", VYK_NAME);
		goto out_cleanup;
	}

	/* 12. */
	cs->hw_sector_size = bdev_physical_block_size(bdev);

	/* 13. */
	if (fill_other_info(cs->other_info, ssr, n))
		goto out_cleanup;

	/* 14. */
	sema_init(&cs->em_lock, 1);
	if (!init_extent_map(&cs->em)) {
		printk(KERN_ERR "%s: ERROR: could not create em for (%d,%d).\n", VYK_NAME, MAJOR(dev),
		       MINOR(dev));
		goto out_cleanup;
	}

	/* 15. One bit per block, and one more for the block holding the sector after the end. */
	bits = (unsigned long long)cs->part.nr_sects * SECTOR_SIZE / blk_size + 1;
	if (init_spbm(&cs->copying, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create copying spbm for (%d,%d).\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		goto out_cleanup;
	}
	if (init_spbm(&cs->cowed, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create cowed spbm for (%d,%d).\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		goto out_cleanup;
	}
	if (init_spbm(&cs->reading, bits)) {
		printk(KERN_ERR "%s: ERROR: could not create reading spbm for (%d,%d).\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		goto out_cleanup;
	}

	/* 16. (17: the rest of thread_info was set up by alloc_io_thread_info.) */
	if (!new_io_threads(cs->thread_info->io_threads)) {
		printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n", VYK_NAME,
		       MAJOR(dev), MINOR(dev));
		goto out_cleanup;
	}

	/* 18., 19. */
	cs->bfree = ssr->bfree;
	atomic_set(&cs->sd, 0);
	cs->cs_users = 0;
	atomic_set(&cs->error, 0);
	memset(cs->errorMsg, 0, COW_ERROR_MSG_LEN);
	cs->mode = ssr->mode;

	/* 20. Change tracking: the record of the same range if there is one, else a new one. */
	if (cs->mode & CHANGE_TRACKING) {
		cts = get_cts_session_cs(cs);
		if (cts) {
			// Point of no return: a found record with a stale saved record is moved
			// to this disk's record; nothing below can fail.
			if (cts->smrf != cs->smrf)
				cts_replace_smrf(cts, cs->smrf);
		} else {
			cts = alloc_cts_session();
			if (!cts) {
				printk(KERN_ERR "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n",
				       VYK_NAME, MAJOR(dev), MINOR(dev));
				goto out_cleanup;
			}
			populate_cts_cs(cs, cts);
			INIT_LIST_HEAD(&cts->list);
			cts->smrf = cs->smrf;
			grab_smrf(cts->smrf);
			atomic_set(&cts->mapped, 0);
			cs->cts_new = 1;
		}
		cs->cts = cts;
	}

	/* 21. */
	cs->set_mrf = 0;
	return cs;

out_cleanup:
	cs->bdev = NULL;
	bdput(bdev);
	put_cow_session(cs);
	return NULL;
}

/* ---- start and stop ---- */

// Takes the session out of the registry. Caller holds workLock. May sleep.
static void unregister_session(struct cow_session *cs)
{
	down(&session_list_lock);
	list_del_init(&cs->list);
	up(&session_list_lock);
}

// Re-enables, maps and lists the session's range, noting what that changed for an undo.
// Caller holds workLock and session_list_lock. Does not sleep.
static void cts_take_for_start(struct cow_session *cs)
{
	struct ct_session *cts = cs->cts;

	cs->cts_was_off = atomic_read(&cts->missed_write) != 0;
	cs->cts_mapped = atomic_read(&cts->mapped) == 0;
	cs->cts_listed = !atomic_read(&cts->started) && !atomic_read(&cts->reset);
	cts_start_mapping(cts);
}

// Caller holds workLock. May sleep.
int start_cow_session(struct cow_session *cs)
{
	struct timespec64 freezeTime, afterFreezeTime, thawTime, diff;
	struct super_block *sb;
	struct ct_session *cts = cs->cts;
	unsigned int maj = MAJOR(cs->dev), min = MINOR(cs->dev);
	int ret, id;

	/* 1., 2. */
	if (!cs->bdev) {
		printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", VYK_NAME,
		       maj, min);
		return 1;
	}
	if (!cs->smrf) {
		printk(KERN_ERR "%s: ERROR: could not get smrf for device (%d,%d).\n", VYK_NAME, maj, min);
		return 1;
	}

	/* 3. The file system found at creation may have gone since. */
	sb = get_super(cs->bdev);
	if (!sb) {
		printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", VYK_NAME, maj, min);
		return 1;
	}
	ret = sync_filesystem(sb);
	drop_super(sb);
	if (ret) {
		printk(KERN_ERR "%s: ERROR: sync_filesystem failed for block device (%d,%d).\n", VYK_NAME,
		       maj, min);
		return ret;
	}

	/* 4. A device without a cache flush is fine. */
	ret = blkdev_issue_flush(cs->bdev, GFP_KERNEL, NULL);
	if (ret && ret != -EOPNOTSUPP) {
		printk(KERN_ERR "%s: ERROR: blkdev_issue_flush failed for block device (%d,%d).\n",
		       VYK_NAME, maj, min);
		return ret;
	}

	/* 5. */
	ktime_get_coarse_real_ts64(&freezeTime);
	sb = freeze_bdev(cs->bdev);
	if (IS_ERR_OR_NULL(sb)) {
		// With nothing mounted the freeze is still counted: undo it, or a later freeze
		// of the device would not really freeze.
		if (!sb)
			thaw_bdev(cs->bdev, NULL);
		printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", VYK_NAME, maj, min);
		return 1;
	}

	/*
	 * 6.-9. Frozen: no file-system write reaches the device while the hook goes in and the
	 * session is registered, so every write after the thaw is seen by this session.
	 */
	ktime_get_coarse_real_ts64(&afterFreezeTime);
	cs->snap_info->snap_time = (u64)afterFreezeTime.tv_sec;

	if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
		printk(KERN_ERR "%s: ERROR: could not set MRF for new session on device (%d,%d)\n",
		       VYK_NAME, maj, min);
		thaw_bdev(cs->bdev, sb);
		return 1;
	}
	cs->start_hooked = 1;

	/*
	 * A range already tracked is taken over now. A range made for this session joins the
	 * list only once the start has succeeded: until then the session itself hands it to
	 * the write path, so a failed start never exposes it, and it can be freed as soon as
	 * the session has no user.
	 */
	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	if (cts && !cs->cts_new)
		cts_take_for_start(cs);
	up(&session_list_lock);

	thaw_bdev(cs->bdev, sb);
	ktime_get_coarse_real_ts64(&thawTime);

	/* 10. */
	if (!(cs->mode & USER_SPACE_FILE)) {
		printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", VYK_NAME);
		unregister_session(cs);
		return 1;
	}

	/* 11. Every failure to make the snapshot device fails the start. */
	id = blkdev_clone(cs->dev, cs, virt_request);
	if (id <= 0) {
		unregister_session(cs);
		printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", VYK_NAME,
		       maj, min);
		return 1;
	}

	/* 12., 13. The queries read these under session_list_lock: the session is listed. */
	down(&session_list_lock);
	cs->clone_id = id;
	calcTimeDiff(&freezeTime, &afterFreezeTime, &diff);
	cs->snap_info->sec_get_freez = (u64)diff.tv_sec;
	cs->snap_info->nsec_get_freez = (u64)diff.tv_nsec;
	calcTimeDiff(&freezeTime, &thawTime, &diff);
	cs->snap_info->sec_froze = (u64)diff.tv_sec;
	cs->snap_info->nsec_froze = (u64)diff.tv_nsec;
	if (cts && cs->cts_new) {
		cts_take_for_start(cs);
		// A session that failed meanwhile was not collected for writes: its range
		// missed them.
		if (is_error(cs))
			cts_set_error(cts);
	}
	up(&session_list_lock);
	__atomic_add_fetch(&session_count, 1, __ATOMIC_RELAXED);
	cs->start_counted = 1;
	return 0;
}

// Caller holds workLock. May sleep.
int stop_cow_session(struct cow_session *cs)
{
	int ret = 0;

	/* 1. From now on the write path no longer collects the session. */
	atomic_inc(&cs->sd);

	/* 2. */
	blkdev_unclone(cs->clone_id);

	/* 3. Only a mapping this session's start took is given back. */
	if (cs->start_hooked) {
		cs->start_hooked = 0;
		if (unset_mrf(cs->smrf)) {
			printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n",
			       VYK_NAME, MAJOR(cs->dev), MINOR(cs->dev));
			ret = 1;
		}
	}

	/* 4., 5. The serving thread sees the stop at its next test. */
	stop_io_threads(cs);

	/* 6. Users are given back from other threads and from bio completion. */
	while (get_users(cs)) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
	}

	/* 7. Only a start that was counted is uncounted. */
	if (cs->start_counted) {
		cs->start_counted = 0;
		__atomic_sub_fetch(&session_count, 1, __ATOMIC_RELAXED);
	}
	return ret;
}

// Caller holds workLock; the session is stopped and unregistered. May sleep.
void cts_undo_start(struct cow_session *cs)
{
	struct ct_session *cts = cs->cts;
	int was_listed = cs->cts_listed;
	struct saved_mrf *smrf;

	if (!cts)
		return;
	cs->cts = NULL;

	if (cs->cts_listed) {
		down(&session_list_lock);
		list_del_init(&cts->list);
		atomic_set(&cts->started, 0);
		up(&session_list_lock);
		cs->cts_listed = 0;
	}
	if (cs->cts_mapped) {
		cs->cts_mapped = 0;
		if (atomic_xchg(&cts->mapped, 0))
			unset_mrf(cts->smrf);
	}

	if (!cs->cts_new) {
		// A found record that this start re-enabled is disabled again: writes were not
		// recorded for it before. One that was enabled keeps its flag, which a loss may
		// have set meanwhile.
		if (cs->cts_was_off)
			atomic_set(&cts->missed_write, 1);
		return;
	}
	cs->cts_new = 0;

	/*
	 * A record made for this session. One that never joined the list was reached only
	 * through the session, which has no user left. One that was listed (the undo of a
	 * start that succeeded) may still be held by a request function that found it before
	 * the unlink, while its disk stays hooked by others: it is kept aside until unload.
	 * Otherwise the disk's last unset_mrf has waited for every request function. What is
	 * left are the queued change records that point to it.
	 */
	smrf = cts->smrf;
	if (was_listed && smrf && atomic_read(&smrf->mapped) > 0) {
		list_add_tail(&cts->list, &ct_retired_head);
		return;
	}
	discard_changed_records_of(cts);
	free_cts_session(cts);
}
