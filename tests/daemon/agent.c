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
 *   agent backup NODE DISK DIR
 *                             a full and an incremental backup of the partition DISK, with
 *                             writes to it while each snapshot is held; the snapshot nodes,
 *                             backing files and images (full.img, incremental.img) go to DIR;
 *                             sessions left by an agent that crashed are stopped first
 *   agent faulted NODE DISK DIR
 *                             a session with writes while the snapshot is held and a read of
 *                             the snapshot, all failures tolerated; prints what the ordinary
 *                             commands report: "tracking N" and "session error: TEXT"
 *   agent crash NODE DISK DIR starts a session with a lent thread and a waiting fetch,
 *                             prints "ready" and waits to be killed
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
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
	/* It has no position to move. */
	errno = 0;
	r = lseek(fd, 0, SEEK_SET);
	rows[n++] = (typeof(rows[0])){"lseek", r, errno, -1, ESPIPE};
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

/* ---- the backup ---- */

#define BLOCK 4096
#define IO_BUFFER (64 * BLOCK)
#define MAX_RECORDS 4096
#define BLKGETSIZE64_CODE 0x80081272u

/* Blocks written while the first snapshot is held, and while the second is. */
static const unsigned long writes1[] = {1, 7, 8, 100, 1000};
static const unsigned long writes2[] = {2, 7, 500};
#define PATTERN1 0xb1
#define PATTERN2 0xc2

struct session {
	struct snap_shot_request *ssr;
	struct zt_thread_info ti;
	int backing_fd;
	char *buffer;
	pthread_t thread;
	long io_ret;
	int io_err;
	char node[512];
};

static int control_fd = -1;

static void *lent_thread(void *arg)
{
	struct session *s = arg;
	/* The driver's file descriptor is the process's, as for any thread of it. */
	s->io_ret = ioctl(control_fd, IOCTL_RUN_IO_THREAD, &s->ti);
	s->io_err = errno;
	return NULL;
}

static int fail(const char *what)
{
	printf("FAIL %s: errno %d (%s)\n", what, errno, strerror(errno));
	return 0;
}

static int session_start(struct session *s, int k, const char *disk, const char *dir, dev_t dev)
{
	char path[512];
	memset(s, 0, sizeof(*s));
	s->ssr = calloc(1, sizeof(*s->ssr));
	if (!s->ssr)
		return fail("calloc");
	snprintf(path, sizeof(path), "%s/backing%d", dir, k);
	s->backing_fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (s->backing_fd < 0)
		return fail("open backing file");
	s->ssr->major = (int)major(dev);
	s->ssr->minor = (int)minor(dev);
	s->ssr->mode = CHANGE_TRACKING | USER_SPACE_FILE;
	snprintf(s->ssr->device_name, sizeof(s->ssr->device_name), "%s", strrchr(disk, '/') + 1);
	snprintf(s->ssr->device_path, sizeof(s->ssr->device_path), "%s", disk);
	snprintf(s->ssr->backing_file, sizeof(s->ssr->backing_file), "%s", path);
	snprintf(s->ssr->backing_dev, sizeof(s->ssr->backing_dev), "%s", dir);
	if (ioctl(control_fd, IOCTL_START_VYK2, s->ssr) || !(s->ssr->mode & SESSION_STARTED))
		return fail("StartVyk2");
	/* Lend a thread, with the backing file and a buffer of this process. */
	s->buffer = aligned_alloc(BLOCK, IO_BUFFER);
	if (!s->buffer)
		return fail("aligned_alloc");
	memset(s->buffer, 0, IO_BUFFER);
	s->ti.id = k;
	s->ti.session_id = s->ssr->id;
	s->ti.file_fd = s->backing_fd;
	s->ti.buffer_size = IO_BUFFER;
	s->ti.user_addr = (unsigned long)s->buffer;
	if (pthread_create(&s->thread, NULL, lent_thread, s))
		return fail("pthread_create");
	if (ioctl(control_fd, IOCTL_THREAD_WAIT_TIMEOUT, s->ssr))
		return fail("ThreadWaitTimeout");
	snprintf(s->node, sizeof(s->node), "%s/vyk%d", dir, s->ssr->id);
	unlink(s->node);
	if (mknod(s->node, S_IFBLK | 0600, makedev(121, (unsigned)s->ssr->id)))
		return fail("mknod of the snapshot device");
	return 1;
}

static int session_stop(struct session *s)
{
	struct get_string *gs = calloc(1, sizeof(*gs));
	if (!gs)
		return fail("calloc");
	gs->id = s->ssr->id;
	if (ioctl(control_fd, IOCTL_GET_SESSION_ERROR, gs) == 0 && gs->string[0]) {
		printf("FAIL session vyk%d failed: %s\n", s->ssr->id, gs->string);
		free(gs);
		return 0;
	}
	free(gs);
	if (ioctl(control_fd, IOCTL_STOP_VYK, s->ssr))
		return fail("StopVyk");
	pthread_join(s->thread, NULL);
	if (s->io_ret != 0) {
		errno = s->io_err;
		return fail("RunIOThread");
	}
	unlink(s->node);
	close(s->backing_fd);
	free(s->buffer);
	free(s->ssr);
	return 1;
}

static int write_blocks(int disk_fd, const unsigned long *blocks, size_t n, int pattern, char *shadow)
{
	char buf[BLOCK];
	memset(buf, pattern, sizeof(buf));
	for (size_t i = 0; i < n; i++) {
		if (pwrite(disk_fd, buf, BLOCK, (off_t)(blocks[i] * BLOCK)) != BLOCK)
			return fail("write to the live partition");
		if (shadow)
			memcpy(shadow + blocks[i] * BLOCK, buf, BLOCK);
	}
	return 1;
}

/* Copies [pos, pos + len) of the snapshot node into the image at the same place: with
 * pread, or with `seek` as a sequential reader does, one lseek and reads that move the
 * node's position on. */
static int copy_range(int snap_fd, int img_fd, unsigned long long pos, unsigned long long len, int seek)
{
	static char buf[1 << 20];
	if (seek && lseek(snap_fd, (off_t)pos, SEEK_SET) != (off_t)pos)
		return fail("lseek of the snapshot device");
	while (len) {
		size_t n = len < sizeof(buf) ? (size_t)len : sizeof(buf);
		ssize_t r = seek ? read(snap_fd, buf, n) : pread(snap_fd, buf, n, (off_t)pos);
		if (r != (ssize_t)n)
			return fail("read of the snapshot device");
		if (pwrite(img_fd, buf, n, (off_t)pos) != (ssize_t)n)
			return fail("write of the image");
		pos += n;
		len -= n;
	}
	return 1;
}

static int same_as(const char *image, const char *want, unsigned long long size, const char *what)
{
	char *got = malloc(size);
	int fd = open(image, O_RDONLY);
	int ok = got && fd >= 0 && pread(fd, got, size, 0) == (ssize_t)size;
	if (ok) {
		for (unsigned long long b = 0; b < size / BLOCK; b++) {
			if (memcmp(got + b * BLOCK, want + b * BLOCK, BLOCK)) {
				printf("FAIL %s: block %llu differs\n", what, b);
				ok = 0;
				break;
			}
		}
	} else {
		fail(what);
	}
	if (fd >= 0)
		close(fd);
	free(got);
	if (ok)
		printf("%s verified\n", what);
	return ok;
}

/* Stops every session an earlier agent left behind (it crashed before its stop). */
static int stop_stale_sessions(void)
{
	int count = 0;
	if (ioctl(control_fd, IOCTL_GET_VYK_LIST_COUNT, &count))
		return fail("GetVykListCount");
	if (count <= 0)
		return 1;
	struct session_list *sl = calloc((size_t)count, sizeof(*sl));
	struct session_list_request req = {count, sl};
	struct snap_shot_request *ssr = calloc(1, sizeof(*ssr));
	if (!sl || !ssr || ioctl(control_fd, IOCTL_GET_VYK_LIST2, &req))
		return fail("GetVykList2");
	for (int i = 0; i < count; i++) {
		memset(ssr, 0, sizeof(*ssr));
		ssr->id = sl[i].id;
		if (ioctl(control_fd, IOCTL_STOP_VYK, ssr))
			return fail("StopVyk of a stale session");
		printf("stopped stale session vyk%d\n", sl[i].id);
	}
	free(ssr);
	free(sl);
	return 1;
}

static int set_default_request_fn(void)
{
	FILE *f = fopen("/proc/kallsyms", "r");
	if (!f)
		return fail("fopen /proc/kallsyms");
	unsigned long distance = symbol(f, "blk_mq_make_request") - symbol(f, "printk");
	fclose(f);
	if (ioctl(control_fd, IOCTL_SET_DEFAULT_REQUEST_FN, &distance))
		return fail("SetDefaultRequestFn");
	return 1;
}

static void *waiting_fetch(void *arg)
{
	static struct change_record_usr_v2 rec;
	struct change_recrod_request_v2 req;
	(void)arg;
	memset(&req, 0, sizeof(req));
	req.cru = &rec;
	ioctl(control_fd, IOCTL_GET_CHANGED_RECORDS_V2, &req); /* takes a pending unblock */
	req.size = 1;
	printf("fetching\n");
	ioctl(control_fd, IOCTL_GET_CHANGED_RECORDS_V2, &req);
	return NULL;
}

static int cmd_crash(const char *node, const char *disk, const char *dir)
{
	struct stat st;
	struct session s;
	pthread_t fetcher;
	control_fd = open_node(node);
	if (!set_default_request_fn() || stat(disk, &st) || !session_start(&s, 1, disk, dir, st.st_rdev) ||
	    pthread_create(&fetcher, NULL, waiting_fetch, NULL))
		return 1;
	printf("ready\n");
	for (;;)
		pause();
}

static int cmd_faulted(const char *node, const char *disk, const char *dir)
{
	struct stat st;
	struct session s;
	unsigned long long size = 0;
	static struct change_record_usr_v2 recs[MAX_RECORDS];
	struct change_recrod_request_v2 req;

	control_fd = open_node(node);
	if (!stop_stale_sessions() || !set_default_request_fn() || stat(disk, &st))
		return 1;
	int disk_fd = open(disk, O_RDWR);
	if (disk_fd < 0 || ioctl(disk_fd, BLKGETSIZE64_CODE, &size) || !size)
		return !fail("the partition's size");
	if (!session_start(&s, 1, disk, dir, st.st_rdev))
		return 1;
	/* What was queued before this session is not this run's. */
	memset(&req, 0, sizeof(req));
	req.size = MAX_RECORDS;
	req.cru = recs;
	ioctl(control_fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
	ioctl(control_fd, IOCTL_GET_CHANGED_RECORDS_V2, &req);

	if (!write_blocks(disk_fd, writes1, sizeof(writes1) / sizeof(writes1[0]), PATTERN1, NULL))
		printf("a write to the live partition failed\n");
	int snap = open(s.node, O_RDONLY);
	static char buf[1 << 16];
	unsigned long bad = 0;
	for (unsigned long long pos = 0; snap >= 0 && pos < size; pos += sizeof(buf))
		if (pread(snap, buf, sizeof(buf), (off_t)pos) != (ssize_t)sizeof(buf))
			bad++;
	if (snap >= 0)
		close(snap);
	printf("snapshot reads failed: %lu\n", bad);

	memset(&req, 0, sizeof(req));
	req.size = MAX_RECORDS;
	req.cru = recs;
	ioctl(control_fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
	long n = ioctl(control_fd, IOCTL_GET_CHANGED_RECORDS_V2, &req);
	printf("records %ld tracking %d\n", n, req.tracking);
	struct get_string *gs = calloc(1, sizeof(*gs));
	if (!gs)
		return 1;
	gs->id = s.ssr->id;
	if (ioctl(control_fd, IOCTL_GET_SESSION_ERROR, gs))
		return !fail("GetSessionError");
	printf("session error: %s\n", gs->string[0] ? gs->string : "none");
	free(gs);
	if (ioctl(control_fd, IOCTL_STOP_VYK, s.ssr))
		return !fail("StopVyk");
	pthread_join(s.thread, NULL);
	unlink(s.node);
	close(disk_fd);
	close(control_fd);
	return 0;
}

static int cmd_backup(const char *node, const char *disk, const char *dir)
{
	struct stat st;
	unsigned long long size = 0;
	char path[512];
	struct session s1, s2;

	control_fd = open_node(node);
	if (!stop_stale_sessions())
		return 1;
	FILE *f = fopen("/proc/kallsyms", "r");
	if (!f)
		return !fail("fopen /proc/kallsyms");
	unsigned long distance = symbol(f, "blk_mq_make_request") - symbol(f, "printk");
	fclose(f);
	if (ioctl(control_fd, IOCTL_SET_DEFAULT_REQUEST_FN, &distance))
		return !fail("SetDefaultRequestFn");
	if (stat(disk, &st) || !S_ISBLK(st.st_mode))
		return !fail("stat of the partition");
	int disk_fd = open(disk, O_RDWR);
	if (disk_fd < 0 || ioctl(disk_fd, BLKGETSIZE64_CODE, &size) || !size || size % BLOCK)
		return !fail("the partition's size");
	/* What the partition holds now, and as each snapshot will find it. */
	char *at1 = malloc(size), *at2 = malloc(size);
	if (!at1 || !at2 || pread(disk_fd, at1, size, 0) != (ssize_t)size)
		return !fail("read of the live partition");

	/* Full: the whole snapshot device, while the live partition changes. */
	if (!session_start(&s1, 1, disk, dir, st.st_rdev))
		return 1;
	memcpy(at2, at1, size);
	if (!write_blocks(disk_fd, writes1, sizeof(writes1) / sizeof(writes1[0]), PATTERN1, at2))
		return 1;
	snprintf(path, sizeof(path), "%s/full.img", dir);
	int img = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	int snap = open(s1.node, O_RDONLY);
	if (img < 0 || snap < 0)
		return !fail("open of the image or the snapshot device");
	if (!copy_range(snap, img, 0, size, 0))
		return 1;
	close(snap);
	close(img);
	if (!session_stop(&s1) || !same_as(path, at1, size, "full backup"))
		return 1;

	/* Incremental: the ranges recorded since the first snapshot, read from the second. */
	if (!session_start(&s2, 2, disk, dir, st.st_rdev))
		return 1;
	struct change_record_usr_v2 *recs = calloc(MAX_RECORDS, sizeof(*recs));
	struct change_recrod_request_v2 req;
	memset(&req, 0, sizeof(req));
	req.size = MAX_RECORDS;
	req.cru = recs;
	/* Everything queued so far, without waiting for more. */
	if (!recs || ioctl(control_fd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0))
		return !fail("UnblockChangeRecords");
	long n = ioctl(control_fd, IOCTL_GET_CHANGED_RECORDS_V2, &req);
	if (n < 0)
		return !fail("GetChangedRecordsV2");
	/* A loss since the last report (an earlier agent's end among them): the records do
	 * not name every change, so the whole device is read. */
	int whole = req.tracking != 1;
	if (whole)
		printf("change tracking reported incomplete: reading the whole device\n");
	if (!write_blocks(disk_fd, writes2, sizeof(writes2) / sizeof(writes2[0]), PATTERN2, NULL))
		return 1;
	char full[512];
	snprintf(full, sizeof(full), "%s/full.img", dir);
	snprintf(path, sizeof(path), "%s/incremental.img", dir);
	int src = open(full, O_RDONLY);
	img = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	snap = open(s2.node, O_RDONLY);
	if (src < 0 || img < 0 || snap < 0 || !copy_range(src, img, 0, size, 0))
		return !fail("the copy of the full image");
	close(src);
	unsigned long long sectors = 0;
	if (lseek(snap, 0, SEEK_END) != (off_t)size)
		return !fail("lseek to the end of the snapshot device");
	if (whole && !copy_range(snap, img, 0, size, 1))
		return 1;
	for (long i = 0; !whole && i < n; i++) {
		if (recs[i].major != major(st.st_rdev) || recs[i].minor != minor(st.st_rdev))
			continue;
		unsigned long long pos = recs[i].start_sector * 512, len = recs[i].num_sectors * 512;
		if (pos >= size)
			continue;
		if (len > size - pos)
			len = size - pos;
		if (!copy_range(snap, img, pos, len, 1))
			return 1;
		sectors += recs[i].num_sectors;
	}
	close(snap);
	close(img);
	printf("incremental: %ld change records, %llu sectors\n", n, sectors);
	if (!session_stop(&s2) || !same_as(path, at2, size, "incremental backup"))
		return 1;
	free(recs);
	free(at1);
	free(at2);
	close(disk_fd);
	close(control_fd);
	return failures != 0;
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
	if (argc == 5 && !strcmp(argv[1], "faulted"))
		return cmd_faulted(argv[2], argv[3], argv[4]);
	if (argc == 5 && !strcmp(argv[1], "crash"))
		return cmd_crash(argv[2], argv[3], argv[4]);
	if (argc == 5 && !strcmp(argv[1], "backup"))
		return cmd_backup(argv[2], argv[3], argv[4]);
	if (argc == 3 && !strcmp(argv[1], "wait"))
		return cmd_wait(argv[2]);
	fprintf(stderr, "usage: agent version|errors|badptr NODE | symbols | passthrough FILE\n");
	return 2;
}
