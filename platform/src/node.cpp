// Device nodes made by the host (path → character or block device number), and opening
// one: the character device's operations or the block layer's blkdev_node_open.
#include <map>
#include <mutex>
#include <string>

#include "file_internal.h"
#include "platform/host.h"
#include "platform/module.h"

namespace {

// Keeps a table of paths and opens files from it. host_mknod and host_unlink edit the table under
// nodes_lock; node_open looks a path up, builds a file from the entry, then calls the character
// driver's open or the block layer. The module reference recorded in priv->held belongs to the
// open file.
struct dev_node {
	umode_t mode;
	u32 dev;
};

std::mutex nodes_lock;
std::map<std::string, dev_node> &nodes()
{
	static std::map<std::string, dev_node> table;
	return table;
}

} // namespace

int host_mknod(const char *path, umode_t mode, u32 dev)
{
	if (!path || !*path || (!S_ISCHR(mode) && !S_ISBLK(mode)))
		return -EINVAL;
	std::lock_guard<std::mutex> guard(nodes_lock);
	// emplace leaves an existing entry untouched, so a duplicate path keeps its first device.
	if (!nodes().emplace(path, dev_node{mode, dev}).second)
		return -EEXIST;
	return 0;
}

int host_unlink(const char *path)
{
	std::lock_guard<std::mutex> guard(nodes_lock);
	return nodes().erase(path ? path : "") ? 0 : -ENOENT;
}

static fmode_t open_fmode(int flags)
{
	fmode_t mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	// O_RDONLY is zero and cannot be tested as a bit, hence the mask and switch.
	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		return mode | FMODE_READ;
	case O_WRONLY:
		return mode | FMODE_WRITE;
	default:
		return mode | FMODE_READ | FMODE_WRITE;
	}
}

int node_open(const char *path, int flags, struct file **filep)
{
	dev_node node;
	{
		std::lock_guard<std::mutex> guard(nodes_lock);
		auto it = nodes().find(path ? path : "");
		if (it == nodes().end())
			return -ENOENT;
		// Copied so the lock is not held while a driver's open runs.
		node = it->second;
	}

	struct file *file = file_alloc();
	if (!file)
		return -ENOMEM;
	struct file_priv *priv = (struct file_priv *)file->f_platform;
	file->f_inode->i_mode = node.mode;
	file->f_inode->i_rdev = node.dev;
	file->f_flags = (unsigned int)flags;
	file->f_mode = open_fmode(flags);
	if (flags & O_EXCL)
		file->f_mode |= FMODE_EXCL;

	int ret;
	if (S_ISCHR(node.mode)) {
		const struct file_operations *fops = chrdev_get_fops(node.dev);
		if (!fops) {
			ret = -ENXIO;
			goto out_free;
		}
		// Recorded before open so that out_put can drop the reference if open fails.
		priv->held = fops->owner;
		file->f_op = fops;
		ret = fops->open ? fops->open(file->f_inode, file) : 0;
		if (ret)
			goto out_put;
	} else {
		ret = blkdev_node_open(node.dev, file->f_mode, file);
		if (ret)
			goto out_free;
		// The block layer's operations may name an owner of their own.
		if (file->f_op && file->f_op->owner) {
			// The block open has already succeeded, so a refusal here goes through fput with
			// opened set, not file_free.
			if (!try_module_get(file->f_op->owner)) {
				priv->opened = true;
				fput(file);
				return -ENXIO;
			}
			priv->held = file->f_op->owner;
		}
	}
	priv->opened = true;
	*filep = file;
	return 0;

out_put:
	module_put(priv->held);
out_free:
	file_free(file);
	return ret;
}
