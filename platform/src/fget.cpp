// fget: a descriptor of the current task's process as a struct file. A real descriptor is
// duplicated and served by operations that read and write the real file.
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "file_internal.h"
#include "platform/host.h"
#include "platform/memory.h"

// Tries the process's own descriptor table first, and falls back to wrapping a host descriptor
// only when that finds nothing. The wrapper's reads and writes, plain or iterator-based, meet in
// host_rw, which picks a direct system call or a bounce buffer by whose memory the iterator
// describes. Positions are passed explicitly on every transfer and kept in the caller's pos or
// ki_pos, so the host descriptor's own offset is read once in fget and never moved here. The
// duplicate belongs to the file's private state and is closed when the file is freed.
static_assert(sizeof(struct kvec) == sizeof(struct iovec) &&
		      offsetof(struct kvec, iov_len) == offsetof(struct iovec, iov_len),
	      "a kvec segment is handed to the system as an iovec");

static int host_fd(const struct file *file)
{
	return ((const struct file_priv *)file->f_platform)->host_fd;
}

// One preadv/pwritev over the iterator's segments at pos, the addresses handed to the
// system directly: kernel memory, or user memory of this OS process.
static ssize_t host_rw_direct(int fd, struct iov_iter *iter, loff_t pos, bool write)
{
	// Up to eight segments need no heap allocation. Beyond that the vector is capped at IOV_MAX,
	// the most one call accepts, so a longer iterator gives a short transfer.
	struct iovec local[8];
	std::vector<struct iovec> many;
	struct iovec *v = local;
	unsigned long nr = 0, cap = ARRAY_SIZE(local);
	size_t want = iter->count;
	size_t skip = iter->iov_offset;

	if (iter->nr_segs > cap) {
		cap = std::min<unsigned long>(iter->nr_segs, IOV_MAX);
		many.resize(cap);
		v = many.data();
	}
	// Builds a trimmed copy of the segments, leaving the iterator untouched until the result is
	// known. With iov_offset 1000, two 4096-byte segments and count 6000, the entries are 3096
	// bytes from offset 1000 and then 2904 bytes from the start of the second.
	for (unsigned long k = 0; k < iter->nr_segs && want && nr < cap; k++) {
		const struct iovec *seg = (iter->type & ITER_KVEC) ? (const struct iovec *)&iter->kvec[k]
								 : &iter->iov[k];
		if (seg->iov_len <= skip) {
			skip -= seg->iov_len;
			continue;
		}
		size_t n = std::min(seg->iov_len - skip, want);
		v[nr++] = {(char *)seg->iov_base + skip, n};
		want -= n;
		skip = 0;
	}
	if (!nr)
		return 0;
	ssize_t ret;
	do {
		ret = write ? pwritev(fd, v, (int)nr, pos) : preadv(fd, v, (int)nr, pos);
	} while (ret < 0 && errno == EINTR);
	if (ret < 0)
		return -errno;
	// Advances by what was really moved, so after a short transfer the iterator stands at the
	// first byte not transferred.
	iov_iter_advance(iter, (size_t)ret);
	return ret;
}

// The same through a kernel bounce buffer, for user memory of another OS process, which
// only the user copies reach.
static ssize_t host_rw_bounce(int fd, struct iov_iter *iter, loff_t pos, bool write)
{
	const size_t chunk = 1u << 20;
	size_t total = 0;
	ssize_t err = 0;
	// At least one byte is requested, because malloc(0) may return NULL and an empty transfer
	// would then look like -ENOMEM.
	char *buf = (char *)malloc(std::min(chunk, std::max<size_t>(iter->count, 1)));

	if (!buf)
		return -ENOMEM;
	while (iter->count) {
		size_t n = std::min(chunk, iter->count);
		ssize_t ret;
		if (write) {
			// copy_from_iter advances the iterator before the file has accepted anything, so a
			// copy is kept to rewind to.
			struct iov_iter before = *iter;
			size_t got = copy_from_iter(buf, n, iter);
			if (!got) {
				err = -EFAULT;
				break;
			}
			do {
				ret = pwrite(fd, buf, got, pos + (loff_t)total);
			} while (ret < 0 && errno == EINTR);
			if (ret < 0 || (size_t)ret < got) {
				// the iterator advances by what reached the file only
				*iter = before;
				if (ret < 0) {
					err = -errno;
					break;
				}
				iov_iter_advance(iter, (size_t)ret);
				total += (size_t)ret;
				break;
			}
			total += got;
			// The user copy stopped at a faulting address: the bytes before it are written and
			// counted, and the transfer ends there.
			if (got < n)
				break;
		} else {
			do {
				ret = pread(fd, buf, n, pos + (loff_t)total);
			} while (ret < 0 && errno == EINTR);
			if (ret <= 0) {
				err = ret < 0 ? -errno : 0;
				break;
			}
			size_t put = copy_to_iter(buf, (size_t)ret, iter);
			// Only bytes that reached user memory count, even if more were read from the file. A
			// short copy or a short read ends the loop.
			total += put;
			if (!put)
				err = -EFAULT;
			if (put < (size_t)ret || (size_t)ret < n)
				break;
		}
	}
	free(buf);
	// Progress wins over an error: a failure in a later chunk is reported as a short count, and
	// the error is returned only if nothing was moved.
	return total ? (ssize_t)total : err;
}

// Armed write failures of real files (host_fail_file_writes): the error, and the writes
// still let through before it applies.
static std::atomic<int> fail_write_err{0};
static std::atomic<long> fail_write_after{0};

// The count is stored before the error that arms it, so a writer that sees the new error also sees
// its count. host_rw returns err unchanged, so it must be a negative error number; 0 disarms.
void host_fail_file_writes(int err, unsigned long after)
{
	fail_write_after.store((long)after);
	fail_write_err.store(err);
}

static ssize_t host_rw(struct file *file, struct iov_iter *iter, loff_t pos, bool write)
{
	might_sleep();
	if (pos < 0)
		return -EINVAL;
	// The counter drops only while an error is armed. With after = 2, fetch_sub yields 2, 1, then
	// 0: two writes pass and the third fails.
	if (write && fail_write_err.load() && fail_write_after.fetch_sub(1) <= 0)
		return fail_write_err.load();
	if ((iter->type & ITER_KVEC) || file_process_is_self(file_current_process()))
		return host_rw_direct(host_fd(file), iter, pos, write);
	return host_rw_bounce(host_fd(file), iter, pos, write);
}

static ssize_t host_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct iovec iov;
	struct iov_iter iter;
	ssize_t ret = import_single_range(READ, buf, count, &iov, &iter);
	if (ret)
		return ret;
	ret = host_rw(file, &iter, *pos, false);
	if (ret > 0)
		*pos += ret;
	return ret;
}

static ssize_t host_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	struct iovec iov;
	struct iov_iter iter;
	ssize_t ret = import_single_range(WRITE, (void *)buf, count, &iov, &iter);
	if (ret)
		return ret;
	ret = host_rw(file, &iter, *pos, true);
	if (ret > 0)
		*pos += ret;
	return ret;
}

static ssize_t host_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	ssize_t ret = host_rw(iocb->ki_filp, iter, iocb->ki_pos, false);
	if (ret > 0)
		iocb->ki_pos += ret;
	return ret;
}

static ssize_t host_write_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	ssize_t ret = host_rw(iocb->ki_filp, iter, iocb->ki_pos, true);
	if (ret > 0)
		iocb->ki_pos += ret;
	return ret;
}

// Moves only f_pos. The duplicate shares its offset with the original descriptor, so an lseek here
// would move that one too.
static loff_t host_llseek(struct file *file, loff_t offset, int whence)
{
	struct stat st;
	loff_t base;

	switch (whence) {
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = file->f_pos;
		break;
	case SEEK_END:
		// The size is asked afresh, since i_size is filled in by fget and not updated by the
		// writes here.
		if (fstat(host_fd(file), &st))
			return -errno;
		base = st.st_size;
		break;
	default:
		return -EINVAL;
	}
	if (base + offset < 0)
		return -EINVAL;
	file->f_pos = base + offset;
	return file->f_pos;
}

// The range is ignored and the whole file is synced.
static int host_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	(void)start;
	(void)end;
	might_sleep();
	if ((datasync ? fdatasync(host_fd(file)) : fsync(host_fd(file))) < 0)
		return -errno;
	return 0;
}

static long host_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	might_sleep();
	int ret;
	do {
		ret = fallocate(host_fd(file), mode, offset, len);
	} while (ret < 0 && errno == EINTR);
	return ret < 0 ? -errno : 0;
}

// No release operation is needed: file_free closes the duplicate.
static const struct file_operations host_file_fops = {
	.owner = NULL,
	.llseek = host_llseek,
	.read = host_read,
	.write = host_write,
	.read_iter = host_read_iter,
	.write_iter = host_write_iter,
	.fsync = host_fsync,
	.fallocate = host_fallocate,
};

// A duplicate of descriptor fd of proc, close-on-exec; -1 when fd is not open there.
static int dup_process_fd(struct process *proc, int fd)
{
	if (file_process_is_self(proc))
		return fcntl(fd, F_DUPFD_CLOEXEC, 0);
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
	// The pidfd is needed only to fetch the descriptor and is closed whether or not that worked.
	int pidfd = (int)syscall(SYS_pidfd_open, proc->os_pid, 0);
	if (pidfd < 0)
		return -1;
	int dup = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
	close(pidfd);
	return dup;
#else
	return -1;
#endif
}

// Each call that reaches a host descriptor builds a new struct file with its own duplicate and
// f_pos. The caller owns one reference, dropped with fput.
struct file *fget(unsigned int fd)
{
	struct process *proc = file_current_process();
	struct file *file;
	struct stat st;

	// A larger value would turn negative in the casts to int below.
	if (fd > INT_MAX)
		return NULL;
	file = fdtable_get(proc, (int)fd);
	if (file)
		return file;

	int dup = dup_process_fd(proc, (int)fd);
	if (dup < 0)
		return NULL;
	file = file_alloc();
	if (!file || fstat(dup, &st)) {
		// host_fd is still -1 here, so file_free would not close the duplicate.
		close(dup);
		if (file)
			file_free(file);
		return NULL;
	}
	struct file_priv *priv = (struct file_priv *)file->f_platform;
	// From here on file_free closes the duplicate.
	priv->host_fd = dup;
	file->f_inode->i_mode = (umode_t)st.st_mode;
	file->f_inode->i_size = st.st_size;
	if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
		file->f_inode->i_rdev = MKDEV(major(st.st_rdev), minor(st.st_rdev));
	int fl = fcntl(dup, F_GETFL);
	file->f_flags = fl < 0 ? 0 : (unsigned int)fl;
	switch (file->f_flags & O_ACCMODE) {
	case O_RDONLY:
		file->f_mode = FMODE_READ;
		break;
	case O_WRONLY:
		file->f_mode = FMODE_WRITE;
		break;
	case O_RDWR:
		file->f_mode = FMODE_READ | FMODE_WRITE;
		break;
	}
	file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	// Starts where the original descriptor stands; a file that cannot seek, such as a pipe, starts
	// at 0.
	loff_t at = lseek(dup, 0, SEEK_CUR);
	file->f_pos = at < 0 ? 0 : at;
	file->f_op = &host_file_fops;
	return file;
}
