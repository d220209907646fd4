// The file layer's private view: how a struct file is made and released, what the platform
// keeps per file, and where a process keeps its descriptor table.
#pragma once

#include "platform/file.h"
#include "platform/task.h"

struct module;

// The platform's state of one struct file (file->f_platform).
struct file_priv {
	int host_fd = -1;              // files from fget of a real descriptor: the duplicate
	struct module *held = nullptr; // module reference taken at open, dropped at release
	struct inode inode = {};       // device-node files: their own inode
	bool opened = false;           // the open succeeded: release runs f_op->release
};

// A new file with one reference, no operations and its own inode. NULL when out of memory.
struct file *file_alloc(void);
// Frees a file whose open never completed (no release, no module reference).
void file_free(struct file *file);

// The process whose memory user addresses of the current task refer to (never NULL).
struct process *file_current_process(void);
// True when the user memory of proc is this OS process's memory, so user addresses can be
// handed to system calls directly.
bool file_process_is_self(const struct process *proc);

// The file behind a descriptor opened by sys_open in proc, with a reference; NULL if fd is
// not such a descriptor.
struct file *fdtable_get(struct process *proc, int fd);

// Opens the device node at path as the file of a new descriptor: 0 and *filep, or a
// negative error number.
int node_open(const char *path, int flags, struct file **filep);
// The operations registered for the character device dev, with a reference on their owner
// taken (try_module_get); NULL when none is registered or the owner is going away.
const struct file_operations *chrdev_get_fops(u32 dev);
