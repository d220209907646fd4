// The session registry: lookups by id and by bio, user counts, release of a session record;
// change-tracking ranges: their list, lookups, missed-writes flag and release at unload.
#include "session.h"

#include "platform/log.h"
#include "platform/memory.h"
#include "platform/task.h"

#include "chunk.h"
#include "cow.h"
#include "mrf.h"

struct list_head session_list_head = LIST_HEAD_INIT(session_list_head);
int session_count;
struct semaphore session_list_lock;
struct list_head ct_list_head = LIST_HEAD_INIT(ct_list_head);

/* ---- registry and lookup ---- */

// Does the session's device range hold the bio's start sector? The first sector past the
// range is not the range's: it belongs to the next partition, whose writes must be copied
// and recorded for that partition. Does not sleep.
static int session_matches_bio(struct cow_session *cs, struct bio *bio)
{
	struct gendisk *disk = bio->bi_disk;
	sector_t sector = bio->bi_iter.bi_sector;

	if (!disk)
		return 0;
	return (int)MAJOR(cs->dev) == disk->major && cs->first_minor == disk->first_minor &&
	       cs->part.start_sect <= sector && sector < cs->part.start_sect + cs->part.nr_sects;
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

	list_for_each_entry(cs, &session_list_head, list) {
		if (!session_matches_bio(cs, bio) || is_error(cs) || is_shutdown(cs))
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

	if (cs)
		spin_lock_init(&cs->users_lock);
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

// Any context. The exchange makes exactly one caller the first failure, so concurrent
// failures keep one whole text.
void invalidate_session(struct cow_session *cs, const char *errorMsg)
{
	if (!cs || atomic_read(&cs->error))
		return;
	if (atomic_cmpxchg(&cs->error, 0, 1) != 0)
		return;
	if (cs->errorMsg && errorMsg)
		strncpy(cs->errorMsg, errorMsg, COW_ERROR_MSG_LEN);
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
		if (cs->cts)
			atomic_set(&cs->cts->missed_write, 1);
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
		    cts->start_sect <= sector && sector < cts->start_sect + cts->nr_sects)
			return atomic_read(&cts->missed_write) ? NULL : cts;
	}
	return NULL;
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
