// Open files: struct file, struct inode, file_operations, the synchronous kiocb, iov_iter
// over user iovecs and kernel kvecs, fget/fput of the current process's descriptors.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "platform/atomic.h"
#include "platform/sync.h"
#include "platform/types.h"

struct module;
struct block_device;
struct file;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct vm_area_struct;

// fallocate modes (the same values as the system's own).
#ifndef FALLOC_FL_KEEP_SIZE
#define FALLOC_FL_KEEP_SIZE 0x01
#endif
#ifndef FALLOC_FL_PUNCH_HOLE
#define FALLOC_FL_PUNCH_HOLE 0x02
#endif
#ifndef FALLOC_FL_NO_HIDE_STALE
#define FALLOC_FL_NO_HIDE_STALE 0x04
#endif
#ifndef FALLOC_FL_COLLAPSE_RANGE
#define FALLOC_FL_COLLAPSE_RANGE 0x08
#endif
#ifndef FALLOC_FL_ZERO_RANGE
#define FALLOC_FL_ZERO_RANGE 0x10
#endif
#ifndef FALLOC_FL_INSERT_RANGE
#define FALLOC_FL_INSERT_RANGE 0x20
#endif
#ifndef FALLOC_FL_UNSHARE_RANGE
#define FALLOC_FL_UNSHARE_RANGE 0x40
#endif

// File modes of struct file (f_mode).
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
#define FMODE_EXEC ((fmode_t)0x20)
#define FMODE_NDELAY ((fmode_t)0x40)
#define FMODE_EXCL ((fmode_t)0x80)

// Data direction of an iterator and of a bio.
#ifndef READ
#define READ 0
#endif
#ifndef WRITE
#define WRITE 1
#endif

typedef unsigned int __poll_t;
typedef void *fl_owner_t;

// Write-life hints (only carried; nothing acts on them).
enum rw_hint {
	WRITE_LIFE_NOT_SET = 0,
	WRITE_LIFE_NONE = 1,
	WRITE_LIFE_SHORT = 2,
	WRITE_LIFE_MEDIUM = 3,
	WRITE_LIFE_LONG = 4,
	WRITE_LIFE_EXTREME = 5,
};

// An inode: what a file or device node is. For device nodes i_rdev is the device number
// (major << 20 | minor) and i_mode carries S_IFCHR or S_IFBLK.
struct inode {
	umode_t i_mode;
	u32 i_rdev;
	loff_t i_size;
	struct block_device *i_bdev; // block nodes: set by the block layer while open
	void *i_private;
};

static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }

// An open file. f_count counts references (fget, the descriptor table); the last fput
// releases the file. f_pos is the position of read/write without an explicit offset.
struct file {
	struct inode *f_inode;
	const struct file_operations *f_op;
	spinlock_t f_lock;
	enum rw_hint f_write_hint;
	atomic_t f_count;
	unsigned int f_flags; // O_* flags given at open
	fmode_t f_mode;       // FMODE_*
	struct mutex f_pos_lock;
	loff_t f_pos;
	void *private_data;   // the opener's (driver's) own
	void *f_platform;     // the platform's own state of this file
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

// The operations of an open file, in the kernel's declaration order (designated
// initialisers must follow it); entries left out are NULL. Results: negative error numbers or a count / 0.
struct file_operations {
	struct module *owner = NULL; // held while a file opened through this table is open
	loff_t (*llseek)(struct file *, loff_t, int) = NULL;
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *) = NULL;
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *) = NULL;
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *) = NULL;
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *) = NULL;
	__poll_t (*poll)(struct file *, struct poll_table_struct *) = NULL;
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long) = NULL;
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long) = NULL;
	int (*mmap)(struct file *, struct vm_area_struct *) = NULL;
	int (*open)(struct inode *, struct file *) = NULL;
	int (*flush)(struct file *, fl_owner_t id) = NULL;
	int (*release)(struct inode *, struct file *) = NULL;
	int (*fsync)(struct file *, loff_t, loff_t, int datasync) = NULL;
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len) = NULL;
};

// --- synchronous I/O control block --------------------------------------------------------
#define IOCB_EVENTFD (1 << 0)
#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_HIPRI (1 << 3)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)
#define IOCB_WRITE (1 << 6)
#define IOCB_NOWAIT (1 << 7)

struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;
	void (*ki_complete)(struct kiocb *iocb, long ret, long ret2); // NULL: synchronous
	void *private_;
	int ki_flags; // IOCB_*
	u16 ki_hint;
	u16 ki_ioprio;
};

static inline int iocb_flags(const struct file *file)
{
	int res = 0;
	if (file->f_flags & O_APPEND)
		res |= IOCB_APPEND;
	if (file->f_flags & O_DIRECT)
		res |= IOCB_DIRECT;
	if ((file->f_flags & O_DSYNC) == O_DSYNC)
		res |= IOCB_DSYNC;
	if ((file->f_flags & O_SYNC) == O_SYNC)
		res |= IOCB_SYNC;
	return res;
}

static inline enum rw_hint file_write_hint(const struct file *file) { return file->f_write_hint; }
static inline u16 ki_hint_validate(enum rw_hint hint) { return (u16)hint; }
// I/O priority of the current task: every task has the default class here.
static inline u16 get_current_ioprio(void) { return 0; }

static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	kiocb->ki_filp = filp;
	kiocb->ki_pos = 0;
	kiocb->ki_complete = NULL;
	kiocb->private_ = NULL;
	kiocb->ki_flags = iocb_flags(filp);
	kiocb->ki_hint = ki_hint_validate(file_write_hint(filp));
	kiocb->ki_ioprio = get_current_ioprio();
}

static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return !kiocb->ki_complete; }

// --- iterators over user or kernel memory ---------------------------------------------------
// A kernel memory segment (the user one is the system's struct iovec).
struct kvec {
	void *iov_base;
	size_t iov_len;
};

#define ITER_IOVEC 0
#define ITER_KVEC 2

// type: ITER_IOVEC or ITER_KVEC, or'ed with the direction READ (data go into the segments)
// or WRITE (data come from them). An ITER_IOVEC iterator's addresses are user addresses of
// the current task's process and are copied with copy_to_user/copy_from_user.
struct iov_iter {
	int type;
	size_t iov_offset; // bytes consumed of the current segment
	size_t count;      // bytes left in the whole iterator
	union {
		const struct iovec *iov;
		const struct kvec *kvec;
	};
	unsigned long nr_segs;
};

static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & (READ | WRITE); }
static inline bool iter_is_iovec(const struct iov_iter *i) { return !(i->type & ITER_KVEC); }
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
// ITER_KVEC may be or'ed into direction or left out.
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
// One user segment: fills *iov and initialises *i over it. 0, or -EFAULT for a length that
// does not fit the address space.
int import_single_range(int type, void __user *buf, size_t len, struct iovec *iov,
			struct iov_iter *i);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
// Copy into (copy_to_iter) or out of (copy_from_iter) the iterator, advancing it. Result:
// the bytes copied; short when the iterator ends or a user address faults. May sleep.
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);

static inline ssize_t call_read_iter(struct file *file, struct kiocb *kio, struct iov_iter *iter)
{
	return file->f_op->read_iter(kio, iter);
}
static inline ssize_t call_write_iter(struct file *file, struct kiocb *kio, struct iov_iter *iter)
{
	return file->f_op->write_iter(kio, iter);
}

// --- poll and mmap --------------------------------------------------------------------------
typedef struct poll_table_struct {
	void (*_qproc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);
	__poll_t _key;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct vm_area_struct {
	unsigned long vm_start; // user address of the mapping
	unsigned long vm_end;   // first address past it
	unsigned long vm_pgoff; // file offset in pages
	unsigned long vm_flags;
	unsigned long vm_page_prot;
	struct file *vm_file;
	void *vm_private_data;
};

// --- descriptors of the current task's process ----------------------------------------------
// fget: a reference on the open descriptor fd of the current task's process, or NULL when
// fd is not open there. A real descriptor of the process gives a file whose read, write,
// read_iter, write_iter, fallocate and fsync work on the real file (real errors, negated);
// a descriptor opened through sys_open gives that file. May sleep.
struct file *fget(unsigned int fd);
// Drops a reference taken by fget (or get_file); the last one releases the file at once,
// in the caller: the opener's release runs, the duplicate descriptor is closed.
void fput(struct file *file);
static inline struct file *get_file(struct file *f)
{
	atomic_inc(&f->f_count);
	return f;
}

// The file's fsync / fallocate operation, or -EINVAL / -EOPNOTSUPP without one. May sleep.
int vfs_fsync(struct file *file, int datasync);
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);

// Opening a block device node: called by sys_open for an S_IFBLK node with the node's device
// number. It sets file->f_op (whose release runs at the last close) and whatever the file
// needs, and takes the references the open holds. 0 or a negative error number. The block
// layer defines it; a weak default answers -ENXIO.
int blkdev_node_open(u32 dev, fmode_t mode, struct file *file);
