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
// the arrival decision of the serving thread and every queue's bio_list; the counters
// are atomic and only grow (io_threads_stop: non-zero once the stop has begun).
struct io_thread_info {
	io_thread *io_threads[VYK_IO_THREADS];
	atomic_t io_threads_started; // lent threads that arrived, surplus ones included
	atomic_t io_threads_stop;    // stop request
	spinlock_t io_threads_lock;
	struct completion io_thread_done; // signalled once per arrival
};

// A zero-filled queue set with its counters at 0, io_threads_lock unlocked and
// io_thread_done unsignalled; no queue yet (new_io_threads). NULL on failure, no message.
// May sleep.
io_thread_info *alloc_io_thread_info(void);

// Frees the queue (free_io_threads) and then the set. NULL is ignored.
// Only when no one else uses the set: the queue must be empty.
void free_io_thread_info(io_thread_info *ti);

// Fills the set's one queue slot with an empty, initialised io_thread. 1 on success;
// 0 on failure (logged, the array freed). May sleep.
int new_io_threads(io_thread **io_threads);

// Frees the queue in the slot if there is one and clears the slot.
void free_io_threads(io_thread **io_threads);

// Appends a bio to the session's queue (bi_next cleared), counts it and wakes the
// serving thread. Does not sleep; callable from completions.
void queue_bio_for_io(io_thread_info *ti, struct bio *bio);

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
// Discards every queued record without marking anything; stop_all_cts runs it before
// freeing the ranges the records point to. Does not sleep.
void discard_changed_records(void);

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

/* ---- end ---- */
