/*
 * libvyk: the calls of an agent on the driver's nodes, served by the vyk daemon.
 *
 * Each call behaves as the C library's call of the same name would on a kernel that has
 * the driver: same results, same errno. A path or descriptor that is not a node of
 * character major 120 (the control device) or block major 121 (a snapshot device) is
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
FILE *vyk_fopen(const char *path, const char *mode);

/* The runtime folder in use. */
const char *vyk_runtime_dir(void);

#ifdef __cplusplus
}
#endif

#endif
