// User copies through process_vm_readv/process_vm_writev on the current task's process, one
// iovec per user page, so a fault stops the copy at a page edge and is never a crash.
#include <sys/uio.h>

#include "core_internal.h"
#include "platform/uaccess.h"

namespace {

const int batch_pages = 64;
const unsigned char zero_page[PAGE_SIZE] = {};

pid_t user_pid(void)
{
	struct process *proc = current->proc;
	return proc ? proc->os_pid : getpid();
}

// Copies n bytes between local `buf` and user `uaddr` (to user if `write`). For clear_user,
// `buf` is NULL and zeroes are written. Result: bytes not copied.
unsigned long user_copy(void *buf, unsigned long uaddr, unsigned long n, bool write)
{
	pid_t pid = user_pid();
	unsigned long done = 0;
	while (done < n) {
		struct iovec local[batch_pages];
		struct iovec remote[batch_pages];
		int cnt = 0;
		unsigned long batch = 0;
		while (cnt < batch_pages && done + batch < n) {
			unsigned long a = uaddr + done + batch;
			unsigned long len = PAGE_SIZE - (a & (PAGE_SIZE - 1));
			if (len > n - done - batch)
				len = n - done - batch;
			remote[cnt].iov_base = (void *)a;
			remote[cnt].iov_len = len;
			local[cnt].iov_base = buf ? (char *)buf + done + batch : (void *)zero_page;
			local[cnt].iov_len = len;
			cnt++;
			batch += len;
		}
		// The local side of clear_user reuses one zero page for every remote page.
		ssize_t r = write ? process_vm_writev(pid, local, cnt, remote, cnt, 0)
				  : process_vm_readv(pid, local, cnt, remote, cnt, 0);
		if (r <= 0)
			break;
		done += (unsigned long)r;
		if ((unsigned long)r < batch)
			break;
	}
	return n - done;
}

} // namespace

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	lockdep_check_sleep("copy_from_user", NULL, 0, CALLER_IP());
	if (!n)
		return 0;
	unsigned long left = user_copy(to, (unsigned long)from, n, false);
	// As the kernel does, the part not copied is zeroed, so no stale kernel data leaks on.
	if (left)
		memset((char *)to + (n - left), 0, left);
	return left;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	lockdep_check_sleep("copy_to_user", NULL, 0, CALLER_IP());
	if (!n)
		return 0;
	return user_copy(const_cast<void *>(from), (unsigned long)to, n, true);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	lockdep_check_sleep("clear_user", NULL, 0, CALLER_IP());
	if (!n)
		return 0;
	return user_copy(NULL, (unsigned long)to, n, true);
}
