// Module load and removal, and the tear-down sequence that the Unload command and removal
// share: every global of the driver gets its load-time value here.
#include "cow.h"
#include "chunk.h"
#include "clone.h"
#include "mrf.h"

#include "platform/chrdev.h"
#include "platform/log.h"
#include "platform/module.h"

#include "session.h"

// The platform has no configured CPU maximum; the load message reports the target kernel's.
#define VYK_NR_CPUS 8192

/*
 * Load. The steps run in a fixed order: caches first, then the locks and globals, then the
 * tables, and the control device last, so no command can arrive before everything it
 * uses exists. Only the record cache may fail without failing the load.
 *
 * May sleep.
 */
int vyk_init(void)
{
	/* 1. Extent-node cache. */
	if (!extent_init_slabs()) {
		printk(KERN_ERR "%s: ERROR: Failed to initialize spbm slabs!\n", VYK_NAME);
		return -1;
	}

	/* 2. Semaphores: the session registry's session_list_lock, then these. */
	sema_init(&session_list_lock, 1);
	sema_init(&session_work_lock, 1);
	sema_init(&workLock, 1);

	/*
	 * 3. Flags and counters; then the write path's cow_thread_lock and the record queue
	 * (record_list_lock, record_list_lenght, record_list_unblock, records_dropped,
	 * record_list_wait_queue).
	 */
	atomic_set(&shutdown_requested, 0);
	atomic_set(&users, 0);
	default_request_fn = NULL;
	spin_lock_init(&cow_thread_lock);
	INIT_LIST_HEAD(&cow_pids_list);
	/* Null before the first failure exit can look at it. */
	record_cache = NULL;
	INIT_LIST_HEAD(&session_list_head);
	session_count = 0;
	INIT_LIST_HEAD(&ct_list_head);
	INIT_LIST_HEAD(&ct_retired_head);
	spin_lock_init(&record_list_lock);
	INIT_LIST_HEAD(&record_list);
	atomic_set(&record_list_lenght, 0);
	atomic_set(&record_list_unblock, 0);
	atomic_set(&records_dropped, 0);
	atomic_set(&cts_losses, 0);
	atomic_set(&cts_losses_reported, 0);
	init_waitqueue_head(&record_list_wait_queue);
	/* Snapshot devices: the table (zeroed again by the first creation) and device users. */
	memset(replicas, 0, sizeof(replicas));
	atomic_set(&clone_count, 0);
	init_rwsem(&rw_mutex);
	device_users_head = NULL;
	atomic_set(&device_users_count, 0);
	spin_lock_init(&device_users_lock);

	/* 4. Request-function hash (failure: message, goto out_release_all). */
	if (!init_mrf_hash()) {
		printk(KERN_ERR "%s: ERROR: Could not initialize mrf hash!\n", VYK_NAME);
		goto out_release_all;
	}

	/* 5. Change-record cache. Without it records come from the general heap. */
	record_cache = kmem_cache_create_zt("tev_record_cache", sizeof(struct change_record));
	if (!record_cache)
		printk(KERN_ERR "%s: ERROR: Could not create tev record cache.\n", VYK_NAME);

	/* 6. Control device. */
	if (register_chrdev(VYK_CHR_MAJOR, VYK_CHR_NAME, &cow_file_opts) < 0) {
		printk(KERN_ERR "%s: ERROR: Could not register char device.\n", VYK_NAME);
		goto out_release_all;
	}

	/* 7. */
	printk(KERN_INFO "%s: INFO: vyk driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", VYK_NAME,
	       VYK_VERSION_MAJOR, VYK_VERSION_MINOR, VYK_VERSION_MAINT, VYK_VERSION_BUILD,
	       VYK_NR_CPUS);
	return 0;

	/*
	 * Release, in reverse order, what steps 1-5 set up. Each release skips what does not
	 * exist and marks what it released as gone, so one exit serves every failing step.
	 */
out_release_all:
	if (record_cache) {
		kmem_cache_destroy(record_cache);
		record_cache = NULL;
	}
	/* request-function hash, if it exists */
	free_mrf_hash();
	/* extent-node cache */
	extent_destory_slabs();
	printk(KERN_ERR "%s: ERROR: %s: something failed!\n", VYK_NAME, __func__);
	return -1;
}

/*
 * Tear-down, run by the Unload command and again at removal. Holds workLock throughout,
 * so no start, stop or waiting lookup runs beside it. A second run finds every resource
 * released and every registry empty, and releases nothing twice. Returns 0, or 1 when a
 * session could not be stopped; then nothing is released and starts stay refused.
 *
 * May sleep.
 */
int vyk_unload(void)
{
	/* 1. From here on no session may start. */
	down(&workLock);
	atomic_set(&shutdown_requested, 1);

	/* 2. Every snapshot session; one whose device stays in use stops the tear-down. */
	if (stop_all_vyk_sessions()) {
		printk(KERN_ERR "%s: ERROR: could not stop all vyk sessions!\n", VYK_NAME);
		up(&workLock);
		return 1;
	}

	/* 3. Stop and free every change-tracking session (their queued records go first). */
	stop_all_cts();

	/* 4. Wake readers of the record queue and drop the queued records. */
	shutdown_flush_changed_recores();

	/* 5. Request-function hash. */
	free_mrf_hash();

	/* 6. Extent-node cache. */
	extent_destory_slabs();

	/* 7. */
	printk(KERN_INFO "%s: INFO: vyk driver has been shutdown.\n", VYK_NAME);
	up(&workLock);
	return 0;
}

// The Unload command. May sleep.
int handle_ioctlUnload(unsigned long arg)
{
	(void)arg;
	return vyk_unload() ? -1 : 0;
}

/*
 * Removal. The platform calls it only with no handle open. The tear-down may already have
 * run through the Unload command; its result does not matter here.
 *
 * May sleep.
 */
void vyk_exit(void)
{
	/* 1. */
	vyk_unload();

	/* 2. */
	unregister_chrdev(VYK_CHR_MAJOR, VYK_CHR_NAME);

	/* 3. Change-record cache. */
	kmem_cache_destroy(record_cache);
	record_cache = NULL;

	/* 4. */
	printk(KERN_INFO "%s: INFO: driver unloaded.\n", VYK_NAME);
}

module_init(vyk_init);
module_exit(vyk_exit);
MODULE_DESCRIPTION("Linux Vyk Driver");
MODULE_VERSION("4.18.414 build 432");
