// Backing-file I/O through the agent's buffer: the read and write windows, their refill and
// flush, and the single file transfers, all made from the agent's own memory.
#include "kfc.h"

#include "platform/file.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/uaccess.h"

#include "cow.h"

static char *bvec_data(struct bio_vec *bvec)
{
	return (char *)page_address(bvec->bv_page) + bvec->bv_offset;
}

// May sleep.
ssize_t bvec_to_file_f_op(unsigned long long rw, struct file *file, struct user_buffer *ub,
			  struct bio_vec *bvec, loff_t pos)
{
	ssize_t ret;

	if (rw) {
		ret = bvec_buffered_write(file, ub, bvec, pos);
		if (ret > 0)
			return ret;
		printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n", VYK_NAME);
		return 0;
	}
	ret = bvec_buffered_read(file, ub, bvec, pos);
	if (ret < 1) {
		printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n", VYK_NAME);
		return 0;
	}
	return ret;
}

/*
 * The segment joins the window when it starts inside the valid bytes or exactly at their
 * end and ends within the capacity; otherwise the window is written out (or, clean,
 * dropped) and restarts at the segment. A window filled to capacity is written at once
 * and stays valid for reads. May sleep.
 */
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t x)
{
	loff_t L = bvec->bv_len;
	unsigned long dest = ub->addr;
	loff_t overlap = 0;

	if (ub->pos != 0) {
		loff_t F = ub->file_pos, P = ub->pos, K = ub->size;

		if (F >= x && F - P <= x && x + L <= F + (K - P)) {
			dest = ub->addr + (unsigned long)(x - (F - P));
			overlap = F - x;
		} else if (ub->dirty) {
			if (flush_ub(file, ub, 1) < 0)
				return -1;
		} else {
			ub->pos = 0;
			ub->file_pos = 0;
		}
	} else {
		// An empty window has no end: a stale file_pos must not hold back its growth.
		ub->file_pos = 0;
	}

	if (L == 0)
		return 0;

	if (copy_to_user((void __user *)dest, bvec_data(bvec), (unsigned long)L)) {
		printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)\n",
		       VYK_NAME, (long)L, (void *)dest, (long)PAGE_SIZE);
		return 0;
	}
	ub->used = 1;
	ub->dirty = 1;

	if (x + L > ub->file_pos) {
		ub->pos = (int)(ub->pos + L - overlap);
		ub->file_pos = x + L;
	}
	if (ub->pos == ub->size) {
		if (flush_ub(file, ub, 0) < 0)
			return -1;
	}
	return (ssize_t)L;
}

// May sleep.
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
	ssize_t written, ret;

	if (!ub->dirty || ub->pos == 0)
		return 0;
	written = buf_to_file_f_op(1, file, (char __user *)ub->addr, ub->file_pos - ub->pos, ub->pos,
				   ub->pos);
	ub->dirty = 0;
	ret = written == ub->pos ? ub->pos : -1;
	if (reset) {
		ub->pos = 0;
		ub->used = 0;
		ub->file_pos = 0;
	}
	return ret;
}

// At most two refills: a window that still misses after the second gives 0. May sleep.
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t x)
{
	loff_t L = bvec->bv_len;
	int pass;

	for (pass = 0; pass < 2; pass++) {
		loff_t F = ub->file_pos, P = ub->pos;

		if (P > 0 && F > x && F - P <= x && F >= x + L) {
			unsigned long src = ub->addr + (unsigned long)(x - (F - P));

			if (copy_from_user(bvec_data(bvec), (const void __user *)src, (unsigned long)L)) {
				printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n",
				       VYK_NAME, (long)L, (void *)src);
				return 0;
			}
			return (ssize_t)L;
		}
		if (populate_ub(file, ub, x, L) < 0)
			return -1;
	}
	return 0;
}

// May sleep.
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size)
{
	ssize_t got;

	if (ub->dirty && flush_ub(file, ub, 1) < 0)
		return -1;
	got = buf_to_file_f_op(0, file, (char __user *)ub->addr, pos, ub->size, size);
	if (got < size || got <= 0)
		return -1;
	ub->pos = (int)got;
	ub->file_pos = pos + got;
	return got;
}

/*
 * A transfer that claims more bytes than were asked for is treated as failed: the window
 * bookkeeping would otherwise run past the buffer. May sleep.
 */
ssize_t buf_to_file_f_op(int rw, struct file *file, char __user *m_buf, loff_t pos, ssize_t s,
			 ssize_t need)
{
	loff_t position = pos;
	ssize_t ret;

	if (!file) {
		printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exists.", VYK_NAME);
		return 0;
	}

	if (rw) {
		if (file->f_op && file->f_op->write) {
			ret = file->f_op->write(file, m_buf, (size_t)s, &position);
		} else if (file->f_op && file->f_op->write_iter) {
			ret = write_iter(file, m_buf, (size_t)s, &position);
		} else {
			printk(KERN_ERR "%s: ERROR: I don't know how to write with this file!\n", VYK_NAME);
			ret = -EIO;
		}
	} else {
		if (file->f_op && file->f_op->read) {
			ret = file->f_op->read(file, m_buf, (size_t)s, &position);
		} else if (file->f_op && file->f_op->read_iter) {
			ret = read_iter(file, m_buf, (size_t)s, &position);
		} else {
			printk(KERN_ERR "%s: ERROR: I don't know how to read with this file!\n", VYK_NAME);
			ret = -EIO;
		}
	}

	if (ret == s)
		return s;
	if (ret < s && ret >= need && ret > 0)
		return ret;

	if (!rw) {
		if (ret > s)
			printk(KERN_ERR "%s: ERROR: An IO error occurred while reading from file: offset %llu, length %ld\n, needed %ld, got %ld\n",
			       VYK_NAME, (unsigned long long)position, (long)s, (long)need, (long)ret);
		else
			printk(KERN_ERR "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld\n",
			       VYK_NAME, (unsigned long long)position, (long)s, (long)ret, (long)need);
	} else {
		if (ret > s)
			printk(KERN_ERR "%s: ERROR: An IO error occurred while writing to file: offset %llu, length %ld\n",
			       VYK_NAME, (unsigned long long)position, (long)s);
		else if (ret == -ENOSPC)
			printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", VYK_NAME,
			       (unsigned long long)position, (long)s);
		else
			printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p\n",
			       VYK_NAME, (unsigned long long)position, (long)s, (long)ret, (void *)m_buf);
	}
	return 0;
}

// A synchronous control block as an ordinary read or write of this task would use.
static void init_kiocb_at(struct kiocb *kiocb, struct file *file, loff_t pos)
{
	init_sync_kiocb(kiocb, file);
	kiocb->ki_pos = pos;
}

// May sleep.
ssize_t read_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	struct iovec iov;
	struct iov_iter iter;
	ssize_t ret;

	init_kiocb_at(&kiocb, file, *ppos);
	ret = import_single_range(READ, buf, len, &iov, &iter);
	if (ret)
		return ret;
	ret = call_read_iter(file, &kiocb, &iter);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

// May sleep.
ssize_t write_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	struct iovec iov;
	struct iov_iter iter;
	ssize_t ret;

	init_kiocb_at(&kiocb, file, *ppos);
	ret = import_single_range(WRITE, buf, len, &iov, &iter);
	if (ret)
		return ret;
	ret = call_write_iter(file, &kiocb, &iter);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

// May sleep (the last reference releases the file).
void kernel_close_file(struct file *file)
{
	if (file)
		fput(file);
}
