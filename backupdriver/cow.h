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



/* ---- change records and their delivery (cow_records.cpp) ---- */



/* ---- end ---- */
