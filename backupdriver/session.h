// Snapshot sessions and their registry, user counts and release; change-tracking ranges
// (ct_session) with their list, lookups and missed-writes flag.
#pragma once

#include "platform/atomic.h"
#include "platform/block.h"
#include "platform/list.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "platform/types.h"

struct io_thread_info;
struct sp_bitmap;
struct extent_map;
struct saved_mrf;
struct ct_session;

#define COW_ERROR_MSG_LEN 256

/* ---- session records ---- */

// Freeze timing of one start; written once by the start, read by the listings.
struct snap_info {
	u64 sec_get_freez;  // freeze request to freeze return, seconds
	u64 nsec_get_freez; // and nanoseconds (< 1000000000)
	u64 sec_froze;      // freeze request to thaw return, seconds
	u64 nsec_froze;     // and nanoseconds
	u64 snap_time;      // wall-clock seconds just after the freeze returned
};

// Names and paths of one session; filled at creation, then read only. Heap (kzalloc).
struct other_info {
	char device_name[256];
	char device_path[4096];
	char backing_file[4096];   // "<request's name>.cow_vyk<N>"
	char backing_device[4096];
};

// One snapshot session of one live device (whole disk or partition).
// Set at creation and then read only: dev .. mode, the owned pointers, bfree, chunk_len,
// blk_size. users_lock guards cs_users, and the text in errorMsg with the raising of error
// (written once, by the first invalidate_session). sd, close_files and error are atomics
// read without a lock. list is changed under workLock and session_list_lock.
// Lifetime: registered sessions are kept alive by cs_users; the stop waits for 0 before
// the caller unlinks and releases the record.
struct cow_session {
	u32 dev;         // major << 20 | minor of the snapshotted device
	int major;       // the whole disk's major
	int first_minor; // the whole disk's first minor
	struct hd_struct part; // copy taken at creation: start_sect, nr_sects
	unsigned int hw_sector_size;
	int clone_id;    // vyk<clone_id>, also the session id; 0 until started
	int mode;        // CHANGE_TRACKING, USER_SPACE_FILE, ...
	struct io_thread_info *thread_info; // owned
	struct snap_info *snap_info;        // owned
	struct other_info *other_info;      // owned
	int set_mrf;
	struct block_device *bdev;          // one reference owned
	struct ct_session *cts;             // not owned, outlives the session; may be null
	struct saved_mrf *smrf;             // one holder count owned
	u64 bfree;
	atomic_t sd;          // shutting down
	atomic_t close_files; // close request for the I/O service threads
	atomic_t error;       // failed
	spinlock_t users_lock;
	u64 cs_users;
	char *errorMsg;       // COW_ERROR_MSG_LEN bytes, owned
	unsigned int chunk_len; // blocks per 128 KiB chunk
	unsigned int blk_size;  // file-system block size, the copy-on-write unit
	struct sp_bitmap *copying; // owned
	struct sp_bitmap *cowed;   // owned
	struct sp_bitmap *reading; // owned
	struct semaphore em_lock;
	struct extent_map *em;     // owned
	struct list_head list;     // in session_list_head
	// Writes held on a block being copied sleep here until a copy-out read completes;
	// copy_waiters counts them, so completions wake the queue only when someone waits.
	wait_queue_head_t copy_wait;
	atomic_t copy_waiters;

	// What this session's start took, so that the stop after a failed start, and the undo
	// of a start, give back exactly that. Written and read under workLock only.
	int start_hooked;   // set_mrf succeeded: the session holds one mapping of smrf
	int start_counted;  // counted in session_count
	int cts_new;        // cts was made by this session's creation
	int cts_listed;     // this start put cts on ct_list_head
	int cts_mapped;     // this start took cts's own mapping of its smrf
	int cts_was_off;    // a found cts had missed_write set before this start cleared it
};

// Lends one user of cs to the holder of a collection list.
struct session_node {
	struct cow_session *cs;
	struct list_head list;
};

// The registry: started sessions in start order. Changed under workLock and
// session_list_lock; walked under session_list_lock (or workLock).
extern struct list_head session_list_head;
extern int session_count; // changed only under workLock, atomically: replies read it without
// Started sessions, read with or without workLock. Does not sleep.
static inline int get_session_count(void)
{
	return __atomic_load_n(&session_count, __ATOMIC_RELAXED);
}
extern struct semaphore session_list_lock;

/* ---- registry and lookup; caller holds session_list_lock (or workLock) ---- */

// First registered session with this clone_id, else NULL. Does not sleep.
struct cow_session *get_cow_session_by_id(int id);
// First registered, not failed session whose range holds the bio's start sector. Does not sleep.
struct cow_session *get_cow_session(struct bio *bio);
// Appends a node (holding a user) for every matching session that is neither failed nor
// shutting down, in registry order; returns the number appended. A session whose node
// cannot be allocated is failed ("COW_REQ SESSION NODE"): a write must not pass it
// uncopied. May sleep (NOIO allocation).
sector_t get_cow_sessions(struct bio *bio, struct list_head *lh);
// Same for every registered session. May sleep (NOIO allocation).
int get_all_sessions(struct list_head *lh);
// Empties a collection, giving back every node's user. Needs no lock. Does not sleep.
void put_cow_sessions(struct list_head *lh);
// A node holding one user of cs, or NULL (NOIO allocation, tried twice). May sleep.
struct session_node *get_session_node(struct cow_session *cs);
// Gives back the node's user and frees it. Does not sleep.
void put_session_node(struct session_node *sn);

/* ---- users; any context ---- */

void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs); // never below 0
u64 get_users(struct cow_session *cs);

/* ---- the record ---- */

// A zero-filled record with users_lock initialised, or NULL. May sleep.
struct cow_session *alloc_cow_session(void);
// Releases cs and every member it owns, skipping absent ones. The caller has stopped the
// session and unlinked it; cts is not touched. May sleep.
void put_cow_session(struct cow_session *cs);

/* ---- predicates; any context ---- */

void set_close_files(struct cow_session *cs);
int close_files(struct cow_session *cs);
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
// Fails cs with a reason; only the first reason is kept. Does not sleep.
void invalidate_session(struct cow_session *cs, const char *errorMsg);
// Copies the first reason (empty while healthy) into the COW_ERROR_MSG_LEN bytes of buf,
// zero-padded. Does not sleep.
void get_session_error_text(struct cow_session *cs, char *buf);
// 1 when the current task's command name starts with "tev".
int is_tev_process(void);
// timeDiff = end - start, nanoseconds kept in [0, 1e9).
void calcTimeDiff(struct timespec64 *start, struct timespec64 *end, struct timespec64 *timeDiff);

/* ---- change-tracking ranges ---- */

// Change-tracking state of one device range; outlives the sessions that use it and is
// freed only at unload (stop_all_cts).
// dev .. nr_sects are set before the record is started and then read only. The flags are
// atomics written with stores and read without a lock. smrf is changed only under workLock.
// list is changed under workLock and session_list_lock.
//
// Lifetime contract for the request paths: a request function may use a ct_session it
// found (get_cts_session_bio, or a session's cts) only while it holds the user of the
// disk's saved record that it took with find_smrf_user (record_change included), or while
// it holds session_list_lock. stop_all_cts first releases every mapping (the last
// unset_mrf of a disk returns only when no request function holds such a user), then
// unlinks the records under session_list_lock and discards the queued change records;
// only then does it free them. The command-side walkers (any_cts_has_error, error_all_cts,
// clear_all_cts), which run beside an unload, take session_list_lock for that reason.
struct ct_session {
	u32 dev;         // the tracked device, major << 20 | minor
	int major;       // the disk's major
	int first_minor; // the disk's first minor
	sector_t start_sect;
	sector_t nr_sects;
	atomic_t missed_write; // range disabled: writes not recorded, tracking reported incomplete
	atomic_t started;
	atomic_t reset;
	atomic_t mapped;       // holds its own mapping of smrf
	struct saved_mrf *smrf; // one holder count, and one mapping once mapped
	struct list_head list;  // in ct_list_head
};

// Started records in start order.
extern struct list_head ct_list_head;
// Records made for sessions whose start failed while their disk stayed hooked by others:
// a request function may still hold one, so they are freed at unload (stop_all_cts).
// Changed under workLock.
extern struct list_head ct_retired_head;

// A zero-filled record, or NULL. May sleep.
struct ct_session *alloc_cts_session(void);
// Copies the range of cs into cts and clears missed_write, started, reset. Does not sleep.
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
// Appends cts to ct_list_head (unless reset) and marks it started, once.
// Caller holds workLock and session_list_lock. Does not sleep.
void start_cts(struct ct_session *cts);
// Disables the range, with its message. NULL is ignored. Does not sleep.
void cts_set_error(struct ct_session *cts);
// Re-enables the range. A loss that no reply has reported yet stays reported (cts_losses).
// NULL is ignored. Does not sleep.
void cts_clear_error(struct ct_session *cts);
// 1 when a started record is disabled. Takes session_list_lock: may sleep.
int any_cts_has_error(void);
// Disables every started record. Takes session_list_lock: may sleep.
void error_all_cts(void);
// Silently disables the records of the registered sessions. Takes session_list_lock: may sleep.
void clear_all_cts(void);
// Releases every record: mapping, holder count, memory; discards the queued change records
// first. Caller holds workLock; all snapshot sessions are stopped. May sleep.
void stop_all_cts(void);
// The record tracking the bio's start sector: the first listed match decides, and a
// disabled one gives NULL. Caller holds session_list_lock. Does not sleep.
struct ct_session *get_cts_session_bio(struct bio *bio);
// The first listed record with the session's disk and range, disabled or not.
// A write's record names one range, the one holding its start sector. Every other listed
// range of its disk that it runs into would miss it: those are disabled, so fetches report
// the loss. Caller holds session_list_lock. Does not sleep.
void cts_disable_spanned(struct bio *bio);
// Caller holds workLock or session_list_lock. Does not sleep.
struct ct_session *get_cts_session_cs(struct cow_session *cs);

// Session creation, for a found record whose smrf is not the session's: gives up the
// record's mapping (if it holds one) and holder count on its old saved record, disables it,
// takes a holder count on smrf and clears mapped, so that the next start maps smrf.
// Logs the two stale-record messages. Caller holds workLock, not session_list_lock
// (unset_mrf may flush through the hooked disk). May sleep.
void cts_replace_smrf(struct ct_session *cts, struct saved_mrf *smrf);
// Session start: takes the record's mapping of its smrf once (when mapped is 0),
// re-enables it and starts it. Caller holds workLock and session_list_lock. Does not sleep.
void cts_start_mapping(struct ct_session *cts);
// Frees a record that was never started (its session's start failed before it joined
// the list): gives back its holder count. A started record is left alone. Returns 1 when
// freed. Caller holds workLock. May sleep.
int free_cts_session(struct ct_session *cts);

/* ---- creation, start and stop; caller holds workLock ---- */

struct snap_shot_request;

// Takes and releases the device's freeze mutex, so that the lookup of the mounted file
// system cannot overlap a freeze or thaw of the same device. May sleep.
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);

// Builds a complete, not yet running session for the request: device and file system,
// block size, every per-session structure, the backing-file name, the saved request
// function and change tracking. NULL after a logged failure; then nothing it took
// survives. Reads the request only. May sleep.
struct cow_session *new_cow_session(struct snap_shot_request *ssr);

// Syncs, flushes and freezes the file system, hooks the disk, registers the session and
// takes over an existing change-tracking range, thaws, makes the snapshot device, and
// lists a range made for the session. 0 when the session runs;
// otherwise non-zero (1, or the error of the sync or the flush) after a logged message,
// and the session is not registered. What it took is recorded in the session for the
// stop. May sleep.
int start_cow_session(struct cow_session *cs);

// Shuts the session down: snapshot device removed, its mapping of the disk released (if
// its start took one), the I/O thread told to stop, then waits until the session has no
// user. 0, or 1 when the disk's own request function was not put back. The caller has
// removed the session from the registry, or does so next. May sleep.
int stop_cow_session(struct cow_session *cs);

// After the stop of a session whose start failed or is undone: gives back what the start
// did to change tracking. A record made for the session is unlinked, unmapped and freed
// with its queued change records; only one that a successful start had listed is kept
// aside until unload while its disk stays hooked by others. A found record gets its
// mapping back as it was and, if the start re-enabled it, is disabled again. The
// session's cts is cleared. May sleep.
void cts_undo_start(struct cow_session *cs);
