/*
 * libvyk and, built with VYK_PRELOAD, the preload shim libvyk-preload.so: the calls on
 * nodes of the driver's device numbers are sent to the vyk daemon, all others go to the
 * C library. A routed descriptor is a real descriptor of this process (an open of
 * /dev/null) that the daemon knows under the same number, so the numbers the kernel hands
 * out never clash with it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "vyk.h"
#include "wire.h"

#define CONTROL_MAJOR 120
#define SNAPSHOT_MAJOR 121
#define MAX_FDS (1 << 20)
#define KALLSYMS "/proc/kallsyms"

/* ---- the C library's own calls ---- */

#ifdef VYK_PRELOAD
static int (*real_openat)(int, const char *, int, ...);
static int (*real_close)(int);
static int (*real_ioctl)(int, unsigned long, ...);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static off_t (*real_lseek)(int, off_t, int);
static FILE *(*real_fopen)(const char *, const char *);
static pthread_once_t real_once = PTHREAD_ONCE_INIT;

static void resolve_real(void)
{
	real_openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
	real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
	real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
	real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
	real_pread = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
	real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	real_pwrite = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
	real_lseek = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
	real_fopen = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
}
#define REAL(name) (pthread_once(&real_once, resolve_real), real_##name)
#else
#define REAL(name) name
#endif

/* ---- the runtime folder ---- */

/* Read again at every use: a program may point its calls at another daemon later. */
static __thread char runtime_dir[4096];
static __thread char kallsyms_path[4096 + 16];

const char *vyk_runtime_dir(void)
{
	const char *e = getenv("VYK_RUNTIME_DIR");
	const char *x = getenv("XDG_RUNTIME_DIR");
	if (e && *e)
		snprintf(runtime_dir, sizeof(runtime_dir), "%s", e);
	else if (x && *x)
		snprintf(runtime_dir, sizeof(runtime_dir), "%s/vyk", x);
	else if (geteuid() == 0)
		snprintf(runtime_dir, sizeof(runtime_dir), "/run/vyk");
	else
		snprintf(runtime_dir, sizeof(runtime_dir), "/tmp/vyk-%u", (unsigned)geteuid());
	return runtime_dir;
}

static const char *symbols_path(void)
{
	snprintf(kallsyms_path, sizeof(kallsyms_path), "%s/%s", vyk_runtime_dir(), VYKW_KALLSYMS);
	return kallsyms_path;
}

_Static_assert(VYK_DISK_PARTITIONS == VYKW_DISK_PARTITIONS && VYK_DISK_MOUNT == VYKW_DISK_MOUNT &&
		       VYK_DISK_DIRECT == VYKW_DISK_DIRECT,
	       "the disk flags are the wire's");

/* ---- routed descriptors ---- */

static uint64_t routed[MAX_FDS / 64];

static int is_routed(int fd)
{
	if (fd < 0 || fd >= MAX_FDS)
		return 0;
	return (__atomic_load_n(&routed[fd / 64], __ATOMIC_ACQUIRE) >> (fd % 64)) & 1;
}

static void set_routed(int fd, int on)
{
	uint64_t bit = (uint64_t)1 << (fd % 64);
	if (on)
		__atomic_fetch_or(&routed[fd / 64], bit, __ATOMIC_RELEASE);
	else
		__atomic_fetch_and(&routed[fd / 64], ~bit, __ATOMIC_RELEASE);
}

/* ---- the connection of this thread ---- */

static __thread int t_sock = -1;
static __thread pid_t t_pid;
static pthread_key_t conn_key;
static pthread_once_t key_once = PTHREAD_ONCE_INIT;
static pid_t ptracer_for; /* the process that has let the daemon read its memory */

static void conn_end(void *v)
{
	REAL(close)((int)(intptr_t)v - 1);
}

static void make_key(void)
{
	pthread_key_create(&conn_key, conn_end);
}

static void say_once(const char *text)
{
	static int said;
	if (__atomic_exchange_n(&said, 1, __ATOMIC_RELAXED))
		return;
	char line[VYKW_TEXT_LEN + 16];
	int n = snprintf(line, sizeof(line), "libvyk: %s\n", text);
	if (n > 0)
		(void)!REAL(write)(STDERR_FILENO, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
}

static int send_all(int sock, const struct vykw_request *rq)
{
	ssize_t n;
	do {
		n = send(sock, rq, sizeof(*rq), MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	return n == (ssize_t)sizeof(*rq) ? 0 : -1;
}

static int recv_reply(int sock, struct vykw_reply *rp)
{
	ssize_t n;
	do {
		n = recv(sock, rp, sizeof(*rp), 0);
	} while (n < 0 && errno == EINTR);
	return n == (ssize_t)sizeof(*rp) && rp->magic == VYKW_MAGIC ? 0 : -1;
}

/*
 * A Yama setting that lets only ancestors read a process's memory would keep the daemon
 * out; the caller names the daemon it has checked as the one that may.
 */
static void allow_daemon(pid_t daemon_pid)
{
	pid_t self = getpid();
	if (__atomic_load_n(&ptracer_for, __ATOMIC_RELAXED) == self)
		return;
	if (access("/proc/sys/kernel/yama/ptrace_scope", F_OK) == 0)
		prctl(PR_SET_PTRACER, (unsigned long)daemon_pid, 0, 0, 0);
	__atomic_store_n(&ptracer_for, self, __ATOMIC_RELAXED);
}

/* The connection of the calling thread, made on first use: -1 with errno on failure. */
static int connection(void)
{
	pid_t self = getpid();
	if (t_sock >= 0 && t_pid == self)
		return t_sock;
	if (t_sock >= 0) {
		/* A child after fork: the connection is its parent's. */
		REAL(close)(t_sock);
		t_sock = -1;
	}
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	if ((size_t)snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", vyk_runtime_dir(), VYKW_SOCKET) >=
	    sizeof(addr.sun_path)) {
		errno = ENXIO;
		return -1;
	}
	int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (sock < 0)
		return -1;
	if (connect(sock, (struct sockaddr *)&addr, sizeof(addr))) {
		int err = errno;
		REAL(close)(sock);
		char text[VYKW_TEXT_LEN];
		snprintf(text, sizeof(text), "no vyk daemon at %s (%s)", addr.sun_path, strerror(err));
		say_once(text);
		/* As an open of a node whose driver is not there. */
		errno = ENXIO;
		return -1;
	}
	/* Only a daemon of this user or of root is handed this process's memory. */
	struct ucred cr;
	socklen_t len = sizeof(cr);
	if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cr, &len) || (cr.uid != geteuid() && cr.uid != 0)) {
		REAL(close)(sock);
		say_once("the daemon's socket belongs to another user");
		errno = EACCES;
		return -1;
	}
	allow_daemon(cr.pid);
	struct vykw_request rq;
	struct vykw_reply rp;
	memset(&rq, 0, sizeof(rq));
	rq.magic = VYKW_MAGIC;
	rq.op = VYKW_HELLO;
	rq.a = (uint64_t)gettid();
	/* A refusal may be queued before the greeting is taken: read it even if the send failed. */
	memset(&rp, 0, sizeof(rp));
	int sent = send_all(sock, &rq);
	if (recv_reply(sock, &rp) || sent || rp.ret < 0) {
		int err = rp.magic == VYKW_MAGIC && rp.err ? rp.err : EIO;
		if (rp.magic == VYKW_MAGIC && rp.text[0]) {
			rp.text[VYKW_TEXT_LEN - 1] = '\0';
			say_once(rp.text);
		}
		REAL(close)(sock);
		errno = err;
		return -1;
	}
	pthread_once(&key_once, make_key);
	pthread_setspecific(conn_key, (void *)(intptr_t)(sock + 1));
	t_sock = sock;
	t_pid = self;
	return sock;
}

static void drop_connection(void)
{
	if (t_sock < 0)
		return;
	REAL(close)(t_sock);
	pthread_setspecific(conn_key, NULL);
	t_sock = -1;
}

/* One call in the daemon: its result, errno set when it is -1. */
static long call(struct vykw_request *rq)
{
	int saved = errno;
	int sock = connection();
	if (sock < 0)
		return -1;
	struct vykw_reply rp;
	rq->magic = VYKW_MAGIC;
	if (send_all(sock, rq)) {
		/* Not received: a daemon that has gone since this thread's last call. Once more
		 * on a new connection. */
		drop_connection();
		sock = connection();
		if (sock < 0)
			return -1;
		if (send_all(sock, rq)) {
			drop_connection();
			errno = EIO;
			return -1;
		}
	}
	if (recv_reply(sock, &rp)) {
		/* The daemon is gone: its handles with it. */
		drop_connection();
		errno = EIO;
		return -1;
	}
	errno = rp.ret == -1 ? rp.err : saved;
	return (long)rp.ret;
}

/* ---- the calls ---- */

static int node_kind(const struct stat *st)
{
	if (S_ISCHR(st->st_mode) && major(st->st_rdev) == CONTROL_MAJOR)
		return 'c';
	if (S_ISBLK(st->st_mode) && (major(st->st_rdev) == SNAPSHOT_MAJOR || major(st->st_rdev) == VYKW_DISK_MAJOR))
		return 'b';
	return 0;
}

static int open_node(int dirfd, const char *path, int flags, const struct stat *st)
{
	/* The node's own permissions, as the kernel checks them at open. */
	int acc = flags & O_ACCMODE;
	int want = acc == O_RDONLY ? R_OK : acc == O_WRONLY ? W_OK : R_OK | W_OK;
	if (faccessat(dirfd, path, want, AT_EACCESS))
		return -1;
	int fd = REAL(openat)(AT_FDCWD, "/dev/null", O_RDONLY | (flags & O_CLOEXEC));
	if (fd < 0)
		return -1;
	if (fd >= MAX_FDS) {
		REAL(close)(fd);
		errno = EMFILE;
		return -1;
	}
	struct vykw_request rq;
	memset(&rq, 0, sizeof(rq));
	rq.op = VYKW_OPEN;
	rq.fd = fd;
	rq.a = (uint64_t)(unsigned int)flags;
	rq.b = (uint64_t)node_kind(st);
	rq.c = major(st->st_rdev);
	rq.d = minor(st->st_rdev);
	if (call(&rq) < 0) {
		int err = errno;
		REAL(close)(fd);
		errno = err;
		return -1;
	}
	set_routed(fd, 1);
	return fd;
}

static int do_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	struct stat st;
	if (path && !strcmp(path, KALLSYMS))
		return REAL(openat)(AT_FDCWD, symbols_path(), flags, mode);
	if (!path || (flags & O_PATH) || ((flags & O_CREAT) && (flags & O_EXCL)) ||
	    fstatat(dirfd, path, &st, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) || !node_kind(&st))
		return REAL(openat)(dirfd, path, flags, mode);
	return open_node(dirfd, path, flags, &st);
}

static mode_t mode_arg(int flags, va_list ap)
{
	return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int vyk_open(const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return do_openat(AT_FDCWD, path, flags, mode);
}

int vyk_openat(int dirfd, const char *path, int flags, ...)
{
	va_list ap;
	va_start(ap, flags);
	mode_t mode = mode_arg(flags, ap);
	va_end(ap);
	return do_openat(dirfd, path, flags, mode);
}

/* One call on a routed descriptor, with the request's three arguments. */
static long fd_call(uint32_t op, int fd, uint64_t a, uint64_t b, uint64_t c)
{
	struct vykw_request rq;
	memset(&rq, 0, sizeof(rq));
	rq.op = op;
	rq.fd = fd;
	rq.a = a;
	rq.b = b;
	rq.c = c;
	return call(&rq);
}

int vyk_close(int fd)
{
	if (!is_routed(fd))
		return REAL(close)(fd);
	long r = fd_call(VYKW_CLOSE, fd, 0, 0, 0);
	int err = errno;
	/* The number goes back to the kernel only after the daemon has closed its file. */
	set_routed(fd, 0);
	REAL(close)(fd);
	errno = err;
	return (int)r;
}

int vyk_ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	unsigned long arg = (unsigned long)va_arg(ap, void *);
	va_end(ap);
	if (!is_routed(fd))
		return REAL(ioctl)(fd, request, arg);
	return (int)fd_call(VYKW_IOCTL, fd, (unsigned int)request, arg, 0);
}

static ssize_t rw(int op, int fd, const void *buf, size_t count, off_t pos)
{
	return (ssize_t)fd_call((uint32_t)op, fd, (uint64_t)(uintptr_t)buf, count, (uint64_t)pos);
}

ssize_t vyk_read(int fd, void *buf, size_t count)
{
	return is_routed(fd) ? rw(VYKW_READ, fd, buf, count, 0) : REAL(read)(fd, buf, count);
}

ssize_t vyk_pread(int fd, void *buf, size_t count, off_t pos)
{
	return is_routed(fd) ? rw(VYKW_PREAD, fd, buf, count, pos) : REAL(pread)(fd, buf, count, pos);
}

ssize_t vyk_write(int fd, const void *buf, size_t count)
{
	return is_routed(fd) ? rw(VYKW_WRITE, fd, buf, count, 0) : REAL(write)(fd, buf, count);
}

ssize_t vyk_pwrite(int fd, const void *buf, size_t count, off_t pos)
{
	return is_routed(fd) ? rw(VYKW_PWRITE, fd, buf, count, pos) : REAL(pwrite)(fd, buf, count, pos);
}

/* The position of a routed descriptor is the daemon's: read and write move it there, so
 * a seek must too (the placeholder's own position means nothing). */
off_t vyk_lseek(int fd, off_t offset, int whence)
{
	if (!is_routed(fd))
		return REAL(lseek)(fd, offset, whence);
	return (off_t)fd_call(VYKW_LSEEK, fd, (uint64_t)offset, (uint64_t)(int64_t)whence, 0);
}

FILE *vyk_fopen(const char *path, const char *mode)
{
	if (path && !strcmp(path, KALLSYMS))
		return REAL(fopen)(symbols_path(), mode);
	return REAL(fopen)(path, mode);
}

/* ---- the daemon's own commands ---- */

static int command(uint32_t op, uint32_t flags, const char *text, char *out, size_t outlen)
{
	struct vykw_request rq;
	memset(&rq, 0, sizeof(rq));
	rq.op = op;
	rq.flags = flags;
	rq.a = (uint64_t)(uintptr_t)text;
	rq.b = text ? strlen(text) + 1 : 0;
	rq.c = (uint64_t)(uintptr_t)out;
	rq.d = out ? outlen : 0;
	return (int)call(&rq);
}

int vyk_disk_attach(const char *image, unsigned int flags, char *out, size_t outlen)
{
	char abs[VYKW_PATH_MAX];
	if (!realpath(image, abs))
		return -1;
	return command(VYKW_DISK_ATTACH, flags, abs, out, outlen);
}

int vyk_disk_detach(const char *name, char *out, size_t outlen)
{
	return command(VYKW_DISK_DETACH, 0, name, out, outlen);
}

int vyk_disk_list(char *out, size_t outlen)
{
	return command(VYKW_DISK_LIST, 0, NULL, out, outlen);
}

int vyk_status(int json, char *out, size_t outlen)
{
	return command(VYKW_STATUS, json ? VYKW_STATUS_JSON : 0, NULL, out, outlen);
}

int vyk_fault(const char *command_line, char *out, size_t outlen)
{
	return command(VYKW_FAULT, 0, command_line, out, outlen);
}

/* ---- the shim: the C library's names ---- */

#ifdef VYK_PRELOAD
extern void __chk_fail(void) __attribute__((noreturn));

#define OPEN_FORM(name)                                                        \
	int name(const char *path, int flags, ...)                             \
	{                                                                      \
		va_list ap;                                                    \
		va_start(ap, flags);                                           \
		mode_t mode = mode_arg(flags, ap);                             \
		va_end(ap);                                                    \
		return do_openat(AT_FDCWD, path, flags, mode);                 \
	}
#define OPENAT_FORM(name)                                                      \
	int name(int dirfd, const char *path, int flags, ...)                  \
	{                                                                      \
		va_list ap;                                                    \
		va_start(ap, flags);                                           \
		mode_t mode = mode_arg(flags, ap);                             \
		va_end(ap);                                                    \
		return do_openat(dirfd, path, flags, mode);                    \
	}
OPEN_FORM(open)
OPEN_FORM(open64)
OPENAT_FORM(openat)
OPENAT_FORM(openat64)

int __open_2(const char *path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char *path, int flags) { return do_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char *path, int flags) { return do_openat(dirfd, path, flags, 0); }

int close(int fd) { return vyk_close(fd); }

int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return vyk_ioctl(fd, request, arg);
}

ssize_t read(int fd, void *buf, size_t count) { return vyk_read(fd, buf, count); }
ssize_t pread(int fd, void *buf, size_t count, off_t pos) { return vyk_pread(fd, buf, count, pos); }
ssize_t pread64(int fd, void *buf, size_t count, off_t pos) { return vyk_pread(fd, buf, count, pos); }
ssize_t write(int fd, const void *buf, size_t count) { return vyk_write(fd, buf, count); }
ssize_t pwrite(int fd, const void *buf, size_t count, off_t pos) { return vyk_pwrite(fd, buf, count, pos); }
ssize_t pwrite64(int fd, const void *buf, size_t count, off_t pos) { return vyk_pwrite(fd, buf, count, pos); }
off_t lseek(int fd, off_t offset, int whence) { return vyk_lseek(fd, offset, whence); }
off_t lseek64(int fd, off_t offset, int whence) { return vyk_lseek(fd, offset, whence); }

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
	if (count > buflen)
		__chk_fail();
	return vyk_read(fd, buf, count);
}

ssize_t __pread_chk(int fd, void *buf, size_t count, off_t pos, size_t buflen)
{
	if (count > buflen)
		__chk_fail();
	return vyk_pread(fd, buf, count, pos);
}

ssize_t __pread64_chk(int fd, void *buf, size_t count, off_t pos, size_t buflen)
{
	if (count > buflen)
		__chk_fail();
	return vyk_pread(fd, buf, count, pos);
}

FILE *fopen(const char *path, const char *mode) { return vyk_fopen(path, mode); }
FILE *fopen64(const char *path, const char *mode) { return vyk_fopen(path, mode); }
#endif
