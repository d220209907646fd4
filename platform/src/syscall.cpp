// The system calls an agent task makes on device nodes, and the per-process descriptor
// table that maps their descriptors (each reserved by a real placeholder) to files.
#include <climits>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "file_internal.h"
#include "platform/host.h"

namespace {

// Descriptors of one process opened through sys_open. The number of each is a real
// descriptor of this OS process (an open of /dev/null) held for as long as the entry lives,
// so open(2) can never hand the same number out meanwhile. In a process that stands for
// another OS process (sys_open_as), that process holds the number and `files` keeps it
// only (placeholders then has no entry for it).
struct fd_table {
	std::mutex lock;
	std::map<int, struct file *> files;
	std::map<int, bool> placeholders; // numbers that are this OS process's own descriptors
};

// Gives back a number of the table: closes it if it is a placeholder of this OS process.
// Caller holds t->lock.
void fdtable_drop_number(fd_table *t, int fd)
{
	auto it = t->placeholders.find(fd);
	if (it == t->placeholders.end())
		return;
	t->placeholders.erase(it);
	close(fd);
}

std::mutex tables_lock; // creation of a process's table

void fdtable_release(struct process *proc)
{
	fd_table *t = (fd_table *)proc->files;
	proc->files = NULL;
	if (!t)
		return;
	for (auto &e : t->files) {
		fput(e.second);
		fdtable_drop_number(t, e.first);
	}
	delete t;
}

fd_table *table_of(struct process *proc, bool create)
{
	if (!proc)
		return NULL;
	void *t = __atomic_load_n(&proc->files, __ATOMIC_ACQUIRE);
	if (t || !create)
		return (fd_table *)t;
	std::lock_guard<std::mutex> guard(tables_lock);
	if (!proc->files) {
		proc->release_files = fdtable_release;
		__atomic_store_n(&proc->files, (void *)new fd_table(), __ATOMIC_RELEASE);
	}
	return (fd_table *)proc->files;
}

// The file of descriptor fd with a reference, or NULL.
struct file *lookup(int fd)
{
	return fdtable_get(file_current_process(), fd);
}

// The end of every call: pending signals are delivered, then errno is set for a failure.
template <typename T> T finish(T ret, int err)
{
	task_deliver_signals();
	if (err) {
		errno = err;
		return (T)-1;
	}
	return ret;
}

long finish_result(long ret)
{
	return ret < 0 ? finish<long>(-1, (int)-ret) : finish<long>(ret, 0);
}

} // namespace

struct file *fdtable_get(struct process *proc, int fd)
{
	fd_table *t = table_of(proc, false);
	if (!t)
		return NULL;
	std::lock_guard<std::mutex> guard(t->lock);
	auto it = t->files.find(fd);
	return it == t->files.end() ? NULL : get_file(it->second);
}

int sys_open(const char *path, int flags)
{
	struct file *file;
	fd_table *t = table_of(file_current_process(), true);
	if (!t)
		return finish(-1, ENOMEM);
	int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return finish(-1, errno);
	int ret = node_open(path, flags, &file);
	if (ret) {
		close(fd);
		return finish(-1, -ret);
	}
	{
		std::lock_guard<std::mutex> guard(t->lock);
		t->files[fd] = file;
		t->placeholders[fd] = true;
	}
	return finish(fd, 0);
}

int sys_open_as(const char *path, int flags, int fd)
{
	struct process *proc = file_current_process();
	struct file *file, *stale = NULL;
	if (file_process_is_self(proc) || fd < 0)
		return finish(-1, EINVAL);
	fd_table *t = table_of(proc, true);
	if (!t)
		return finish(-1, ENOMEM);
	int ret = node_open(path, flags, &file);
	if (ret)
		return finish(-1, -ret);
	{
		std::lock_guard<std::mutex> guard(t->lock);
		auto it = t->files.find(fd);
		if (it != t->files.end())
			stale = it->second;
		t->files[fd] = file;
	}
	if (stale)
		fput(stale);
	return finish(0, 0);
}

int sys_close(int fd)
{
	fd_table *t = table_of(file_current_process(), false);
	struct file *file = NULL;
	if (t) {
		std::lock_guard<std::mutex> guard(t->lock);
		auto it = t->files.find(fd);
		if (it != t->files.end()) {
			file = it->second;
			t->files.erase(it);
		}
	}
	if (!file)
		return finish(-1, EBADF);
	fput(file);
	// The number is given back only now, after the file's release has run.
	{
		std::lock_guard<std::mutex> guard(t->lock);
		fdtable_drop_number(t, fd);
	}
	return finish(0, 0);
}

long sys_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	struct file *file = lookup(fd);
	if (!file)
		return finish<long>(-1, EBADF);
	long ret = file->f_op && file->f_op->unlocked_ioctl
			   ? file->f_op->unlocked_ioctl(file, cmd, arg)
			   : -ENOTTY;
	fput(file);
	return finish_result(ret);
}

// One read or write through the file's operations at *pos.
static ssize_t do_rw(struct file *file, void *buf, size_t count, loff_t *pos, bool write)
{
	if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
		return -EBADF;
	if (count > (size_t)SSIZE_MAX)
		return -EINVAL;
	const struct file_operations *op = file->f_op;
	if (write && op && op->write)
		return op->write(file, (const char *)buf, count, pos);
	if (!write && op && op->read)
		return op->read(file, (char *)buf, count, pos);
	if (op && (write ? op->write_iter : op->read_iter)) {
		struct iovec iov;
		struct iov_iter iter;
		struct kiocb kiocb;
		ssize_t ret = import_single_range(write ? WRITE : READ, buf, count, &iov, &iter);
		if (ret)
			return ret;
		init_sync_kiocb(&kiocb, file);
		kiocb.ki_pos = *pos;
		ret = write ? call_write_iter(file, &kiocb, &iter) : call_read_iter(file, &kiocb, &iter);
		if (ret > 0)
			*pos = kiocb.ki_pos;
		return ret;
	}
	return -EINVAL;
}

static ssize_t rw_at_file_pos(int fd, void *buf, size_t count, bool write)
{
	struct file *file = lookup(fd);
	if (!file)
		return finish<ssize_t>(-1, EBADF);
	mutex_lock(&file->f_pos_lock);
	loff_t pos = file->f_pos;
	ssize_t ret = do_rw(file, buf, count, &pos, write);
	if (ret >= 0)
		file->f_pos = pos;
	mutex_unlock(&file->f_pos_lock);
	fput(file);
	return finish_result(ret);
}

static ssize_t rw_at(int fd, void *buf, size_t count, off_t at, bool write)
{
	struct file *file = lookup(fd);
	if (!file)
		return finish<ssize_t>(-1, EBADF);
	loff_t pos = at;
	ssize_t ret;
	if (at < 0)
		ret = -EINVAL;
	else if (!(file->f_mode & (write ? FMODE_PWRITE : FMODE_PREAD)))
		ret = -ESPIPE;
	else
		ret = do_rw(file, buf, count, &pos, write);
	fput(file);
	return finish_result(ret);
}

ssize_t sys_read(int fd, void *buf, size_t count)
{
	return rw_at_file_pos(fd, buf, count, false);
}

ssize_t sys_write(int fd, const void *buf, size_t count)
{
	return rw_at_file_pos(fd, (void *)buf, count, true);
}

ssize_t sys_pread(int fd, void *buf, size_t count, off_t pos)
{
	return rw_at(fd, buf, count, pos, false);
}

ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t pos)
{
	return rw_at(fd, (void *)buf, count, pos, true);
}

off_t sys_lseek(int fd, off_t offset, int whence)
{
	struct file *file = lookup(fd);
	if (!file)
		return finish<off_t>(-1, EBADF);
	loff_t ret = -ESPIPE;
	if (file->f_op && file->f_op->llseek) {
		// Serialised with the reads and writes at the file position.
		mutex_lock(&file->f_pos_lock);
		ret = file->f_op->llseek(file, offset, whence);
		mutex_unlock(&file->f_pos_lock);
	}
	fput(file);
	return (off_t)finish_result((long)ret);
}

int sys_poll(int fd)
{
	struct file *file = lookup(fd);
	if (!file)
		return finish(-1, EBADF);
	__poll_t mask = file->f_op && file->f_op->poll ? file->f_op->poll(file, NULL)
						      : DEFAULT_POLLMASK;
	fput(file);
	return finish((int)mask, 0);
}

void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset)
{
	struct file *file = lookup(fd);
	if (!file)
		return finish<void *>(MAP_FAILED, EBADF);
	int err = 0;
	void *area = MAP_FAILED;
	if (!len || offset < 0 || (offset & (off_t)(PAGE_SIZE - 1)))
		err = EINVAL;
	else if (!file->f_op || !file->f_op->mmap)
		err = ENODEV;
	if (!err) {
		// Address space the file may fill; nothing is accessible until it does.
		area = mmap(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (area == MAP_FAILED)
			err = errno;
	}
	if (!err) {
		struct vm_area_struct vma = {};
		vma.vm_start = (unsigned long)area;
		vma.vm_end = vma.vm_start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
		vma.vm_pgoff = (unsigned long)offset >> PAGE_SHIFT;
		vma.vm_flags = (unsigned long)flags;
		vma.vm_page_prot = (unsigned long)prot;
		vma.vm_file = file;
		int ret = file->f_op->mmap(file, &vma);
		if (ret) {
			munmap(area, len);
			area = MAP_FAILED;
			err = -ret;
		}
	}
	fput(file);
	return finish<void *>(area, err);
}

int sys_munmap(void *addr, size_t len)
{
	int ret = munmap(addr, len);
	return finish(0, ret ? errno : 0);
}

int sys_fsync(int fd)
{
	struct file *file = lookup(fd);
	if (!file)
		return finish(-1, EBADF);
	int ret = vfs_fsync(file, 0);
	fput(file);
	return (int)finish_result(ret);
}
