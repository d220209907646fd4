// The control device: its file operations, the command dispatcher and the globals that the
// command handlers share, and the commands answered here (version, the obsolete start).
#include "cow.h"

#include "platform/log.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/uaccess.h"

#include "session.h"

atomic_t users;
atomic_t shutdown_requested;
struct semaphore workLock;
struct semaphore session_work_lock;
make_request_fn *default_request_fn;

/*
 * Only ioctl does work. There is deliberately no llseek and no compat_ioctl: the records
 * have one layout, that of a 64-bit agent. Owning the module keeps it loaded while a
 * handle is open.
 */
const struct file_operations cow_file_opts = {
	.owner = THIS_MODULE,
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.unlocked_ioctl = cow_ioctl_unlocked,
	.mmap = cow_mmap,
	.open = cow_open,
	.release = cow_release,
};

// Does not sleep.
int cow_open(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	atomic_inc(&users);
	return 0;
}

// May sleep (the last close).
int cow_release(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	if (atomic_dec_and_test(&users))
		cow_last_close();
	return 0;
}

/*
 * The agent is gone (ended or crashed): when it comes back it must not trust a record
 * stream with a hole in it, so every change-tracking range is marked as having missed
 * writes and the queued records are dropped. May sleep.
 */
void cow_last_close(void)
{
	clear_all_cts();
	safe_flush_changed_records();
}

// Does not sleep.
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	(void)file;
	(void)buf;
	(void)count;
	(void)ppos;
	return 0;
}

// Does not sleep.
ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	(void)file;
	(void)buf;
	(void)count;
	(void)ppos;
	return 0;
}

// Does not sleep.
__poll_t cow_poll(struct file *file, struct poll_table_struct *wait)
{
	(void)file;
	(void)wait;
	return 0;
}

// Does not sleep.
int cow_mmap(struct file *file, struct vm_area_struct *vma)
{
	(void)file;
	(void)vma;
	return 0;
}

// May sleep.
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cow_ioctl(NULL, file, cmd, arg);
}

/*
 * Records larger than a few dozen bytes are never placed on the stack: a handler copies
 * its record into a zeroed heap buffer (kzalloc of sizeof the record), works on that and
 * frees it before returning.
 *
 * May sleep.
 */
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)inode;
	(void)file;

	/*
	 * Codes are compared whole: a code that names a command's number with another size
	 * or direction is not that command.
	 */
	switch (cmd) {
	case IOCTL_START_VYK:
		return handle_ioctlStartVyk(arg);
	case IOCTL_GET_VERSION:
		return handle_ioctlGetVersion(arg);
	case IOCTL_GET_CHANGED_RECORDS:
		return handle_ioctlGetChangedRecords(arg);
	case IOCTL_GET_CHANGED_RECORDS_V2:
		return handle_ioctlGetChangedRecordsV2(arg);
	case IOCTL_UNBLOCK_CHANGE_RECORDS:
		return handle_ioctlUnblockChangeRecords(arg);
	case IOCTL_ERROR_CTS:
		return handle_ioctlErrorCTS(arg);
	case IOCTL_RUN_IO_THREAD:
		return handel_RunIOThread(arg);
	case IOCTL_START_VYK2:
		return handle_ioctlStartVyk2(arg);
	case IOCTL_STOP_VYK:
		return handle_ioctlStopVyk(arg);
	case IOCTL_THREAD_WAIT_TIMEOUT:
		return handle_ioctlThreadWaitTimeout(arg);
	case IOCTL_NO_THREAD_SHUTDOWN:
		return handle_ioctlNoThreadShutdown(arg);
	case IOCTL_SET_DEFAULT_REQUEST_FN:
		return handle_ioctlSetDefaultRequestFn(arg);
	case IOCTL_SET_COW_FILE:
		return handle_SetCowFile(arg);
	case IOCTL_GET_VYK_LIST:
		return handle_ioctlGetVykList(arg);
	case IOCTL_GET_VYK_LIST2:
		return handle_ioctlGetVykList2(arg);
	case IOCTL_GET_VYK_LIST_COUNT:
		return handle_ioctlGetVykListCount(arg);
	case IOCTL_GET_VYK_DEV:
		return handle_ioctlGetVykDev(arg);
	case IOCTL_GET_DEV_PATH:
		return handle_ioctlGetDevPath(arg);
	case IOCTL_GET_BACKING_FILE:
		return handle_ioctlGetBackingFile(arg);
	case IOCTL_GET_SESSION_ERROR:
		return handle_ioctlGetSessionError(arg);
	case IOCTL_LIST_LOKCS:
		return handle_ioctlListLokcs(arg);
	case IOCTL_UNLOAD:
		return handle_ioctlUnload(arg);
	default:
		break;
	}

	printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", VYK_NAME);
	return -1;
}

// The first start command is no longer served: its agent must be updated. Does not sleep.
int handle_ioctlStartVyk(unsigned long arg)
{
	(void)arg;
	printk(KERN_ERR "%s: ERROR: The vyk or tev-agent making this snapshot request is out of date. "
			"Please update to the latest version.\n",
	       VYK_NAME);
	return -255;
}

// Does not sleep.
void ioctl_get_version(struct version_info *vi)
{
	vi->major = VYK_VERSION_MAJOR;
	vi->minor = VYK_VERSION_MINOR;
	vi->maint = VYK_VERSION_MAINT;
	vi->build = VYK_VERSION_BUILD;
}

// Writes the 32-byte version record; the command's size field names only a pointer.
// May sleep.
int handle_ioctlGetVersion(unsigned long arg)
{
	struct version_info vi;

	memset(&vi, 0, sizeof(vi));
	ioctl_get_version(&vi);
	if (copy_to_user((void __user *)arg, &vi, sizeof(vi))) {
		printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", VYK_NAME);
		return -1;
	}
	return 0;
}

// The 24-byte record is small enough for the stack. May sleep (for the whole service).
int handel_RunIOThread(unsigned long arg)
{
	struct zt_thread_info ti;

	if (copy_from_user(&ti, (const void __user *)arg, sizeof(ti))) {
		printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", VYK_NAME);
		return 1;
	}
	runIOThread(ti);
	return 0;
}
