// The I/O queue of a session: creation and release of io_thread_info and its io_thread,
// the producers' append and the serving thread's take, both under io_threads_lock.
#include "cow.h"

#include "platform/block.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/sync.h"

// May sleep.
io_thread_info *alloc_io_thread_info(void)
{
	io_thread_info *ti;

	ti = (io_thread_info *)kzalloc(sizeof(*ti), GFP_KERNEL);
	if (!ti)
		return NULL;
	atomic_set(&ti->io_threads_started, 0);
	atomic_set(&ti->io_threads_stop, 0);
	spin_lock_init(&ti->io_threads_lock);
	init_completion(&ti->io_thread_done);
	return ti;
}

// Only when no one else uses the set.
void free_io_thread_info(io_thread_info *ti)
{
	if (!ti)
		return;
	// A session released without a serving thread (or after it left) may still hold
	// bios: their producers must see them end.
	if (ti->io_threads[0])
		close_io_queue(ti);
	free_io_threads(ti->io_threads);
	kfree(ti);
}

// May sleep.
int new_io_threads(io_thread **io_threads)
{
	io_thread *iot;
	int i = 0;

	iot = (io_thread *)kzalloc(sizeof(*iot), GFP_KERNEL);
	if (!iot) {
		printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", VYK_NAME, i);
		free_io_threads(io_threads);
		return 0;
	}
	atomic_set(&iot->started, 0);
	atomic_set(&iot->bio_list_count, 0);
	init_waitqueue_head(&iot->io_wait);
	init_waitqueue_head(&iot->queue_wait);
	iot->thread_pos = 0;
	spin_lock_init(&iot->bio_list_lock);
	bio_list_init(&iot->bio_list);
	io_threads[i] = iot;
	return 1;
}

// Only when no one else uses the queue.
void free_io_threads(io_thread **io_threads)
{
	int i;

	for (i = 0; i < VYK_IO_THREADS; i++) {
		if (io_threads[i]) {
			kfree(io_threads[i]);
			io_threads[i] = NULL;
		}
	}
}

// Does not sleep.
void queue_bio_for_io(io_thread_info *ti, struct bio *bio)
{
	io_thread *iot = ti->io_threads[0];
	unsigned long flags;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	if (ti->io_threads_closed) {
		spin_unlock_irqrestore(&ti->io_threads_lock, flags);
		bio_endIO(bio, BLK_STS_IOERR);
		return;
	}
	bio_list_add(&iot->bio_list, bio); // clears bi_next
	atomic_inc(&iot->bio_list_count);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);

	// After the unlock: the serving thread re-tests bio_list_count once woken.
	wake_up(&iot->io_wait);
}

// Does not sleep.
struct bio *take_bio_from_queue(io_thread_info *ti)
{
	io_thread *iot = ti->io_threads[0];
	unsigned long flags;
	struct bio *bio;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	bio = bio_list_pop(&iot->bio_list); // clears the tail when emptied, and bi_next
	if (bio) {
		if (atomic_dec_return(&iot->bio_list_count) < VYK_IO_QUEUE_LOW)
			wake_up_all(&iot->queue_wait);
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	return bio;
}

// Takes the whole list off a queue and marks it closed. Caller holds io_threads_lock.
static struct bio *__close_io_queue(io_thread_info *ti)
{
	io_thread *iot = ti->io_threads[0];
	struct bio *bios = bio_list_get(&iot->bio_list);

	ti->io_threads_closed = 1;
	atomic_set(&iot->bio_list_count, 0);
	return bios;
}

// Completes a chain of taken bios, outside the lock: their callbacks take locks of their own.
static void fail_bios(io_thread_info *ti, struct bio *bios)
{
	struct bio *next;

	if (!bios)
		return;
	wake_up_all(&ti->io_threads[0]->queue_wait);
	for (; bios; bios = next) {
		next = bios->bi_next;
		bios->bi_next = NULL;
		bio_endIO(bios, BLK_STS_IOERR);
	}
}

// Does not sleep.
void close_io_queue(io_thread_info *ti)
{
	unsigned long flags;
	struct bio *bios;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	bios = __close_io_queue(ti);
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	fail_bios(ti, bios);
}

// The arrival decision is made under the same lock, so either the thread has begun and
// drains the queue itself, or it finds the queue closed and its stop already raised.
// Does not sleep.
int close_io_queue_unserved(io_thread_info *ti)
{
	unsigned long flags;
	struct bio *bios = NULL;
	int closed = 0;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	if (atomic_read(&ti->io_threads[0]->started) == 0) {
		bios = __close_io_queue(ti);
		closed = 1;
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	fail_bios(ti, bios);
	return closed;
}

// Test and close under the producers' lock: a bio queued after the test is completed by
// its producer, never left behind. Does not sleep.
int close_io_queue_if_empty(io_thread_info *ti)
{
	unsigned long flags;
	int closed = 0;

	spin_lock_irqsave(&ti->io_threads_lock, flags);
	if (atomic_read(&ti->io_threads[0]->bio_list_count) == 0) {
		ti->io_threads_closed = 1;
		closed = 1;
	}
	spin_unlock_irqrestore(&ti->io_threads_lock, flags);
	return closed;
}
