// Disks, partitions and block devices: block majors, publication of device numbers,
// bdget/bdput, opens, flush/discard/zero-out helpers, and the names of disks.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "block_internal.h"
#include "platform/block.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/module.h"

// A disk whose device_add_disk took a reference on its queue (dropped when it is freed).
#define GENHD_FL_PLATFORM_QUEUE_REF (1 << 30)

namespace {

struct published_dev {
	struct gendisk *disk;
	int partno;
};

// The device table. Leaked on purpose: disk workers may still run while static objects are
// destroyed at exit.
struct dev_table {
	std::mutex lock; // guards everything here, block_device::bd_refcount, and the clearing
			 // of bd_disk/bd_part/bd_queue when a disk or partition goes away
	std::map<u32, published_dev> published;
	std::map<u32, struct block_device *> bdevs;
	std::map<unsigned int, std::string> majors;
};

dev_table &table()
{
	static dev_table *t = new dev_table;
	return *t;
}

#define BLKDEV_MAJOR_MAX 512
#define BLKDEV_MAJOR_DYN_TOP 254

} // namespace

/* ---- majors --------------------------------------------------------------------------------- */

int register_blkdev(unsigned int major, const char *name)
{
	dev_table &t = table();
	std::lock_guard<std::mutex> g(t.lock);
	if (major == 0) {
		for (unsigned int m = BLKDEV_MAJOR_DYN_TOP; m > 0; m--) {
			if (!t.majors.count(m)) {
				t.majors[m] = name;
				return (int)m;
			}
		}
		printk(KERN_ERR "register_blkdev: failed to get major for %s\n", name);
		return -EBUSY;
	}
	if (major >= BLKDEV_MAJOR_MAX) {
		printk(KERN_ERR "register_blkdev: major requested (%u) is greater than the maximum (%u) for %s\n",
		       major, BLKDEV_MAJOR_MAX - 1, name);
		return -EINVAL;
	}
	if (t.majors.count(major)) {
		printk(KERN_ERR "register_blkdev: cannot get major %u for %s\n", major, name);
		return -EBUSY;
	}
	t.majors[major] = name;
	return 0;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	dev_table &t = table();
	std::lock_guard<std::mutex> g(t.lock);
	auto it = t.majors.find(major);
	if (it == t.majors.end() || it->second != name) {
		printk(KERN_WARNING "unregister_blkdev: major %u is not registered as %s\n", major, name);
		return;
	}
	t.majors.erase(it);
}

bool blk_major_registered(unsigned int major)
{
	dev_table &t = table();
	std::lock_guard<std::mutex> g(t.lock);
	return t.majors.count(major) != 0;
}

/* ---- disks ---------------------------------------------------------------------------------- */

struct gendisk *__alloc_disk_node(int minors, int node_id)
{
	if (minors < 1 || minors > DISK_MAX_PARTS)
		return NULL;
	struct gendisk *disk = (struct gendisk *)kzalloc(sizeof(*disk), GFP_KERNEL);
	if (!disk)
		return NULL;
	disk->part_tbl = (struct disk_part_tbl *)kzalloc(sizeof(*disk->part_tbl), GFP_KERNEL);
	if (!disk->part_tbl)
		goto out_free_disk;
	disk->part_tbl->part = (struct hd_struct **)kzalloc(sizeof(struct hd_struct *) * (size_t)minors, GFP_KERNEL);
	if (!disk->part_tbl->part)
		goto out_free_tbl;
	disk->part_tbl->len = minors;
	disk->part_tbl->part[0] = &disk->part0;
	disk->minors = minors;
	disk->node_id = node_id;
	atomic_set(&disk->refcount, 1);
	return disk;

out_free_tbl:
	kfree(disk->part_tbl);
out_free_disk:
	kfree(disk);
	return NULL;
}

static void disk_release(struct gendisk *disk)
{
	for (int i = 1; i < disk->part_tbl->len; i++)
		kfree(disk->part_tbl->part[i]);
	kfree(disk->part_tbl->part);
	kfree(disk->part_tbl);
	if (disk->flags & GENHD_FL_PLATFORM_QUEUE_REF)
		blk_put_queue(disk->queue);
	kfree(disk);
}

void put_disk(struct gendisk *disk)
{
	if (disk && atomic_dec_and_test(&disk->refcount))
		disk_release(disk);
}

struct gendisk *get_disk_and_module(struct gendisk *disk)
{
	if (!disk)
		return NULL;
	struct module *owner = disk->fops ? disk->fops->owner : NULL;
	if (!try_module_get(owner))
		return NULL;
	atomic_inc(&disk->refcount);
	return disk;
}

void put_disk_and_module(struct gendisk *disk)
{
	if (!disk)
		return;
	struct module *owner = disk->fops ? disk->fops->owner : NULL;
	put_disk(disk);
	module_put(owner);
}

void device_add_disk_groups(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
	(void)parent;
	(void)groups;
	might_sleep();
	dev_table &t = table();
	{
		std::lock_guard<std::mutex> g(t.lock);
		for (int partno = 0; partno < disk->part_tbl->len; partno++) {
			if (!disk->part_tbl->part[partno])
				continue;
			u32 dev = part_devt_of(disk, partno);
			if (t.published.count(dev)) {
				printk(KERN_ERR "device_add_disk: device (%u,%u) of %s is taken\n", MAJOR(dev),
				       MINOR(dev), disk->disk_name);
				continue;
			}
			t.published[dev] = {disk, partno};
		}
		// flags change under the table lock: opens of a published number read them.
		if (disk->queue && !(disk->flags & GENHD_FL_PLATFORM_QUEUE_REF)) {
			__blk_get_queue(disk->queue);
			disk->flags |= GENHD_FL_PLATFORM_QUEUE_REF;
		}
		disk->flags |= GENHD_FL_UP;
	}
}

void device_add_disk(struct device *parent, struct gendisk *disk)
{
	device_add_disk_groups(parent, disk, NULL);
}

// Takes the block device off its disk: it stays valid for its holders. Caller holds the
// table lock and drops the disk reference the device held (put_disk) after unlocking.
static void detach_bdev_locked(struct block_device *b)
{
	b->bd_disk = NULL;
	b->bd_part = NULL;
	b->bd_queue = NULL;
}

// Detaches the block devices of a disk that nobody has open; an open one keeps its disk
// until its last close, so that I/O and the release of the disk's driver never meet a
// freed disk. Caller holds the table lock. Returns how many disk references to drop.
static int detach_bdevs_locked(dev_table &t, struct gendisk *disk)
{
	int refs = 0;
	for (auto &e : t.bdevs) {
		struct block_device *b = e.second;
		if (b->bd_disk != disk || b->bd_openers)
			continue;
		detach_bdev_locked(b);
		refs++;
	}
	return refs;
}

void del_gendisk(struct gendisk *disk)
{
	might_sleep();
	dev_table &t = table();
	int refs;
	{
		std::lock_guard<std::mutex> g(t.lock);
		for (auto it = t.published.begin(); it != t.published.end();) {
			if (it->second.disk == disk)
				it = t.published.erase(it);
			else
				++it;
		}
		refs = detach_bdevs_locked(t, disk);
		disk->flags &= ~GENHD_FL_UP;
	}
	while (refs--)
		put_disk(disk);
}

int add_partition(struct gendisk *disk, int partno, sector_t start, sector_t nr_sects)
{
	if (partno < 1 || partno >= disk->part_tbl->len)
		return -EINVAL;
	dev_table &t = table();
	if (nr_sects == 0) {
		struct hd_struct *old;
		struct block_device *b = NULL;
		{
			std::lock_guard<std::mutex> g(t.lock);
			old = disk->part_tbl->part[partno];
			if (!old)
				return -EINVAL;
			auto it = t.bdevs.find(part_devt_of(disk, partno));
			if (it != t.bdevs.end() && it->second->bd_disk == disk) {
				b = it->second;
				// An open partition cannot go: its opener still does I/O on its record.
				if (b->bd_openers)
					return -EBUSY;
				detach_bdev_locked(b);
			}
			t.published.erase(part_devt_of(disk, partno));
			disk->part_tbl->part[partno] = NULL;
		}
		kfree(old);
		if (b)
			put_disk(disk);
		return 0;
	}
	if (start + nr_sects < start || (get_capacity(disk) && start + nr_sects > get_capacity(disk)))
		return -EINVAL;
	struct hd_struct *p = (struct hd_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->start_sect = start;
	p->nr_sects = nr_sects;
	p->partno = partno;
	std::lock_guard<std::mutex> g(t.lock);
	if (disk->part_tbl->part[partno]) {
		kfree(p);
		return -EBUSY;
	}
	disk->part_tbl->part[partno] = p;
	if (disk->flags & GENHD_FL_UP)
		t.published[part_devt_of(disk, partno)] = {disk, partno};
	return 0;
}

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
	if (!disk || partno < 0 || partno >= disk->part_tbl->len)
		return NULL;
	return disk->part_tbl->part[partno];
}

char *disk_name(struct gendisk *hd, int partno, char *buf)
{
	if (!hd) {
		snprintf(buf, BDEVNAME_SIZE, "(none)");
	} else if (!partno) {
		snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
	} else {
		size_t n = strlen(hd->disk_name);
		bool digit = n && hd->disk_name[n - 1] >= '0' && hd->disk_name[n - 1] <= '9';
		snprintf(buf, BDEVNAME_SIZE, digit ? "%sp%d" : "%s%d", hd->disk_name, partno);
	}
	return buf;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
	return disk_name(bdev->bd_disk, bdev->bd_partno, buf);
}

/* ---- block devices -------------------------------------------------------------------------- */

// The referenced block device of `dev`, made when `dev` is published. Caller holds the
// table lock.
static struct block_device *bdget_locked(dev_table &t, u32 dev)
{
	auto it = t.bdevs.find(dev);
	auto p = t.published.find(dev);
	if (it != t.bdevs.end()) {
		struct block_device *old = it->second;
		// A device that lost its disk (or is still open on a removed one) stays its
		// holders'; a disk published since under the same number gets a block device of
		// its own.
		if (p == t.published.end() || old->bd_disk == p->second.disk) {
			old->bd_refcount++;
			return old;
		}
		t.bdevs.erase(it);
	}
	if (p == t.published.end())
		return NULL;
	struct gendisk *disk = p->second.disk;
	int partno = p->second.partno;

	struct block_device *whole = NULL;
	if (partno) {
		whole = bdget_locked(t, disk_devt(disk));
		if (!whole)
			return NULL;
	}
	struct block_device *bdev = (struct block_device *)kzalloc(sizeof(*bdev), GFP_KERNEL);
	if (!bdev) {
		if (whole)
			whole->bd_refcount--; // cannot be the last: the caller's disk is published
		return NULL;
	}
	bdev->bd_dev = dev;
	mutex_init(&bdev->bd_mutex);
	mutex_init(&bdev->bd_fsfreeze_mutex);
	bdev->bd_contains = whole ? whole : bdev;
	bdev->bd_partno = (u8)partno;
	bdev->bd_part = disk->part_tbl->part[partno];
	bdev->bd_disk = disk;
	bdev->bd_queue = disk->queue;
	bdev->bd_block_size = queue_logical_block_size(disk->queue);
	bdev->bd_refcount = 1;
	atomic_inc(&disk->refcount);
	t.bdevs[dev] = bdev;
	return bdev;
}

struct block_device *bdget(u32 dev)
{
	might_sleep();
	dev_table &t = table();
	std::lock_guard<std::mutex> g(t.lock);
	return bdget_locked(t, dev);
}

struct block_device *bdgrab(struct block_device *bdev)
{
	dev_table &t = table();
	std::lock_guard<std::mutex> g(t.lock);
	bdev->bd_refcount++;
	return bdev;
}

void bdput(struct block_device *bdev)
{
	if (!bdev)
		return;
	dev_table &t = table();
	struct gendisk *disk;
	struct block_device *whole;
	{
		std::lock_guard<std::mutex> g(t.lock);
		if (--bdev->bd_refcount > 0)
			return;
		auto it = t.bdevs.find(bdev->bd_dev);
		if (it != t.bdevs.end() && it->second == bdev)
			t.bdevs.erase(it);
		disk = bdev->bd_disk;
		whole = bdev->bd_contains != bdev ? bdev->bd_contains : NULL;
	}
	if (bdev->bd_openers)
		printk(KERN_ERR "bdput: block device (%u,%u) freed while open\n", MAJOR(bdev->bd_dev),
		       MINOR(bdev->bd_dev));
	put_disk(disk);
	if (whole)
		bdput(whole);
	kfree(bdev);
}

// Counts one open of the device while its disk is published: from then on bd_disk,
// bd_part and bd_queue stay as they are until the matching bdev_close_locked. Returns the
// disk, or NULL when there is none (or it is being removed). Caller holds bd_mutex.
static struct gendisk *bdev_open_count(struct block_device *bdev)
{
	dev_table &t = table();
	std::lock_guard<std::mutex> g(t.lock);
	struct gendisk *disk = bdev->bd_disk;
	if (!disk || !(disk->flags & GENHD_FL_UP))
		return NULL;
	bdev->bd_openers++;
	return disk;
}

// Uncounts an open; the last close of a device whose disk was removed meanwhile detaches it
// and drops its disk reference. Caller holds bd_mutex.
static void bdev_close_count(struct block_device *bdev)
{
	dev_table &t = table();
	struct gendisk *gone = NULL;
	{
		std::lock_guard<std::mutex> g(t.lock);
		struct gendisk *disk = bdev->bd_disk;
		if (--bdev->bd_openers == 0 && disk && !(disk->flags & GENHD_FL_UP)) {
			detach_bdev_locked(bdev);
			gone = disk;
		}
	}
	put_disk(gone);
}

// Opens of a partition are opens of its whole disk too, so the disk's open and release
// run for every open and close of any of its devices.
static int __blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
	mutex_lock(&bdev->bd_mutex);
	if ((mode & FMODE_EXCL) && bdev->bd_holder && bdev->bd_holder != holder) {
		mutex_unlock(&bdev->bd_mutex);
		return -EBUSY;
	}
	struct gendisk *disk = bdev_open_count(bdev);
	if (!disk) {
		mutex_unlock(&bdev->bd_mutex);
		return -ENXIO;
	}
	struct module *owner = disk->fops ? disk->fops->owner : NULL;
	if (!try_module_get(owner)) {
		bdev_close_count(bdev);
		mutex_unlock(&bdev->bd_mutex);
		return -ENXIO;
	}
	if (bdev->bd_contains == bdev && disk->fops && disk->fops->open) {
		int ret = disk->fops->open(bdev, mode);
		if (ret) {
			bdev_close_count(bdev);
			mutex_unlock(&bdev->bd_mutex);
			module_put(owner);
			return ret;
		}
	}
	bdev->bd_fops_owner = owner;
	if (mode & FMODE_EXCL) {
		bdev->bd_holder = holder;
		bdev->bd_holders++;
	}
	mutex_unlock(&bdev->bd_mutex);
	return 0;
}

static void __blkdev_put(struct block_device *bdev, fmode_t mode)
{
	mutex_lock(&bdev->bd_mutex);
	struct module *owner = bdev->bd_fops_owner;
	struct gendisk *disk = bdev->bd_disk; // kept by the open, even after del_gendisk
	if ((mode & FMODE_EXCL) && bdev->bd_holders > 0 && --bdev->bd_holders == 0)
		bdev->bd_holder = NULL;
	if (bdev->bd_contains == bdev && disk->fops && disk->fops->release)
		disk->fops->release(disk, mode);
	bdev_close_count(bdev);
	mutex_unlock(&bdev->bd_mutex);
	module_put(owner);
}

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
	might_sleep();
	int ret = __blkdev_get(bdev, mode, holder);
	if (ret)
		goto out_put;
	if (bdev->bd_contains != bdev) {
		struct block_device *whole = bdev->bd_contains;
		ret = __blkdev_get(whole, mode & ~FMODE_EXCL, NULL);
		if (ret) {
			__blkdev_put(bdev, mode);
			goto out_put;
		}
		mutex_lock(&whole->bd_mutex);
		whole->bd_part_count++;
		mutex_unlock(&whole->bd_mutex);
	}
	return 0;

out_put:
	bdput(bdev);
	return ret;
}

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	might_sleep();
	if (bdev->bd_contains != bdev) {
		struct block_device *whole = bdev->bd_contains;
		mutex_lock(&whole->bd_mutex);
		whole->bd_part_count--;
		mutex_unlock(&whole->bd_mutex);
		__blkdev_put(whole, mode & ~FMODE_EXCL);
	}
	__blkdev_put(bdev, mode);
	bdput(bdev);
}

struct block_device *blkdev_get_by_dev(u32 dev, fmode_t mode, void *holder)
{
	struct block_device *bdev = bdget(dev);
	if (!bdev)
		return (struct block_device *)ERR_PTR(-ENXIO);
	int err = blkdev_get(bdev, mode, holder);
	if (err)
		return (struct block_device *)ERR_PTR(err);
	return bdev;
}

void bio_set_dev(struct bio *bio, struct block_device *bdev)
{
	bio_clear_flag(bio, BIO_THROTTLED);
	bio->bi_disk = bdev->bd_disk;
	bio->bi_partno = bdev->bd_partno;
}

int set_blocksize(struct block_device *bdev, int size)
{
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if ((unsigned int)size < bdev_logical_block_size(bdev))
		return -EINVAL;
	bdev->bd_block_size = (unsigned int)size;
	return 0;
}

// This platform keeps no page cache of block devices: node I/O goes straight to bios.
int sync_blockdev(struct block_device *bdev)
{
	(void)bdev;
	return 0;
}

/* ---- flush, discard, zero-out ----------------------------------------------------------------- */

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	struct bio *bio = bio_alloc(gfp_mask, 0);
	if (!bio)
		return -ENOMEM;
	bio_set_dev(bio, bdev);
	bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
	int ret = submit_bio_wait(bio);
	if (error_sector)
		*error_sector = bio->bi_iter.bi_sector;
	bio_put(bio);
	return ret;
}

// Issues one data-less operation over a range in pieces of at most max_sectors, waited for.
static int issue_ranged(struct block_device *bdev, unsigned int opf, sector_t sector, sector_t nr_sects,
			unsigned int max_sectors, gfp_t gfp_mask)
{
	unsigned int step = max_sectors ? max_sectors : (UINT32_MAX >> 9);
	step &= ~7u; // whole 4 KiB units keep the pieces aligned
	if (!step)
		step = max_sectors;
	while (nr_sects) {
		unsigned int n = nr_sects < step ? (unsigned int)nr_sects : step;
		struct bio *bio = bio_alloc(gfp_mask, 0);
		if (!bio)
			return -ENOMEM;
		bio_set_dev(bio, bdev);
		bio->bi_opf = opf;
		bio->bi_iter.bi_sector = sector;
		bio->bi_iter.bi_size = n << 9;
		int ret = submit_bio_wait(bio);
		bio_put(bio);
		if (ret)
			return ret;
		sector += n;
		nr_sects -= n;
	}
	return 0;
}

int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 unsigned long flags)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	bool secure = flags & BLKDEV_DISCARD_SECURE;
	if (secure ? !blk_queue_flag_test(QUEUE_FLAG_SECERASE, q) : !blk_queue_discard(q))
		return -EOPNOTSUPP;
	return issue_ranged(bdev, secure ? REQ_OP_SECURE_ERASE : REQ_OP_DISCARD, sector, nr_sects,
			    q->limits.max_discard_sectors, gfp_mask);
}

int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 unsigned int flags)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	if (q->limits.max_write_zeroes_sectors) {
		unsigned int opf = REQ_OP_WRITE_ZEROES | ((flags & BLKDEV_ZERO_NOUNMAP) ? REQ_NOUNMAP : 0);
		int ret = issue_ranged(bdev, opf, sector, nr_sects, q->limits.max_write_zeroes_sectors, gfp_mask);
		if (ret != -EOPNOTSUPP || (flags & BLKDEV_ZERO_NOFALLBACK))
			return ret;
	} else if (flags & BLKDEV_ZERO_NOFALLBACK) {
		return -EOPNOTSUPP;
	}

	// Fallback: write a zero page over the range.
	struct page *zero = alloc_page(gfp_mask | __GFP_ZERO);
	if (!zero)
		return -ENOMEM;
	struct bio_wait_group wg;
	bio_wait_group_init(&wg);
	int ret = 0;
	while (nr_sects) {
		struct bio *bio = bio_alloc(gfp_mask, BIO_MAX_PAGES);
		if (!bio) {
			ret = -ENOMEM;
			break;
		}
		bio_set_dev(bio, bdev);
		bio->bi_opf = REQ_OP_WRITE;
		bio->bi_iter.bi_sector = sector;
		while (nr_sects && bio->bi_vcnt < bio->bi_max_vecs) {
			unsigned int len = nr_sects < 8 ? (unsigned int)nr_sects << 9 : (unsigned int)PAGE_SIZE;
			__bio_add_page(bio, zero, len, 0);
			nr_sects -= len >> 9;
			sector += len >> 9;
		}
		bio->bi_private = &wg;
		bio->bi_end_io = bio_wait_group_endio;
		bio_wait_group_add(&wg);
		submit_bio(bio);
	}
	int err = bio_wait_group_wait(&wg);
	__free_page(zero);
	return ret ? ret : err;
}

/* ---- waiting for several bios ------------------------------------------------------------------ */

void bio_wait_group_init(struct bio_wait_group *wg)
{
	atomic_set(&wg->pending, 1);
	wg->status = BLK_STS_OK;
	init_completion(&wg->done);
}

void bio_wait_group_add(struct bio_wait_group *wg)
{
	atomic_inc(&wg->pending);
}

// The initial count is dropped only by the wait, so taking bios back cannot reach 0 here.
void bio_wait_group_add_n(struct bio_wait_group *wg, int n)
{
	atomic_add(n, &wg->pending);
}

void bio_wait_group_done(struct bio_wait_group *wg, blk_status_t status)
{
	if (status)
		__atomic_store_n(&wg->status, status, __ATOMIC_SEQ_CST);
	if (atomic_dec_and_test(&wg->pending))
		complete(&wg->done);
}

void bio_wait_group_endio(struct bio *bio)
{
	bio_wait_group_done((struct bio_wait_group *)bio->bi_private, bio->bi_status);
	bio_put(bio);
}

int bio_wait_group_wait(struct bio_wait_group *wg)
{
	bio_wait_group_done(wg, BLK_STS_OK); // the initial count
	wait_for_completion(&wg->done);
	return blk_status_to_errno(__atomic_load_n(&wg->status, __ATOMIC_SEQ_CST));
}

/* ---- device nodes ------------------------------------------------------------------------------ */

int blkdev_node_open(u32 dev, fmode_t mode, struct file *file)
{
	struct block_device *bdev = blkdev_get_by_dev(dev, mode, file);
	if (IS_ERR(bdev))
		return (int)PTR_ERR(bdev);
	file->f_op = &def_blk_fops;
	file->private_data = bdev;
	if (file->f_inode) {
		file->f_inode->i_bdev = bdev;
		file->f_inode->i_size = bdev_nr_bytes(bdev);
	}
	return 0;
}

/* ---- listing for host programs ------------------------------------------------------------------ */

std::vector<host_block_device> host_block_devices(void)
{
	std::vector<host_block_device> out;
	dev_table &t = table();
	std::lock_guard<std::mutex> g(t.lock);
	for (auto &e : t.published) {
		struct gendisk *disk = e.second.disk;
		struct hd_struct *part = disk->part_tbl->part[e.second.partno];
		char name[BDEVNAME_SIZE];
		host_block_device d;
		d.name = disk_name(disk, e.second.partno, name);
		d.dev = e.first;
		d.bytes = (u64)(part ? part->nr_sects : 0) << 9;
		out.push_back(d);
	}
	return out;
}
