// The session commands: start, stop, the waits for the lent I/O thread, the default request
// function and the backing-file hand-over; the session queries; the stop of all sessions.
#include <cstdio>

#include "cow.h"

#include "platform/block.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "platform/uaccess.h"

#include "clone.h"
#include "session.h"

/* ---- the snapshot-request frame ---- */

// A zeroed heap copy of the caller's snapshot request, or NULL after its message. May sleep.
static struct snap_shot_request *get_ssr(unsigned long arg)
{
	struct snap_shot_request *ssr;

	ssr = (struct snap_shot_request *)kzalloc(sizeof(*ssr), GFP_KERNEL);
	if (!ssr) {
		printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", VYK_NAME);
		return NULL;
	}
	if (copy_from_user(ssr, (const void __user *)arg, sizeof(*ssr))) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", VYK_NAME);
		kfree(ssr);
		return NULL;
	}
	return ssr;
}

/* ---- start ---- */

// Caller holds workLock. May sleep.
struct cow_session *ioctl_start_vyk_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs;

	if (get_session_count() > VYK_MAX_SESSIONS - 1) {
		printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n",
		       VYK_NAME);
		return NULL;
	}
	// Tested on the device number the request forms: numbers that do not fit wrap into
	// the major, and must not reach a snapshot device that way either.
	if (MAJOR(MKDEV(ssr->major, ssr->minor)) == VYK_CLONE_MAJOR) {
		printk(KERN_ERR "%s: ERROR: Can not take snapshot of Vyk Device!\n", VYK_NAME);
		return NULL;
	}
	if (atomic_read(&shutdown_requested) == 1) {
		printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Vyk sessions request.\n",
		       VYK_NAME);
		return NULL;
	}
	// workLock excludes every insertion and removal: the registry can be walked.
	list_for_each_entry(cs, &session_list_head, list) {
		if (!strncmp(ssr->backing_file, cs->other_info->backing_file,
			     sizeof(cs->other_info->backing_file))) {
			ssr->id = -2;
			// Equal to a stored name, so terminated within the field.
			printk(KERN_ERR "%s: ERROR: Backing file `%s' is already in use by another active session.\n",
			       VYK_NAME, ssr->backing_file);
			return NULL;
		}
	}

	cs = new_cow_session(ssr);
	if (!cs) {
		printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", VYK_NAME,
		       ssr->major, ssr->minor);
		return NULL;
	}
	printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", VYK_NAME,
	       MAJOR(cs->dev), MINOR(cs->dev));

	if (start_cow_session(cs)) {
		printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", VYK_NAME,
		       MAJOR(cs->dev), MINOR(cs->dev));
		stop_cow_session(cs);
		cts_undo_start(cs);
		put_cow_session(cs);
		return NULL;
	}

	printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: vyk%d\n",
	       VYK_NAME, MAJOR(cs->dev), MINOR(cs->dev), cs->clone_id);
	ssr->id = cs->clone_id;
	ssr->time = cs->snap_info->snap_time;
	ssr->sec_froze = cs->snap_info->sec_froze;
	ssr->nsec_froze = cs->snap_info->nsec_froze;
	ssr->sec_get_freez = cs->snap_info->sec_get_freez;
	ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
	ssr->mode |= SESSION_STARTED;
	return cs;
}

// Undoes a start whose reply the agent cannot receive, as a stop does. Caller holds
// workLock. May sleep.
static void undo_start(struct cow_session *cs)
{
	down(&session_list_lock);
	list_del_init(&cs->list);
	up(&session_list_lock);
	stop_cow_session(cs);
	cts_undo_start(cs);
	put_cow_session(cs);
}

/*
 * workLock is held from the start through the copy-back of the reply and its undo, so no
 * stop or unload can free the session in between. An interrupted wait for it starts
 * nothing, but the reply is still copied back. May sleep.
 */
int handle_ioctlStartVyk2(unsigned long arg)
{
	struct snap_shot_request *ssr = get_ssr(arg);
	struct cow_session *cs = NULL;
	int locked, ret;

	if (!ssr)
		return -1;
	locked = !down_interruptible(&workLock);
	if (locked)
		cs = ioctl_start_vyk_session(ssr);
	ssr->active_sessions = get_session_count();
	if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr))) {
		printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", VYK_NAME);
		if (cs)
			undo_start(cs);
		ret = -1;
	} else {
		ret = cs ? 0 : -1;
	}
	if (locked)
		up(&workLock);
	kfree(ssr);
	return ret;
}

/* ---- stop ---- */

// May sleep (up to five seconds while the device is busy).
int bdev_stop_wait_flush(int major, int minor)
{
	struct block_device *bdev;
	int i;

	for (i = 0; i < VYK_STOP_ATTEMPTS; i++) {
		// Whatever a file system on the snapshot device still holds is written first.
		if (major >= 0 && minor >= 0 && (unsigned int)minor <= MINORMASK) {
			bdev = bdget(MKDEV(major, minor));
			if (bdev) {
				fsync_bdev(bdev);
				bdput(bdev);
			}
		}
		if (!blkdev_shutdown(minor))
			return 0;
		msleep(VYK_STOP_RETRY_MSECS);
	}
	return 1;
}

// The stop of the session ssr->id: 0 when stopped or there is none, 1 when its snapshot
// device stayed in use. Caller holds workLock. May sleep.
static int stop_vyk_session_locked(struct snap_shot_request *ssr)
{
	struct cow_session *cs;

	if (bdev_stop_wait_flush(VYK_CLONE_MAJOR, ssr->id)) {
		printk(KERN_ERR "%s: ERROR: Can not stop mounted vyk session vyk%d, please unmount and try again.\n",
		       VYK_NAME, ssr->id);
		return 1;
	}

	down(&session_list_lock);
	cs = get_cow_session_by_id(ssr->id);
	if (!cs) {
		up(&session_list_lock);
		return 0;
	}
	printk(KERN_INFO "%s: INFO: stopping vyk session vyk%d.\n", VYK_NAME, ssr->id);
	list_del_init(&cs->list);
	up(&session_list_lock);

	// Terminated within its field: formed by creation.
	strcpy(ssr->backing_file, cs->other_info->backing_file);
	stop_cow_session(cs);
	put_cow_session(cs);
	printk(KERN_INFO "%s: INFO: vyk session vyk%d stopped.\n", VYK_NAME, ssr->id);
	return 0;
}

// May sleep.
int ioctl_stop_vyk_session(struct snap_shot_request *ssr)
{
	int ret;

	if (down_interruptible(&workLock))
		return 1;
	ret = stop_vyk_session_locked(ssr);
	up(&workLock);
	return ret;
}

// May sleep.
int handle_ioctlStopVyk(unsigned long arg)
{
	struct snap_shot_request *ssr = get_ssr(arg);
	int r, ret;

	if (!ssr)
		return -1;
	r = ioctl_stop_vyk_session(ssr);
	ssr->active_sessions = get_session_count();
	ret = copy_to_user((void __user *)arg, ssr, sizeof(*ssr)) ? -1 : (r ? -1 : 0);
	kfree(ssr);
	return ret;
}

// Caller holds workLock. The next entry is noted before the current one is removed.
// Each session is unregistered before its stop waits for its users, as the stop command
// does: a write collects a session (and takes its user) under session_list_lock, so once
// the session is unlisted no write can take a user the wait would not see. May sleep.
int stop_all_vyk_sessions(void)
{
	struct cow_session *cs, *next;
	int id;

	list_for_each_entry_safe(cs, next, &session_list_head, list) {
		id = cs->clone_id;
		if (bdev_stop_wait_flush(VYK_CLONE_MAJOR, id)) {
			printk(KERN_ERR "%s: ERROR: Can not stop mounted vyk session vyk%d, please unmount and try again.\n",
			       VYK_NAME, id);
			return 1;
		}
		printk(KERN_INFO "%s: INFO: stopping vyk session vyk%d.\n", VYK_NAME, id);
		down(&session_list_lock);
		list_del_init(&cs->list);
		up(&session_list_lock);
		stop_cow_session(cs);
		put_cow_session(cs);
		printk(KERN_INFO "%s: INFO: vyk session vyk%d stopped.\n", VYK_NAME, id);
	}
	return 0;
}

/* ---- the lent I/O thread ---- */

// Waits outside workLock, holding a user of the session so that a stop waits for the
// wait to end. May sleep (up to 30 seconds).
int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
	struct snap_shot_request *ssr = get_ssr(arg);
	struct cow_session *cs;
	int ret = 0;

	if (!ssr)
		return -1;
	down(&workLock);
	cs = get_cow_session_by_id(ssr->id);
	if (!cs) {
		up(&workLock);
		kfree(ssr);
		return -1;
	}
	inc_users(cs);
	up(&workLock);

	if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done, VYK_THREAD_WAIT_JIFFIES)) {
		printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n",
		       VYK_NAME, ssr->id, jiffies_to_msecs(VYK_THREAD_WAIT_JIFFIES));
		ret = -1;
	}
	kfree(ssr);
	dec_users(cs);
	return ret;
}

/*
 * The stop runs under the same hold of workLock as the lookup: released in between, the
 * session could be stopped by another command and its number given to a new session,
 * which the stop would then end. May sleep.
 */
int handle_ioctlNoThreadShutdown(unsigned long arg)
{
	struct snap_shot_request *ssr = get_ssr(arg);
	struct cow_session *cs;
	int ret = 0;

	if (!ssr)
		return -1;
	down(&workLock);
	cs = get_cow_session_by_id(ssr->id);
	if (cs && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
		invalidate_session(cs, "NO THREADS");
		printk(KERN_ERR "%s: ERROR: vyk session vyk%d had no threads running, shutting down!\n",
		       VYK_NAME, cs->clone_id);
		stop_vyk_session_locked(ssr);
		ret = -1;
	}
	up(&workLock);
	kfree(ssr);
	return ret;
}

/* ---- default request function, backing-file hand-over ---- */

// The symbol name of addr as "%ps" prints it: the name of a function that starts there,
// else the address in hex. Does not sleep.
static void print_symbol_name(char *buf, size_t size, const void *addr)
{
	const char *name = kallsyms_name_of(addr);

	if (name)
		snprintf(buf, size, "%s", name);
	else
		snprintf(buf, size, "%#lx", (unsigned long)addr);
}

/*
 * The agent passes the distance from printk to the function. Only the first byte of the
 * function named blk_mq_make_request is accepted: an address inside it, or inside
 * another function whose name merely contains that name, would be called as a request
 * function. May sleep.
 */
int handle_ioctlSetDefaultRequestFn(unsigned long arg)
{
	char name[VYK_SYM_NAME_LEN];
	make_request_fn *fn;
	u64 offset;

	if (copy_from_user(&offset, (const void __user *)arg, sizeof(offset))) {
		printk(KERN_ERR "%s: ERROR: could not copy default_request_fn_addr from user space.\n",
		       VYK_NAME);
		return -12;
	}
	if (!offset) {
		printk(KERN_ERR "%s: ERROR: invalid default request function address\n", VYK_NAME);
		return -22;
	}
	fn = (make_request_fn *)((unsigned long)&printk + (unsigned long)offset);
	print_symbol_name(name, sizeof(name), (const void *)fn);
	if (strcmp(name, "blk_mq_make_request")) {
		printk(KERN_ERR "%s: ERROR: invalid default request fn (%s) instead of (%s)\n", VYK_NAME,
		       name, "blk_mq_make_request");
		return -22;
	}
	// Read by the write path without a lock.
	__atomic_store_n(&default_request_fn, fn, __ATOMIC_RELEASE);
	printk(KERN_INFO "%s: INFO: setting default request function\n", VYK_NAME);
	return 0;
}

// Does not sleep.
int ioctl_set_session_file(struct set_cow_file *scf)
{
	(void)scf;
	return 1;
}

// The record is accepted and not used. May sleep.
int handle_SetCowFile(unsigned long arg)
{
	struct set_cow_file *scf;
	int ret = 1;

	scf = (struct set_cow_file *)kzalloc(sizeof(*scf), GFP_KERNEL);
	if (!scf) {
		printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n", VYK_NAME);
		return ret;
	}
	if (copy_from_user(scf, (const void __user *)arg, sizeof(*scf)))
		printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", VYK_NAME);
	else
		ret = ioctl_set_session_file(scf);
	kfree(scf);
	return ret;
}

/* ---- queries ---- */

#define VYK_LIST_ENTRIES 16

/*
 * A start registers its session while the file system is frozen and numbers it only once
 * its snapshot device exists; until then the queries do not report it, so that no agent
 * sees a session without its number. Caller holds session_list_lock. Does not sleep.
 */
static int session_reported(struct cow_session *cs)
{
	return cs->clone_id > 0;
}

// The first reported session with this id, else NULL. Caller holds session_list_lock.
// Does not sleep.
static struct cow_session *reported_session_by_id(int id)
{
	struct cow_session *cs = get_cow_session_by_id(id);

	return cs && session_reported(cs) ? cs : NULL;
}

// Fills one listing entry; changed_blocks and the gap are left as they are. Caller holds
// session_list_lock. Does not sleep.
static void fill_session_entry(struct session_list *sl, struct cow_session *cs)
{
	sl->id = cs->clone_id;
	sl->time = cs->snap_info->snap_time;
	sl->block_size = cs->blk_size;
	sl->sec_get_freez = cs->snap_info->sec_get_freez;
	sl->nsec_get_freez = cs->snap_info->nsec_get_freez;
	sl->sec_froze = cs->snap_info->sec_froze;
	sl->nsec_froze = cs->snap_info->nsec_froze;
	sl->mode = cs->mode;
	sl->error = atomic_read(&cs->error);
}

// May sleep.
int ioctl_get_session_list(struct session_list *list, int size)
{
	struct cow_session *cs;
	int i = 0;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (i >= size)
			break;
		if (session_reported(cs))
			fill_session_entry(&list[i++], cs);
	}
	up(&session_list_lock);
	return 0;
}

// May sleep.
int ioctl_get_session_list_count(void)
{
	struct cow_session *cs;
	int n = 0;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
		n += session_reported(cs);
	up(&session_list_lock);
	return n;
}

// May sleep.
int handle_ioctlGetVykList(unsigned long arg)
{
	const size_t bytes = VYK_LIST_ENTRIES * sizeof(struct session_list);
	struct session_list *list;

	list = (struct session_list *)kzalloc(bytes, GFP_KERNEL);
	if (!list) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", VYK_NAME);
		return -1;
	}
	// Entries past the last session go back as the caller sent them.
	if (copy_from_user(list, (const void __user *)arg, bytes)) {
		kfree(list);
		return -1;
	}
	ioctl_get_session_list(list, VYK_LIST_ENTRIES);
	if (copy_to_user((void __user *)arg, list, bytes)) {
		printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n", VYK_NAME);
		kfree(list);
		return -1;
	}
	kfree(list);
	return 0;
}

// May sleep.
int handle_ioctlGetVykList2(unsigned long arg)
{
	struct session_list_request slr;
	struct session_list *list = NULL;
	size_t bytes;
	int ret = 0;

	memset(&slr, 0, sizeof(slr));
	if (copy_from_user(&slr, (const void __user *)arg, sizeof(slr))) {
		printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n",
		       VYK_NAME);
		return -1;
	}
	// A negative size is an allocation that cannot succeed; size 0 moves nothing.
	bytes = slr.size > 0 ? (size_t)slr.size * sizeof(struct session_list) : 0;
	if (slr.size < 0 || (bytes && !(list = (struct session_list *)kzalloc(bytes, GFP_KERNEL)))) {
		printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", VYK_NAME);
		return -1;
	}
	if (!bytes)
		return 0;
	ioctl_get_session_list(list, slr.size);
	if (copy_to_user((void __user *)slr.sl, list, bytes))
		ret = -1;
	kfree(list);
	return ret;
}

// May sleep.
int handle_ioctlGetVykListCount(unsigned long arg)
{
	int n = ioctl_get_session_list_count();

	if (copy_to_user((void __user *)arg, &n, sizeof(n)))
		return -1;
	return 0;
}

// 0 and ssr->id set when a session snapshots (major, minor), else 255. May sleep.
int ioctl_get_vyk_device(struct snap_shot_request *ssr)
{
	struct cow_session *cs;
	int ret = 255;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (session_reported(cs) && (int)MAJOR(cs->dev) == ssr->major &&
		    (int)MINOR(cs->dev) == ssr->minor) {
			ssr->id = cs->clone_id;
			ret = 0;
			break;
		}
	}
	up(&session_list_lock);
	return ret;
}

// May sleep.
int handle_ioctlGetVykDev(unsigned long arg)
{
	struct snap_shot_request *ssr = get_ssr(arg);
	int ret = -1;

	if (!ssr)
		return -1;
	if (!ioctl_get_vyk_device(ssr)) {
		if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr)))
			printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", VYK_NAME);
		else
			ret = 0;
	}
	kfree(ssr);
	return ret;
}

// Which text of a session a string query returns.
enum session_text { TEXT_DEVICE_PATH, TEXT_BACKING_FILE };

// Copies the text, terminator included, into gs->string; the bytes after it keep their
// values. 0, or 255 when no session has the id. May sleep.
static int get_session_text(struct get_string *gs, enum session_text which)
{
	struct cow_session *cs;
	int ret = 255;

	down(&session_list_lock);
	cs = reported_session_by_id(gs->id);
	if (cs) {
		// Both are terminated within their 4096 bytes, the size of gs->string.
		strcpy(gs->string, which == TEXT_DEVICE_PATH ? cs->other_info->device_path
							       : cs->other_info->backing_file);
		ret = 0;
	}
	up(&session_list_lock);
	return ret;
}

// May sleep.
int ioctl_get_real_device_path(struct get_string *gs)
{
	return get_session_text(gs, TEXT_DEVICE_PATH);
}

// May sleep.
int ioctl_get_backing_file(struct get_string *gs)
{
	return get_session_text(gs, TEXT_BACKING_FILE);
}

// The first 256 bytes carry the error text, zero-padded; without a session all 4096 bytes
// carry "NO ERROR", zero-padded. Always 0. May sleep.
int ioctl_get_session_error(struct get_string *gs)
{
	struct cow_session *cs;

	down(&session_list_lock);
	cs = reported_session_by_id(gs->id);
	if (cs)
		get_session_error_text(cs, gs->string);
	else
		strncpy(gs->string, "NO ERROR", sizeof(gs->string));
	up(&session_list_lock);
	return 0;
}

typedef int (*string_worker)(struct get_string *gs);

// The frame of the three string queries: the whole record is copied back whether the
// session was found or not. May sleep.
static int string_query(unsigned long arg, string_worker worker)
{
	struct get_string *gs;
	int r;

	gs = (struct get_string *)kzalloc(sizeof(*gs), GFP_KERNEL);
	if (!gs) {
		printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", VYK_NAME);
		return -1;
	}
	if (copy_from_user(gs, (const void __user *)arg, sizeof(*gs))) {
		printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n", VYK_NAME);
		kfree(gs);
		return -1;
	}
	r = worker(gs);
	if (copy_to_user((void __user *)arg, gs, sizeof(*gs))) {
		printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n", VYK_NAME);
		kfree(gs);
		return -1;
	}
	kfree(gs);
	return r ? -1 : 0;
}

// May sleep.
int handle_ioctlGetDevPath(unsigned long arg)
{
	return string_query(arg, ioctl_get_real_device_path);
}

// May sleep.
int handle_ioctlGetBackingFile(unsigned long arg)
{
	return string_query(arg, ioctl_get_backing_file);
}

// May sleep.
int handle_ioctlGetSessionError(unsigned long arg)
{
	return string_query(arg, ioctl_get_session_error);
}

// Logs the queue depth of every session whose lent thread has arrived. May sleep.
int ioctl_list_locks(void)
{
	struct cow_session *cs;
	io_thread *iot;

	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (!session_reported(cs) || atomic_read(&cs->thread_info->io_threads_started) <= 0)
			continue;
		iot = cs->thread_info->io_threads[0];
		printk(KERN_INFO "%s: INFO: SESSION %d: tid: %d, bio_list_count: %d\n", VYK_NAME,
		       cs->clone_id, 0, iot ? atomic_read(&iot->bio_list_count) : 0);
	}
	up(&session_list_lock);
	return 0;
}

// May sleep.
int handle_ioctlListLokcs(unsigned long arg)
{
	(void)arg;
	return ioctl_list_locks();
}
