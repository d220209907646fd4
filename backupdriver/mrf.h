// Request-function hooking: the saved request function of every hooked disk, the hash of
// hooked records keyed by device number, and the swap of a disk queue's request function.
#pragma once

#include "platform/atomic.h"
#include "platform/block.h"
#include "platform/list.h"
#include "platform/sync.h"
#include "platform/types.h"

#define MRF_HASH_BITS 12
#define MRF_HASH_SIZE (1 << MRF_HASH_BITS) // 4096 buckets
#define MRF_GOLDEN_RATIO_64 0x61C8864680B583EBULL

/*
 * The saved request function of one disk.
 *
 * Lifetime: `count` (holders: sessions, change-tracking records), `mapped` (mappings: started
 * sessions and mapped change-tracking records) and `users` (request functions inside the hook
 * that took the record with find_smrf_user) keep it alive; put_smrf frees it once all three
 * are 0. A record is linked in mrf_hash only while `mapped` > 0: set_mrf links it, and the
 * unset_mrf that brings `mapped` to 0 unlinks it on every path, success or not.
 *
 * Locking: `list` is guarded by mrf_mapping_lock. `mrf` and `omrf` are written only by
 * set_mrf (under workLock) and read by unset_mrf; `mrf` is set before the record is listed,
 * and request functions read it with smrf_mrf() while they hold a user, because a restart
 * of a listed record's mapping replaces it. `major`, `minor` are fixed at allocation. The counters
 * are atomic; `count` and `mapped` change only from process context under workLock.
 */
struct saved_mrf {
	atomic_t users;       // request functions now passing a bio on through this record
	atomic_t mapped;      // mappings held through this record; the last unset_mrf unhooks
	atomic_t count;       // holder count: get_smrf/grab_smrf +1, put_smrf -1
	int major;            // major number of the disk
	int minor;            // first minor of the disk
	make_request_fn *mrf; // the disk's own request function, put back by the last unset_mrf
	make_request_fn *omrf; // the function this record installed (the hook)
	struct list_head list; // bucket membership in mrf_hash while hooked
};

// The hash of hooked records: MRF_HASH_SIZE buckets in one allocation; NULL while unloaded.
extern struct list_head *mrf_hash;
// Guards every bucket of mrf_hash. No other lock is taken while it is held.
extern spinlock_t mrf_mapping_lock;

// Bucket of a disk: multiplicative hash of the 32-bit device number, upper 12 bits. Does not sleep.
static inline unsigned int mrf_bucket(int major, int minor)
{
	u64 key = (u32)(((u32)major << MINORBITS) | (u32)minor);
	return (unsigned int)((key * MRF_GOLDEN_RATIO_64) >> (64 - MRF_HASH_BITS));
}

// Allocates the table and empties every bucket; 1 on success, 0 without memory. May sleep.
// Called once from vyk_init.
int init_mrf_hash(void);
// Frees the table if there is one and sets mrf_hash to NULL. Records still linked are
// detached from the buckets (so no link points into freed memory) but not freed.
// Does not sleep.
void free_mrf_hash(void);

// The hooked record of the disk, or NULL; takes no count. Safe only where the record cannot
// go away meanwhile (callers under workLock that hold a count). Does not sleep.
struct saved_mrf *find_smrf(struct gendisk *disk);
// The hooked record of the disk, or a new unhooked one, with one holder count taken for
// the caller; NULL on failure. May sleep. Caller holds workLock.
struct saved_mrf *get_smrf(struct gendisk *disk);
// One holder count more. Does not sleep. Caller holds workLock.
void grab_smrf(struct saved_mrf *smrf);
// One holder count less; frees the record when that was the last and nothing maps or uses it.
// Does not sleep. Caller holds workLock.
void put_smrf(struct saved_mrf *smrf);
// One mapping more without touching the queue; NULL is ignored. Does not sleep.
void inc_mapped(struct saved_mrf *smrf);

// Hooks the disk of bdev (the whole disk for a partition) with newMRF through smrf:
// 0 on success, 1 if refused (nothing changed). The record is listed, with the function to
// hand bios on to, before the queue's function is swapped: every bio that the hooked queue
// passes to the hook finds it. The caller's reference to bdev suffices: the call holds the
// disk through an open of its whole-disk device (a disk being removed refuses it: "No
// disk!"), so a disk removed meanwhile stays allocated until the call returns.
// May sleep. Caller holds workLock, not session_list_lock.
int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF);

// Releases one mapping; the last puts the disk's own request function back (unless someone
// replaced the hook meanwhile), flushes the disk's devices and unlinks the record.
// 0 on success or while other mappings remain, 1 when the disk is offline or has no queue.
// The disk is held through an open of its whole-disk device while it is used; a disk that
// is being removed refuses the open and counts as offline.
//
// When it released the last mapping, it returns only after the record is unlinked (also on
// the failure paths) AND no request function holds a user of it any more: from then on no
// request function can reach anything through this record. This is what lets the callers
// free what the hook used (sessions, change-tracking records) after it.
// May sleep. Caller holds workLock and must NOT hold session_list_lock (a request function
// inside the hook may be waiting for it while holding a user).
int unset_mrf(struct saved_mrf *smrf);

// Writes back the dirty data of every device of the disk (the whole disk and each possible
// partition minor). May sleep.
void bdev_flush_all(struct gendisk *disk);

/*
 * The write path's lookup. find_smrf alone hands out a record that unset_mrf and put_smrf
 * may free at any moment; a request function must use this pair instead:
 *
 *	smrf = find_smrf_user(bio->bi_disk);	// first thing in the hook
 *	... collect sessions, look up and use change-tracking records ...
 *	fn = smrf_mrf(smrf); ret = fn(q, bio);	// hand the bio on
 *	dec_smrf_users(smrf);			// last thing; smrf is gone for the caller
 *
 * While the user is held, the record is not freed and its last unset_mrf does not return,
 * so everything that is released only after that unset_mrf stays valid. A request function
 * that finds no record entered as the disk was being unhooked: it must not look up
 * change-tracking records and only passes the bio on (generic_make_request; the queue's slot
 * may already hold a hook that a later set_mrf installed, so it is not to be cleared).
 *
 * Freeing what the hook uses: only the disk's LAST unset_mrf waits; one that leaves other
 * mappings returns at once and the hook goes on running. So change-tracking records are
 * freed only after the mappings of all of them have been released (at unload: unset_mrf
 * and put_smrf for every record first, then unlink and free them all), when no disk they
 * belong to is hooked any more.
 */
// The hooked record of the disk with one user taken, or NULL. Does not sleep; callable from
// any request function.
struct saved_mrf *find_smrf_user(struct gendisk *disk);
// The function a request function inside the hook hands its bio on to. Does not sleep.
static inline make_request_fn *smrf_mrf(const struct saved_mrf *smrf)
{
	return __atomic_load_n(&smrf->mrf, __ATOMIC_ACQUIRE);
}
// A read reaches nothing of the record but the function it is handed on to: that is read
// under mrf_mapping_lock, with no user taken (the function is the disk's own and outlives
// the record). *found is false when the disk has no hooked record. Does not sleep.
make_request_fn *find_smrf_fn(struct gendisk *disk, bool *found);
// Gives back the user taken by find_smrf_user and wakes an unset_mrf waiting for it. Does not
// sleep. The record must not be touched afterwards.
void dec_smrf_users(struct saved_mrf *smrf);
