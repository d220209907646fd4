// Helpers the benchmarks share: the cores this process may run on, medians, time-bounded
// runs, and the one-line form of a figure that `make bench` gathers into its table.
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

// Cores the process may run on (taskset narrows this; nproc counts the same).
inline int Cores()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set))
		return (int)sysconf(_SC_NPROCESSORS_ONLN);
	return CPU_COUNT(&set);
}

inline double Median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds a single timed run lasts: BENCH_SLICE_MS from the environment, else `ms`.
inline double SliceSeconds(double ms)
{
	const char *e = getenv("BENCH_SLICE_MS");
	if (e && atof(e) > 0)
		ms = atof(e);
	return ms / 1000.0;
}

// Runs of each measurement whose median counts: BENCH_RUNS, else `n` (odd, at least 1).
inline int Runs(int n)
{
	const char *e = getenv("BENCH_RUNS");
	if (e && atoi(e) > 0)
		n = atoi(e);
	return n;
}

// Decimals a figure is printed with: two, or as many more (up to four) as it takes for a
// value that differs from its target not to read as the target (0.797 is "0.797", not
// "0.80", beside "target >= 0.80: NOT met").
inline int FigureDecimals(double value, double target)
{
	int d = 2;
	char v[64], t[64];
	for (; d < 4 && value != target; d++) {
		snprintf(v, sizeof(v), "%.*f", d, value);
		snprintf(t, sizeof(t), "%.*f", d, target);
		if (std::string(v) != t)
			break;
	}
	return d;
}

// A figure with a lower bound (ratios, rates): "figure: <what>: <value> (target >= T: met)".
inline void FigureAtLeast(const std::string &what, double value, double target, const char *unit = "")
{
	printf("figure: %s, %d cores: %.*f%s (target >= %.2f: %s)\n", what.c_str(), Cores(),
	       FigureDecimals(value, target), value, unit, target, value >= target ? "met" : "NOT met");
}

// A figure with an upper bound (times, memory).
inline void FigureBelow(const std::string &what, double value, double target, const char *unit = "",
			bool inclusive = false)
{
	bool met = inclusive ? value <= target : value < target;
	printf("figure: %s, %d cores: %.*f%s (target %s %.2f%s: %s)\n", what.c_str(), Cores(),
	       FigureDecimals(value, target), value, unit, inclusive ? "<=" : "<", target, unit, met ? "met" : "NOT met");
}

// A figure that is measured and reported, with no target of its own.
inline void FigureInfo(const std::string &what, double value, const char *unit = "")
{
	printf("figure: %s, %d cores: %.2f%s (no target)\n", what.c_str(), Cores(), value, unit);
}

// A directory on a real disk: TMPDIR or /tmp unless that is a memory file system, else the
// current directory.
inline std::string WorkDir()
{
	const char *base = getenv("TMPDIR");
	if (!base)
		base = "/tmp";
	struct statfs st;
	if (statfs(base, &st) == 0 && st.f_type == 0x01021994 /* tmpfs */)
		base = ".";
	std::string tmpl = std::string(base) + "/vyk-bench-XXXXXX";
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back(0);
	if (!mkdtemp(buf.data()))
		return std::string(".");
	return std::string(buf.data());
}

// Boots the platform and loads the driver with its control device node in place; false,
// said on stderr, when either fails.
inline bool LoadDriver()
{
	host_boot();
	if (host_mknod("/dev/vykdriver", S_IFCHR, MKDEV(120, 0)) != 0 || host_load_module("vykdriver") != 0) {
		fprintf(stderr, "could not load the driver\n");
		return false;
	}
	return true;
}

} // namespace bench
