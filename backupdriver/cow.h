// The copy-on-write core: control device and commands, write hook, snapshot-device path,
// I/O service, change records. Shared by the cow_*.cpp files, one file per concern.
#pragma once

#include "platform/types.h"
#include "vykdriver.h"

#define VYK_NAME "vyk"

/* ---- control device, dispatcher and module globals (cow_control.cpp, cow_module.cpp) ---- */



/* ---- I/O queue of a session (cow_ioqueue.cpp) ---- */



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

/* ---- end ---- */
