// What a mounted file system offers the block layer's users: the super block, its lookup,
// sync, freeze and thaw, with the semantics of Linux 4.18. The platform's file-system
// stand-in (host.h, "disks, partitions, mounts") is the only file system behind them.
#pragma once

#include "platform/atomic.h"
#include "platform/block.h"
#include "platform/list.h"
#include "platform/sync.h"
#include "platform/types.h"

struct super_block;

struct super_operations {
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_fs)(struct super_block *sb);   // writers are held, everything written back
	int (*unfreeze_fs)(struct super_block *sb); // writers may go on
	void (*put_super)(struct super_block *sb);
};

// Freeze levels of s_writers.frozen
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,    // new writers are held
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,       // the file system is writing back
	SB_FREEZE_COMPLETE = 4, // consistent on disk and held
};

struct sb_writers {
	int frozen;              // SB_*, under s_umount
};

#define SB_RDONLY 1

// One mounted file system.
struct super_block {
	struct list_head s_list;      // the platform's list of super blocks
	u32 s_dev;                    // device number of s_bdev
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;    // 1024, 2048 or 4096
	s64 s_maxbytes;
	const struct super_operations *s_op;
	unsigned long s_flags;        // SB_*
	unsigned long s_magic;
	struct rw_semaphore s_umount; // freeze and thaw take it for writing, get_super for reading
	int s_count;                  // passive references (get_super/drop_super), under the list lock
	atomic_t s_active;            // 1 while mounted
	struct block_device *s_bdev;
	struct sb_writers s_writers;
	char s_id[32];                // the device's name
	void *s_fs_info;              // the file system's own data
};

// The super block mounted on `bdev` (which must be the device itself, not its disk), with a
// passive reference and s_umount held for reading; NULL when nothing is mounted on it.
// Does not take bd_fsfreeze_mutex. May sleep.
struct super_block *get_super(struct block_device *bdev);
// Same, but waits until a running freeze has finished.
struct super_block *get_super_thawed(struct block_device *bdev);
void drop_super(struct super_block *sb);

// Writes everything the file system holds back to its device and waits. 0 or a negative
// errno from the device. REQUIRES: s_umount held (get_super does). May sleep.
int sync_filesystem(struct super_block *sb);

// Freezes the file system on `bdev`: new writers are held, everything is written back, and
// it stays so until thaw_bdev. Nested freezes are counted in bd_fsfreeze_count under
// bd_fsfreeze_mutex; only the first freezes, only the last thaw thaws. Returns the frozen
// super block, NULL when nothing is mounted (the device is still written back), or
// ERR_PTR(-errno) when freezing failed. May sleep.
struct super_block *freeze_bdev(struct block_device *bdev);
// 0; -EINVAL when the device is not frozen. May sleep.
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
// The same for a super block; freeze_super returns -EBUSY when it is already frozen.
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);

// 1 when `file` lies on a file system whose blocks are written through `bdev` (so writing
// the file writes the device), else 0: a host file on the host's mount of bdev's export
// (host.h, host_set_outer_fs). May sleep.
struct file;
int file_on_bdev(struct file *file, struct block_device *bdev);

// Writes back the file system mounted on `bdev`, if any. 0 or a negative errno. May sleep.
int fsync_bdev(struct block_device *bdev);
