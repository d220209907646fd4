// Time: jiffies at HZ 1000, msleep, and the wall clock. Tests may raise the clock speed
// factor (host.h): jiffies, msleep and every time-out then run that many times faster.
#pragma once

#include <climits>
#include <time.h>

#include "platform/types.h"

#define HZ 1000
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)

unsigned long get_jiffies(void);
#define jiffies (get_jiffies())
static inline unsigned long msecs_to_jiffies(unsigned int m) { return m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)

void msleep(unsigned int msecs);                          // May sleep.
unsigned long msleep_interruptible(unsigned int msecs);   // ms left when a signal ended it
static inline void ssleep(unsigned int seconds) { msleep(seconds * 1000); }

typedef s64 time64_t;
struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

void ktime_get_real_ts64(struct timespec64 *ts);        // the wall clock
void ktime_get_coarse_real_ts64(struct timespec64 *ts); // the coarse wall clock
void getnstimeofday(struct timespec *ts);
void getnstimeofday64(struct timespec64 *ts);
struct timespec current_kernel_time(void);              // coarse wall clock
unsigned long get_seconds(void);                        // coarse wall clock, seconds
u64 ktime_get_ns(void);                                 // monotonic, nanoseconds
