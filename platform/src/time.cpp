// The clock: jiffies from the monotonic clock scaled by the speed factor (continuous across
// changes of the factor), and the real wall clock in its precise and coarse forms.
#include <mutex>
#include <vector>

#include "core_internal.h"
#include "platform/host.h"
#include "platform/time.h"

namespace {

// jiffies(t) = base_jiffies + (t - base_host_ns) * factor / 1e6, re-anchored on each change.
struct clock_anchor {
	s64 base_host_ns;
	double base_jiffies; // fractional, so a speed-up keeps sub-jiffy progress
	double factor;
};

// Start near the 32-bit wrap, as the kernel does, so wrap-unsafe comparisons show up.
const double initial_jiffies = (double)(u32)(-300 * HZ);

std::mutex anchor_mu;
std::atomic<const clock_anchor *> anchor{nullptr};
// Every anchor ever made: readers may still use a replaced one. A test changes the speed
// a few times, so this stays small.
std::vector<const clock_anchor *> &all_anchors()
{
	static auto *v = new std::vector<const clock_anchor *>();
	return *v;
}

s64 host_now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (s64)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

const clock_anchor *current_anchor(void)
{
	const clock_anchor *a = anchor.load(std::memory_order_acquire);
	if (likely(a))
		return a;
	std::lock_guard<std::mutex> g(anchor_mu);
	a = anchor.load();
	if (!a) {
		a = new clock_anchor{host_now_ns(), initial_jiffies, 1.0};
		all_anchors().push_back(a);
		anchor.store(a, std::memory_order_release);
	}
	return a;
}

double jiffies_at(const clock_anchor *a, s64 now)
{
	return a->base_jiffies + (double)(now - a->base_host_ns) * a->factor / 1e6;
}

} // namespace

void core_clock_init(void)
{
	current_anchor();
}

unsigned long get_jiffies(void)
{
	const clock_anchor *a = current_anchor();
	return (unsigned long)(u64)jiffies_at(a, host_now_ns());
}

std::chrono::nanoseconds core_jiffies_to_host(long j)
{
	double factor = current_anchor()->factor;
	double ns = (double)j * 1e6 / factor;
	if (ns > 1e18) // about 30 years: long enough, and no overflow
		ns = 1e18;
	return std::chrono::nanoseconds((s64)ns + 1);
}

void host_set_clock_speed(double factor)
{
	if (!(factor > 0))
		factor = 1.0;
	std::lock_guard<std::mutex> g(anchor_mu);
	const clock_anchor *old = current_anchor();
	if (old->factor == factor)
		return;
	s64 now = host_now_ns();
	const clock_anchor *a = new clock_anchor{now, jiffies_at(old, now), factor};
	all_anchors().push_back(a);
	anchor.store(a, std::memory_order_release);
}

double host_clock_speed(void)
{
	return current_anchor()->factor;
}

u64 ktime_get_ns(void)
{
	return (u64)host_now_ns();
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	ts->tv_sec = t.tv_sec;
	ts->tv_nsec = t.tv_nsec;
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME_COARSE, &t);
	ts->tv_sec = t.tv_sec;
	ts->tv_nsec = t.tv_nsec;
}

void getnstimeofday(struct timespec *ts)
{
	clock_gettime(CLOCK_REALTIME, ts);
}

void getnstimeofday64(struct timespec64 *ts)
{
	ktime_get_real_ts64(ts);
}

struct timespec current_kernel_time(void)
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME_COARSE, &t);
	return t;
}

unsigned long get_seconds(void)
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME_COARSE, &t);
	return (unsigned long)t.tv_sec;
}
