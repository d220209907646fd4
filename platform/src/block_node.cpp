// Block device nodes: what an open node's read, write, seek, fsync and ioctl do. Data move
// as bios within the queue's limits, submitted together and waited for.
#include "block_internal.h"
#include "platform/block.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/uaccess.h"

// Bytes of user data moved per round: one bounce buffer of pages.
#define NODE_CHUNK (1024u * 1024u)

namespace {

// The bounce buffer: one allocation of contiguous pages, described page by page for the
// bios. Its data being contiguous, a round's user copy is one copy (a few system calls, not
// one per page) and the disk moves a bio's pages in one call.
struct bounce {
	struct page *head;   // the allocation, of order `order`
	unsigned int order;
	struct page *descs;  // one descriptor per page of the data, for bio segments
	struct page **pages; // &descs[i]
	unsigned int nr;
};

void bounce_release(struct bounce *b)
{
	kfree(b->pages);
	kfree(b->descs);
	if (b->head)
		__free_pages(b->head, b->order);
	b->pages = NULL;
	b->descs = NULL;
	b->head = NULL;
}

#ifndef PLATFORM_CHECKS
// Outside checking builds each thread keeps its largest bounce buffer: a fresh megabyte for
// every call would come from the host as new memory, and faulting it in cost more than the
// copy. Checking builds allocate and free it with every call, so the accounting sees every
// page.
struct bounce_keep {
	struct bounce b = {NULL, 0, NULL, NULL, 0};
	~bounce_keep() { bounce_release(&b); }
};
thread_local bounce_keep bounce_kept;
#endif

int bounce_alloc(struct bounce *b, size_t bytes)
{
	b->nr = (unsigned int)DIV_ROUND_UP(bytes, PAGE_SIZE);
	b->order = 0;
	while ((1u << b->order) < b->nr)
		b->order++;
#ifndef PLATFORM_CHECKS
	struct bounce *kept = &bounce_kept.b;
	if (kept->head && kept->order >= b->order) {
		unsigned int nr = b->nr;
		*b = *kept;
		b->nr = nr;
		kept->head = NULL;
		kept->descs = NULL;
		kept->pages = NULL;
		return 0;
	}
#endif
	// Descriptors for the whole allocation, so a kept buffer serves any smaller round.
	unsigned int room = 1u << b->order;
	b->head = alloc_pages(GFP_KERNEL, b->order);
	b->descs = (struct page *)kcalloc(room, sizeof(struct page), GFP_KERNEL);
	b->pages = (struct page **)kcalloc(room, sizeof(struct page *), GFP_KERNEL);
	if (!b->head || !b->descs || !b->pages)
		return -ENOMEM;
	char *data = (char *)page_address(b->head);
	for (unsigned int i = 0; i < room; i++) {
		b->descs[i].virtual_ = data + (size_t)i * PAGE_SIZE;
		b->pages[i] = &b->descs[i];
	}
	return 0;
}

void bounce_free(struct bounce *b)
{
#ifndef PLATFORM_CHECKS
	struct bounce *kept = &bounce_kept.b;
	if (b->head && b->descs && b->pages && (!kept->head || kept->order < b->order)) {
		bounce_release(kept);
		*kept = *b;
		b->head = NULL;
		b->descs = NULL;
		b->pages = NULL;
		return;
	}
#endif
	bounce_release(b);
}

// Copies between user memory and the bounce buffer at byte offset `off`; the bytes not copied.
unsigned long bounce_copy_user(struct bounce *b, size_t off, char __user *ubuf, size_t len, bool to_user)
{
	char *k = (char *)page_address(b->head) + off;
	return to_user ? copy_to_user(ubuf, k, len) : copy_from_user(k, ubuf, len);
}

// Moves `bytes` (whole sectors) between the bounce pages, from page `first_page` on, and the
// device at `sector`, in bios that respect the queue's limits. 0 or a negative errno.
int node_rw_sectors(struct block_device *bdev, struct bounce *b, unsigned int first_page, sector_t sector,
		    size_t bytes, bool write)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	size_t max_bytes = (size_t)queue_max_sectors(q) << 9;
	size_t seg_bytes = (size_t)queue_max_segments(q) * PAGE_SIZE;
	if (seg_bytes < max_bytes)
		max_bytes = seg_bytes;
	if (max_bytes > (size_t)BIO_MAX_PAGES * PAGE_SIZE)
		max_bytes = (size_t)BIO_MAX_PAGES * PAGE_SIZE;
	max_bytes &= ~(size_t)(PAGE_SIZE - 1);
	if (!max_bytes)
		max_bytes = PAGE_SIZE;

	struct bio_wait_group wg;
	bio_wait_group_init(&wg);
	// Every bio of the round counted at once: a device of one-page requests takes 256 of
	// them per megabyte.
	int uncounted = (int)DIV_ROUND_UP(bytes, max_bytes);
	bio_wait_group_add_n(&wg, uncounted);
	int ret = 0;
	unsigned int pg = first_page;
	// The round's bios reach the disk together, so that a queue of small requests still
	// gets contiguous reads and writes served as one.
	struct blk_plug plug;
	blk_start_plug(&plug);
	while (bytes) {
		size_t len = bytes < max_bytes ? bytes : max_bytes;
		struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)DIV_ROUND_UP(len, PAGE_SIZE));
		if (!bio) {
			ret = -ENOMEM;
			break;
		}
		uncounted--;
		bio_set_dev(bio, bdev);
		bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
		bio->bi_iter.bi_sector = sector;
		for (size_t left = len; left;) {
			unsigned int n = left < PAGE_SIZE ? (unsigned int)left : (unsigned int)PAGE_SIZE;
			__bio_add_page(bio, b->pages[pg++], n, 0);
			left -= n;
		}
		bio->bi_private = &wg;
		bio->bi_end_io = bio_wait_group_endio;
		submit_bio(bio);
		sector += len >> 9;
		bytes -= len;
	}
	if (uncounted)
		bio_wait_group_add_n(&wg, -uncounted);
	blk_finish_plug(&plug);
	int err = bio_wait_group_wait(&wg);
	return ret ? ret : err;
}

ssize_t node_transfer(struct file *file, char __user *ubuf, size_t count, loff_t pos, bool write)
{
	struct block_device *bdev = (struct block_device *)file->private_data;
	if (write && !(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!bdev->bd_disk)
		return -ENXIO;
	if (pos < 0)
		return -EINVAL;
	s64 size = bdev_nr_bytes(bdev);
	if (pos >= size)
		return write && count ? -ENOSPC : 0;
	if ((s64)count > size - pos)
		count = (size_t)(size - pos);

	struct bounce b = {NULL, 0, NULL, NULL, 0};
	// Room for one round's sectors plus a spare page for a partial last sector.
	size_t span_max = (count < NODE_CHUNK ? count : NODE_CHUNK) + 2 * SECTOR_SIZE + PAGE_SIZE;
	int err = bounce_alloc(&b, span_max);
	if (err) {
		bounce_free(&b);
		return err;
	}
	size_t done = 0;
	while (done < count) {
		u64 start = (u64)pos + done;
		u64 a = start & ~(u64)(SECTOR_SIZE - 1);
		size_t head = (size_t)(start - a);
		size_t want = count - done < NODE_CHUNK ? count - done : NODE_CHUNK;
		u64 end = start + want;
		u64 bnd = (end + SECTOR_SIZE - 1) & ~(u64)(SECTOR_SIZE - 1);
		size_t span = (size_t)(bnd - a);

		if (write) {
			// Partial sectors at the edges: read them first, then overlay the user's bytes.
			if (head)
				err = node_rw_sectors(bdev, &b, 0, a >> 9, SECTOR_SIZE, false);
			if (!err && bnd != end && (bnd - SECTOR_SIZE != a || !head)) {
				// The last sector lives in page (span - 512) / 4096 at its offset; read it into
				// its own page first and copy it in place.
				unsigned int last_pg = (unsigned int)((span - SECTOR_SIZE) / PAGE_SIZE);
				size_t last_off = (span - SECTOR_SIZE) % PAGE_SIZE;
				unsigned int spare = b.nr - 1;
				err = node_rw_sectors(bdev, &b, spare, (bnd - SECTOR_SIZE) >> 9, SECTOR_SIZE, false);
				if (!err)
					memcpy((char *)page_address(b.pages[last_pg]) + last_off,
					       page_address(b.pages[spare]), SECTOR_SIZE);
			}
			if (!err && bounce_copy_user(&b, head, ubuf + done, want, false))
				err = -EFAULT;
			if (!err)
				err = node_rw_sectors(bdev, &b, 0, a >> 9, span, true);
		} else {
			err = node_rw_sectors(bdev, &b, 0, a >> 9, span, false);
			if (!err && bounce_copy_user(&b, head, ubuf + done, want, true))
				err = -EFAULT;
		}
		if (err)
			break;
		done += want;
	}
	bounce_free(&b);
	return done ? (ssize_t)done : (ssize_t)err;
}

ssize_t blkdev_node_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t ret = node_transfer(file, buf, count, *ppos, false);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

ssize_t blkdev_node_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t ret = node_transfer(file, (char __user *)buf, count, *ppos, true);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

loff_t blkdev_node_llseek(struct file *file, loff_t offset, int whence)
{
	struct block_device *bdev = (struct block_device *)file->private_data;
	loff_t size = bdev_nr_bytes(bdev);
	loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->f_pos : whence == SEEK_END ? size : -1;
	if (base < 0 || base + offset < 0 || base + offset > size)
		return -EINVAL;
	file->f_pos = base + offset;
	return file->f_pos;
}

int blkdev_node_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	(void)start;
	(void)end;
	(void)datasync;
	struct block_device *bdev = (struct block_device *)file->private_data;
	int err = fsync_bdev(bdev);
	if (err)
		return err;
	err = blkdev_issue_flush(bdev, GFP_KERNEL, NULL);
	return err == -EOPNOTSUPP ? 0 : err;
}

// The system's ioctl numbers for block devices.
#define NODE_BLKGETSIZE 0x1260u
#define NODE_BLKFLSBUF 0x1261u
#define NODE_BLKSSZGET 0x1268u
#define NODE_BLKPBSZGET 0x127bu
#define NODE_BLKBSZGET 0x80081270u
#define NODE_BLKGETSIZE64 0x80081272u

long blkdev_node_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = (struct block_device *)file->private_data;
	void __user *argp = (void __user *)arg;
	switch (cmd) {
	case NODE_BLKGETSIZE64: {
		u64 size = (u64)bdev_nr_bytes(bdev);
		return copy_to_user(argp, &size, sizeof(size)) ? -EFAULT : 0;
	}
	case NODE_BLKGETSIZE: {
		unsigned long sectors = (unsigned long)(bdev_nr_bytes(bdev) >> 9);
		return copy_to_user(argp, &sectors, sizeof(sectors)) ? -EFAULT : 0;
	}
	case NODE_BLKSSZGET: {
		int v = (int)bdev_logical_block_size(bdev);
		return copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case NODE_BLKPBSZGET: {
		unsigned int v = bdev_physical_block_size(bdev);
		return copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case NODE_BLKBSZGET: {
		int v = (int)bdev->bd_block_size;
		return copy_to_user(argp, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case NODE_BLKFLSBUF:
		return fsync_bdev(bdev);
	default:
		break;
	}
	struct gendisk *disk = bdev->bd_disk;
	if (disk && disk->fops && disk->fops->ioctl)
		return disk->fops->ioctl(bdev, file->f_mode, cmd, arg);
	return -ENOTTY;
}

int blkdev_node_release(struct inode *inode, struct file *file)
{
	struct block_device *bdev = (struct block_device *)file->private_data;
	if (inode && inode->i_bdev == bdev)
		inode->i_bdev = NULL;
	blkdev_put(bdev, file->f_mode);
	file->private_data = NULL;
	return 0;
}

} // namespace

const struct file_operations def_blk_fops = {
	.owner = NULL,
	.llseek = blkdev_node_llseek,
	.read = blkdev_node_read,
	.write = blkdev_node_write,
	.unlocked_ioctl = blkdev_node_ioctl,
	.release = blkdev_node_release,
	.fsync = blkdev_node_fsync,
};
