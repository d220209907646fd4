// The host program's view of the machine: boot it, create processes and tasks, read the
// kernel log, inject allocation failures, make disks, nodes and mounts, load modules.
// Tests and tools use this header and the kernel interfaces, nothing else of the platform.
#pragma once

#include "platform/types.h"

/* ---- machine, tasks, log, memory, lock checker, clock ---- */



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
// The mask f_op->poll answers (DEFAULT_POLLMASK without poll); does not wait.
int sys_poll(int fd);
// Reserves len bytes of address space (no access), hands them to f_op->mmap as the
// vm_area_struct and returns their address; MAP_FAILED/errno on failure (ENODEV without
// mmap). sys_munmap releases such a range.
void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
int sys_munmap(void *addr, size_t len);
int sys_fsync(int fd);

/* ---- disks, partitions, mounts ---- */



/* ---- end ---- */
