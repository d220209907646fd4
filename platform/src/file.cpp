// struct file lifetime (allocation, references, release), the VFS helpers vfs_fsync and
// vfs_fallocate, and the iov_iter over user iovecs and kernel kvecs.
#include <pthread.h>

#include <atomic>
#include <climits>
#include <new>
#include <unistd.h>

#include "file_internal.h"
#include "platform/module.h"
#include "platform/uaccess.h"

struct file *file_alloc(void)
{
	struct file *file = new (std::nothrow) struct file();
	if (!file)
		return NULL;
	struct file_priv *priv = new (std::nothrow) file_priv();
	if (!priv) {
		delete file;
		return NULL;
	}
	spin_lock_init(&file->f_lock);
	mutex_init(&file->f_pos_lock);
	atomic_set(&file->f_count, 1);
	file->f_write_hint = WRITE_LIFE_NOT_SET;
	file->f_inode = &priv->inode;
	file->f_platform = priv;
	return file;
}

void file_free(struct file *file)
{
	struct file_priv *priv = (struct file_priv *)file->f_platform;
	if (priv && priv->host_fd >= 0)
		close(priv->host_fd);
	delete priv;
	delete file;
}

struct process *file_current_process(void)
{
	return current->proc;
}

// This OS process's id, asked of the system once (and again in a forked child): every file
// transfer asks whose memory it moves, and getpid is a system call.
static pid_t file_self_pid(void)
{
	static std::atomic<pid_t> pid{0};
	static const int forget_in_child = pthread_atfork(NULL, NULL, [] { pid.store(0); });
	(void)forget_in_child;
	pid_t p = pid.load(std::memory_order_relaxed);
	if (!p) {
		p = getpid();
		pid.store(p, std::memory_order_relaxed);
	}
	return p;
}

bool file_process_is_self(const struct process *proc)
{
	return !proc || proc->os_pid == file_self_pid();
}

// The last reference is gone: the opener's release, then the owner's module reference.
static void file_release(struct file *file)
{
	struct file_priv *priv = (struct file_priv *)file->f_platform;

	if (priv->opened && file->f_op && file->f_op->release)
		file->f_op->release(file->f_inode, file);
	module_put(priv->held);
	priv->held = nullptr;
	file_free(file);
}

void fput(struct file *file)
{
	if (!file)
		return;
	if (atomic_dec_and_test(&file->f_count))
		file_release(file);
}

int vfs_fsync(struct file *file, int datasync)
{
	if (!file->f_op || !file->f_op->fsync)
		return -EINVAL;
	return file->f_op->fsync(file, 0, LLONG_MAX, datasync);
}

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!file->f_op || !file->f_op->fallocate)
		return -EOPNOTSUPP;
	return (int)file->f_op->fallocate(file, mode, offset, len);
}

/* ---- iov_iter ---- */

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	i->type = ITER_IOVEC | (int)(direction & (READ | WRITE));
	i->iov = iov;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	i->type = ITER_KVEC | (int)(direction & (READ | WRITE));
	i->kvec = kvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

#define MAX_RW_COUNT ((size_t)INT_MAX & PAGE_MASK)

int import_single_range(int type, void __user *buf, size_t len, struct iovec *iov,
			struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if ((uintptr_t)buf + len < (uintptr_t)buf)
		return -EFAULT;
	iov->iov_base = buf;
	iov->iov_len = len;
	iov_iter_init(i, (unsigned int)type, iov, 1, len);
	return 0;
}

// Segment k of the iterator, as base and length (iovec and kvec have the same shape).
static void iter_seg(const struct iov_iter *i, unsigned long k, char **base, size_t *len)
{
	if (i->type & ITER_KVEC) {
		*base = (char *)i->kvec[k].iov_base;
		*len = i->kvec[k].iov_len;
	} else {
		*base = (char *)i->iov[k].iov_base;
		*len = i->iov[k].iov_len;
	}
}

void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
	if (bytes > i->count)
		bytes = i->count;
	i->count -= bytes;
	size_t off = i->iov_offset + bytes;
	unsigned long k = 0;
	while (k < i->nr_segs) {
		char *base;
		size_t len;
		iter_seg(i, k, &base, &len);
		if (off < len)
			break;
		off -= len;
		k++;
	}
	if (i->type & ITER_KVEC)
		i->kvec += k;
	else
		i->iov += k;
	i->nr_segs -= k;
	i->iov_offset = off;
}

// Moves up to bytes between addr and the iterator, segment by segment; to_iter chooses
// the direction. Stops early at the end of the iterator or at a faulting user address.
static size_t iter_copy(char *addr, size_t bytes, struct iov_iter *i, bool to_iter)
{
	size_t done = 0;
	bool user = !(i->type & ITER_KVEC);

	if (user)
		might_sleep();
	if (bytes > i->count)
		bytes = i->count;
	while (done < bytes && i->nr_segs) {
		char *base;
		size_t len;
		iter_seg(i, 0, &base, &len);
		size_t n = len - i->iov_offset;
		if (n > bytes - done)
			n = bytes - done;
		size_t moved = n;
		char *seg = base + i->iov_offset;
		if (n && user) {
			unsigned long left = to_iter ? copy_to_user(seg, addr + done, n)
						     : copy_from_user(addr + done, seg, n);
			moved = n - left;
		} else if (n) {
			if (to_iter)
				memcpy(seg, addr + done, n);
			else
				memcpy(addr + done, seg, n);
		}
		iov_iter_advance(i, moved);
		done += moved;
		if (moved < n)
			break;
	}
	return done;
}

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	return iter_copy((char *)addr, bytes, i, true);
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	return iter_copy((char *)addr, bytes, i, false);
}
