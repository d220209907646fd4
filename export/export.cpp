// The FUSE export of the platform's block devices, and the platform's hook for the real file
// systems the host's kernel mounts on them (found through loop devices and the mount table).
#define FUSE_USE_VERSION 314
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "export.h"

#include "platform/block.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/task.h"

// The platform's node of a block device lives in the platform's own name space; one per
// device number, made on first use.
#define EXPORT_NODE_DIR "/.export"

struct vyk_export {
	export_config cfg;
	std::string dir;      // real path of the mount point
	struct fuse *fuse = nullptr;
	std::thread loop;
	dev_t conn = 0;       // st_dev of the mount: names the FUSE connection

	std::mutex lock;      // guards opens, loop_done
	std::condition_variable cv;
	std::map<std::string, int> opens;
	bool loop_done = false;
};

namespace {

// One open export file.
struct handle {
	struct file *file; // the platform's open node, one reference
	std::string name;
};

// Every export that is serving, for the file-system hook. Leaked on purpose (FUSE workers
// may still run at exit).
struct registry {
	std::mutex lock;
	std::vector<struct vyk_export *> exports;
};

registry &exports()
{
	static registry *r = new registry;
	return *r;
}

struct vyk_export *this_export()
{
	return (struct vyk_export *)fuse_get_context()->private_data;
}

bool device_of(const std::string &name, host_block_device *out)
{
	for (auto &d : host_block_devices()) {
		if (d.name == name) {
			*out = d;
			return true;
		}
	}
	return false;
}

// "/sda1" -> "sda1"; "" for the root or a deeper path.
std::string leaf(const char *path)
{
	if (path[0] != '/' || !path[1] || strchr(path + 1, '/'))
		return "";
	return path + 1;
}

std::string read_line(const std::string &path)
{
	std::ifstream in(path);
	std::string s;
	std::getline(in, s);
	return s;
}

/* ---- the host's view: loop devices and mounts ---- */

struct loop_use {
	std::string loop;   // "/dev/loop3"
	dev_t dev;          // the loop device's number
	std::string mount;  // its first mount point, "" when not mounted
};

// The mount points in this process's mount table of block device `dev`.
std::vector<std::string> mounts_of(dev_t dev)
{
	std::vector<std::string> out;
	std::ifstream in("/proc/self/mountinfo");
	std::string line;
	char want[32];
	snprintf(want, sizeof(want), "%u:%u", major(dev), minor(dev));
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string id, parent, devno, root, point;
		if (!(f >> id >> parent >> devno >> root >> point) || devno != want)
			continue;
		// Octal escapes of the mount table: \040 for a space and so on.
		std::string p;
		for (size_t i = 0; i < point.size(); i++) {
			if (point[i] == '\\' && i + 3 < point.size() && isdigit(point[i + 1])) {
				p += (char)strtol(point.substr(i + 1, 3).c_str(), nullptr, 8);
				i += 3;
			} else {
				p += point[i];
			}
		}
		out.push_back(p);
	}
	return out;
}

// Loop devices whose backing file is `path`, with their mounts.
std::vector<loop_use> loops_backed_by(const std::string &path)
{
	std::vector<loop_use> out;
	DIR *d = opendir("/sys/block");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (strncmp(e->d_name, "loop", 4))
			continue;
		std::string base = std::string("/sys/block/") + e->d_name;
		std::string backing = read_line(base + "/loop/backing_file");
		if (backing != path)
			continue;
		unsigned int ma = 0, mi = 0;
		if (sscanf(read_line(base + "/dev").c_str(), "%u:%u", &ma, &mi) != 2)
			continue;
		loop_use u;
		u.loop = std::string("/dev/") + e->d_name;
		u.dev = makedev(ma, mi);
		auto m = mounts_of(u.dev);
		u.mount = m.empty() ? "" : m[0];
		out.push_back(u);
	}
	closedir(d);
	return out;
}

// Loop devices backed by any file of the export.
std::vector<loop_use> loops_of_export(const struct vyk_export *ex)
{
	std::vector<loop_use> out;
	for (auto &d : host_block_devices())
		for (auto &u : loops_backed_by(export_path(ex, d.name)))
			out.push_back(u);
	return out;
}

std::string describe(const std::vector<loop_use> &uses)
{
	std::string s;
	for (auto &u : uses) {
		if (!s.empty())
			s += ", ";
		s += u.loop;
		if (!u.mount.empty())
			s += " (mounted on " + u.mount + ")";
	}
	return s;
}

std::string device_name_of(u32 dev)
{
	for (auto &d : host_block_devices())
		if (d.dev == dev)
			return d.name;
	return "";
}

// The files of device dev in every export serving now. The paths are taken under the
// registry's lock, so no export is freed meanwhile.
std::vector<std::string> export_files_of(u32 dev)
{
	std::vector<std::string> out;
	std::string name = device_name_of(dev);
	if (name.empty())
		return out;
	registry &r = exports();
	std::lock_guard<std::mutex> g(r.lock);
	for (struct vyk_export *ex : r.exports)
		out.push_back(ex->dir + "/" + name);
	return out;
}

/* ---- the platform's hook for real file systems ---- */

// The directory of the real mount on dev, opened; -ENOENT when there is none.
int open_mount_of(u32 dev)
{
	std::string m = export_mount_of(dev);
	if (m.empty())
		return -ENOENT;
	int fd = open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	return fd < 0 ? -errno : fd;
}

unsigned int freeze_timeout_ms()
{
	registry &r = exports();
	std::lock_guard<std::mutex> g(r.lock);
	return r.exports.empty() ? 30000 : r.exports[0]->cfg.freeze_timeout_ms;
}

int outer_probe(u32 dev, unsigned long *block_size)
{
	std::string m = export_mount_of(dev);
	if (m.empty())
		return -ENOENT;
	struct statvfs st;
	if (statvfs(m.c_str(), &st))
		return -errno;
	*block_size = st.f_bsize;
	return 0;
}

int outer_sync(u32 dev)
{
	int fd = open_mount_of(dev);
	if (fd == -ENOENT)
		return 0; // unmounted since: nothing left to write back
	if (fd < 0)
		return fd;
	int err = syncfs(fd) ? -errno : 0;
	close(fd);
	return err;
}

// The state of one freeze running in its own thread, shared by the thread and the waiter.
struct freeze_call {
	std::mutex lock;
	std::condition_variable cv;
	bool done = false;
	bool abandoned = false; // the waiter gave up: a late success is thawed at once
	int err = 0;
};

int outer_freeze(u32 dev)
{
	int fd = open_mount_of(dev);
	if (fd < 0)
		return fd == -ENOENT ? -EINVAL : fd;
	auto call = std::make_shared<freeze_call>();
	// The freeze writes the file system back through the export; it may take long or never
	// end when the device does not answer, so it runs apart and is waited for with a bound.
	std::thread([call, fd] {
		int err = ioctl(fd, FIFREEZE, 0) ? -errno : 0;
		std::unique_lock<std::mutex> g(call->lock);
		call->done = true;
		call->err = err;
		if (call->abandoned && !err) {
			g.unlock();
			ioctl(fd, FITHAW, 0);
			g.lock();
		}
		close(fd);
		call->cv.notify_all();
	}).detach();
	std::unique_lock<std::mutex> g(call->lock);
	if (!call->cv.wait_for(g, std::chrono::milliseconds(freeze_timeout_ms()), [&] { return call->done; })) {
		call->abandoned = true;
		return -ETIMEDOUT;
	}
	return call->err;
}

int outer_thaw(u32 dev)
{
	int fd = open_mount_of(dev);
	if (fd < 0)
		return fd == -ENOENT ? -EINVAL : fd;
	int err = ioctl(fd, FITHAW, 0) ? -errno : 0;
	close(fd);
	return err;
}

int outer_holds(u32 dev, u64 host_dev)
{
	for (auto &path : export_files_of(dev))
		for (auto &u : loops_backed_by(path))
			if ((u64)u.dev == host_dev)
				return 1;
	return 0;
}

int outer_in_use(u32 dev)
{
	std::string name = device_name_of(dev);
	if (name.empty())
		return 0;
	registry &r = exports();
	std::lock_guard<std::mutex> g(r.lock);
	for (struct vyk_export *ex : r.exports)
		if (!export_users(ex, name).empty())
			return 1;
	return 0;
}

const struct host_outer_fs outer_ops = {
	.probe = outer_probe,
	.sync_fs = outer_sync,
	.freeze_fs = outer_freeze,
	.thaw_fs = outer_thaw,
	.holds = outer_holds,
	.in_use = outer_in_use,
};

/* ---- the opener's standing task ---- */

// The OS process of thread or process pid, and its parent: from /proc/<pid>/status.
void proc_ids(pid_t pid, pid_t *tgid, pid_t *ppid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	*tgid = *ppid = 0;
	while (std::getline(in, line)) {
		if (!line.compare(0, 5, "Tgid:"))
			*tgid = (pid_t)atoi(line.c_str() + 5);
		else if (!line.compare(0, 5, "PPid:"))
			*ppid = (pid_t)atoi(line.c_str() + 5);
	}
}

// The task standing for the caller or its nearest OS ancestor, with a reference on its
// record, or NULL.
struct task_struct *standing_task(const struct vyk_export *ex, pid_t pid)
{
	if (!ex->cfg.caller_task)
		return nullptr;
	for (int depth = 0; pid > 0 && depth < 64; depth++) {
		if (struct task_struct *t = ex->cfg.caller_task(pid))
			return t;
		// A thread's next is its process, a process's next its parent.
		pid_t tgid, ppid;
		proc_ids(pid, &tgid, &ppid);
		pid = tgid && tgid != pid ? tgid : ppid;
	}
	return nullptr;
}

// Processes standing for OS process tgid and its OS ancestors, each the creator of the
// next, as the daemon stands for its callers: the pids are the OS pids, so a snapshot
// device made by a caller's main thread admits the tools that caller runs. The record
// standing for tgid, with a reference the caller drops; the ancestors' records live on
// through the parent links.
struct process *standing_chain(pid_t tgid)
{
	std::vector<pid_t> chain; // tgid first
	for (pid_t p = tgid; p > 0 && chain.size() < 64;) {
		chain.push_back(p);
		pid_t t, pp;
		proc_ids(p, &t, &pp);
		p = pp;
	}
	struct process *proc = nullptr;
	struct task_struct *creator = nullptr;
	for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
		std::string comm = read_line("/proc/" + std::to_string(*it) + "/comm");
		struct process *p = host_create_os_process(*it, comm.empty() ? "?" : comm.c_str(), creator);
		if (proc)
			host_release_process(proc);
		proc = p;
		creator = p->main_task;
	}
	return proc;
}

// Opens the platform's node of `dev` in a task standing for the FUSE caller: the open file
// or ERR_PTR(-errno). The opening task is a child of the task the export's caller_task
// names for the caller or its nearest ancestor, else of the process standing for the
// caller's OS process (standing_chain).
struct file *open_as_caller(struct vyk_export *ex, u32 dev, int flags)
{
	char node[64];
	snprintf(node, sizeof(node), EXPORT_NODE_DIR "/%u_%u", MAJOR(dev), MINOR(dev));
	int err = host_mknod(node, S_IFBLK, dev);
	if (err && err != -EEXIST)
		return (struct file *)ERR_PTR(err);

	pid_t caller = fuse_get_context()->pid;
	struct task_struct *creator = standing_task(ex, caller);
	struct process *chain = nullptr;
	if (!creator && caller > 0) {
		pid_t tgid, ppid;
		proc_ids(caller, &tgid, &ppid);
		chain = standing_chain(tgid ? tgid : caller);
		creator = chain ? chain->main_task : nullptr;
	}
	std::string comm = read_line("/proc/" + std::to_string(caller) + "/comm");
	if (comm.empty())
		comm = "export";
	struct process *proc = host_create_process(comm.c_str(), nullptr, creator);
	// The new process's tasks hold their creator's record from here on.
	if (chain)
		host_release_process(chain);
	else if (creator)
		host_task_put(creator);
	struct file *file = nullptr;
	host_run_task(proc, comm.c_str(), [&] {
		int fd = sys_open(node, flags);
		if (fd < 0) {
			err = -errno;
			return;
		}
		file = fget((unsigned int)fd);
		sys_close(fd);
		err = file ? 0 : -EBADF;
	});
	host_release_process(proc);
	return err ? (struct file *)ERR_PTR(err) : file;
}

/* ---- the file system operations ---- */

bool served_read_only(const struct vyk_export *ex, u32 dev)
{
	return ex->cfg.read_only && ex->cfg.read_only(dev);
}

void fill_file_stat(struct stat *st, const host_block_device &d, bool read_only)
{
	st->st_mode = S_IFREG | (read_only ? 0400 : 0600);
	st->st_nlink = 1;
	st->st_size = (off_t)d.bytes;
	st->st_blksize = 4096;
	st->st_blocks = (blkcnt_t)(d.bytes / 512);
	st->st_uid = getuid();
	st->st_gid = getgid();
}

int op_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
	(void)fi;
	memset(st, 0, sizeof(*st));
	if (!strcmp(path, "/")) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	host_block_device d;
	if (!device_of(leaf(path), &d))
		return -ENOENT;
	fill_file_stat(st, d, served_read_only(this_export(), d.dev));
	return 0;
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
	       enum fuse_readdir_flags flags)
{
	(void)off;
	(void)fi;
	(void)flags;
	if (strcmp(path, "/"))
		return -ENOTDIR;
	fill(buf, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
	fill(buf, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
	for (auto &d : host_block_devices()) {
		struct stat st = {};
		fill_file_stat(&st, d, served_read_only(this_export(), d.dev));
		fill(buf, d.name.c_str(), &st, 0, (enum fuse_fill_dir_flags)0);
	}
	return 0;
}

int op_open(const char *path, struct fuse_file_info *fi)
{
	struct vyk_export *ex = this_export();
	host_block_device d;
	std::string name = leaf(path);
	if (!device_of(name, &d))
		return -ENOENT;
	int acc = fi->flags & O_ACCMODE;
	if (acc != O_RDONLY && served_read_only(ex, d.dev))
		return -EROFS;
	struct file *file = open_as_caller(ex, d.dev, acc == O_RDONLY ? O_RDONLY : acc == O_WRONLY ? O_WRONLY : O_RDWR);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	fi->fh = (uint64_t)(uintptr_t) new handle{file, name};
	fi->direct_io = ex->cfg.direct_io;
	fi->keep_cache = 0;
	std::lock_guard<std::mutex> g(ex->lock);
	ex->opens[name]++;
	return 0;
}

int op_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	(void)path;
	struct file *file = ((handle *)(uintptr_t)fi->fh)->file;
	loff_t pos = off;
	return (int)file->f_op->read(file, (char __user *)buf, size, &pos);
}

int op_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	(void)path;
	struct file *file = ((handle *)(uintptr_t)fi->fh)->file;
	loff_t pos = off;
	return (int)file->f_op->write(file, (const char __user *)buf, size, &pos);
}

// Only the device's write cache: the file system above it (if any) is the caller's own
// and is writing itself back right now (a loop device's flush comes here from inside it).
int op_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
	(void)path;
	(void)datasync;
	struct file *file = ((handle *)(uintptr_t)fi->fh)->file;
	struct block_device *bdev = (struct block_device *)file->private_data; // an open node's
	int err = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
	return err == -EOPNOTSUPP ? 0 : err;
}

int op_release(const char *path, struct fuse_file_info *fi)
{
	(void)path;
	struct vyk_export *ex = this_export();
	handle *h = (handle *)(uintptr_t)fi->fh;
	fput(h->file);
	{
		std::lock_guard<std::mutex> g(ex->lock);
		if (--ex->opens[h->name] == 0)
			ex->opens.erase(h->name);
		ex->cv.notify_all();
	}
	delete h;
	return 0;
}

// Punching a hole or zeroing a range (a loop device's discard and write-zeroes, fstrim):
// the whole sectors as write-zeroes bios, the partial sectors at the edges written as
// zeros through the node path. Plain allocation has nothing to do on a device.
int op_fallocate(const char *path, int mode, off_t off, off_t len, struct fuse_file_info *fi)
{
	(void)path;
	struct file *file = ((handle *)(uintptr_t)fi->fh)->file;
	struct block_device *bdev = (struct block_device *)file->private_data; // an open node's
	const int zeroing = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
	if (mode & ~(zeroing | FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (off < 0 || len <= 0)
		return -EINVAL;
	s64 size = bdev_nr_bytes(bdev);
	if (!(mode & zeroing))
		return off + len <= size ? 0 : -ENOSPC;
	if (off >= size)
		return 0;
	if (len > size - off)
		len = size - off;
	u64 start = (u64)off, end = (u64)(off + len);
	u64 a = (start + 511) & ~511ull, b = end & ~511ull;
	static const char zeros[1024] = {}; // the edges, or a range within two sectors
	auto write_zeros = [&](u64 from, u64 to) -> int {
		loff_t pos = (loff_t)from;
		ssize_t n = to > from ? file->f_op->write(file, (const char __user *)zeros, (size_t)(to - from), &pos) : 0;
		return n < 0 ? (int)n : 0;
	};
	if (a >= b)
		return write_zeros(start, end);
	int err = write_zeros(start, a);
	if (!err)
		err = blkdev_issue_zeroout(bdev, a >> 9, (b - a) >> 9, GFP_KERNEL, 0);
	if (!err)
		err = write_zeros(b, end);
	return err;
}

// A device has its size: only a "truncate" to that size is accepted (shells and dd ask).
int op_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
	(void)fi;
	host_block_device d;
	if (!device_of(leaf(path), &d))
		return -ENOENT;
	return (u64)size == d.bytes ? 0 : -EPERM;
}

void *op_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
	struct vyk_export *ex = this_export();
	cfg->direct_io = ex->cfg.direct_io;
	cfg->kernel_cache = 0;
	cfg->use_ino = 0;
	cfg->attr_timeout = 1;
	cfg->entry_timeout = 1;
	cfg->negative_timeout = 0;
	conn->max_write = ex->cfg.max_write;
	conn->max_read = 0;
	conn->max_readahead = ex->cfg.max_write;
	conn->want &= ~FUSE_CAP_SPLICE_READ & ~FUSE_CAP_SPLICE_WRITE & ~FUSE_CAP_SPLICE_MOVE;
	if (conn->capable & FUSE_CAP_ASYNC_DIO)
		conn->want |= FUSE_CAP_ASYNC_DIO;
	if (conn->capable & FUSE_CAP_PARALLEL_DIROPS)
		conn->want |= FUSE_CAP_PARALLEL_DIROPS;
	conn->max_background = 64;
	conn->congestion_threshold = 48;
	return ex;
}

const struct fuse_operations fuse_ops = [] {
	struct fuse_operations o = {};
	o.getattr = op_getattr;
	o.truncate = op_truncate;
	o.open = op_open;
	o.read = op_read;
	o.write = op_write;
	o.release = op_release;
	o.fsync = op_fsync;
	o.fallocate = op_fallocate;
	o.readdir = op_readdir;
	o.init = op_init;
	return o;
}();

} // namespace

/* ---- the host interface ---- */

namespace {

// Whether an export's FUSE mount is at dir in the mount table.
bool export_mounted(const std::string &dir)
{
	std::ifstream in("/proc/self/mountinfo");
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string id, parent, devno, root, point;
		if (!(f >> id >> parent >> devno >> root >> point) || point != dir)
			continue;
		size_t sep = line.find(" - ");
		if (sep != std::string::npos && line.compare(sep + 3, 9, "fuse.vyk ") == 0)
			return true;
	}
	return false;
}

} // namespace

std::string export_dir(const struct vyk_export *ex)
{
	return ex->dir;
}

std::string export_path(const struct vyk_export *ex, const std::string &name)
{
	return ex->dir + "/" + name;
}

std::string export_mount_of(u32 dev)
{
	for (auto &path : export_files_of(dev))
		for (auto &u : loops_backed_by(path))
			if (!u.mount.empty())
				return u.mount;
	return "";
}

int export_start(const export_config &cfg, struct vyk_export **out, std::string *why)
{
	std::string dummy;
	std::string &msg = why ? *why : dummy;
	if (mkdir(cfg.dir.c_str(), 0755) && errno != EEXIST) {
		msg = "cannot make the export directory " + cfg.dir + ": " + strerror(errno);
		return -errno;
	}
	char real[PATH_MAX];
	if (!realpath(cfg.dir.c_str(), real)) {
		msg = "cannot resolve the export directory " + cfg.dir + ": " + strerror(errno);
		return -errno;
	}
	auto ex = std::make_unique<vyk_export>();
	ex->cfg = cfg;
	ex->dir = real;

	std::string opts = "fsname=vyk,subtype=vyk,default_permissions";
	if (geteuid() == 0)
		opts += ",allow_other";
	const char *argv[] = {"vyk", "-o", opts.c_str()};
	struct fuse_args args = FUSE_ARGS_INIT(3, (char **)argv);
	ex->fuse = fuse_new(&args, &fuse_ops, sizeof(fuse_ops), ex.get());
	fuse_opt_free_args(&args);
	if (!ex->fuse) {
		msg = "cannot set up the FUSE export";
		return -EIO;
	}
	if (fuse_mount(ex->fuse, ex->dir.c_str())) {
		fuse_destroy(ex->fuse);
		msg = "cannot mount the export at " + ex->dir + " (needs /dev/fuse and root)";
		return -EPERM;
	}
	host_boot();
	{
		registry &r = exports();
		std::lock_guard<std::mutex> g(r.lock);
		r.exports.push_back(ex.get());
	}
	host_set_outer_fs(&outer_ops);
	struct vyk_export *e = ex.get();
	e->loop = std::thread([e] {
		struct fuse_loop_config *lc = fuse_loop_cfg_create();
		fuse_loop_cfg_set_clone_fd(lc, 1);
		fuse_loop_cfg_set_max_threads(lc, (unsigned int)e->cfg.threads);
		fuse_loop_cfg_set_idle_threads(lc, (unsigned int)e->cfg.threads);
		int err = fuse_loop_mt(e->fuse, lc);
		if (err && !fuse_session_exited(fuse_get_session(e->fuse)))
			fprintf(stderr, "vyk export %s: the FUSE loop ended: %d\n", e->dir.c_str(), err);
		fuse_loop_cfg_destroy(lc);
		std::lock_guard<std::mutex> g(e->lock);
		e->loop_done = true;
		e->cv.notify_all();
	});
	// Served from now on: the mount's device number names the connection.
	struct stat st;
	if (!stat(e->dir.c_str(), &st))
		e->conn = st.st_dev;
	*out = ex.release();
	return 0;
}

int export_open_count(struct vyk_export *ex, const std::string &name)
{
	std::lock_guard<std::mutex> g(ex->lock);
	if (name.empty()) {
		int n = 0;
		for (auto &e : ex->opens)
			n += e.second;
		return n;
	}
	auto it = ex->opens.find(name);
	return it == ex->opens.end() ? 0 : it->second;
}

bool export_wait_released(struct vyk_export *ex, const std::string &name, unsigned int timeout_ms)
{
	std::unique_lock<std::mutex> g(ex->lock);
	return ex->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
		if (name.empty())
			return ex->opens.empty();
		return !ex->opens.count(name);
	});
}

std::string export_users(struct vyk_export *ex, const std::string &name)
{
	std::string s = describe(loops_backed_by(export_path(ex, name)));
	int n = export_open_count(ex, name);
	if (n && s.empty())
		s = std::to_string(n) + " open file" + (n > 1 ? "s" : "");
	return s;
}

int export_stop(struct vyk_export *ex, std::string *why)
{
	std::string dummy;
	std::string &msg = why ? *why : dummy;
	std::string loops = describe(loops_of_export(ex));
	int opens = export_open_count(ex, "");
	if (!loops.empty() || opens) {
		msg = "export " + ex->dir + " is in use";
		if (!loops.empty())
			msg += " by " + loops;
		else
			msg += " (" + std::to_string(opens) + " open file" + (opens > 1 ? "s" : "") + ")";
		msg += "; unmount and detach the loop devices first";
		return -EBUSY;
	}
	{
		registry &r = exports();
		std::lock_guard<std::mutex> g(r.lock);
		for (auto it = r.exports.begin(); it != r.exports.end(); ++it) {
			if (*it == ex) {
				r.exports.erase(it);
				break;
			}
		}
	}
	fuse_exit(ex->fuse);
	fuse_unmount(ex->fuse);
	{
		std::unique_lock<std::mutex> g(ex->lock);
		if (!ex->cv.wait_for(g, std::chrono::seconds(10), [ex] { return ex->loop_done; }) && ex->conn) {
			// A worker still waits on the kernel: end the connection.
			char path[64];
			snprintf(path, sizeof(path), "/sys/fs/fuse/connections/%u/abort", minor(ex->conn));
			int fd = open(path, O_WRONLY);
			if (fd >= 0) {
				(void)!write(fd, "1", 1);
				close(fd);
			}
		}
	}
	ex->loop.join();
	// A loop that ended on its own (an error of the connection) leaves the mount behind,
	// dead: it goes as well.
	if (export_mounted(ex->dir))
		umount2(ex->dir.c_str(), MNT_DETACH);
	fuse_destroy(ex->fuse);
	delete ex;
	return 0;
}

int export_remove_disk(struct vyk_export *ex, struct gendisk *disk, std::string *why)
{
	std::string dummy;
	std::string &msg = why ? *why : dummy;
	std::string users;
	for (auto &d : host_block_devices()) {
		if (MAJOR(d.dev) != (u32)disk->major || MINOR(d.dev) < (u32)disk->first_minor ||
		    MINOR(d.dev) >= (u32)(disk->first_minor + disk->minors))
			continue;
		std::string u = export_users(ex, d.name);
		if (!u.empty())
			users += (users.empty() ? "" : "; ") + d.name + ": " + u;
	}
	if (!users.empty()) {
		msg = std::string("disk ") + disk->disk_name + " is in use through the export (" + users +
		      "); unmount and detach the loop devices first";
		return -EBUSY;
	}
	return host_disk_remove(disk);
}

int export_check_backing_file(int fd, u32 dev, std::string *why)
{
	std::string m = export_mount_of(dev);
	if (m.empty())
		return 0;
	struct stat f, mnt;
	if (fstat(fd, &f) || stat(m.c_str(), &mnt))
		return 0;
	if (f.st_dev != mnt.st_dev)
		return 0;
	if (why)
		*why = "the backing file lies on the file system being snapshotted (" + m +
		       "): its own write-back would be copied out again; put it on another file system";
	return -EINVAL;
}
