// The copy-on-write core: control device and commands, write hook, snapshot-device path,
// I/O service, change records. Shared by the cow_*.cpp files, one file per concern.
#pragma once

#include "platform/types.h"
#include "vykdriver.h"

#define VYK_NAME "vyk"

/* ---- control device, dispatcher and module globals (cow_control.cpp, cow_module.cpp) ---- */

#include "platform/atomic.h"
#include "platform/block.h"
#include "platform/file.h"
#include "platform/sync.h"

// The control character device: any node of this major reaches cow_file_opts.
#define VYK_CHR_MAJOR 120
#define VYK_CHR_NAME "vykdriver"

// The driver's version, reported by GetVersion and at load.
#define VYK_VERSION_MAJOR 4
#define VYK_VERSION_MINOR 18
#define VYK_VERSION_MAINT 414
#define VYK_VERSION_BUILD 432

// Shared by the command handlers; load-time values are set in vyk_init.
extern atomic_t users;              // open handles of the control device
extern atomic_t shutdown_requested; // 1 once unload began: no session may start; never reset
extern struct semaphore workLock;   // session start, stop, waiting lookups by id, unload
extern struct semaphore session_work_lock; // the I/O thread's final emptiness test
// Fallback request function for a hooked disk whose saved one is empty. Written by one
// command, read by the write path without a lock.
extern make_request_fn *default_request_fn;

extern const struct file_operations cow_file_opts;

// File operations of the control device. Each runs in the caller's context.
int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
__poll_t cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
// The dispatcher: compares cmd as a whole with the command codes and returns the
// handler's result unchanged; -1 and a message for any other code. May sleep.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
// Runs when the last handle of the control device is closed. May sleep.
void cow_last_close(void);

int handle_ioctlStartVyk(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
void ioctl_get_version(struct version_info *vi);

// Module load, tear-down and removal (cow_module.cpp).
int vyk_init(void);
void vyk_exit(void);
int vyk_unload(void);
int handle_ioctlUnload(unsigned long arg);


/* ---- I/O queue of a session (cow_ioqueue.cpp) ---- */
#include "platform/atomic.h"
#include "platform/block.h"
#include "platform/sync.h"

// Queues per session: there is exactly one (calc_thread_id always answers 0).
#define VYK_IO_THREADS 1
// The serving thread wakes queue_wait after each take that leaves fewer bios than this.
#define VYK_IO_QUEUE_LOW 256

// The I/O queue of a session: bios for its serving thread, first in first out.
// bio_list and bio_list_count are guarded by the owning io_thread_info's io_threads_lock
// (taken with interrupts saved and disabled: completions queue); bio_list_count is also
// read without the lock in the serving thread's wait condition, hence atomic.
// bio_list_lock is initialised but never taken. started only grows.
struct io_thread {
	wait_queue_head_t io_wait;    // the serving thread sleeps here while the queue is empty
	wait_queue_head_t queue_wait; // woken (all) after a take that leaves < 256 bios
	atomic_t started;             // serving threads that have begun on this queue
	sector_t thread_pos;          // 0; not read
	spinlock_t bio_list_lock;     // never taken: io_threads_lock guards the list
	atomic_t bio_list_count;      // bios in bio_list
	struct bio_list bio_list;
};

// The I/O queue set of a session, owned by the session record. io_threads_lock guards
// the arrival decision of the serving thread, every queue's bio_list and
// io_threads_closed; the counters are atomic and only grow (io_threads_stop: non-zero
// once the stop has begun).
// io_threads_closed: no thread will take bios any more (the serving thread has left, or
// the stop found none begun). From then on a queued bio is completed at once with the
// I/O-error status instead, so no producer's bio waits for a consumer that is gone.
struct io_thread_info {
	io_thread *io_threads[VYK_IO_THREADS];
	atomic_t io_threads_started; // lent threads that arrived, surplus ones included
	atomic_t io_threads_stop;    // stop request
	spinlock_t io_threads_lock;
	struct completion io_thread_done; // signalled once per arrival
	int io_threads_closed;
};

// A zero-filled queue set with its counters at 0, io_threads_lock unlocked and
// io_thread_done unsignalled; no queue yet (new_io_threads). NULL on failure, no message.
// May sleep.
io_thread_info *alloc_io_thread_info(void);

// Completes whatever is still queued with the I/O-error status (close_io_queue), then
// frees the queue (free_io_threads) and the set. NULL is ignored.
// Only when no one else uses the set.
void free_io_thread_info(io_thread_info *ti);

// Fills the set's one queue slot with an empty, initialised io_thread. 1 on success;
// 0 on failure (logged, the array freed). May sleep.
int new_io_threads(io_thread **io_threads);

// Frees the queue in the slot if there is one and clears the slot.
void free_io_threads(io_thread **io_threads);

// Appends a bio to the session's queue (bi_next cleared), counts it and wakes the
// serving thread; on a closed queue the bio is completed at once with the I/O-error
// status instead. Does not sleep; callable from completions.
void queue_bio_for_io(io_thread_info *ti, struct bio *bio);

// Closes the queue and completes every bio in it with the I/O-error status. Does not sleep.
void close_io_queue(io_thread_info *ti);
// Closes the queue and fails its bios as close_io_queue does, but only when no serving
// thread has begun on it (started 0). 1 when it closed the queue. Does not sleep.
int close_io_queue_unserved(io_thread_info *ti);
// The serving thread's last test: closes the queue when it is empty. 1 when closed (the
// thread may leave), 0 when bios are waiting. Does not sleep.
int close_io_queue_if_empty(io_thread_info *ti);

// Takes the oldest bio off the session's queue, or NULL when it is empty (nothing
// changes then). Wakes every queue_wait sleeper when fewer than 256 bios remain.
// Does not sleep.
struct bio *take_bio_from_queue(io_thread_info *ti);

/* ---- change records and their delivery (cow_records.cpp) ---- */

#include "platform/atomic.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/sync.h"

struct bio;
struct ct_session;
struct kmem_cache;

// An object cache of the driver: cache-line aligned objects, no constructor.
typedef struct kmem_cache kmem_cache_zt;
// May sleep.
kmem_cache_zt *kmem_cache_create_zt(const char *name, size_t size);

// One recorded write. Owned by record_list while queued, then by whoever took it off.
struct change_record {
	u64 major;
	u64 minor;
	sector_t start_sector; // from the start of the named device
	sector_t num_sectors;  // byte count / 512, rounded up
	struct ct_session *cts; // the range it was reported for; not owned
	struct list_head list;  // in record_list
};

// The queue of change records, oldest first. record_list_lock (irqsave) guards
// record_list; record_list_lenght changes with it under the lock and is read without it;
// record_list_unblock counts pending releases of a waiting fetch. record_cache is set at
// load and does not change while records exist.
extern struct list_head record_list;
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
// 1 once a tear-down has dropped queued records: every later fetch answers tracking 0.
// Set under record_list_lock; 0 at load.
extern atomic_t records_dropped;
// Losses of change records: cts_losses counts every disabling of a range (a range that
// stopped recording), cts_losses_reported is the count that the last delivered reply with
// tracking 0 covered. While they differ, every fetch answers tracking 0, also after a start
// has re-enabled the ranges: a loss stays reported until a reply has told the agent.
// Both 0 at load.
extern atomic_t cts_losses;
extern atomic_t cts_losses_reported;
extern wait_queue_head_t record_list_wait_queue;
extern kmem_cache_zt *record_cache;

// One object from cache, or size bytes from the heap without one; atomic mode, tried
// twice; may be NULL. Not zeroed. Does not sleep.
void *alloc_common(kmem_cache_zt *cache, size_t size);
// Back to the cache, or to the heap without one. Does not sleep.
void free_common(kmem_cache_zt *cache, void *ptr);
struct change_record *alloc_change_record(void); // Does not sleep.
void put_change_record(struct change_record *rc); // Does not sleep.

// Queues one record for a write: virt 0 for a write seen by the hook of a live disk (the
// range's device and a range-relative sector), 1 for a write to a snapshot device (its
// disk's numbers and sector). A disabled range records nothing; a record that cannot be
// allocated disables the range. Never fails or delays the write. Does not sleep.
void record_change(struct ct_session *cts, struct bio *bio, int virt);

// Last close: discards every queued record, disables the ranges they belonged to and
// releases a waiting fetch. Does not sleep.
void safe_flush_changed_records(void);
// Unload: releases a waiting fetch and discards every queued record. Does not sleep.
void shutdown_flush_changed_recores(void);
// Tear-down: discards every queued record without marking a range; stop_all_cts runs it
// before freeing the ranges the records point to. Records dropped set records_dropped.
// Does not sleep.
void discard_changed_records(void);
// Discards the queued records of one range, which is about to be freed: no request function
// can queue one for it any more. Does not sleep.
void discard_changed_records_of(struct ct_session *cts);

// Wait until crr->size records are queued (or an unblock, or a signal), then take up to
// crr->size of them, oldest first, into the kernel array cru; set tracking and inqueue.
// Returns the number taken. May sleep.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
				 struct change_record_usr_v2 *cru);

// The commands; arg is the user address of the request (unused by the last two).
// Results: records delivered or -1; 0. May sleep.
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);

/* ---- write hook and copy-out (cow_write.cpp) ---- */

#include "platform/list.h"
#include "platform/memory.h"

struct cow_session;

// One thread that runs the I/O service loop; listed from add_cow_thread to
// remove_cow_thread. Guarded by cow_thread_lock.
struct cow_pid_tracker {
	pid_t pid; // the platform task's pid (not the thread-group id)
	struct list_head list; // in cow_pids_list
};

// The I/O service threads now running. cow_thread_lock (irqsave) guards the list; it is
// consulted for every write bio of every hooked disk.
extern struct list_head cow_pids_list;
extern spinlock_t cow_thread_lock;

// Lists the calling thread once. 1 when the entry cannot be allocated (nothing listed,
// no message), else 0. May sleep.
int add_cow_thread(void);
// Unlists every entry of the calling thread. Does not sleep.
void remove_cow_thread(void);
// 1 when the calling thread is listed. Does not sleep.
int is_cow_thread(void);
// The hook's exclusion test: is_cow_thread(); the arguments are not consulted.
int is_cow_file_for_any_session(struct list_head *session_list_head, struct bio *bio);
// The queue of a session that receives block blk: always 0 (one queue per session).
int calc_thread_id(struct cow_session *cs, unsigned long long blk);
// Write bios submitted by the calling task during the current request-function call and
// not yet dispatched. Does not sleep.
int current_outstanding_writes(void);

// A bio with room for max_pages pages from fs_bio_set, no-I/O mode, tried twice; may be
// NULL. May sleep (never starts block I/O).
struct bio *alloc_bio(unsigned int max_pages);
// One page, not zeroed: no-file-system mode without a warning, then once more with high
// priority and the emergency reserves; may be NULL. May sleep.
struct page *alloc_one_page(void);
// Ends bio with status. Any context.
void bio_endIO(struct bio *bio, blk_status_t status);

struct saved_mrf;
struct page;

// Largest block size the copy-out supports: a copy-out read carries one page.
#define VYK_MAX_BLK_SIZE 4096

// Context of one copy-out read in flight: allocated by cow_block, carried in the read's
// bi_private, freed by copy_block_endIO. Owned by the read; no lock.
struct cow_block_info {
	struct cow_session *cs; // one user of it is held while the read is in flight
	struct page *page;      // receives the block
	unsigned long long blk; // block number within the snapshotted device
	int tid;                // queue index in cs->thread_info->io_threads: always 0
};

// 0 when blk_size can be the copy-on-write unit of a session (a power of two from 512 to
// 4096 bytes); otherwise logs why and answers 1. Session creation refuses the others.
// Does not sleep.
int cow_check_blk_size(unsigned int blk_size);

// The request function of every hooked live disk: lets a write pass only once the old
// contents of every block it touches are queued for each running session it concerns,
// then records it for change tracking and hands it to the disk's own function. Reads and
// the I/O service threads' bios pass at once. May sleep (session_list_lock, io_schedule).
blk_qc_t cow_request(struct request_queue *q, struct bio *bio);
// Starts the one-page copy-out read of block blk from disk (the whole disk); a partial
// last block of the disk is read up to the disk's end, zeros after it. 1: submitted,
// a user of cs held until its completion; 0: failure, logged, nothing held. The caller has
// set the block's copying bit and keeps it set. May sleep (no-I/O allocations).
int cow_block(struct cow_session *cs, unsigned long long blk, struct gendisk *disk);
// Completion of a copy-out read: queues the block for the serving thread as a write bio,
// then marks it cowed, then clears copying. A read that failed fails the session instead
// and is freed; the block stays claimed and never counts as copied. Does not sleep.
void copy_block_endIO(struct bio *bio);
// Clears block blk's copying bit and wakes the writes held on it. Any context.
void cow_copy_done(struct cow_session *cs, unsigned long long blk);
// Completion of a copy-out write (the serving thread ends it): frees its pages and the
// bio. Does not sleep.
void write_block_endIO(struct bio *bio);
// The function to hand a bio of disk on to: the saved function of the disk's record, or
// default_request_fn when that is empty; NULL (logged) without a disk, without a record,
// or when both are empty. *smrfp is the caller's user of the record: when NULL on entry the
// record is looked up with find_smrf_user and stored there; the caller gives it back
// with dec_smrf_users after the hand-on. Does not sleep.
make_request_fn *get_mrf_fn(struct gendisk *disk, struct saved_mrf **smrfp);

/* ---- snapshot-device request path (cow_virt.cpp) ---- */

#include "platform/block.h"

struct cow_session;
struct gendisk;

// A snapshot-device read being served by the live disk: carried in the bio's bi_private
// from _virt_request_forward to forward_endIO, which frees it. Written once, then read
// only by the completion. A user of cs and blk's reading bit are held meanwhile.
struct forward_info {
	struct cow_session *cs;
	unsigned long long blk;
	bio_end_io_t *end_io; // the bio's own completion
	void *private_;       // the bio's own bi_private
};

// The request function of every snapshot device. Cuts bios into one-block pieces; each
// piece is queued for the serving thread, sent to the live disk, resubmitted while its
// block is busy, or ended with an I/O error. Always BLK_QC_T_NONE. May sleep.
blk_qc_t virt_request(struct request_queue *q, struct bio *bio);
// A bio within one block: writes to _virt_request_write, the rest to _virt_request_read.
// target_disk is the live device's whole disk. May sleep.
blk_qc_t _virt_request(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio);
blk_qc_t _virt_request_read(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio);
blk_qc_t _virt_request_write(struct cow_session *cs, struct gendisk *target_disk, struct bio *bio);
// Sends a read of block blk (reading bit set by the caller) to the live disk. May sleep.
blk_qc_t _virt_request_forward(struct cow_session *cs, struct gendisk *target_disk, unsigned long long blk,
			       struct bio *bio);
// Completion of a forwarded read. Does not sleep.
void forward_endIO(struct bio *bio);
// Queues the bio for the serving thread; a write marks blk cowed and releases its
// copying bit. The bio is not touched after queueing. May sleep (a bitmap page).
blk_qc_t _virt_request_submit(struct cow_session *cs, unsigned long long blk, struct bio *bio);

/* ---- I/O service thread and block placement (cow_ioservice.cpp) ---- */

struct extent_map;
struct user_buffer;
struct zt_thread_info;

// The failure result of the placement functions: -1 as an unsigned 32-bit value.
#define VYK_IO_FAIL ((unsigned int)-1)

// Serves one bio taken off the session's queue and always completes it: the I/O-error
// status when the session is no longer valid or a segment fails (which fails the session
// with "FILE IO ERROR"), else its own status. A bio without data is completed without
// transfer. May sleep; serving thread only.
void processBIO(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
		struct user_buffer *ubwrite, struct extent_map *em, struct file *file, struct bio *bio);
// One segment starting at sector: a whole aligned block at once, else sector by sector.
// The bytes served. May sleep.
unsigned int processBVEC(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			 struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
			 unsigned long long rw, sector_t sector, struct bio_vec *bvec);
// One whole aligned block: blk_size, or 0 (logged). May sleep.
unsigned int processBlocks(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			   struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
			   unsigned long long rw, sector_t sector, struct bio_vec *bvec);
// Block blk with the whole segment; a write to a chunk not yet stored places the chunk in
// the next slot and zero-fills it first. The transfer's result or VYK_IO_FAIL. May sleep.
unsigned int processBlock(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			  struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
			  unsigned long long rw, unsigned long long blk, struct bio_vec *bvec);
// The segment sector by sector: the bytes served, or VYK_IO_FAIL. May sleep.
unsigned int processSectors(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
			    unsigned long long rw, sector_t sector, struct bio_vec *bvec);
// The window for one transfer: writes use ubwrite; a read uses ubwrite only when it holds
// the whole range. Does not sleep.
struct user_buffer *pickUB(struct cow_session *cs, unsigned long long rw, loff_t file_pos,
			   unsigned int len, struct user_buffer *ubread, struct user_buffer *ubwrite);
// Zero-fills count * size bytes at pos: the file's zero-range, else zeros written through
// ub. 1 on success, 0 on failure. May sleep.
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count);

// The RunIOThread command's service: serves the session's queue in the calling agent
// thread until the session stops or fails; returns at once for a surplus thread, an
// unknown session or a failed set-up. May sleep.
void runIOThread(struct zt_thread_info ti);
// Prepares the calling task for service: no freezing, name "vyk_io/<id>/<thread_id>",
// nice -19, every signal of its process ignored, pending signals cleared. May sleep.
void adjust_thread_properites(int id, int thread_id);
// The I/O side of a session stop: raises io_threads_stop and wakes the serving thread;
// when no thread has begun serving, closes the queue and completes what waits in it with
// the I/O-error status. Caller holds workLock (the session stop). Does not sleep.
void stop_io_threads(struct cow_session *cs);

// Copies the record in and runs the service in the calling agent thread: 0 when it
// returns, 1 when the record cannot be read. May sleep (for the whole service).
int handel_RunIOThread(unsigned long arg);

/* ---- session control and query commands (cow_sessions.cpp) ---- */

struct snap_shot_request;
struct get_string;
struct session_list;

// Limits of the start command.
#define VYK_MAX_SESSIONS 16         // a start is refused while session_count > 15
#define VYK_CLONE_MAJOR 121         // the snapshot devices cannot themselves be snapshotted
#define VYK_STOP_ATTEMPTS 5         // shutdown attempts of a snapshot device before a stop gives up
#define VYK_STOP_RETRY_MSECS 1000
#define VYK_THREAD_WAIT_JIFFIES 30000 // the wait for the first lent I/O thread
#define VYK_SYM_NAME_LEN 256        // printed name of the default request function

// The start under workLock (held by the caller): the session, registered and running, or
// NULL after a logged refusal or failure. May sleep.
struct cow_session *ioctl_start_vyk_session(struct snap_shot_request *ssr);
// 0 when the session was stopped or no session has the id; 1 when the wait for workLock
// was interrupted or the snapshot device stayed in use. May sleep.
int ioctl_stop_vyk_session(struct snap_shot_request *ssr);
// 0 when snapshot device `minor` is shut down (or does not exist), 1 after five failed
// attempts one second apart. May sleep.
int bdev_stop_wait_flush(int major, int minor);
// Stops every session (unload); 0, or 1 when a snapshot device stayed in use. Caller holds
// workLock. May sleep.
int stop_all_vyk_sessions(void);

int handle_ioctlStartVyk2(unsigned long arg);
int handle_ioctlStopVyk(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlSetDefaultRequestFn(unsigned long arg);
int handle_SetCowFile(unsigned long arg);
int ioctl_set_session_file(struct set_cow_file *scf);

// Queries: each walks the registry under session_list_lock and copies what it needs into
// its kernel buffer; the copies to and from user space happen outside the lock. May sleep.
int ioctl_get_session_list(struct session_list *list, int size);
int ioctl_get_session_list_count(void);
int ioctl_get_vyk_device(struct snap_shot_request *ssr);
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
int ioctl_get_session_error(struct get_string *gs);
int ioctl_list_locks(void);
int handle_ioctlGetVykList(unsigned long arg);
int handle_ioctlGetVykList2(unsigned long arg);
int handle_ioctlGetVykListCount(unsigned long arg);
int handle_ioctlGetVykDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);

/* ---- end ---- */
