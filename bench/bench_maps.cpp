// Benchmark of the block maps: random set/check/clear on a bitmap for a 4 TiB device with
// 4 KiB blocks (time per operation and memory held), and extent-map inserts and searches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_util.h"
#include "chunk.h"
#include "platform/host.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsPerOp(Clock::time_point start, Clock::time_point end, unsigned long ops)
{
	return std::chrono::duration<double, std::nano>(end - start).count() / (double)ops;
}

// xorshift64*: cheap enough not to disturb a ~10 ns operation.
struct Rng {
	u64 s;
	u64 Next()
	{
		s ^= s >> 12;
		s ^= s << 25;
		s ^= s >> 27;
		return s * 2685821657736338717ULL;
	}
};

// The machine's dependent load latency from memory: a pointer chase through 128 MiB in
// random order, the size of the bit pages of the uniform run. Uniform operations miss on
// their bit page about once each; the processor can overlap consecutive misses only as
// far as the instructions of one operation (most of them the lock's) leave it room.
double MemoryLatencyNs()
{
	const size_t kLines = (128UL << 20) / 64;
	char *mem = (char *)aligned_alloc(64, kLines * 64);
	size_t *order = (size_t *)malloc(kLines * sizeof(size_t));
	if (!mem || !order)
		return 0;
	Rng rng{42};
	for (size_t i = 0; i < kLines; i++)
		order[i] = i;
	for (size_t i = kLines - 1; i > 0; i--) {
		size_t j = rng.Next() % (i + 1);
		size_t t = order[i];
		order[i] = order[j];
		order[j] = t;
	}
	for (size_t i = 0; i < kLines; i++)
		*(void **)(mem + order[i] * 64) = mem + order[(i + 1) % kLines] * 64;
	void *p = mem + order[0] * 64;
	const long kLoads = 2000000;
	auto start = Clock::now();
	for (long i = 0; i < kLoads; i++)
		p = *(void **)p;
	auto end = Clock::now();
	void *volatile sink = p; // keeps the chase
	(void)sink;
	free(order);
	free(mem);
	return NsPerOp(start, end, kLoads);
}

struct OpCounts {
	unsigned long sets, checks, clears, bad;
};

// `ops` random operations on bits [0, range): half sets, a quarter checks, a quarter clears.
double RandomOps(sp_bitmap *spbm, unsigned long ops, unsigned long long range, u64 seed, OpCounts *c)
{
	Rng rng{seed};
	auto start = Clock::now();
	for (unsigned long i = 0; i < ops; i++) {
		u64 r = rng.Next();
		unsigned long long bit = (r >> 2) % range;
		int ret;
		switch (r & 3) {
		case 0:
		case 1:
			ret = spbm_set_bit(spbm, bit);
			c->sets++;
			c->bad += ret != 1;
			break;
		case 2:
			ret = spbm_check_bit(spbm, bit);
			c->checks++;
			c->bad += ret < 0;
			break;
		default:
			ret = spbm_unset_bit(spbm, bit);
			c->clears++;
			c->bad += ret != 1;
			break;
		}
	}
	return NsPerOp(start, Clock::now(), ops);
}

// The middle of n figures (n odd); sorts them.
double Median(double *v, int n)
{
	std::sort(v, v + n);
	return v[n / 2];
}

const unsigned long long kBits = (4ULL << 40) / 4096; // 4 TiB of 4 KiB blocks
const unsigned long long kHotBits = 64ULL * 32768;      // 64 bit pages: 8 GiB of the device
const unsigned long kOps = 10000000;

// Figures of one pass over a fresh bitmap.
struct BitmapPass {
	double latency_ns, hot_ns, uniform_ns;
	OpCounts uniform;
};

// One pass: the memory probe, then a fresh bitmap with the clustered and the uniform run,
// every set bit cleared again and the bitmap freed. `verbose` prints the memory figures.
int RunBitmapPass(BitmapPass *p, int pass, bool verbose)
{
	struct host_mem_stats before = host_mem_stats();
	sp_bitmap *spbm = NULL;

	p->latency_ns = MemoryLatencyNs();
	if (init_spbm(&spbm, kBits) != 0) {
		fprintf(stderr, "init_spbm failed\n");
		return 1;
	}
	struct host_mem_stats created = host_mem_stats();
	size_t table_bytes = (size_t)spbm->pages * sizeof(*spbm->pt);
	if (verbose)
		printf("bitmap: %llu bits, %u table entries, table %zu bytes (%.1f KiB), kvmalloc blocks +%ld, "
		       "pages +%ld at creation\n",
		       kBits, spbm->pages, table_bytes, table_bytes / 1024.0,
		       created.kvmalloc_blocks - before.kvmalloc_blocks, created.pages - before.pages);

	// Writes clustered on a few ranges, the common case: the pages stay in the CPU cache.
	OpCounts hot = {};
	p->hot_ns = RandomOps(spbm, kOps, kHotBits, 7 + pass, &hot);

	// Uniform over the whole device: every page in use, each operation a cold page.
	p->uniform = {};
	p->uniform_ns = RandomOps(spbm, kOps, kBits, 0x9E3779B97F4A7C15ULL + pass, &p->uniform);
	unsigned long bad = p->uniform.bad + hot.bad;

	unsigned long present = 0;
	for (u32 i = 0; i < spbm->pages; i++)
		present += spbm->pt[i] != NULL;
	struct host_mem_stats after = host_mem_stats();
	long held = after.pages - before.pages;
	if (verbose)
		printf("bitmap: memory held: table %zu bytes + %ld pages (%.1f MiB): %lu bit pages in the "
		       "table + %d spare (at most 1)\n",
		       table_bytes, held, held * 4096 / 1048576.0, present, spbm->cache ? 1 : 0);

	// Clearing every set bit gives all bit pages back but one spare. The set bits are
	// found by reading the pages directly; the copy keeps the scan off the live pages.
	static unsigned char data[4096];
	unsigned long long cleared = 0;
	for (u32 i = 0; i < spbm->pages; i++) {
		if (!spbm->pt[i])
			continue;
		memcpy(data, page_address(spbm->pt[i]), sizeof(data));
		for (unsigned int byte = 0; byte < sizeof(data); byte++) {
			for (unsigned int b = 0; data[byte] && b < 8; b++) {
				if (data[byte] & (1u << b)) {
					bad += spbm_unset_bit(spbm, (unsigned long long)i * spbm->div +
								       byte * 8 + b) != 1;
					cleared++;
				}
			}
		}
	}
	after = host_mem_stats();
	long left = after.pages - before.pages;
	if (verbose)
		printf("bitmap: cleared %llu set bits; pages held afterwards: %ld (the spare)\n", cleared, left);

	free_spbm(spbm);
	after = host_mem_stats();
	if (bad || after.pages != before.pages ||
	    after.kvmalloc_blocks != before.kvmalloc_blocks) {
		fprintf(stderr, "bitmap: unexpected results (%lu) or memory left after free\n", bad);
		return 1;
	}
	return 0;
}

// Random set/check/clear on a bitmap for a 4 TiB device, in several passes on fresh bitmaps:
// the machine is shared and noisy, so each figure is the median of the passes.
int BenchBitmap()
{
	const int kPasses = 5;
	BitmapPass p[kPasses];
	double lat[kPasses], hot[kPasses], uni[kPasses];

	for (int i = 0; i < kPasses; i++) {
		if (RunBitmapPass(&p[i], i, i == 0))
			return 1;
		lat[i] = p[i].latency_ns;
		hot[i] = p[i].hot_ns;
		uni[i] = p[i].uniform_ns;
		printf("bitmap: pass %d: dependent load %.1f ns, clustered %.1f ns/op, uniform %.1f ns/op\n",
		       i + 1, lat[i], hot[i], uni[i]);
	}
	const OpCounts &c = p[0].uniform;
	printf("machine: dependent load from memory %.1f ns (median of %d)\n", Median(lat, kPasses), kPasses);
	printf("bitmap: %lu random ops within the first %llu bits (64 pages) on one thread: "
	       "%.1f ns/op (median of %d)\n",
	       kOps, kHotBits, Median(hot, kPasses), kPasses);
	printf("bitmap: %lu random ops over all %llu bits (%lu set, %lu check, %lu clear in pass 1) on "
	       "one thread: %.1f ns/op (median of %d, target < 100)\n",
	       kOps, kBits, c.sets, c.checks, c.clears, Median(uni, kPasses), kPasses);
	char what[200];
	snprintf(what, sizeof(what),
		 "bitmap random set/check/clear over a 4 TiB device with 4 KiB blocks, 1 thread (a dependent "
		 "load from memory takes %.0f ns)",
		 Median(lat, kPasses));
	bench::FigureBelow(what, Median(uni, kPasses), 100, " ns/op");
	return 0;
}

int BenchExtentMap()
{
	const unsigned long kNodes = 1000000;
	extent_map *em = NULL;

	if (!extent_init_slabs() || !init_extent_map(&em)) {
		fprintf(stderr, "extent map set-up failed\n");
		return 1;
	}
	// Distinct keys in scattered order: an odd multiplier is a bijection on 64 bits.
	auto key_of = [](unsigned long i) { return (unsigned long long)i * 0x9E3779B97F4A7C15ULL; };

	auto start = Clock::now();
	for (unsigned long i = 0; i < kNodes; i++) {
		if (!extent_add(em, key_of(i), i)) {
			fprintf(stderr, "extent_add failed at %lu\n", i);
			return 1;
		}
	}
	auto mid = Clock::now();
	unsigned long missing = 0;
	for (unsigned long i = 0; i < kNodes; i++) {
		unsigned long j = (i * 7919) % kNodes;
		extent_node *en = extent_search(em, key_of(j));
		missing += !en || en->value != j;
	}
	auto end = Clock::now();
	printf("extent map: %lu inserts %.1f ns/op, %lu searches %.1f ns/op, cache objects %ld\n",
	       kNodes, NsPerOp(start, mid, kNodes), kNodes, NsPerOp(mid, end, kNodes),
	       host_cache_objects("zt_extent_node"));

	free_extent_map(em);
	long left = host_cache_objects("zt_extent_node");
	extent_destory_slabs();
	if (missing || left) {
		fprintf(stderr, "extent map: %lu searches failed, %ld nodes left\n", missing, left);
		return 1;
	}
	return 0;
}

} // namespace

int main()
{
	host_boot();
	int rc = BenchBitmap();
	if (!rc)
		rc = BenchExtentMap();
	return rc;
}
