// Copies between kernel memory and the user memory of the current task's process.
// An unmapped or protected user address fails the copy cleanly: the result is the number
// of bytes not copied. May sleep (the lock checker fails a copy under a spin lock).
#pragma once

#include "platform/types.h"

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);

// 0 or -EFAULT.
#define get_user(x, ptr)                                                              \
	({                                                                            \
		__typeof__(*(ptr)) __gu_val;                                          \
		int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(__gu_val)) ? -EFAULT : 0; \
		if (!__gu_err)                                                        \
			(x) = __gu_val;                                               \
		__gu_err;                                                             \
	})
#define put_user(x, ptr)                                                              \
	({                                                                            \
		__typeof__(*(ptr)) __pu_val = (x);                                    \
		copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;       \
	})
