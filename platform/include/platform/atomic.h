// Atomic integers with the kernel's names; plain structs, so zero-filled memory is a valid 0.
#pragma once

#include "platform/types.h"

// Wraps an int or a long in a struct so that the counter is reached through helpers built on the
// compiler's __atomic builtins, all sequentially consistent. The add, sub, inc and dec helpers
// that return a number give the new value, while atomic_xchg and atomic_cmpxchg give the previous
// one. The smp_* macros at the end order the memory accesses around them.
typedef struct { int counter; } atomic_t;
typedef struct { long counter; } atomic64_t;

#define ATOMIC_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_add(int i, atomic_t *v) { __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_sub(int i, atomic_t *v) { __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
// True just for the caller whose decrement reaches 0: when two threads drop a count of 2, one gets
// true.
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
// The store happened exactly when the result equals the `old` passed in: with counter 5, (5, 9)
// stores 9 and returns 5; with counter 7 it stores nothing and returns 7.
static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
	// A mismatch writes the current value into the local `old`. The `false` asks for the strong
	// form, since a spurious failure would look like success.
	__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

static inline long atomic64_read(const atomic64_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic64_set(atomic64_t *v, long i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline long atomic64_add_return(long i, atomic64_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_inc(atomic64_t *v) { atomic64_add_return(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_add_return(-1, v); }

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model fences: an atomic read-modify-write of one shared word
// orders the same way for it (and more strongly).
inline int __smp_fence_word;
#define smp_mb() ((void)__atomic_fetch_add(&__smp_fence_word, 0, __ATOMIC_SEQ_CST))
#define smp_rmb() smp_mb()
#define smp_wmb() smp_mb()
#else
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// Earlier loads stay ahead of later loads and stores.
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
// Earlier loads and stores stay ahead of later stores; pairs with smp_rmb on the reading side.
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#endif
