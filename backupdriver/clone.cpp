// Snapshot block devices: the table of devices, their creation and removal, the open and
// release entries with the device-user list, and the orderly shutdown.
#include <stdio.h>

#include "clone.h"
#include "cow.h"
#include "session.h"

#include "platform/block.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/task.h"

struct blkdev_replica *replicas[CLONE_MAX];
atomic_t clone_count;
struct rw_semaphore rw_mutex;

struct device_users *device_users_head;
atomic_t device_users_count;
spinlock_t device_users_lock;

const struct block_device_operations clone_bd_op = {
	.open = clone_open_blkdev,
	.release = clone_close_blkdev_void,
	.ioctl = clone_ioctl,
	.owner = THIS_MODULE,
};

#define DEV_MAJOR(dev) ((int)((dev) >> 20))
#define DEV_MINOR(dev) ((int)((dev) & 0xFFFFF))

/* ---- the table ---- */

// Does not sleep.
struct blkdev_replica *get_blkdev_replica(int clone_id)
{
	if (clone_id < 1 || clone_id >= CLONE_MAX)
		return NULL;
	return __atomic_load_n(&replicas[clone_id], __ATOMIC_ACQUIRE);
}

// Does not sleep.
int next_replica(void)
{
	int i;

	for (i = 1; i < CLONE_MAX; i++)
		if (!__atomic_load_n(&replicas[i], __ATOMIC_RELAXED))
			return i;
	return CLONE_MAX;
}

// Does not sleep.
int clone_ioctl(struct block_device *blkdev, fmode_t fmt, unsigned int cmd, unsigned long arg)
{
	(void)blkdev;
	(void)fmt;
	(void)cmd;
	(void)arg;
	return 0;
}

// Caller holds rw_mutex (write). May sleep.
int clone_init(void)
{
	int i;

	for (i = 0; i < CLONE_MAX; i++)
		__atomic_store_n(&replicas[i], (struct blkdev_replica *)NULL, __ATOMIC_RELEASE);
	if (register_blkdev(CLONE_MAJOR, CLONE_NAME) < 0)
		return 1;
	return 0;
}

// Caller holds rw_mutex (write).
void clone_exit(void)
{
	unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
}

// Caller holds rw_mutex (write). May sleep.
int new_replica(u32 dev, struct request_queue *q, struct cow_session *cs)
{
	struct blkdev_replica *r;
	int id;

	(void)q;
	for (id = 1; id < CLONE_MAX; id++)
		if (!replicas[id])
			break;
	if (id == CLONE_MAX)
		return -ENOMEM;

	r = (struct blkdev_replica *)kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return -ENOMEM;

	r->bdev = bdget(dev);
	if (!r->bdev) {
		printk(KERN_ERR "%s: ERROR: %s: bdget(dev) == NULL!\n", VYK_NAME, __func__);
		goto out_free;
	}
	r->disk = alloc_disk_node(1, -1);
	if (!r->disk) {
		printk(KERN_ERR "%s: ERROR: %s: clone->disk == NULL!\n", VYK_NAME, __func__);
		goto out_bdput;
	}
	r->q = blk_alloc_queue(GFP_KERNEL);
	if (!r->q) {
		printk(KERN_ERR "%s: ERROR: %s: clone->q == NULL!\n", VYK_NAME, __func__);
		goto out_put_disk;
	}

	spin_lock_init(&r->q->__queue_lock);
	r->q->queue_lock = &r->q->__queue_lock;
	r->q->queuedata = r;
	r->owner = current->pid;
	r->dev = dev;
	r->cs = cs;
	r->nr_sects = cs->part.nr_sects;
	r->disk->private_data = r;
	mutex_init(&r->open_mutex);
	atomic_set(&r->sd, 0);
	atomic_set(&r->users, 0);
	atomic_set(&r->users_tev, 0);

	atomic_inc(&clone_count);
	__atomic_store_n(&replicas[id], r, __ATOMIC_RELEASE);
	return id;

out_put_disk:
	put_disk(r->disk);
out_bdput:
	bdput(r->bdev);
out_free:
	kfree(r);
	return -ENOMEM;
}

// Caller holds rw_mutex (write). May sleep.
int init_replica(int clone_id, make_request_fn *mrf)
{
	struct blkdev_replica *r = get_blkdev_replica(clone_id);
	struct request_queue *q;
	struct gendisk *disk;

	if (!r) {
		printk(KERN_ERR "%s: ERROR: %s: !replicas[clone_id]\n", VYK_NAME, __func__);
		destroy_replica(clone_id);
		printk(KERN_ERR "%s: ERROR: could initialize replica for device!\n", VYK_NAME);
		return -1;
	}

	/* Requests of one page in one segment; the request path splits whatever comes. */
	q = r->q;
	blk_queue_make_request(q, mrf);
	blk_set_default_limits(&q->limits);
	blk_queue_max_hw_sectors(q, CLONE_REQ_BYTES >> 9);
	blk_queue_max_dev_sectors(q, CLONE_REQ_BYTES >> 9);
	q->limits.max_sectors = CLONE_REQ_BYTES >> 9;
	blk_queue_max_segment_size(q, CLONE_REQ_BYTES);
	blk_queue_max_segments(q, 1);
	blk_queue_max_integrity_segments(q, 0);
	blk_queue_virt_boundary(q, CLONE_REQ_BYTES - 1);
	blk_queue_dma_alignment(q, CLONE_REQ_BYTES - 1);
	blk_queue_segment_boundary(q, CLONE_REQ_BYTES - 1);
	blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);

	disk = r->disk;
	disk->major = CLONE_MAJOR;
	disk->first_minor = clone_id;
	disk->minors = 1;
	disk->fops = &clone_bd_op;
	disk->queue = q;
	disk->flags |= GENHD_FL_NO_PART_SCAN;
	set_capacity(disk, r->nr_sects);
	snprintf(disk->disk_name, DISK_NAME_LEN, "%s%d", VYK_NAME, clone_id);
	r->made_disk = disk;

	/* From here on opens and I/O can arrive. */
	device_add_disk(NULL, disk);
	return 0;
}

// Caller holds rw_mutex (write). May sleep.
void destroy_replica(int clone_id)
{
	struct blkdev_replica *r = get_blkdev_replica(clone_id);

	if (!r)
		return;

	if (r->disk) {
		del_gendisk(r->disk);
		if (r->q) {
			blk_cleanup_queue(r->q);
			r->q = NULL;
		}
		put_disk(r->disk);
		r->disk = NULL;
	} else if (r->q) {
		blk_cleanup_queue(r->q);
		r->q = NULL;
	}
	if (r->bdev) {
		bdput(r->bdev);
		r->bdev = NULL;
	}

	/* No request-function call runs on the queue any more: the record may go. */
	__atomic_store_n(&replicas[clone_id], (struct blkdev_replica *)NULL, __ATOMIC_RELEASE);
	kfree(r);
	if (atomic_dec_return(&clone_count) == 0)
		clone_exit();
}

/*
 * Every failure answers -12, so that the session start, which fails on -12, never runs
 * a session without its device. A creation that registered the major and then failed
 * unregisters it again.
 *
 * May sleep.
 */
int blkdev_clone(u32 dev, struct cow_session *cs, make_request_fn *mrf)
{
	struct block_device *b;
	struct gendisk *d;
	int registered = 0;
	int id = -ENOMEM;

	down_write(&rw_mutex);

	/* 1. */
	if (atomic_read(&clone_count) == 0) {
		if (clone_init()) {
			printk(KERN_ERR "%s: ERROR: could not init clone devices driver.\n", VYK_NAME);
			up_write(&rw_mutex);
			return -ENOMEM;
		}
		registered = 1;
	}

	/* 2. */
	b = bdget(dev);
	if (!b) {
		printk(KERN_ERR "%s: ERROR: could not get block device for (%d,%d).\n", VYK_NAME,
		       DEV_MAJOR(dev), DEV_MINOR(dev));
		goto out_unlock;
	}

	/* 3. */
	d = b->bd_disk;
	if (!d) {
		printk(KERN_ERR "%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", VYK_NAME,
		       DEV_MAJOR(dev), DEV_MINOR(dev));
		goto out_bdput;
	}
	if (!d->queue) {
		printk(KERN_ERR "%s: ERROR: could not get q for (%d,%d).\n", VYK_NAME, DEV_MAJOR(dev),
		       DEV_MINOR(dev));
		goto out_bdput;
	}

	/* 4. */
	id = new_replica(dev, d->queue, cs);
	if (id <= 0) {
		printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n",
		       VYK_NAME, DEV_MAJOR(dev), DEV_MINOR(dev));
		id = -ENOMEM;
		goto out_bdput;
	}
	registered = 0; /* the table holds a record now: its destruction unregisters */

	/* 5.-7. */
	if (init_replica(id, mrf))
		id = -ENOMEM;

out_bdput:
	/* 8. */
	bdput(b);
out_unlock:
	if (id < 0 && registered)
		clone_exit();
	up_write(&rw_mutex);
	return id;
}

// May sleep.
int blkdev_unclone(int clone_id)
{
	down_write(&rw_mutex);
	destroy_replica(clone_id);
	up_write(&rw_mutex);
	return 0;
}

/* ---- device users ---- */

// May sleep.
void inc_device_users(const struct gendisk *disk, u32 dev, int tev)
{
	struct device_users *du, *pos;
	unsigned long flags;

	du = (struct device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
	if (!du) {
		printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n", VYK_NAME,
		       DEV_MINOR(dev), current->pid, current->comm);
		return;
	}
	atomic_inc(&device_users_count);

	spin_lock_irqsave(&device_users_lock, flags);
	for (pos = device_users_head; pos; pos = pos->next) {
		if (pos->disk == disk && pos->pid == current->pid) {
			pos->count++;
			if (tev)
				pos->count_tev++;
			spin_unlock_irqrestore(&device_users_lock, flags);
			kfree(du);
			return;
		}
	}
	du->dev = dev;
	du->pid = current->pid;
	du->tgid = current->tgid;
	strncpy(du->comm, current->comm, CLONE_COMM_LEN - 1);
	du->count = 1;
	du->count_tev = tev ? 1 : 0;
	du->disk = disk;
	du->next = device_users_head;
	device_users_head = du;
	spin_unlock_irqrestore(&device_users_lock, flags);
}

// The link of the entry of disk opened by the closest ancestor's process of the calling
// task: a descriptor inherited through fork is closed last by a descendant of its opener.
// Caller holds device_users_lock. Does not sleep.
static struct device_users **du_ancestor_link(const struct gendisk *disk)
{
	struct device_users *pos, **link;
	struct task_struct *t;

	for (t = current->parent; t && t->pid != 0; t = t->parent)
		for (link = &device_users_head; (pos = *link); link = &pos->next)
			if (pos->disk == disk && pos->tgid == t->tgid)
				return link;
	return NULL;
}

/*
 * The open a close ends: the calling task's own, else one of its process's, else one of
 * the process of its closest ancestor (an inherited descriptor), else one of the closing
 * task's class, else any open of the disk.
 *
 * Does not sleep.
 */
int dec_device_users(const struct gendisk *disk)
{
	struct device_users *pos, **link, **own = NULL, **sibling = NULL, **same = NULL, **any = NULL;
	struct device_users *gone = NULL;
	int tev_task = is_tev_process();
	unsigned long flags;
	int tev;

	spin_lock_irqsave(&device_users_lock, flags);
	for (link = &device_users_head; (pos = *link); link = &pos->next) {
		if (pos->disk != disk)
			continue;
		if (pos->pid == current->pid) {
			own = link;
			break;
		}
		if (!sibling && pos->tgid == current->tgid)
			sibling = link;
		if (!same && (tev_task ? pos->count_tev > 0 : pos->count_tev < pos->count))
			same = link;
		if (!any)
			any = link;
	}
	link = own ? own : sibling ? sibling : du_ancestor_link(disk);
	if (!link)
		link = same ? same : any;
	if (!link) {
		spin_unlock_irqrestore(&device_users_lock, flags);
		return -1;
	}
	pos = *link;
	/* A close of the class the closing task has, where the entry holds one. */
	tev = tev_task ? pos->count_tev > 0 : pos->count_tev == pos->count;
	if (tev)
		pos->count_tev--;
	if (--pos->count == 0) {
		*link = pos->next;
		gone = pos;
	}
	spin_unlock_irqrestore(&device_users_lock, flags);

	atomic_dec(&device_users_count);
	kfree(gone);
	return tev;
}

// May sleep.
void kprint_device_users(u32 dev)
{
	struct device_users *buf, *pos;
	unsigned long flags;
	int n, i = 0;

	(void)dev;
	n = atomic_read(&device_users_count);
	if (n <= 0)
		return;
	buf = (struct device_users *)kcalloc((size_t)n, sizeof(*buf), GFP_KERNEL);
	if (!buf) {
		printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n", VYK_NAME);
		return;
	}
	spin_lock_irqsave(&device_users_lock, flags);
	for (pos = device_users_head; pos && i < n; pos = pos->next)
		buf[i++] = *pos;
	spin_unlock_irqrestore(&device_users_lock, flags);

	while (i-- > 0)
		printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", VYK_NAME, DEV_MINOR(buf[i].dev),
		       buf[i].pid, buf[i].comm, (unsigned long long)buf[i].count);
	kfree(buf);
}

/* ---- open, release, shutdown ---- */

// The record of a snapshot device number, or NULL. Caller holds rw_mutex. Does not sleep.
static struct blkdev_replica *clone_lookup(u32 n)
{
	if (!n || DEV_MAJOR(n) != CLONE_MAJOR)
		return NULL;
	return get_blkdev_replica(DEV_MINOR(n));
}

// 1 when the calling task or one of its ancestors made the device. Does not sleep.
static int clone_admits(struct blkdev_replica *r)
{
	struct task_struct *t;

	for (t = current; t && t->pid != 0; t = t->parent)
		if (t->pid == r->owner)
			return 1;
	return 0;
}

// Lowers a class counter, never below 0.
static void clone_dec_users(atomic_t *v)
{
	int old = atomic_read(v);

	while (old > 0) {
		int seen = atomic_cmpxchg(v, old, old - 1);
		if (seen == old)
			return;
		old = seen;
	}
}

/*
 * The whole open holds rw_mutex (read), so the record stays allocated; the disk is
 * compared under open_mutex, because a shutdown clears it under that mutex: an open
 * either is counted before the shutdown tests the users, or finds the disk gone.
 *
 * May sleep.
 */
int clone_open_blkdev(struct block_device *blkdev, fmode_t fmt)
{
	struct blkdev_replica *r;
	int ret;

	(void)fmt;
	down_read(&rw_mutex);

	/* 1. */
	r = clone_lookup(blkdev->bd_dev);
	if (!r) {
		printk(KERN_INFO "%s: INFO: Open without clone!\n", VYK_NAME);
		ret = -ENODEV;
		goto out;
	}

	ret = mutex_lock_interruptible(&r->open_mutex);
	if (ret)
		goto out;

	/* 2. */
	if (!r->disk || r->disk != blkdev->bd_disk) {
		printk(KERN_INFO "%s: INFO: Open where disk do not match!\n", VYK_NAME);
		ret = -ERESTARTSYS;
		goto out_unlock;
	}
	/* 3. */
	if (r->disk->private_data != r) {
		printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", VYK_NAME);
		ret = -1;
		goto out_unlock;
	}
	/* 4. */
	if (!clone_admits(r)) {
		printk(KERN_INFO "%s: INFO: denying open on pid: %d, comm: %s\n", VYK_NAME, current->pid,
		       current->comm);
		ret = -1;
		goto out_unlock;
	}
	/* 5. */
	if (is_tev_process()) {
		inc_device_users(r->disk, r->dev, 1);
		atomic_inc(&r->users_tev);
	} else {
		inc_device_users(r->disk, r->dev, 0);
		atomic_inc(&r->users);
	}
	ret = 0;

out_unlock:
	mutex_unlock(&r->open_mutex);
out:
	up_read(&rw_mutex);
	return ret;
}

/*
 * The close lowers the counter of the class its open was counted in, found through the
 * device-user entry (the closing task may be another than the opener). A close of a disk
 * that is no longer its slot's (the device was removed, perhaps replaced by a new one of
 * the same number) only drops its entry.
 *
 * May sleep.
 */
void clone_close_blkdev_void(struct gendisk *disk, fmode_t fmnt)
{
	struct blkdev_replica *r;
	int tev;

	(void)fmnt;
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: close without disk!\n", VYK_NAME);
		return;
	}

	down_read(&rw_mutex);
	tev = dec_device_users(disk);
	r = get_blkdev_replica(disk->first_minor);
	if (!r || r->made_disk != disk) {
		printk(KERN_ERR "%s: ERROR: Close without clone!\n", VYK_NAME);
		up_read(&rw_mutex);
		return;
	}
	if (tev < 0)
		tev = is_tev_process();
	clone_dec_users(tev ? &r->users_tev : &r->users);
	up_read(&rw_mutex);
}

// May sleep.
int blkdev_shutdown(int clone_id)
{
	struct blkdev_replica *r;
	int sd, users_now, tev_now;
	u32 dev;

	down_read(&rw_mutex);
	/* 1. */
	r = get_blkdev_replica(clone_id);
	if (!r) {
		up_read(&rw_mutex);
		return 0;
	}

	/* 2. */
	mutex_lock(&r->open_mutex);
	sd = atomic_inc_return(&r->sd);
	users_now = atomic_read(&r->users);
	tev_now = atomic_read(&r->users_tev);

	/* 3. Opens by "tev" processes never hold a shutdown back. */
	if (users_now > 0) {
		printk(KERN_INFO "%s: INFO: Shutdown request %d on vyk%d with %d users and %d tev users.\n",
		       VYK_NAME, sd, clone_id, users_now, tev_now);
		dev = r->dev;
		mutex_unlock(&r->open_mutex);
		up_read(&rw_mutex);
		kprint_device_users(dev);
		return -EBUSY;
	}

	/* 4. */
	if (r->disk)
		del_gendisk(r->disk);
	if (r->q) {
		blk_cleanup_queue(r->q);
		r->q = NULL;
	}
	if (r->disk) {
		put_disk(r->disk);
		r->disk = NULL;
	}
	mutex_unlock(&r->open_mutex);
	up_read(&rw_mutex);
	return 0;
}
