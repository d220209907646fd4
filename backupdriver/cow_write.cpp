// The write hook of a live disk and the one-block copy-out, the list of I/O service
// threads that the hook lets through, and the allocation helpers of the I/O path.
#include "cow.h"

#include "platform/block.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/task.h"

struct list_head cow_pids_list;
spinlock_t cow_thread_lock;

/* ---- the list of I/O service threads ---- */

// May sleep.
int add_cow_thread(void)
{
	struct cow_pid_tracker *cpt, *pos;
	unsigned long flags;

	cpt = (struct cow_pid_tracker *)kzalloc(sizeof(*cpt), GFP_KERNEL);
	if (!cpt)
		return 1;
	cpt->pid = current->pid;
	INIT_LIST_HEAD(&cpt->list);

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(pos, &cow_pids_list, list) {
		if (pos->pid == cpt->pid) {
			spin_unlock_irqrestore(&cow_thread_lock, flags);
			kfree(cpt);
			return 0;
		}
	}
	list_add_tail(&cpt->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return 0;
}

// Does not sleep.
void remove_cow_thread(void)
{
	struct cow_pid_tracker *pos, *n;
	unsigned long flags;
	LIST_HEAD(gone);

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry_safe(pos, n, &cow_pids_list, list) {
		if (pos->pid == current->pid)
			list_move_tail(&pos->list, &gone);
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);

	list_for_each_entry_safe(pos, n, &gone, list) {
		list_del(&pos->list);
		kfree(pos);
	}
}

// Does not sleep.
int is_cow_thread(void)
{
	struct cow_pid_tracker *pos;
	unsigned long flags;
	int found = 0;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(pos, &cow_pids_list, list) {
		if (pos->pid == current->pid) {
			found = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return found;
}

// Does not sleep.
int is_cow_file_for_any_session(struct list_head *session_list_head, struct bio *bio)
{
	(void)session_list_head;
	(void)bio;
	return is_cow_thread();
}

int calc_thread_id(struct cow_session *cs, unsigned long long blk)
{
	(void)cs;
	(void)blk;
	return 0;
}

// Does not sleep.
int current_outstanding_writes(void)
{
	struct bio *bio;
	int n = 0;

	if (!current->bio_list)
		return 0;
	for (bio = current->bio_list[0].head; bio; bio = bio->bi_next)
		if (op_is_write(bio_op(bio)))
			n++;
	return n;
}

/* ---- allocation helpers of the I/O path ---- */

// No-I/O mode: reclaim must not start block I/O, which could wait on a write that this
// very request function is holding back. May sleep.
struct bio *alloc_bio(unsigned int max_pages)
{
	struct bio *bio;

	bio = bio_alloc_bioset(GFP_NOIO, max_pages, &fs_bio_set);
	if (!bio)
		bio = bio_alloc_bioset(GFP_NOIO, max_pages, &fs_bio_set);
	return bio;
}

// Pages may be taken in no-file-system mode, except inside a request function
// (current->bio_list set): there reclaim must not start block I/O either, because bios it
// issued would wait on the submitting task's list until the function returns. May sleep.
struct page *alloc_one_page(void)
{
	gfp_t gfp = current->bio_list ? GFP_NOIO : GFP_NOFS;
	struct page *page;

	page = alloc_page(gfp | __GFP_NOWARN);
	if (!page)
		page = alloc_page(gfp | __GFP_NOWARN | __GFP_HIGH | __GFP_MEMALLOC);
	return page;
}

// Any context.
void bio_endIO(struct bio *bio, blk_status_t status)
{
	bio->bi_status = status;
	bio_endio(bio);
}
