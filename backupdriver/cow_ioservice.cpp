// The I/O service a lent agent thread runs for a session, and the placement of the session's
// blocks in the backing file: chunk slots in first-write order, zero-filled before use.
#include "cow.h"

#include <stdio.h>

#include "platform/block.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/task.h"
#include "platform/time.h"
#include "platform/uaccess.h"

#include "chunk.h"
#include "kfc.h"
#include "session.h"

// The serving thread's sleep while its queue is empty.
#define VYK_IO_SLEEP_MS 5000

/* ---- keeping the two windows coherent ---- */

/*
 * The read and write windows may both hold bytes of one file range. A read must return
 * the bytes last written, so a write drops whatever the read window holds of its range,
 * and a refill of the read window first writes out a dirty write window that overlaps the
 * range the refill reads.
 */

// Do the window's valid bytes and [pos, pos + len) overlap? Does not sleep.
static int ub_overlaps(const struct user_buffer *ub, loff_t pos, loff_t len)
{
	return ub->pos != 0 && pos < ub->file_pos && ub->file_pos - ub->pos < pos + len;
}

// Does the window hold all of [pos, pos + len)? Does not sleep.
static int ub_holds(const struct user_buffer *ub, loff_t pos, loff_t len)
{
	return ub->pos > 0 && ub->file_pos - ub->pos <= pos && pos + len <= ub->file_pos;
}

// A write of [pos, pos + len) is about to reach the file or the write window. Does not sleep.
static void drop_read_overlap(struct user_buffer *ubread, loff_t pos, loff_t len)
{
	if (ub_overlaps(ubread, pos, len)) {
		ubread->pos = 0;
		ubread->file_pos = 0;
		ubread->used = 0;
	}
}

// One transfer through the window pickUB chose, keeping the other window coherent.
// The segment length or 0. May sleep.
static ssize_t move_segment(unsigned long long rw, struct file *file, struct user_buffer *ub,
			    struct user_buffer *ubread, struct user_buffer *ubwrite,
			    struct bio_vec *bvec, loff_t off)
{
	if (rw) {
		drop_read_overlap(ubread, off, bvec->bv_len);
	} else if (ub == ubread && !ub_holds(ubread, off, bvec->bv_len) && ubwrite->dirty &&
		   ub_overlaps(ubwrite, off, ubread->size)) {
		if (flush_ub(file, ubwrite, 0) < 0) {
			printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n",
			       VYK_NAME);
			return 0;
		}
	}
	return bvec_to_file_f_op(rw, file, ub, bvec, off);
}

/* ---- block placement ---- */

static loff_t chunk_bytes(struct cow_session *cs)
{
	return (loff_t)cs->chunk_len * cs->blk_size;
}

// Places chunk n in the next free slot and zero-fills the slot. The slot's node, or NULL
// after the caller's message has been chosen by *failed_zero. May sleep.
static struct extent_node *place_chunk(struct cow_session *cs, unsigned long long *pos,
				       struct user_buffer *ubread, struct user_buffer *ubwrite,
				       struct extent_map *em, struct file *file, unsigned long long n,
				       int *failed_zero)
{
	struct extent_node *en;
	loff_t slot_off;

	*failed_zero = 0;
	en = extent_add(em, n, *pos);
	if (!en)
		return NULL;
	(*pos)++;
	slot_off = (loff_t)en->value * chunk_bytes(cs);
	drop_read_overlap(ubread, slot_off, chunk_bytes(cs));
	if (!zeroBlocks(file, ubwrite, slot_off, (int)cs->blk_size, (int)cs->chunk_len)) {
		*failed_zero = 1;
		return NULL;
	}
	return en;
}

// May sleep.
void processBIO(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
		struct user_buffer *ubwrite, struct extent_map *em, struct file *file, struct bio *bio)
{
	unsigned long long rw = op_is_write(bio_op(bio)) ? 1 : 0;
	sector_t sector = bio->bi_iter.bi_sector;
	struct bvec_iter iter;
	struct bio_vec bv;
	u64 done = 0;

	if (!is_valid_session(cs)) {
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	// A discard or the like carries no pages: there is nothing to move.
	if (!bio_has_data(bio)) {
		bio_endio(bio);
		return;
	}

	iter = bio->bi_iter;
	while (iter.bi_size) {
		bv = bio_iter_iovec(bio, iter);
		if (processBVEC(cs, pos, ubread, ubwrite, em, file, rw, sector + done / 512, &bv) !=
		    bv.bv_len) {
			printk(KERN_ERR "%s: ERROR: Failed to do file io!\n", VYK_NAME);
			invalidate_session(cs, "FILE IO ERROR");
			bio_endIO(bio, BLK_STS_IOERR);
			return;
		}
		done += bv.bv_len;
		bio_advance_iter(bio, &iter, bv.bv_len);
	}
	bio_endio(bio);
}

// May sleep.
unsigned int processBVEC(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			 struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
			 unsigned long long rw, sector_t sector, struct bio_vec *bvec)
{
	if ((sector * 512) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
		return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
	return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

// May sleep.
unsigned int processBlocks(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			   struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
			   unsigned long long rw, sector_t sector, struct bio_vec *bvec)
{
	unsigned long long blk = sector * 512 / cs->blk_size;
	unsigned int ret = processBlock(cs, pos, ubread, ubwrite, em, file, rw, blk, bvec);

	if (ret != cs->blk_size) {
		printk(KERN_ERR "%s: ERROR: Failed to do IO on block, return value %d expected %d\n",
		       VYK_NAME, (int)ret, (int)bvec->bv_len);
		return 0;
	}
	return cs->blk_size;
}

// The slot node of block blk's chunk: found, or placed now for a write. NULL after the
// message of the path that asked (sectors: processSectors, else processBlocks). May sleep.
static struct extent_node *chunk_slot(struct cow_session *cs, unsigned long long *pos,
				      struct user_buffer *ubread, struct user_buffer *ubwrite,
				      struct extent_map *em, struct file *file, unsigned long long rw,
				      unsigned long long blk, int sectors)
{
	unsigned long long n = blk / cs->chunk_len;
	unsigned long long slot = *pos;
	struct extent_node *en = extent_search(em, n);
	int failed_zero;

	if (en)
		return en;
	if (!rw) {
		printk(KERN_ERR "%s: ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", VYK_NAME,
		       blk, rw, (long long)*pos);
		return NULL;
	}
	en = place_chunk(cs, pos, ubread, ubwrite, em, file, n, &failed_zero);
	if (en)
		return en;
	if (failed_zero && sectors)
		printk(KERN_ERR "%s: ERROR: processSectors: Failed to zero out extent %llu -> %llu\n",
		       VYK_NAME, n, slot);
	else if (failed_zero)
		printk(KERN_ERR "%s: ERROR: processBlocks: Failed to zero out extent %llu -> %llu\n",
		       VYK_NAME, n, slot);
	else if (sectors)
		printk(KERN_ERR "%s: ERROR: processSectors: Failed to add extent %llu -> %llu\n",
		       VYK_NAME, n, slot);
	else
		printk(KERN_ERR "%s: ERROR: processBlocks: Failed to add extent %llu -> %llu \n",
		       VYK_NAME, n, slot);
	return NULL;
}

// May sleep.
unsigned int processBlock(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			  struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
			  unsigned long long rw, unsigned long long blk, struct bio_vec *bvec)
{
	struct extent_node *en = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, 0);
	struct user_buffer *ub;
	loff_t off;

	if (!en)
		return VYK_IO_FAIL;
	off = (loff_t)en->value * chunk_bytes(cs) + (loff_t)(blk % cs->chunk_len) * cs->blk_size;
	ub = pickUB(cs, rw, off, bvec->bv_len, ubread, ubwrite);
	return (unsigned int)move_segment(rw, file, ub, ubread, ubwrite, bvec, off);
}

// A remainder of less than one sector is not served. May sleep.
unsigned int processSectors(struct cow_session *cs, unsigned long long *pos, struct user_buffer *ubread,
			    struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
			    unsigned long long rw, sector_t sector, struct bio_vec *bvec)
{
	unsigned int sects_per_blk = cs->blk_size / 512;
	sector_t end = sector + bvec->bv_len / 512;
	unsigned int done = 0;
	sector_t i;

	for (i = sector; i < end; i++) {
		unsigned long long blk = i * 512 / cs->blk_size;
		unsigned long long o = i % sects_per_blk;
		unsigned long long k = blk % cs->chunk_len;
		struct extent_node *en = chunk_slot(cs, pos, ubread, ubwrite, em, file, rw, blk, 1);
		struct user_buffer *ub;
		struct bio_vec piece;
		ssize_t r;
		loff_t off;

		if (!en)
			return VYK_IO_FAIL;
		off = (loff_t)en->value * chunk_bytes(cs) + (loff_t)k * cs->blk_size + (loff_t)o * 512;
		piece.bv_page = bvec->bv_page;
		piece.bv_offset = bvec->bv_offset + done;
		piece.bv_len = 512;
		ub = pickUB(cs, rw, off, 512, ubread, ubwrite);
		r = move_segment(rw, file, ub, ubread, ubwrite, &piece, off);
		if (r != 512) {
			printk(KERN_ERR "%s: ERROR: Failed to do IO on sector, return value %d\n", VYK_NAME,
			       (int)r);
			return done;
		}
		done += 512;
	}
	return done;
}

// Does not sleep.
struct user_buffer *pickUB(struct cow_session *cs, unsigned long long rw, loff_t file_pos,
			   unsigned int len, struct user_buffer *ubread, struct user_buffer *ubwrite)
{
	(void)cs;
	if (rw)
		return ubwrite;
	if (ubwrite->pos != 0 && ubwrite->file_pos - ubwrite->pos <= file_pos &&
	    file_pos + len <= ubwrite->file_pos)
		return ubwrite;
	return ubread;
}

// May sleep.
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count)
{
	struct bio_vec bv;
	struct page *page;
	int i;

	if (file && file->f_op && file->f_op->fallocate) {
		long ret = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, pos, (loff_t)(size * count));

		if (ret == 0)
			return 1;
		if (ret != -EOPNOTSUPP)
			printk(KERN_ERR "%s: ERROR: zeroBlock: fallocate failed: %d\n", VYK_NAME, (int)ret);
	}

	page = alloc_one_page();
	if (!page) {
		printk(KERN_ERR "%s: ERROR: zeroBlock: Failed to allocate page!\n", VYK_NAME);
		return 0;
	}
	memset(page_address(page), 0, (size_t)size);
	bv.bv_page = page;
	bv.bv_offset = 0;
	bv.bv_len = (unsigned int)size;
	for (i = 0; i < count; i++) {
		if (bvec_to_file_f_op(1, file, ub, &bv, pos) != size) {
			__free_page(page);
			return 0;
		}
		pos += size;
	}
	__free_page(page);
	return 1;
}

/* ---- the service ---- */

// The backing file must take reads and writes at the offsets the placement picks: a
// regular file open for both, not appending (every write would land at the end).
static int backing_file_usable(struct file *file)
{
	struct inode *inode = file_inode(file);

	if (!inode || !S_ISREG(inode->i_mode))
		return 0;
	if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) != (FMODE_READ | FMODE_WRITE))
		return 0;
	return !(file->f_flags & O_APPEND);
}

// The reasons the service cannot use what the agent lent; each fails the session. May sleep.
static struct file *take_backing_file(struct zt_thread_info *ti, struct cow_session *cs)
{
	struct file *file = fget((unsigned int)ti->file_fd);

	if (!file) {
		printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handle.\n", VYK_NAME, ti->id);
		goto out_fail;
	}
	if (!backing_file_usable(file)) {
		printk(KERN_ERR "%s: ERROR: COW Thread (%d) backing file is not a regular file open for reading and writing without append.\n",
		       VYK_NAME, ti->id);
		kernel_close_file(file);
		file = NULL;
		goto out_fail;
	}
	// The read window takes one block and the write window needs at least one more.
	if ((long long)ti->buffer_size < 2LL * cs->blk_size) {
		printk(KERN_ERR "%s: ERROR: COW Thread (%d) buffer of %d bytes is smaller than two blocks of %u bytes.\n",
		       VYK_NAME, ti->id, ti->buffer_size, cs->blk_size);
		kernel_close_file(file);
		file = NULL;
		goto out_fail;
	}
	return file;

out_fail:
	printk(KERN_ERR "%s: ERROR: Disabling VYK session (%d) due to file error.\n", VYK_NAME, cs->clone_id);
	invalidate_session(cs, "FILE ERROR");
	return NULL;
}

// Nothing left to do for the session: stopping, failed or asked to close. Does not sleep.
static int io_should_wake(struct cow_session *cs, io_thread *iot)
{
	return atomic_read(&iot->bio_list_count) > 0 || atomic_read(&cs->thread_info->io_threads_stop) > 0 ||
	       is_error(cs) || close_files(cs);
}

static int io_draining(struct cow_session *cs)
{
	return atomic_read(&cs->thread_info->io_threads_stop) != 0 || is_error(cs);
}

// May sleep.
void adjust_thread_properites(int id, int thread_id)
{
	struct task_struct *task = current;
	char name[32] = ""; // zero-filled: the name field gets no stack bytes past the name
	unsigned long flags;
	int sig;

	snprintf(name, sizeof(name), "vyk_io/%d/%d", id, thread_id);
	task_lock(task);
	task->flags |= PF_NOFREEZE;
	memcpy(task->comm, name, TASK_COMM_LEN - 1);
	task->comm[TASK_COMM_LEN - 1] = '\0';
	task_unlock(task);

	set_user_nice(task, -19);

	// The table is shared by the agent's threads: the whole agent process ignores signals.
	spin_lock_irqsave(&task->sighand->siglock, flags);
	for (sig = 0; sig < KERNEL_NSIG; sig++)
		task->sighand->action[sig].sa.sa_handler = SIG_IGN;
	spin_unlock_irqrestore(&task->sighand->siglock, flags);
	flush_signals(task);
}

/*
 * The calling agent thread serves the session's queue. The thread holds a user of the
 * session from its lookup until it leaves, so the stop waits for it; it leaves only after
 * closing the queue, so no bio queued later waits for it (the producer completes it).
 *
 * May sleep.
 */
void runIOThread(struct zt_thread_info ti)
{
	unsigned long long pos = 0;
	struct extent_map *em = NULL;
	struct user_buffer ubread, ubwrite;
	struct cow_session *cs;
	struct io_thread_info *tinfo;
	struct file *file;
	io_thread *iot;
	unsigned long flags;
	int thread_id;

	if (!init_extent_map(&em)) {
		printk(KERN_ERR "%s: ERROR: could not allocate extent map!\n", VYK_NAME);
		goto out;
	}
	if (add_cow_thread()) {
		printk(KERN_ERR "%s: ERROR: could not add thread!\n", VYK_NAME);
		goto out_free_em;
	}

	down(&workLock);
	cs = get_cow_session_by_id(ti.session_id);
	if (!cs || !cs->thread_info || !cs->thread_info->io_threads[0]) {
		up(&workLock);
		printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n", VYK_NAME);
		goto out_free_em;
	}
	inc_users(cs);
	up(&workLock);

	tinfo = cs->thread_info;
	spin_lock_irqsave(&tinfo->io_threads_lock, flags);
	thread_id = atomic_inc_return(&tinfo->io_threads_started) - 1;
	if (thread_id >= 1) {
		spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
		complete(&tinfo->io_thread_done);
		dec_users(cs);
		goto out_free_em;
	}
	iot = tinfo->io_threads[thread_id];
	atomic_inc(&iot->started);
	spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);

	memset(&ubread, 0, sizeof(ubread));
	memset(&ubwrite, 0, sizeof(ubwrite));
	ubread.addr = ti.user_addr;
	ubread.size = (int)cs->blk_size;
	ubwrite.addr = ti.user_addr + cs->blk_size;
	ubwrite.size = ti.buffer_size - (int)cs->blk_size;

	file = take_backing_file(&ti, cs);
	adjust_thread_properites(cs->clone_id, thread_id);
	complete(&tinfo->io_thread_done);
	printk(KERN_INFO "%s: INFO: vyk_io: Thread(%d) with user space address %p + %d\n", VYK_NAME,
	       thread_id, (void *)ti.user_addr, ti.buffer_size);

	for (;;) {
		struct bio *bio;

		cond_resched();
		if (!io_should_wake(cs, iot))
			wait_event_interruptible_timeout(iot->io_wait, io_should_wake(cs, iot),
							 msecs_to_jiffies(VYK_IO_SLEEP_MS));

		// A fatal signal cannot be ignored: the agent that lent this thread is gone and
		// will never stop the session, and from now on every sleep above returns at once.
		// The session fails, so its queue drains and the thread leaves; the agent can die.
		if (fatal_signal_pending(current) && !is_error(cs)) {
			printk(KERN_ERR "%s: ERROR: vyk_io: Thread(%d) of session vyk%d was killed, failing the session.\n",
			       VYK_NAME, thread_id, cs->clone_id);
			invalidate_session(cs, "THREAD KILLED");
		}

		bio = take_bio_from_queue(tinfo);
		if (bio) {
			if (io_draining(cs))
				bio_endIO(bio, BLK_STS_IOERR);
			else
				processBIO(cs, &pos, &ubread, &ubwrite, em, file, bio);
			cond_resched();
		}

		if (io_draining(cs)) {
			int leave;

			down(&session_work_lock);
			leave = close_io_queue_if_empty(tinfo);
			up(&session_work_lock);
			if (leave)
				break;
		}
	}

	kernel_close_file(file);
	free_extent_map(em);
	em = NULL;
	dec_users(cs);
	goto out;

out_free_em:
	free_extent_map(em);
out:
	remove_cow_thread();
}

// Caller holds workLock. Does not sleep.
void stop_io_threads(struct cow_session *cs)
{
	struct io_thread_info *ti = cs->thread_info;

	if (!ti || !ti->io_threads[0])
		return;
	atomic_inc(&ti->io_threads_stop);
	if (atomic_read(&ti->io_threads[0]->started) > 0)
		wake_up(&ti->io_threads[0]->io_wait);
	// No thread to drain the queue: its bios are failed here, and later ones by their
	// producers.
	close_io_queue_unserved(ti);
}
