// Snapshot block devices vyk<N>: the device table, creation and removal of each device,
// who may open it, the open accounting and the orderly shutdown.
#pragma once

#include "platform/atomic.h"
#include "platform/block.h"
#include "platform/sync.h"
#include "platform/task.h"
#include "platform/types.h"

struct cow_session;

// Block major of every snapshot device, registered while at least one device exists.
#define CLONE_MAJOR 121
#define CLONE_NAME "clone"
// Slots of the table; slot 0 is never used, so devices are numbered 1 .. 255.
#define CLONE_MAX 256
// Bytes of one advertised request: one page in one segment.
#define CLONE_REQ_BYTES 4096
#define CLONE_COMM_LEN 256

// One snapshot device. Created and destroyed under rw_mutex (write); the open and the
// close use it only under rw_mutex (read), so it is never freed beneath them.
// Set at creation, then read only: owner, cs, dev, bdev, nr_sects, made_disk.
// open_mutex guards disk and q (the shutdown clears them) and orders opens against the
// shutdown; sd, users and users_tev are atomics.
struct blkdev_replica {
	pid_t owner;                // task that made the device; it and its descendants may open
	struct gendisk *disk;       // owned; NULL after a shutdown
	struct request_queue *q;    // owned; NULL after a shutdown
	struct hd_struct p;         // unused
	struct cow_session *cs;     // not owned
	u32 dev;                    // the snapshotted live device
	struct mutex open_mutex;
	atomic_t sd;                // shutdown requests so far
	atomic_t users;             // opens by ordinary processes
	atomic_t users_tev;         // opens by "tev" processes
	struct block_device *bdev;  // the live device, one reference owned
	sector_t nr_sects;          // capacity, the live device's length at creation
	struct queue_limits limits; // unused
	// The disk this record published. Only compared, never followed: a close tells by it
	// whether its disk is this record's, even after the shutdown cleared `disk`.
	const struct gendisk *made_disk;
};

// Slot N holds device N. Changed under rw_mutex (write); read without a lock by the
// request path (the queue of a device is cleaned up before its record is freed).
extern struct blkdev_replica *replicas[CLONE_MAX];
extern atomic_t clone_count; // records in the table; changed under rw_mutex (write)
extern struct rw_semaphore rw_mutex;
extern const struct block_device_operations clone_bd_op;

// Creates and publishes the snapshot device of cs (live device dev) with mrf as request
// function. The device number (1 .. 255), or -12 on any failure (logged; nothing is left
// behind). May sleep.
int blkdev_clone(u32 dev, struct cow_session *cs, make_request_fn *mrf);
// Destroys device clone_id if it exists; 0. May sleep.
int blkdev_unclone(int clone_id);
// The lowest free number, or 256 when all are taken; a forecast (no lock). Does not sleep.
int next_replica(void);
// The record of slot clone_id, or NULL; no lock. Does not sleep.
struct blkdev_replica *get_blkdev_replica(int clone_id);
// 0 for every command. Does not sleep.
int clone_ioctl(struct block_device *blkdev, fmode_t fmt, unsigned int cmd, unsigned long arg);

// Zeroes the table and registers the major: 0, or 1 (logged) when it is taken.
// Caller holds rw_mutex (write). May sleep.
int clone_init(void);
// Unregisters the major. Caller holds rw_mutex (write).
void clone_exit(void);
// A new record in the lowest free slot: its number, or -12. Caller holds rw_mutex (write).
// May sleep.
int new_replica(u32 dev, struct request_queue *q, struct cow_session *cs);
// Sets up the queue and disk of record clone_id and publishes the disk: 0, or -1 when the
// slot is empty (logged, destroyed). Caller holds rw_mutex (write). May sleep.
int init_replica(int clone_id, make_request_fn *mrf);
// Removes disk and queue, drops the live device, frees the record, empties the slot and,
// with the last record, unregisters the major. Out of range or empty: nothing.
// Caller holds rw_mutex (write). May sleep.
void destroy_replica(int clone_id);

/* ---- opens, closes and the shutdown ---- */

// One (disk, task) pair that holds opens. Keyed by the opened disk, which the platform
// keeps alive while it is open, so an entry never outlives its disk and a close of a
// removed device never meets the entry of a new device of the same number.
// device_users_lock guards the list and every field of a listed entry.
struct device_users {
	u32 dev;                    // the snapshotted live device (printed)
	pid_t pid;                  // the opening task
	pid_t tgid;                 // its process: matches closes by its other tasks and descendants
	char comm[CLONE_COMM_LEN];  // the opener's command name at its first open
	u64 count;                  // opens held
	u64 count_tev;              // of which opened by a "tev" task
	const struct gendisk *disk; // the key; only compared
	struct device_users *next;  // next (older) entry
};

extern struct device_users *device_users_head; // newest first
extern atomic_t device_users_count;             // opens accounted in the list
extern spinlock_t device_users_lock;            // irqsave

// The open entry: 0 admitted and counted; -19 no such device; -512 the disk is not the
// record's (or was shut down meanwhile); -1 refused or foreign private data; -EINTR when a
// signal ends the wait for open_mutex. May sleep.
int clone_open_blkdev(struct block_device *blkdev, fmode_t fmt);
// The release entry, run by whichever task makes the last close of an opened file. May sleep.
void clone_close_blkdev_void(struct gendisk *disk, fmode_t fmnt);
// Removes the disk and queue of device clone_id unless ordinary processes hold it open:
// 0 (done now, before, or no such device) or -16 (busy; the device users are printed).
// May sleep.
int blkdev_shutdown(int clone_id);

// Accounts one open of the calling task on disk (key) of live device dev, in class tev.
// An entry that cannot be allocated is logged and not made. May sleep.
void inc_device_users(const struct gendisk *disk, u32 dev, int tev);
// Uncounts one open of disk: the calling task's own entry, else one of its process, else
// one of its closest ancestor's process, else one of its class, else any entry of the
// disk. Returns the class of the open uncounted (1 tev, 0 ordinary), or
// -1 when the disk has no entry. Does not sleep.
int dec_device_users(const struct gendisk *disk);
// Prints every entry, oldest first; dev does not select. May sleep.
void kprint_device_users(u32 dev);
