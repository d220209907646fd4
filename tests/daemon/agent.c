/*
 * An agent as an agent developer writes it: the control interface's header and the C
 * library, calls on a node made with mknod. The tests run it under the preload shim and,
 * built against libvyk, as is.
 *
 *   agent version NODE        GetVersion; prints "version A.B.C build D"
 *   agent symbols             the SetDefaultRequestFn distance from /proc/kallsyms
 *   agent errors NODE         a table of calls whose results must be those of the kernel
 *   agent badptr NODE         GetVersion into memory the agent cannot write
 *   agent passthrough FILE    open/read/pread/ioctl/close of a file that is no node
 *   agent wait NODE           prints "waiting", then fetches a change record that never comes
 *
 * Exit 0 when every check holds; each failed check prints a line starting "FAIL".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vykdriver.h"

static int failures;

static void check(int ok, const char *what, long ret, int err)
{
	if (!ok) {
		printf("FAIL %s: ret %ld errno %d (%s)\n", what, ret, err, strerror(err));
		failures++;
	}
}

static int open_node(const char *node)
{
	int fd = open(node, O_RDWR);
	if (fd < 0) {
		printf("FAIL open %s: errno %d (%s)\n", node, errno, strerror(errno));
		exit(1);
	}
	return fd;
}

static int cmd_version(const char *node)
{
	int fd = open_node(node);
	struct version_info v;
	memset(&v, 0, sizeof(v));
	long r = ioctl(fd, IOCTL_GET_VERSION, &v);
	check(r == 0, "GetVersion", r, errno);
	printf("version %lu.%lu.%lu build %lu\n", v.major, v.minor, v.maint, v.build);
	r = close(fd);
	check(r == 0, "close", r, errno);
	return failures != 0;
}

static unsigned long symbol(FILE *f, const char *name)
{
	char line[512];
	rewind(f);
	while (fgets(line, sizeof(line), f)) {
		unsigned long addr;
		char type, sym[256];
		if (sscanf(line, "%lx %c %255s", &addr, &type, sym) == 3 && !strcmp(sym, name))
			return addr;
	}
	return 0;
}

static int cmd_symbols(void)
{
	FILE *f = fopen("/proc/kallsyms", "r");
	if (!f) {
		printf("FAIL fopen /proc/kallsyms: %s\n", strerror(errno));
		return 1;
	}
	unsigned long fn = symbol(f, "blk_mq_make_request"), base = symbol(f, "printk");
	fclose(f);
	check(fn != 0 && base != 0, "symbols", 0, 0);
	printf("distance %ld\n", (long)(fn - base));
	return failures != 0;
}

static int cmd_errors(const char *node)
{
	int fd = open_node(node);
	char buf[64];
	struct {
		const char *what;
		long ret;
		int err;
		long want_ret;
		int want_err;
	} rows[12];
	int n = 0;
	long r;

	/* An unknown command is the driver's -1, seen as EPERM. */
	errno = 0;
	r = ioctl(fd, 0x12345678u, 0);
	rows[n++] = (typeof(rows[0])){"unknown command", r, errno, -1, EPERM};
	/* The control device reads and writes nothing. */
	errno = 0;
	r = read(fd, buf, sizeof(buf));
	rows[n++] = (typeof(rows[0])){"read", r, errno, 0, 0};
	errno = 0;
	r = pread(fd, buf, sizeof(buf), 0);
	rows[n++] = (typeof(rows[0])){"pread", r, errno, 0, 0};
	errno = 0;
	r = pread(fd, buf, sizeof(buf), -1);
	rows[n++] = (typeof(rows[0])){"pread at a negative position", r, errno, -1, EINVAL};
	errno = 0;
	r = write(fd, "x", 1);
	rows[n++] = (typeof(rows[0])){"write", r, errno, 0, 0};
	errno = 0;
	r = close(fd);
	rows[n++] = (typeof(rows[0])){"close", r, errno, 0, 0};
	errno = 0;
	r = close(fd);
	rows[n++] = (typeof(rows[0])){"second close", r, errno, -1, EBADF};
	struct version_info v;
	errno = 0;
	r = ioctl(fd, IOCTL_GET_VERSION, &v);
	rows[n++] = (typeof(rows[0])){"ioctl after close", r, errno, -1, EBADF};
	for (int i = 0; i < n; i++) {
		int ok = rows[i].ret == rows[i].want_ret && (rows[i].want_ret != -1 || rows[i].err == rows[i].want_err);
		check(ok, rows[i].what, rows[i].ret, rows[i].err);
	}
	return failures != 0;
}

static int cmd_badptr(const char *node)
{
	long page = sysconf(_SC_PAGESIZE);
	char *area = mmap(NULL, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (area == MAP_FAILED)
		return 1;
	/* Page 0 stays writable, page 1 is read-only, page 2 is unmapped. */
	mprotect(area + page, page, PROT_READ);
	munmap(area + 2 * page, page);
	struct {
		const char *what;
		void *where;
	} rows[] = {
		{"unmapped", area + 2 * page},
		{"read-only", area + page},
		{"straddling the end of the writable page", area + page - 16},
	};
	int fd = open_node(node);
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		long r = ioctl(fd, IOCTL_GET_VERSION, rows[i].where);
		check(r == -1 && errno == EPERM, rows[i].what, r, errno);
	}
	/* The connection serves on after the faults. */
	struct version_info v;
	long r = ioctl(fd, IOCTL_GET_VERSION, &v);
	check(r == 0 && v.build == 432, "GetVersion after the faults", r, errno);
	close(fd);
	return failures != 0;
}

static int cmd_passthrough(const char *path)
{
	int fd = open(path, O_RDONLY);
	check(fd >= 0, "open", fd, errno);
	char buf[16] = {0};
	long r = read(fd, buf, 5);
	check(r == 5 && !memcmp(buf, "hello", 5), "read", r, errno);
	r = pread(fd, buf, 5, 6);
	check(r == 5 && !memcmp(buf, "world", 5), "pread", r, errno);
	int avail = -1;
	r = ioctl(fd, FIONREAD, &avail);
	check(r == 0 && avail == 6, "ioctl FIONREAD", r, errno);
	r = close(fd);
	check(r == 0, "close", r, errno);
	errno = 0;
	r = close(fd);
	check(r == -1 && errno == EBADF, "second close", r, errno);
	return failures != 0;
}

static int cmd_wait(const char *node)
{
	int fd = open_node(node);
	struct change_record_usr_v2 rec;
	struct change_recrod_request_v2 req;
	memset(&req, 0, sizeof(req));
	req.cru = &rec;
	/* A fetch of nothing takes the unblock that an earlier agent's last close left. */
	long r0 = ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, &req);
	check(r0 == 0, "empty fetch", r0, errno);
	req.size = 1;
	printf("waiting\n");
	long r = ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, &req);
	printf("fetch returned %ld\n", r);
	return 1;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc == 3 && !strcmp(argv[1], "version"))
		return cmd_version(argv[2]);
	if (argc == 2 && !strcmp(argv[1], "symbols"))
		return cmd_symbols();
	if (argc == 3 && !strcmp(argv[1], "errors"))
		return cmd_errors(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "badptr"))
		return cmd_badptr(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "passthrough"))
		return cmd_passthrough(argv[2]);
	if (argc == 3 && !strcmp(argv[1], "wait"))
		return cmd_wait(argv[2]);
	fprintf(stderr, "usage: agent version|errors|badptr NODE | symbols | passthrough FILE\n");
	return 2;
}
