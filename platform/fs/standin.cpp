// The file-system stand-in: a mount on a block device with a write-back cache of whole
// blocks, sync, freeze and thaw, and an exact record of every block as of every freeze.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "../src/block_internal.h"
#include "../src/file_internal.h"
#include "platform/block.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/time.h"

#define STANDIN_MAGIC 0x5354444eul
#define OUTER_MAGIC 0x4f555452ul

namespace {

struct dirty_block {
	std::vector<char> data;
	u64 version; // raised by every write, so a write-back only drops what it wrote
};

// One mount. `lock` guards dirty, next_version and every change of s_writers.frozen (which
// also happens under s_umount held for writing); `wb_lock` serialises
// write-backs and frozen-record reads against each other; `gens` and `saved_gen` are
// guarded by wb_lock.
struct standin {
	struct super_block sb;
	struct block_device *bdev = NULL;
	struct file *node_file = NULL; // mounted through a node: the open file, else NULL

	std::mutex lock;
	std::condition_variable cv; // writers wait here while frozen
	std::map<u64, dirty_block> dirty;
	u64 next_version = 1;

	std::mutex wb_lock;
	unsigned int gen = 0; // freezes so far
	// gens[k]: the old contents of the blocks first written back after freeze k.
	std::map<unsigned int, std::map<u64, std::vector<char>>> gens;
	std::map<u64, unsigned int> saved_gen; // block -> latest generation holding its old contents
};

// A file system of the host's kernel on a platform device (host_set_outer_fs). Listed while
// the probe finds it mounted, and while it is frozen whatever the probe says, so that the
// thaw reaches the super block the freeze returned.
struct outer {
	struct super_block sb;
	struct block_device *bdev = NULL; // one reference, dropped when the record is freed
};

struct sb_list {
	std::mutex lock; // guards both lists, s_count, s_active, and s_writers.frozen of outers
	std::vector<struct standin *> mounts;
	std::vector<struct outer *> outers;
};

std::atomic<const struct host_outer_fs *> outer_ops{nullptr};

sb_list &supers()
{
	static sb_list *l = new sb_list;
	return *l;
}

struct standin *standin_of(struct super_block *sb)
{
	return sb && sb->s_magic == STANDIN_MAGIC ? (struct standin *)sb->s_fs_info : NULL;
}

struct outer *outer_of(struct super_block *sb)
{
	return sb && sb->s_magic == OUTER_MAGIC ? (struct outer *)sb->s_fs_info : NULL;
}

void free_outer(struct outer *o)
{
	bdput(o->bdev);
	delete o;
}

void put_super(struct super_block *sb)
{
	sb_list &l = supers();
	bool last;
	{
		std::lock_guard<std::mutex> g(l.lock);
		last = --sb->s_count == 0;
	}
	if (!last)
		return;
	if (struct outer *o = outer_of(sb))
		free_outer(o);
	else
		delete standin_of(sb);
}

int outer_sync_fs(struct super_block *sb, int wait)
{
	(void)wait;
	const struct host_outer_fs *ops = outer_ops.load();
	return ops ? ops->sync_fs(sb->s_dev) : 0;
}

int outer_freeze_fs(struct super_block *sb)
{
	const struct host_outer_fs *ops = outer_ops.load();
	int err = ops ? ops->freeze_fs(sb->s_dev) : -EINVAL;
	if (!err) {
		std::lock_guard<std::mutex> g(supers().lock);
		sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	}
	return err;
}

int outer_unfreeze_fs(struct super_block *sb)
{
	const struct host_outer_fs *ops = outer_ops.load();
	int err = ops ? ops->thaw_fs(sb->s_dev) : 0;
	// Held or not by the host any more, the platform's freeze of it is over.
	std::lock_guard<std::mutex> g(supers().lock);
	sb->s_writers.frozen = SB_UNFROZEN;
	return err;
}

const struct super_operations outer_sops = {
	.sync_fs = outer_sync_fs,
	.freeze_fs = outer_freeze_fs,
	.unfreeze_fs = outer_unfreeze_fs,
	.put_super = NULL,
};

// The listed outer record of dev, or NULL. Caller holds the list lock.
struct outer *find_outer_locked(sb_list &l, u32 dev, size_t *idx)
{
	for (size_t i = 0; i < l.outers.size(); i++) {
		if (l.outers[i]->sb.s_dev == dev) {
			*idx = i;
			return l.outers[i];
		}
	}
	return NULL;
}

// Takes the record off the list and drops the list's reference; true when that was the
// last and the caller must free it. Caller holds the list lock.
bool unlist_outer_locked(sb_list &l, size_t idx)
{
	struct outer *o = l.outers[idx];
	l.outers.erase(l.outers.begin() + (long)idx);
	atomic_set(&o->sb.s_active, 0);
	return --o->sb.s_count == 0;
}

// A passive reference to the super block of the host's mount on bdev, or NULL. May sleep.
struct super_block *grab_outer_of(struct block_device *bdev)
{
	const struct host_outer_fs *ops = outer_ops.load();
	if (!ops)
		return NULL;
	sb_list &l = supers();
	size_t idx;
	{
		std::lock_guard<std::mutex> g(l.lock);
		struct outer *o = find_outer_locked(l, bdev->bd_dev, &idx);
		if (o && o->sb.s_writers.frozen != SB_UNFROZEN) {
			o->sb.s_count++;
			return &o->sb;
		}
	}
	unsigned long bs = 0;
	int err = ops->probe(bdev->bd_dev, &bs);
	// A new record's reference to the device, taken outside the list lock.
	struct block_device *ref = err ? NULL : bdgrab(bdev);
	struct outer *drop = NULL;
	struct super_block *ret = NULL;
	{
		std::lock_guard<std::mutex> g(l.lock);
		struct outer *o = find_outer_locked(l, bdev->bd_dev, &idx);
		if (o && o->sb.s_writers.frozen == SB_UNFROZEN && (err || o->sb.s_blocksize != bs)) {
			if (unlist_outer_locked(l, idx))
				drop = o;
			o = NULL;
		}
		if (!o && !err) {
			o = new outer;
			struct super_block *sb = &o->sb;
			char name[BDEVNAME_SIZE];
			memset(sb, 0, sizeof(*sb));
			INIT_LIST_HEAD(&sb->s_list);
			sb->s_dev = bdev->bd_dev;
			sb->s_blocksize = bs;
			sb->s_blocksize_bits = bs ? (unsigned char)__builtin_ctzl(bs) : 0;
			sb->s_maxbytes = bdev_nr_bytes(bdev);
			sb->s_op = &outer_sops;
			sb->s_magic = OUTER_MAGIC;
			init_rwsem(&sb->s_umount);
			sb->s_count = 1; // the list's
			atomic_set(&sb->s_active, 1);
			sb->s_bdev = ref;
			snprintf(sb->s_id, sizeof(sb->s_id), "%s", bdevname(bdev, name));
			sb->s_fs_info = o;
			o->bdev = ref;
			ref = NULL;
			l.outers.push_back(o);
		}
		if (o) {
			o->sb.s_count++;
			ret = &o->sb;
		}
	}
	if (ref)
		bdput(ref);
	if (drop)
		free_outer(drop);
	return ret;
}

// A passive reference to the super block mounted on bdev, or NULL.
struct super_block *grab_super_of(struct block_device *bdev)
{
	sb_list &l = supers();
	std::lock_guard<std::mutex> g(l.lock);
	for (struct standin *s : l.mounts) {
		if (s->sb.s_bdev == bdev && atomic_read(&s->sb.s_active)) {
			s->sb.s_count++;
			return &s->sb;
		}
	}
	return NULL;
}

// The stand-in's mount on bdev, else the host's: a passive reference, or NULL. May sleep.
struct super_block *grab_any_super_of(struct block_device *bdev)
{
	struct super_block *sb = grab_super_of(bdev);
	return sb ? sb : grab_outer_of(bdev);
}

// Reads or writes whole blocks: bufs[i] holds block blocks[i]; runs of consecutive blocks go
// in one bio within the queue's limits. Each buffer is copied through a page. 0 or -errno.
int standin_io(struct standin *s, const std::vector<u64> &blocks, const std::vector<char *> &bufs, bool write)
{
	struct block_device *bdev = s->bdev;
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	unsigned int bs = (unsigned int)s->sb.s_blocksize;
	size_t max_bytes = (size_t)queue_max_sectors(q) << 9;
	unsigned int max_vecs = queue_max_segments(q) < BIO_MAX_PAGES ? queue_max_segments(q) : BIO_MAX_PAGES;
	unsigned int per_bio = (unsigned int)(max_bytes / bs);
	if (per_bio > max_vecs)
		per_bio = max_vecs;
	if (!per_bio)
		per_bio = 1;

	std::vector<struct page *> pages(blocks.size(), nullptr);
	int ret = 0;
	for (size_t i = 0; i < blocks.size(); i++) {
		pages[i] = alloc_page(GFP_NOIO);
		if (!pages[i]) {
			ret = -ENOMEM;
			goto out_free;
		}
		if (write)
			memcpy(page_address(pages[i]), bufs[i], bs);
	}
	{
		struct bio_wait_group wg;
		bio_wait_group_init(&wg);
		size_t i = 0;
		while (i < blocks.size() && !ret) {
			size_t n = 1;
			while (i + n < blocks.size() && n < per_bio && blocks[i + n] == blocks[i] + n)
				n++;
			struct bio *bio = bio_alloc(GFP_NOIO, (unsigned int)n);
			if (!bio) {
				ret = -ENOMEM;
				break;
			}
			bio_set_dev(bio, bdev);
			bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
			bio->bi_iter.bi_sector = blocks[i] * (bs >> 9);
			for (size_t k = 0; k < n; k++)
				__bio_add_page(bio, pages[i + k], bs, 0);
			bio->bi_private = &wg;
			bio->bi_end_io = bio_wait_group_endio;
			bio_wait_group_add(&wg);
			generic_make_request(bio);
			i += n;
		}
		int err = bio_wait_group_wait(&wg);
		if (!ret)
			ret = err;
	}
	if (!ret && !write)
		for (size_t i = 0; i < blocks.size(); i++)
			memcpy(bufs[i], page_address(pages[i]), bs);
out_free:
	for (struct page *p : pages)
		if (p)
			__free_page(p);
	return ret;
}

// Writes every dirty block back; before a block is first overwritten after the latest
// freeze, its old contents are read and kept for that freeze's record.
int standin_writeback(struct standin *s)
{
	std::lock_guard<std::mutex> wb(s->wb_lock);
	unsigned int bs = (unsigned int)s->sb.s_blocksize;
	std::vector<u64> blocks;
	std::vector<u64> versions;
	std::vector<std::vector<char>> data;
	{
		std::lock_guard<std::mutex> g(s->lock);
		for (auto &e : s->dirty) {
			blocks.push_back(e.first);
			versions.push_back(e.second.version);
			data.push_back(e.second.data);
		}
	}
	if (blocks.empty())
		return 0;

	if (s->gen) {
		std::vector<u64> cow;
		for (u64 b : blocks) {
			auto it = s->saved_gen.find(b);
			if (it == s->saved_gen.end() || it->second != s->gen)
				cow.push_back(b);
		}
		if (!cow.empty()) {
			std::vector<std::vector<char>> old(cow.size(), std::vector<char>(bs));
			std::vector<char *> bufs;
			for (auto &o : old)
				bufs.push_back(o.data());
			int err = standin_io(s, cow, bufs, false);
			if (err)
				return err;
			auto &rec = s->gens[s->gen];
			for (size_t i = 0; i < cow.size(); i++) {
				rec[cow[i]] = std::move(old[i]);
				s->saved_gen[cow[i]] = s->gen;
			}
		}
	}

	std::vector<char *> bufs;
	for (auto &d : data)
		bufs.push_back(d.data());
	int err = standin_io(s, blocks, bufs, true);
	if (err)
		return err;
	std::lock_guard<std::mutex> g(s->lock);
	for (size_t i = 0; i < blocks.size(); i++) {
		auto it = s->dirty.find(blocks[i]);
		if (it != s->dirty.end() && it->second.version == versions[i])
			s->dirty.erase(it);
	}
	return 0;
}

int standin_sync_fs(struct super_block *sb, int wait)
{
	(void)wait;
	struct standin *s = standin_of(sb);
	return s ? standin_writeback(s) : 0;
}

// Holds new writers, writes everything back, opens a generation of the freeze record.
// Writers copy their block under `lock`, so none is half-way through once frozen is set.
int standin_freeze_fs(struct super_block *sb)
{
	struct standin *s = standin_of(sb);
	{
		std::lock_guard<std::mutex> g(s->lock);
		sb->s_writers.frozen = SB_FREEZE_FS;
	}
	int err = standin_writeback(s);
	bool clean;
	{
		std::lock_guard<std::mutex> g(s->lock);
		clean = s->dirty.empty();
		if (err || !clean) {
			sb->s_writers.frozen = SB_UNFROZEN;
			s->cv.notify_all();
			return err ? err : -EBUSY;
		}
	}
	{
		// The device now holds exactly the file system: this moment is freeze gen + 1.
		std::lock_guard<std::mutex> wb(s->wb_lock);
		s->gen++;
	}
	std::lock_guard<std::mutex> g(s->lock);
	sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	return 0;
}

int standin_unfreeze_fs(struct super_block *sb)
{
	struct standin *s = standin_of(sb);
	std::lock_guard<std::mutex> g(s->lock);
	sb->s_writers.frozen = SB_UNFROZEN;
	s->cv.notify_all();
	return 0;
}

const struct super_operations standin_sops = {
	.sync_fs = standin_sync_fs,
	.freeze_fs = standin_freeze_fs,
	.unfreeze_fs = standin_unfreeze_fs,
	.put_super = NULL,
};

struct super_block *standin_mount(struct block_device *bdev, struct file *node_file, unsigned int block_size,
				  int *err)
{
	struct standin *s = new standin;
	char name[BDEVNAME_SIZE];
	struct super_block *sb = &s->sb;
	memset(sb, 0, sizeof(*sb));
	INIT_LIST_HEAD(&sb->s_list);
	sb->s_dev = bdev->bd_dev;
	sb->s_blocksize = block_size;
	sb->s_blocksize_bits = (unsigned char)__builtin_ctz(block_size);
	sb->s_maxbytes = bdev_nr_bytes(bdev);
	sb->s_op = &standin_sops;
	sb->s_magic = STANDIN_MAGIC;
	init_rwsem(&sb->s_umount);
	sb->s_count = 1;
	atomic_set(&sb->s_active, 1);
	sb->s_bdev = bdev;
	snprintf(sb->s_id, sizeof(sb->s_id), "%s", bdevname(bdev, name));
	sb->s_fs_info = s;
	s->bdev = bdev;
	s->node_file = node_file;
	set_blocksize(bdev, (int)block_size);

	sb_list &l = supers();
	std::lock_guard<std::mutex> g(l.lock);
	for (struct standin *o : l.mounts) {
		if (o->sb.s_bdev == bdev && atomic_read(&o->sb.s_active)) {
			delete s;
			*err = -EBUSY;
			return NULL;
		}
	}
	bdev->bd_super = sb;
	l.mounts.push_back(s);
	*err = 0;
	return sb;
}

// The holder of every device the stand-in has open exclusively.
char standin_holder;

int check_mount_args(unsigned int block_size)
{
	return block_size == 1024 || block_size == 2048 || block_size == 4096 ? 0 : -EINVAL;
}

int check_device(struct block_device *bdev, unsigned int block_size)
{
	if (block_size < bdev_logical_block_size(bdev))
		return -EINVAL;
	if (bdev_nr_bytes(bdev) < (s64)block_size)
		return -ENOSPC;
	return 0;
}

} // namespace

/* ---- the kernel's interface ------------------------------------------------------------------- */

struct super_block *get_super(struct block_device *bdev)
{
	if (!bdev)
		return NULL;
	struct super_block *sb = grab_any_super_of(bdev);
	if (!sb)
		return NULL;
	down_read(&sb->s_umount);
	if (atomic_read(&sb->s_active))
		return sb;
	up_read(&sb->s_umount);
	put_super(sb);
	return NULL;
}

struct super_block *get_super_thawed(struct block_device *bdev)
{
	for (;;) {
		struct super_block *sb = get_super(bdev);
		if (!sb || sb->s_writers.frozen == SB_UNFROZEN)
			return sb;
		drop_super(sb);
		msleep(1);
	}
}

void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

int sync_filesystem(struct super_block *sb)
{
	might_sleep();
	if (!sb || (sb->s_flags & SB_RDONLY))
		return 0;
	if (sb->s_op && sb->s_op->sync_fs)
		return sb->s_op->sync_fs(sb, 1);
	return 0;
}

int freeze_super(struct super_block *sb)
{
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		up_write(&sb->s_umount);
		return -EBUSY;
	}
	if (!atomic_read(&sb->s_active)) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	int err = 0;
	if (sb->s_op && sb->s_op->freeze_fs)
		err = sb->s_op->freeze_fs(sb);
	else
		sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	up_write(&sb->s_umount);
	return err;
}

int thaw_super(struct super_block *sb)
{
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	if (sb->s_op && sb->s_op->unfreeze_fs)
		sb->s_op->unfreeze_fs(sb);
	else
		sb->s_writers.frozen = SB_UNFROZEN;
	up_write(&sb->s_umount);
	return 0;
}

struct super_block *freeze_bdev(struct block_device *bdev)
{
	struct super_block *sb;
	int error;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (++bdev->bd_fsfreeze_count > 1) {
		// Already frozen by an earlier caller: only counted, the last thaw thaws.
		sb = get_super(bdev);
		if (sb)
			drop_super(sb);
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return sb;
	}
	sb = grab_any_super_of(bdev);
	if (!sb)
		goto out;
	error = freeze_super(sb);
	put_super(sb);
	if (error) {
		bdev->bd_fsfreeze_count--;
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return (struct super_block *)ERR_PTR(error);
	}
out:
	sync_blockdev(bdev);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return sb;
}

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	int error = -EINVAL;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (!bdev->bd_fsfreeze_count)
		goto out;
	error = 0;
	if (--bdev->bd_fsfreeze_count > 0)
		goto out;
	if (!sb)
		goto out;
	error = thaw_super(sb);
	if (error)
		bdev->bd_fsfreeze_count++;
out:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}

int outer_fs_in_use(u32 dev)
{
	const struct host_outer_fs *ops = outer_ops.load();
	return ops && ops->in_use && ops->in_use(dev) ? 1 : 0;
}

void outer_fs_forget(u32 dev)
{
	sb_list &l = supers();
	struct outer *drop = NULL;
	{
		std::lock_guard<std::mutex> g(l.lock);
		size_t idx;
		struct outer *o = find_outer_locked(l, dev, &idx);
		if (o && o->sb.s_writers.frozen == SB_UNFROZEN && unlist_outer_locked(l, idx))
			drop = o;
	}
	if (drop)
		free_outer(drop);
}

int file_on_bdev(struct file *file, struct block_device *bdev)
{
	const struct host_outer_fs *ops = outer_ops.load();
	if (!file || !bdev || !ops || !ops->holds || !file->f_platform)
		return 0;
	int fd = ((struct file_priv *)file->f_platform)->host_fd;
	struct stat st;
	if (fd < 0 || fstat(fd, &st))
		return 0;
	return ops->holds(bdev->bd_dev, (u64)st.st_dev) ? 1 : 0;
}

int fsync_bdev(struct block_device *bdev)
{
	struct super_block *sb = get_super(bdev);
	if (sb) {
		int res = sync_filesystem(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bdev);
}

/* ---- host interface ------------------------------------------------------------------------------ */

void host_set_outer_fs(const struct host_outer_fs *ops)
{
	outer_ops.store(ops);
}

struct super_block *host_mount(u32 dev, unsigned int block_size, int *err)
{
	int dummy, &ret = err ? *err : dummy;
	if ((ret = check_mount_args(block_size)))
		return NULL;
	struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, &standin_holder);
	if (IS_ERR(bdev)) {
		ret = (int)PTR_ERR(bdev);
		return NULL;
	}
	if ((ret = check_device(bdev, block_size))) {
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
		return NULL;
	}
	struct super_block *sb = standin_mount(bdev, NULL, block_size, &ret);
	if (!sb)
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
	return sb;
}

struct super_block *host_mount_node(const char *node_path, unsigned int block_size, int *err)
{
	int dummy, &ret = err ? *err : dummy;
	if ((ret = check_mount_args(block_size)))
		return NULL;
	int fd = sys_open(node_path, O_RDWR);
	if (fd < 0) {
		ret = -errno;
		return NULL;
	}
	struct file *file = fget((unsigned int)fd);
	sys_close(fd); // the mount keeps the file through its own reference
	if (!file) {
		ret = -EBADF;
		return NULL;
	}
	if (file->f_op != &def_blk_fops || !file->private_data) {
		fput(file);
		ret = -ENOTBLK;
		return NULL;
	}
	struct block_device *bdev = (struct block_device *)file->private_data;
	if ((ret = check_device(bdev, block_size))) {
		fput(file);
		return NULL;
	}
	struct super_block *sb = standin_mount(bdev, file, block_size, &ret);
	if (!sb)
		fput(file);
	return sb;
}

int host_umount(struct super_block *sb)
{
	struct standin *s = standin_of(sb);
	if (!s)
		return -EINVAL;
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_UNFROZEN || !atomic_read(&sb->s_active)) {
		up_write(&sb->s_umount);
		return -EBUSY;
	}
	int err = standin_writeback(s);
	{
		sb_list &l = supers();
		std::lock_guard<std::mutex> g(l.lock);
		atomic_set(&sb->s_active, 0);
		for (auto it = l.mounts.begin(); it != l.mounts.end(); ++it) {
			if (*it == s) {
				l.mounts.erase(it);
				break;
			}
		}
	}
	s->bdev->bd_super = NULL;
	up_write(&sb->s_umount);
	if (s->node_file)
		fput(s->node_file);
	else
		blkdev_put(s->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
	put_super(sb);
	return err;
}

int host_fs_write(struct super_block *sb, u64 block, const void *data)
{
	struct standin *s = standin_of(sb);
	if (!s)
		return -EINVAL;
	if (block >= (u64)sb->s_maxbytes / sb->s_blocksize)
		return -ENOSPC;
	std::unique_lock<std::mutex> g(s->lock);
	// A frozen file system holds its writers until it is thawed.
	s->cv.wait(g, [sb] { return sb->s_writers.frozen == SB_UNFROZEN; });
	if (!atomic_read(&sb->s_active))
		return -EROFS;
	dirty_block &d = s->dirty[block];
	d.data.assign((const char *)data, (const char *)data + sb->s_blocksize);
	d.version = s->next_version++;
	return 0;
}

int host_fs_read(struct super_block *sb, u64 block, void *data)
{
	struct standin *s = standin_of(sb);
	if (!s)
		return -EINVAL;
	if (block >= (u64)sb->s_maxbytes / sb->s_blocksize)
		return -ENOSPC;
	{
		std::lock_guard<std::mutex> g(s->lock);
		auto it = s->dirty.find(block);
		if (it != s->dirty.end()) {
			memcpy(data, it->second.data.data(), sb->s_blocksize);
			return 0;
		}
	}
	std::vector<u64> blocks{block};
	std::vector<char *> bufs{(char *)data};
	return standin_io(s, blocks, bufs, false);
}

unsigned int host_fs_freeze_count(struct super_block *sb)
{
	struct standin *s = standin_of(sb);
	if (!s)
		return 0;
	std::lock_guard<std::mutex> wb(s->wb_lock);
	return s->gen;
}

int host_fs_read_frozen(struct super_block *sb, unsigned int gen, u64 block, void *data)
{
	struct standin *s = standin_of(sb);
	if (!s)
		return -EINVAL;
	if (block >= (u64)sb->s_maxbytes / sb->s_blocksize)
		return -ENOSPC;
	std::lock_guard<std::mutex> wb(s->wb_lock);
	if (gen < 1 || gen > s->gen)
		return -EINVAL;
	// The block is unchanged from freeze `gen` until its first write-back after it; that
	// write-back kept the old contents under the generation that was latest then.
	for (auto it = s->gens.lower_bound(gen); it != s->gens.end(); ++it) {
		auto b = it->second.find(block);
		if (b != it->second.end()) {
			memcpy(data, b->second.data(), sb->s_blocksize);
			return 0;
		}
	}
	std::vector<u64> blocks{block};
	std::vector<char *> bufs{(char *)data};
	return standin_io(s, blocks, bufs, false);
}
