// Benchmark of the block maps: random set/check/clear on a bitmap for a 4 TiB device with
// 4 KiB blocks (time per operation and memory held), and extent-map inserts and searches.
#include <chrono>
#include <cstdio>
#include <cstdlib>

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

int BenchBitmap()
{
	const unsigned long long kBits = (4ULL << 40) / 4096; // 4 TiB of 4 KiB blocks
	const unsigned long kOps = 10000000;
	struct host_mem_stats before = host_mem_stats();
	sp_bitmap *spbm = NULL;

	if (init_spbm(&spbm, kBits) != 0) {
		fprintf(stderr, "init_spbm failed\n");
		return 1;
	}
	struct host_mem_stats created = host_mem_stats();
	size_t table_bytes = (size_t)spbm->pages * sizeof(*spbm->pt);
	printf("bitmap: %llu bits, %u table entries, table %zu bytes (%.1f KiB), kvmalloc blocks +%ld, "
	       "pages +%ld at creation\n",
	       kBits, spbm->pages, table_bytes, table_bytes / 1024.0,
	       created.kvmalloc_blocks - before.kvmalloc_blocks, created.pages - before.pages);

	Rng rng{0x9E3779B97F4A7C15ULL};
	unsigned long sets = 0, checks = 0, clears = 0, bad = 0;
	auto start = Clock::now();
	for (unsigned long i = 0; i < kOps; i++) {
		u64 r = rng.Next();
		unsigned long long bit = (r >> 2) % kBits;
		int ret;
		switch (r & 3) {
		case 0:
		case 1:
			ret = spbm_set_bit(spbm, bit);
			sets++;
			bad += ret != 1;
			break;
		case 2:
			ret = spbm_check_bit(spbm, bit);
			checks++;
			bad += ret < 0;
			break;
		default:
			ret = spbm_unset_bit(spbm, bit);
			clears++;
			bad += ret != 1;
			break;
		}
	}
	auto end = Clock::now();

	unsigned long present = 0;
	for (u32 i = 0; i < spbm->pages; i++)
		present += spbm->pt[i] != NULL;
	struct host_mem_stats after = host_mem_stats();
	long held = after.pages - before.pages;
	printf("bitmap: %lu random ops (%lu set, %lu check, %lu clear) on one thread: %.1f ns/op "
	       "(target < 100)\n",
	       kOps, sets, checks, clears, NsPerOp(start, end, kOps));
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
	printf("bitmap: cleared %llu set bits; pages held afterwards: %ld (the spare)\n", cleared,
	       after.pages - before.pages);

	free_spbm(spbm);
	after = host_mem_stats();
	if (bad || after.pages != before.pages || after.kvmalloc_blocks != before.kvmalloc_blocks) {
		fprintf(stderr, "bitmap: unexpected results (%lu) or memory left after free\n", bad);
		return 1;
	}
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
