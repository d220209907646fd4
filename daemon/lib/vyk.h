/*
 * libvyk: the calls of an agent on the driver's nodes, served by the vyk daemon.
 *
 * Each call behaves as the C library's call of the same name would on a kernel that has
 * the driver: same results, same errno. A path or descriptor that is not a node of
 * character major 120 (the control device), block major 121 (a snapshot device) or block
 * major 123 (a disk of the daemon, see vyk_disk_attach) is
 * handed to the C library unchanged, so an agent may route every call through here.
 * /proc/kallsyms opens the daemon's symbol table.
 *
 * The daemon is found in $VYK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vyk, else /run/vyk for
 * root and /tmp/vyk-<uid> for everyone else. Each thread has its own connection: the
 * driver sees the calling thread as its task.
 *
 * Not routed: dup/dup2/fcntl(F_DUPFD) of a routed descriptor (the copy is not a node),
 * lseek, mmap, poll. A child made by fork does not inherit the parent's routed handles.
 */
#ifndef VYK_H
#define VYK_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int vyk_open(const char *path, int flags, ...);
int vyk_openat(int dirfd, const char *path, int flags, ...);
int vyk_close(int fd);
int vyk_ioctl(int fd, unsigned long request, ...);
ssize_t vyk_read(int fd, void *buf, size_t count);
ssize_t vyk_pread(int fd, void *buf, size_t count, off_t pos);
ssize_t vyk_write(int fd, const void *buf, size_t count);
ssize_t vyk_pwrite(int fd, const void *buf, size_t count, off_t pos);
off_t vyk_lseek(int fd, off_t offset, int whence);
FILE *vyk_fopen(const char *path, const char *mode);

/*
 * The daemon's disks. An image file is attached as a disk of block major 123 (a
 * local-use major: never a disk of this machine); flags VYK_DISK_PARTITIONS reads its
 * MBR or GPT, VYK_DISK_MOUNT mounts the daemon's file system on the first partition (or
 * the whole disk), VYK_DISK_DIRECT makes the disk's I/O bypass the host's page cache (the
 * image opened with O_DIRECT, as a virtual machine's disk with its cache off). `out`
 * receives one line per device, "<name> <major>:<minor> <sectors> <node in the daemon>[
 * mounted]", or the reason of a failure. 0, or -1 with errno.
 */
#define VYK_DISK_PARTITIONS 1u
#define VYK_DISK_MOUNT 2u
#define VYK_DISK_DIRECT 4u
int vyk_disk_attach(const char *image, unsigned int flags, char *out, size_t outlen);
int vyk_disk_detach(const char *name, char *out, size_t outlen);
int vyk_disk_list(char *out, size_t outlen);

/* The daemon's status: its disks, the driver's sessions and its callers, as a table or
 * (json non-zero) one JSON object. */
int vyk_status(int json, char *out, size_t outlen);
/*
 * Arms a fault of the daemon's platform, for testing an agent's error handling against
 * the driver's real paths: "alloc N [TIMES] [caller=FUNCTION] [cache=NAME]",
 * "ioerr DISK START SECTORS [read|write]", "file-write EIO|ENOSPC [AFTER]", or "clear".
 */
int vyk_fault(const char *command_line, char *out, size_t outlen);

/* The runtime folder in use. */
const char *vyk_runtime_dir(void);

#ifdef __cplusplus
}
#endif

#endif
