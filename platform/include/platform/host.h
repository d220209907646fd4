// The host program's view of the machine: boot it, create processes and tasks, read the
// kernel log, inject allocation failures, make disks, nodes and mounts, load modules.
// Tests and tools use this header and the kernel interfaces, nothing else of the platform.
#pragma once

#include "platform/types.h"

/* ---- machine, tasks, log, memory, lock checker, clock ---- */

#include <functional>
#include <string>
#include <vector>

struct task_struct;
struct process;

// Starts the machine: the first process ("host", pid 1), the clock, the log, the symbol
// table. Idempotent; every other host call may assume it ran.
void host_boot(void);

// Processes and tasks. A process is a name, a parent and a signal-handler table; a task is
// a real thread in it. Host threads that enter the platform without a task get one in the
// first process (comm "host").
struct process *host_first_process(void);
// A new process named `name` (at most 15 characters kept), created by task `creator`: the
// parent link of each of its tasks (task_struct::parent) is the creator, as fork makes it.
// `creator` NULL: the calling task when it belongs to `parent`, else the main task of
// `parent`. Parent NULL means the first process; with a creator, the parent is the
// creator's process (`parent` is then NULL or that process).
struct process *host_create_process(const char *name, struct process *parent,
				    struct task_struct *creator = nullptr);
// Drops the creator's reference: the process ends when its last task has been joined.
void host_release_process(struct process *proc);
// Starts a thread running `fn` as a new task of `proc` with command name `comm`; its pid
// is the next platform number, or `pid` when given (a thread id of the OS process that
// `proc` stands for).
struct task_struct *host_create_task(struct process *proc, const char *comm, std::function<void()> fn,
				     pid_t pid = 0);
// A process that stands for the OS process `os_pid` (a program served by a daemon): user
// addresses of its tasks are that process's memory, descriptors that fget resolves are
// its descriptors, and its main task's pid is os_pid. Its tasks' parent is `creator`, a
// task standing for the OS parent (NULL: none, the walk up ends). Released as any process.
struct process *host_create_os_process(pid_t os_pid, const char *name, struct task_struct *creator);
// Platform numbers handed out from now on are `below` or higher, so they never equal the
// pid of an OS process that a process above stands for (call before host_boot).
void host_reserve_pids(pid_t below);
// Waits until the task's function has returned, then frees the task.
void host_join_task(struct task_struct *task);
// A reference on a task's record: while it is held the record stays allocated after the
// task and its process have ended (its pid, comm and parent links readable, good as a
// creator for host_create_process). host_task_put gives it back.
void host_task_get(struct task_struct *task);
void host_task_put(struct task_struct *task);
// host_create_task followed by host_join_task.
void host_run_task(struct process *proc, const char *comm, std::function<void()> fn);
// Sends `sig` to the task (pending unless its process ignores it); 0 or -EINVAL.
int host_send_signal(struct task_struct *task, int sig);
// Sets the process's handler for `sig` to SIG_IGN (ignore) or SIG_DFL. Ignoring discards
// the signal where it is pending already; SIGKILL and SIGSTOP cannot be ignored.
void host_ignore_signal(struct process *proc, int sig, bool ignore);

// The kernel log. Lines keep their level and their text without the level prefix or the
// final newline; `newline` says whether the message ended with one. The buffer is
// bounded: the oldest lines go first.
struct host_log_line {
	int level;
	std::string text;
	bool newline;
};
std::vector<host_log_line> host_log_lines(void);
void host_log_clear(void);
// printk also writes lines of level <= `level` to stderr; -1 (the default) writes none.
// The environment variable VYK_LOG_ECHO=<level> sets it at boot.
void host_log_echo(int level);

// Memory accounting: objects currently allocated.
struct host_mem_stats {
	long kmalloc_objects; // kmalloc family
	long kvmalloc_blocks; // kvmalloc family
	long pages;           // pages (an order-n allocation counts 1 << n), __get_free_page too
	long cache_objects;   // objects of all object caches
	long caches;          // object caches not yet destroyed
};
struct host_mem_stats host_mem_stats(void);
// Live objects of the object caches named `name` (destroyed ones included, if they leaked).
long host_cache_objects(const char *name);

// Fault injection: the n-th matching allocation from now fails (n = 1: the next one). A
// match is any allocation, or only those made from function `caller` (the allocating
// function's __func__), or only those from the object cache named `cache` (its creation
// included); NULL means any. Allocations with __GFP_NOFAIL never fail. Fires once, then
// disarms itself.
void host_fail_alloc(unsigned long n, const char *caller, const char *cache);
// The same, and the `times` - 1 matching allocations after it fail as well (for paths that
// retry a failed allocation once).
void host_fail_alloc_times(unsigned long n, unsigned long times, const char *caller, const char *cache);
void host_fail_alloc_disarm(void);
bool host_fail_alloc_fired(void); // the armed failure happened (cleared by the next arming)
bool host_fail_alloc_armed(void);

// The lock checker (test builds). Each report names the locks (names and init sites) and
// the offending call. The installed handler receives every report; in capture mode the
// reports are kept instead, for tests of the checker itself.
void host_lockdep_set_handler(std::function<void(const std::string &report)> handler);
void host_lockdep_capture(bool on);
// A sleep in the wrong context is reported once per call site until host_lockdep_clear().
std::vector<std::string> host_lockdep_reports(void); // captured so far
void host_lockdep_clear(void);                        // forget captured reports
// Forgets the lock-order graph (a test of the checker starts clean); classes stay.
void host_lockdep_reset(void);
bool host_lockdep_enabled(void); // false in builds without PLATFORM_CHECKS

// The clock: jiffies, msleep and every time-out run `factor` times faster (1: real time).
// The wall clock is not affected.
void host_set_clock_speed(double factor);
double host_clock_speed(void);

// The symbol table, each name with its address, in registration order.
struct host_symbol {
	std::string name;
	unsigned long addr;
};
std::vector<host_symbol> host_symbols(void);

/* ---- device nodes, files, system calls, modules ---- */

// Device nodes, in the platform's own name space (any path string, e.g. "/dev/vykdriver"):
// mode is S_IFCHR or S_IFBLK, dev the device number MKDEV(major, minor). 0, -EEXIST when
// the path is taken, -EINVAL for another mode. Opening a node reaches whatever is
// registered for its number at that moment.
int host_mknod(const char *path, umode_t mode, u32 dev);
int host_unlink(const char *path); // 0 or -ENOENT; open files of the node stay open

// Modules registered in this program by module_init/module_exit (see module.h).
// host_load_module runs the init routine in the calling task: 0; -ENOENT for an unknown
// module; -EEXIST when it is loaded; the init routine's non-zero result refuses the load.
// host_unload_module runs the exit routine: 0; -ENOENT when not loaded; -EBUSY while the
// module is held (module_refcount > 0), e.g. by an open file of its operation tables.
int host_load_module(const char *name);
int host_unload_module(const char *name);
bool host_module_loaded(const char *name);
int host_module_refcount(const char *name); // -ENOENT for an unknown module

// System calls of the calling task (an agent) on device nodes made by host_mknod (any
// other path: ENOENT). Results as the C library's: -1 with errno set to the error's magnitude. A
// descriptor from sys_open is reserved by a real placeholder descriptor of the process, so
// it never equals a descriptor that open(2) hands out while it is open. When a call
// returns, the task's pending signals count as delivered.
int sys_open(const char *path, int flags);
// sys_open for a process that stands for another OS process, under that process's
// descriptor number `fd`, which the caller holds reserved there (no placeholder is made
// here). An entry the table still has under fd is stale (its number was free in that
// process) and is closed first. 0 or -1/errno; EINVAL for a process of this OS process.
int sys_open_as(const char *path, int flags, int fd);
int sys_close(int fd);
// The file's unlocked_ioctl with the full 32-bit code; a negative result becomes -1/errno,
// 0 or a positive result is returned. ENOTTY without unlocked_ioctl.
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
// Through f_op->read / f_op->write (or read_iter / write_iter) at the file position, which
// advances; the p-forms at pos, leaving the file position alone.
ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
ssize_t sys_pread(int fd, void *buf, size_t count, off_t pos);
ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t pos);
// Moves the file position through f_op->llseek and answers the new one; ESPIPE without
// llseek (the control device), as the kernel answers for a file that cannot seek.
off_t sys_lseek(int fd, off_t offset, int whence);
// The mask f_op->poll answers (DEFAULT_POLLMASK without poll); does not wait.
int sys_poll(int fd);
// Reserves len bytes of address space (no access), hands them to f_op->mmap as the
// vm_area_struct and returns their address; MAP_FAILED/errno on failure (ENODEV without
// mmap). sys_munmap releases such a range.
void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
int sys_munmap(void *addr, size_t len);
int sys_fsync(int fd);
// Makes writes through files that fget made of real descriptors (an agent's backing file)
// fail with `err` (-EIO, -ENOSPC, ...) once `after` more of them have passed; err 0 lets
// every write pass again.
void host_fail_file_writes(int err, unsigned long after = 0);

/* ---- disks, partitions, mounts ---- */

struct gendisk;
struct super_block;

// Disks of the platform's disk driver. Each has a request queue whose make_request_fn is
// blk_mq_make_request (in the symbol table), worker threads that do the I/O on the backing
// store and complete bios in completion context, and block devices for the whole disk and
// every partition. Nodes are made through host_mknod when `node_dir` is set.
struct host_partition {
	sector_t start;    // first sector on the disk
	sector_t nr_sects; // length in sectors
};

struct host_disk_config {
	const char *name;                 // disk name, e.g. "sda"; partitions "sda1", "sda2", ...
	unsigned int major;               // registered as a block major if nobody has it yet
	unsigned int first_minor;
	int minors;                       // device numbers of the disk: 1 + possible partitions
	sector_t capacity;                // sectors
	const struct host_partition *partitions; // partition n at partitions[n - 1]
	int nr_partitions;                // at most minors - 1
	const char *image_path;           // backing file (created or extended to the capacity); NULL: memory
	bool direct;                      // transfers aligned to 4096 bypass the host's page cache (O_DIRECT)
	bool no_cache_flush;              // flushes answer BLK_STS_NOTSUPP (-EOPNOTSUPP)
	unsigned int logical_block_size;  // 0: 512
	unsigned int physical_block_size; // 0: 4096
	int nr_workers;                   // 0: 4; at most one per two processors of the process, at least 1
	const char *node_dir;             // NULL: no nodes; else "<node_dir>/<name>", "<node_dir>/<name>1", ...
};

// Makes and publishes a disk; NULL (with *err set to a negative errno when given) on failure.
struct gendisk *host_disk_create(const struct host_disk_config *cfg, int *err = nullptr);
// Unpublishes the disk, waits for its bios in flight, removes its nodes, frees it (a block
// device still open keeps the disk itself until its last close; its I/O fails). 0 or -ENOENT;
// -EBUSY (logged, nothing done) while the host's kernel uses one of its devices through an
// export (host_set_outer_fs: an open export file, a loop device on one).
int host_disk_remove(struct gendisk *disk);
struct gendisk *host_disk_find(const char *name); // NULL when unknown
int host_disk_nr_workers(struct gendisk *disk);    // the worker threads the disk runs

// Makes bios that touch sectors [start, start + nr_sects) of the whole disk end with
// `status` (BLK_STS_IOERR, ...); ops_mask selects operations by bit (1u << REQ_OP_READ, ...),
// 0 means all. Returns an id for host_disk_clear_error.
int host_disk_inject_error(struct gendisk *disk, sector_t start, sector_t nr_sects, u8 status,
			   unsigned int ops_mask = 0);
void host_disk_clear_error(struct gendisk *disk, int id); // id -1: all of them

// Reads and writes the backing store directly, bypassing the block layer (for checks).
// Offsets in bytes from the start of the disk. 0 or a negative errno.
int host_disk_read(struct gendisk *disk, u64 offset, void *buf, size_t len);
int host_disk_write(struct gendisk *disk, u64 offset, const void *buf, size_t len);

// The file-system stand-in. A mount opens the block device `dev` as the calling task
// (blkdev_get, or sys_open of `node_path` when given) and keeps a write-back cache of
// whole blocks.
//
// The freeze record: at the end of freeze k the device holds exactly the file system's
// state. From then on, whenever the stand-in itself writes a block back that it has not
// written since freeze k, it first reads the block's old contents from the device and
// keeps them under generation k. Block b as of freeze k is then the copy kept under the
// first generation j >= k that has one, else the device's current contents. Nothing is
// copied while frozen. The record is exact only for writes that go through the stand-in:
// a write that bypasses it (a bio or a node write of someone else, host_disk_write) is not
// the stand-in's to record, and the record then shows what the device holds now.
struct super_block *host_mount(u32 dev, unsigned int block_size, int *err = nullptr);
struct super_block *host_mount_node(const char *node_path, unsigned int block_size, int *err = nullptr);
// Writes everything back, closes the device. 0 or a negative errno (-EBUSY while frozen).
int host_umount(struct super_block *sb);
// Puts a whole block into the cache (any task); held while the file system is frozen.
int host_fs_write(struct super_block *sb, u64 block, const void *data);
// Reads the block as the file system sees it now (cache, else the device).
int host_fs_read(struct super_block *sb, u64 block, void *data);
// Number of freezes so far; freeze k (1, 2, ...) is a generation of the record.
unsigned int host_fs_freeze_count(struct super_block *sb);
// What block `block` of the device held at the moment freeze `gen` completed.
int host_fs_read_frozen(struct super_block *sb, unsigned int gen, u64 block, void *data);

// The block devices published now (whole disks, partitions, the snapshot devices of the
// driver), in device-number order.
struct host_block_device {
	std::string name; // "sda", "sda1", "vyk1"
	u32 dev;
	u64 bytes;
};
std::vector<host_block_device> host_block_devices(void);

// File systems that the host's own kernel mounts on the platform's block devices (through
// an export of the device as a file and a loop device on it). Where the stand-in has
// nothing mounted on a device, get_super, freeze_bdev and fsync_bdev ask `probe`; a super
// block then stands for the mount found, and sync_filesystem, freeze and thaw of it call
// the other operations. Each operation returns 0 or a negative errno; probe answers
// -ENOENT when nothing is mounted and sets the file system's block size. Called in any
// task, never under a spin lock; they may sleep. NULL uninstalls; the table must outlive
// every use.
struct host_outer_fs {
	int (*probe)(u32 dev, unsigned long *block_size);
	int (*sync_fs)(u32 dev);
	int (*freeze_fs)(u32 dev);
	int (*thaw_fs)(u32 dev);
	// 1 when host device number host_dev is a device whose writes reach dev (a loop device
	// on dev's export), else 0.
	int (*holds)(u32 dev, u64 host_dev);
	// 1 while the host's kernel uses dev through an export (an open export file, a loop
	// device on one), else 0.
	int (*in_use)(u32 dev);
};
void host_set_outer_fs(const struct host_outer_fs *ops);

/* ---- end ---- */
