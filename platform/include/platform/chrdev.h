// Character-device majors: a registered range of minors of a major routes every open of a
// character node with a device number in that range to its file_operations.
#pragma once

#include "platform/file.h"
#include "platform/types.h"

#define CHRDEV_MAJOR_MAX 512

// Registers minors baseminor .. baseminor + count - 1 of major under name. major 0 picks a
// free major. Result: 0 (or the chosen major when major was 0); -EBUSY when a registered
// range overlaps, or no free major is left; -EINVAL for a major out of range or count 0.
// May sleep.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops);
// Minors 0 .. 255 of major.
static inline int register_chrdev(unsigned int major, const char *name,
				  const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}
// Removes the range registered with exactly these arguments; nothing when there is none.
// Files already open keep their operations. May sleep.
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name);
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}
