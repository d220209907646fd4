// Backing-file I/O through the agent's buffer: windows (user_buffer) onto the buffer that
// the serving thread's agent lent, and the file reads and writes made from that buffer.
#pragma once

#include "platform/block.h"
#include "platform/file.h"
#include "platform/types.h"

// One window: the user bytes addr .. addr + pos - 1 mirror the file bytes
// file_pos - pos .. file_pos - 1; pos 0 is an empty window. dirty: the window's bytes are
// newer than the file's. Owned by one serving thread and used only by it: no lock.
struct user_buffer {
	unsigned long addr; // user address of the window's first byte, in the agent's memory
	int size;           // capacity in bytes
	int pos;            // valid bytes, counted from addr
	int used;           // data copied in since the last reset; informational
	int dirty;          // holds bytes not yet written to the file
	loff_t file_pos;    // file offset just past the last valid byte
};

// Moves one segment to (rw 1) or from (rw 0) the file at pos through the window ub.
// The segment length, or 0 after a logged failure. May sleep.
ssize_t bvec_to_file_f_op(unsigned long long rw, struct file *file, struct user_buffer *ub,
			  struct bio_vec *bvec, loff_t pos);
// Puts the segment into the window for file offset pos, writing the window out first when
// the segment does not fit. bv_len (0 for an empty segment); 0 when the copy into user
// memory failed; -1 when a needed flush failed. May sleep.
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
// Fills the segment with the file's bytes at pos, from the window, refilling it on a miss.
// bv_len; 0 when the copy from user memory failed or the bytes are still missing after a
// second refill; -1 when a refill failed. May sleep.
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
// Refills the window from the file at pos, needing at least size bytes (a dirty window is
// written out first). The bytes now in the window, or -1. May sleep.
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size);
// Writes a dirty window to the file; with reset the window is emptied afterwards.
// 0 when nothing was dirty, the bytes written, or -1; dirty is 0 afterwards. May sleep.
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset);
// One read (rw 0) or write of s bytes at pos with the user buffer m_buf, accepting a short
// transfer of at least need bytes: s, the count when >= need, else 0 (logged). May sleep.
ssize_t buf_to_file_f_op(int rw, struct file *file, char __user *m_buf, loff_t pos, ssize_t s,
			 ssize_t need);
// One synchronous call of the file's read_iter / write_iter over the user segment buf, len.
// The operation's result; *ppos advances when it is positive. May sleep.
ssize_t read_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t write_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos);
// Gives back the caller's reference on file; NULL is ignored. May sleep.
void kernel_close_file(struct file *file);
