// Private helpers shared by the block layer, the disk driver and the file-system stand-in:
// queue references, major lookup, and a counter for waiting on several bios at once.
#pragma once

#include "platform/block.h"
#include "platform/sync.h"

// A queue reference taken whatever the queue's state (a disk keeps its queue until freed).
void __blk_get_queue(struct request_queue *q);
bool blk_major_registered(unsigned int major);

// Waiting for a group of bios: add one per bio before submitting it, call done from its
// completion (any context), then wait once; the result is the errno of the last error seen.
struct bio_wait_group {
	atomic_t pending;
	blk_status_t status;
	struct completion done;
};
void bio_wait_group_init(struct bio_wait_group *wg);
void bio_wait_group_add(struct bio_wait_group *wg);
// Counts `n` bios at once (a negative `n` takes back bios counted but never submitted).
void bio_wait_group_add_n(struct bio_wait_group *wg, int n);
void bio_wait_group_done(struct bio_wait_group *wg, blk_status_t status);
int bio_wait_group_wait(struct bio_wait_group *wg); // May sleep.
// A bi_end_io for bios whose bi_private is their group: counts the bio done and puts it.
void bio_wait_group_endio(struct bio *bio);

// Holds bio in the current task's plug and returns true, or returns false when the task has
// none. `unplug_fn` later takes the held bios, in submission order; a plug holds the bios of
// one hand-over only, so another's are handed on first. Does not sleep.
bool blk_plug_hold(struct bio *bio, void (*unplug_fn)(struct bio_list *bios));

// Work a task may do before it sleeps, set by the disk driver: serve bios still queued on
// its disks, as a kernel's polled queues complete I/O in the waiting task. True when it
// served any. Called with no spin lock held, never in completion context.
extern bool (*blk_poll_fn)(void);

// What an open block device node does (read, write, llseek, fsync, ioctl, release).
struct file_operations;
extern const struct file_operations def_blk_fops;

// 1 while the host's kernel uses device dev through an export (host_set_outer_fs), else 0.
// May sleep.
int outer_fs_in_use(u32 dev);
// Forgets the record of a host mount once seen on device dev (its reference to the device
// included), unless a freeze holds it: the device is going away. May sleep.
void outer_fs_forget(u32 dev);
