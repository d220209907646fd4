// Tests of the block maps: the sparse bitmap (page table size, bit layout, per-page counts,
// the spare page, range and allocation failures) and the extent map with its node cache.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyktest.h"

#include "chunk.h"
#include "cow.h"
#include "platform/chrdev.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/rbtree.h"
#include "platform/sync.h"

namespace {

const int kErr = 3;

long PagesNow() { return host_mem_stats().pages; }

// Pages the bitmap holds: those in the table plus the spare.
long HeldPages(const sp_bitmap *spbm)
{
	long n = spbm->cache ? 1 : 0;
	for (u32 i = 0; i < spbm->pages; i++)
		n += spbm->pt[i] != NULL;
	return n;
}

unsigned long Count(const sp_bitmap *spbm, u32 pgnr) { return page_private(spbm->pt[pgnr]); }

const unsigned char *Data(const sp_bitmap *spbm, u32 pgnr)
{
	return (const unsigned char *)page_address(spbm->pt[pgnr]);
}

std::string OutOfRange(unsigned long long bit, unsigned long long bits)
{
	return "vyk: ERROR: SET BIT OUT OF RANGE " + std::to_string(bit) + " >=  " + std::to_string(bits);
}

bool SameMemory(const struct host_mem_stats &a, const struct host_mem_stats &b)
{
	return a.kmalloc_objects == b.kmalloc_objects && a.kvmalloc_blocks == b.kvmalloc_blocks &&
	       a.pages == b.pages && a.cache_objects == b.cache_objects;
}

class SpbmTest : public PlatformTest {
protected:
	void TearDown() override
	{
		free_spbm(spbm_);
		spbm_ = nullptr;
		PlatformTest::TearDown();
	}
	sp_bitmap *Make(unsigned long long bits)
	{
		EXPECT_EQ(0, init_spbm(&spbm_, bits));
		return spbm_;
	}
	sp_bitmap *spbm_ = nullptr;
};

/* ---- sparse bitmap ---- */

struct SizeCase {
	unsigned long long bits;
	u32 pages;
	u32 last_page; // page of bit bits - 1
};

// Table size is bits / 32768 + 1, one entry more than needed on a multiple of 32768;
// the last valid bit sits in its page, the first invalid one is refused everywhere.
TEST_F(SpbmTest, TableSizeAndRangeBoundaries)
{
	const SizeCase cases[] = {
		{0, 1, 0}, {1, 1, 0}, {32767, 1, 0}, {32768, 2, 0}, {32769, 2, 1}, {65536, 3, 1},
	};
	for (const SizeCase &c : cases) {
		SCOPED_TRACE("bits " + std::to_string(c.bits));
		struct host_mem_stats before = host_mem_stats();
		sp_bitmap *spbm = nullptr;
		ASSERT_EQ(0, init_spbm(&spbm, c.bits));
		EXPECT_EQ(c.pages, spbm->pages);
		EXPECT_EQ(32768u, spbm->div);
		EXPECT_EQ(c.bits, spbm->bits);
		EXPECT_EQ(nullptr, spbm->cache);
		for (u32 i = 0; i < spbm->pages; i++)
			EXPECT_EQ(nullptr, spbm->pt[i]);
		EXPECT_EQ(before.pages, PagesNow()) << "no bit page at creation";
		EXPECT_EQ(before.kvmalloc_blocks + 1, host_mem_stats().kvmalloc_blocks);

		if (c.bits > 0) {
			EXPECT_EQ(1, spbm_set_bit(spbm, c.bits - 1));
			EXPECT_EQ(1, spbm_check_bit(spbm, c.bits - 1));
			EXPECT_NE(nullptr, spbm->pt[c.last_page]);
			EXPECT_EQ(1u, page_private(spbm->pt[c.last_page]));
		}
		LogClear();
		EXPECT_EQ(-1, spbm_set_bit(spbm, c.bits));
		EXPECT_EQ(-1, spbm_unset_bit(spbm, c.bits));
		EXPECT_EQ(-1, spbm_check_bit(spbm, c.bits));
		EXPECT_EQ(-1, spbm_check_bit(spbm, ~0ULL));
		EXPECT_EQ(3, LogCount(kErr, OutOfRange(c.bits, c.bits))) << LogDump();
		EXPECT_EQ(1, LogCount(kErr, OutOfRange(~0ULL, c.bits))) << LogDump();
		if (c.bits == 0 || c.bits / 32768 != c.last_page) {
			EXPECT_EQ(nullptr, spbm->pt[c.bits / 32768]) << "a refused set leaves no page";
		}

		free_spbm(spbm);
		EXPECT_TRUE(SameMemory(before, host_mem_stats()));
	}
}

// Bit b is bit b % 8 of byte (b % 32768) / 8 of page b / 32768, least significant first;
// each page counts its set bits in its private word.
TEST_F(SpbmTest, BitLayoutAndCounts)
{
	sp_bitmap *spbm = Make(3 * 32768);
	for (unsigned long long b : {0ULL, 7ULL, 8ULL, 32767ULL, 32768ULL, 98303ULL})
		ASSERT_EQ(1, spbm_set_bit(spbm, b));

	const unsigned char *p0 = Data(spbm, 0);
	EXPECT_EQ(0x81, p0[0]);
	EXPECT_EQ(0x01, p0[1]);
	EXPECT_EQ(0x80, p0[4095]);
	EXPECT_EQ(0x01, Data(spbm, 1)[0]);
	EXPECT_EQ(0x80, Data(spbm, 2)[4095]);
	EXPECT_EQ(4u, Count(spbm, 0));
	EXPECT_EQ(1u, Count(spbm, 1));
	EXPECT_EQ(1u, Count(spbm, 2));

	for (unsigned long long b : {1ULL, 6ULL, 9ULL, 32766ULL, 32769ULL, 98302ULL})
		EXPECT_EQ(0, spbm_check_bit(spbm, b)) << b;
	for (unsigned long long b : {0ULL, 7ULL, 8ULL, 32767ULL, 32768ULL, 98303ULL})
		EXPECT_EQ(1, spbm_check_bit(spbm, b)) << b;

	// Setting a set bit or clearing a clear one leaves the count alone.
	EXPECT_EQ(1, spbm_set_bit(spbm, 7));
	EXPECT_EQ(1, spbm_unset_bit(spbm, 1));
	EXPECT_EQ(4u, Count(spbm, 0));
	EXPECT_EQ(1, spbm_unset_bit(spbm, 7));
	EXPECT_EQ(3u, Count(spbm, 0));
	EXPECT_EQ(0x01, p0[0]);
}

// One page per range in use plus at most one spare: an emptied page becomes the spare,
// the spare serves the next new range without an allocation, and an emptied page is
// freed when a spare is already held.
TEST_F(SpbmTest, SparePageLifecycle)
{
	sp_bitmap *spbm = Make(4 * 32768);
	long base = PagesNow();

	// First set: a page is allocated and goes into the table.
	ASSERT_EQ(1, spbm_set_bit(spbm, 10));
	EXPECT_EQ(base + 1, PagesNow());
	EXPECT_EQ(nullptr, spbm->cache);
	// Setting twice keeps the count at 1; every set is supplied a page, so the second
	// one leaves a spare behind.
	ASSERT_EQ(1, spbm_set_bit(spbm, 10));
	EXPECT_EQ(1u, Count(spbm, 0));
	EXPECT_NE(nullptr, spbm->cache);
	EXPECT_EQ(base + 2, PagesNow());

	// The spare serves a new range: no allocation may happen.
	struct page *spare = spbm->cache;
	host_fail_alloc(1, nullptr, nullptr);
	ASSERT_EQ(1, spbm_set_bit(spbm, 32768 + 5));
	EXPECT_FALSE(host_fail_alloc_fired());
	host_fail_alloc_disarm();
	EXPECT_EQ(spare, spbm->pt[1]);
	EXPECT_EQ(nullptr, spbm->cache);
	EXPECT_EQ(base + 2, PagesNow());

	// One clear empties page 0: it leaves the table and becomes the spare.
	struct page *page0 = spbm->pt[0];
	ASSERT_EQ(1, spbm_unset_bit(spbm, 10));
	EXPECT_EQ(nullptr, spbm->pt[0]);
	EXPECT_EQ(page0, spbm->cache);
	EXPECT_EQ(0, spbm_check_bit(spbm, 10));
	EXPECT_EQ(base + 2, PagesNow());

	// Emptying page 1 while a spare is held frees it.
	ASSERT_EQ(1, spbm_unset_bit(spbm, 32768 + 5));
	EXPECT_EQ(nullptr, spbm->pt[1]);
	EXPECT_EQ(page0, spbm->cache);
	EXPECT_EQ(base + 1, PagesNow());

	// The reused spare starts clean: only the new bit is set, count 1.
	ASSERT_EQ(1, spbm_set_bit(spbm, 3 * 32768 + 1));
	EXPECT_EQ(page0, spbm->pt[3]);
	EXPECT_EQ(1u, Count(spbm, 3));
	EXPECT_EQ(0x02, Data(spbm, 3)[0]);
	EXPECT_LE(HeldPages(spbm), (long)spbm->pages + 1);
}

// Clearing never allocates: an absent page stays absent, a clear bit stays clear.
TEST_F(SpbmTest, ClearNeverAllocates)
{
	sp_bitmap *spbm = Make(65536);
	long base = PagesNow();
	host_fail_alloc(1, nullptr, nullptr);
	EXPECT_EQ(1, spbm_unset_bit(spbm, 40000));
	EXPECT_FALSE(host_fail_alloc_fired());
	host_fail_alloc_disarm();
	EXPECT_EQ(nullptr, spbm->pt[1]);
	EXPECT_EQ(nullptr, spbm->cache);
	EXPECT_EQ(base, PagesNow());
}

// A set that finds no spare and cannot get a page fails with its message and leaves the
// bit clear and the bitmap unchanged; the next set succeeds.
TEST_F(SpbmTest, SetWithoutPageFails)
{
	sp_bitmap *spbm = Make(65536);
	long base = PagesNow();
	host_fail_alloc(1, "_spbm_set_bit", nullptr);
	EXPECT_EQ(0, spbm_set_bit(spbm, 100));
	EXPECT_TRUE(host_fail_alloc_fired());
	EXPECT_LOG(kErr, "vyk: ERROR: SET BIT ALLOC PAGE FAILURE");
	EXPECT_EQ(0, spbm_check_bit(spbm, 100));
	EXPECT_EQ(nullptr, spbm->pt[0]);
	EXPECT_EQ(nullptr, spbm->cache);
	EXPECT_EQ(base, PagesNow());

	EXPECT_EQ(1, spbm_set_bit(spbm, 100));
	EXPECT_EQ(1, spbm_check_bit(spbm, 100));
}

// A page whose address cannot be obtained: set and clear fail with both messages and
// change nothing, a test reads 0 with its own message. A spare without an address is
// not put into the table.
TEST_F(SpbmTest, PageAddressFailure)
{
	sp_bitmap *spbm = Make(65536);
	ASSERT_EQ(1, spbm_set_bit(spbm, 3));
	ASSERT_EQ(1, spbm_set_bit(spbm, 3)); // leaves a spare
	struct page *page0 = spbm->pt[0];
	struct page *spare = spbm->cache;
	ASSERT_NE(nullptr, spare);

	void *addr0 = page0->virtual_;
	page0->virtual_ = nullptr;
	LogClear();
	EXPECT_EQ(0, spbm_set_bit(spbm, 4));
	EXPECT_EQ(0, spbm_unset_bit(spbm, 3));
	EXPECT_EQ(0, spbm_check_bit(spbm, 3));
	EXPECT_EQ(2, LogCount(kErr, "vyk: ERROR: page_address has failed us!"));
	EXPECT_EQ(2, LogCount(kErr, "vyk: ERROR: SET BIT HAD ERROR!"));
	EXPECT_EQ(1, LogCount(kErr, "vyk: ERROR: FAILED TO GET PAGE PTR!"));
	page0->virtual_ = addr0;
	EXPECT_EQ(1u, Count(spbm, 0));
	EXPECT_EQ(0x08, Data(spbm, 0)[0]);
	EXPECT_EQ(spare, spbm->cache);

	void *addr1 = spare->virtual_;
	spare->virtual_ = nullptr;
	EXPECT_EQ(0, spbm_set_bit(spbm, 32768));
	spare->virtual_ = addr1;
	EXPECT_EQ(nullptr, spbm->pt[1]) << "a page without address must not join the table";
	EXPECT_EQ(spare, spbm->cache);
	EXPECT_EQ(1, spbm_set_bit(spbm, 32768));
	EXPECT_EQ(spare, spbm->pt[1]);
	EXPECT_EQ(1u, Count(spbm, 1));
}

// A set from completion context that must allocate does so without sleeping (the lock
// checker fails the test otherwise) and without holding the lock.
TEST_F(SpbmTest, SetFromCompletionContext)
{
	sp_bitmap *spbm = Make(4 * 32768);
	irq_enter();
	for (unsigned long long b = 0; b < 4 * 32768; b += 32768)
		EXPECT_EQ(1, spbm_set_bit(spbm, b + 1));
	EXPECT_EQ(1, spbm_check_bit(spbm, 1));
	EXPECT_EQ(1, spbm_unset_bit(spbm, 1));
	irq_exit();
	EXPECT_EQ(0, spbm_check_bit(spbm, 1));
	EXPECT_EQ(1, spbm_check_bit(spbm, 3 * 32768 + 1));
}

// Every failing allocation of creation gives 1 and leaves nothing; creation itself needs
// no bit page.
TEST_F(SpbmTest, CreationAllocationSweep)
{
	const unsigned long long sizes[] = {0, 65536, 1ULL << 30};
	for (unsigned long long bits : sizes) {
		SCOPED_TRACE("bits " + std::to_string(bits));
		for (unsigned long n = 1;; n++) {
			ASSERT_LT(n, 10u) << "creation keeps failing";
			struct host_mem_stats before = host_mem_stats();
			sp_bitmap *spbm = (sp_bitmap *)0x1;
			host_fail_alloc(n, nullptr, nullptr);
			int ret = init_spbm(&spbm, bits);
			bool fired = host_fail_alloc_fired();
			host_fail_alloc_disarm();
			if (!fired) {
				ASSERT_EQ(0, ret);
				EXPECT_EQ(before.pages, PagesNow());
				free_spbm(spbm);
				EXPECT_TRUE(SameMemory(before, host_mem_stats()));
				break;
			}
			EXPECT_EQ(1, ret) << "failure " << n;
			EXPECT_EQ((sp_bitmap *)0x1, spbm) << "failure " << n;
			EXPECT_TRUE(SameMemory(before, host_mem_stats())) << "failure " << n;
		}
	}
}

// Each allocation of a run of sets and clears over several ranges may fail: a failed set
// answers 0 with its message and leaves its bit clear, every other result stands, and
// freeing the bitmap gives everything back.
TEST_F(SpbmTest, UseAllocationSweep)
{
	struct Op {
		int set;
		unsigned long long bit;
	};
	const Op ops[] = {
		{1, 5}, {1, 5}, {1, 40000}, {0, 5}, {1, 70000}, {1, 6}, {0, 40000}, {0, 70000}, {1, 100000},
	};
	for (unsigned long n = 1;; n++) {
		ASSERT_LT(n, 20u) << "the run keeps failing";
		struct host_mem_stats before = host_mem_stats();
		sp_bitmap *spbm = nullptr;
		ASSERT_EQ(0, init_spbm(&spbm, 4 * 32768));
		LogClear();
		host_fail_alloc(n, nullptr, nullptr);
		std::vector<int> results;
		for (const Op &op : ops)
			results.push_back(op.set ? spbm_set_bit(spbm, op.bit) : spbm_unset_bit(spbm, op.bit));
		bool fired = host_fail_alloc_fired();
		host_fail_alloc_disarm();

		// Replay on a plain model: a failed set changes nothing.
		std::vector<char> model(4 * 32768);
		int failures = 0;
		for (size_t i = 0; i < ARRAY_SIZE(ops); i++) {
			SCOPED_TRACE("failure " + std::to_string(n) + ", op " + std::to_string(i));
			if (!ops[i].set) {
				EXPECT_EQ(1, results[i]);
				model[ops[i].bit] = false;
			} else if (results[i] == 0) {
				failures++;
			} else {
				EXPECT_EQ(1, results[i]);
				model[ops[i].bit] = true;
			}
		}
		EXPECT_EQ(fired ? 1 : 0, failures) << "failure " << n;
		EXPECT_EQ(failures, LogCount(kErr, "vyk: ERROR: SET BIT ALLOC PAGE FAILURE"));
		for (const Op &op : ops)
			EXPECT_EQ(model[op.bit] ? 1 : 0, spbm_check_bit(spbm, op.bit)) << "failure " << n << " bit " << op.bit;
		for (u32 i = 0; i < spbm->pages; i++) {
			if (!spbm->pt[i])
				continue;
			unsigned long set = 0;
			for (unsigned long long b = i * 32768ULL; b < (i + 1) * 32768ULL && b < spbm->bits; b++)
				set += model[b];
			EXPECT_EQ(set, Count(spbm, i)) << "page " << i;
			EXPECT_GE(set, 1u) << "an empty page stayed in the table";
		}
		EXPECT_LE(HeldPages(spbm), (long)spbm->pages + 1);
		free_spbm(spbm);
		EXPECT_TRUE(SameMemory(before, host_mem_stats())) << "failure " << n;
		if (!fired)
			break;
	}
}

// A bit range whose table would need more than 2^32 - 1 entries is refused, not wrapped.
TEST_F(SpbmTest, RangeBeyondTableIndexRefused)
{
	struct host_mem_stats before = host_mem_stats();
	sp_bitmap *spbm = (sp_bitmap *)0x1;
	EXPECT_EQ(1, init_spbm(&spbm, 0xFFFFFFFFULL << 15));
	EXPECT_EQ(1, init_spbm(&spbm, ~0ULL));
	EXPECT_EQ((sp_bitmap *)0x1, spbm);
	EXPECT_TRUE(SameMemory(before, host_mem_stats()));
}

// The window operations the write hook uses: one window read or set across a page
// boundary and at the end of the bitmap, as the single-bit calls would answer; a set that
// gets no page for a new range keeps the bits set before it.
TEST_F(SpbmTest, WindowsAcrossPagesAndEnd)
{
	const unsigned long long bits = 2 * SPBM_PAGE_BITS + 10;
	sp_bitmap *spbm = Make(bits);
	const unsigned long long first = SPBM_PAGE_BITS - 32;
	const u64 mask = (1ULL << 0) | (1ULL << 31) | (1ULL << 32) | (1ULL << 63);

	EXPECT_EQ(0u, spbm_get_bits(spbm, first, 64));
	EXPECT_EQ(mask, spbm_set_bits(spbm, first, mask));
	EXPECT_EQ(mask, spbm_set_bits(spbm, first, mask)) << "setting set bits again";
	for (unsigned int i = 0; i < 64; i++)
		EXPECT_EQ((mask >> i) & 1, (u64)spbm_check_bit(spbm, first + i)) << i;
	EXPECT_EQ(2u, Count(spbm, 0));
	EXPECT_EQ(2u, Count(spbm, 1));
	EXPECT_EQ(mask, spbm_get_bits(spbm, first, 64));
	EXPECT_EQ(mask >> 31, spbm_get_bits(spbm, first + 31, 33));

	// The last two bits and two beyond: those beyond count as set, and are never set.
	EXPECT_EQ(0xCu, spbm_get_bits(spbm, bits - 2, 4));
	EXPECT_LOG(kErr, OutOfRange(bits + 1, bits));
	EXPECT_EQ(0x1u, spbm_set_bits(spbm, bits - 1, 0x3));
	EXPECT_LOG(kErr, OutOfRange(bits, bits));
	EXPECT_EQ(0x3u, spbm_get_bits(spbm, bits - 2, 2) | 0x1u);

	// No page for a new range: the bits before it stay set, none after it is.
	spbm_unset_bit(spbm, bits - 1); // the last page empties and becomes the spare
	EXPECT_EQ(nullptr, spbm->pt[2]);
	ASSERT_NE(nullptr, spbm->cache);
	free_spbm(spbm_);
	spbm = Make(bits);
	host_fail_alloc(2, "spbm_set_bits", nullptr);
	EXPECT_EQ(mask & ((1ULL << 32) - 1), spbm_set_bits(spbm, first, mask));
	EXPECT_TRUE(host_fail_alloc_fired());
	EXPECT_LOG(kErr, "vyk: ERROR: SET BIT ALLOC PAGE FAILURE");
	EXPECT_EQ(mask & ((1ULL << 32) - 1), spbm_get_bits(spbm, first, 64));
	EXPECT_EQ(nullptr, spbm->pt[1]);
}

/* ---- extent map ---- */

class ExtentTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_EQ(1, extent_init_slabs());
	}
	void TearDown() override
	{
		free_extent_map(em_);
		em_ = nullptr;
		EXPECT_EQ(0, host_cache_objects("zt_extent_node"));
		extent_destory_slabs();
		PlatformTest::TearDown();
	}
	extent_map *Make()
	{
		EXPECT_EQ(1, init_extent_map(&em_));
		return em_;
	}
	extent_map *em_ = nullptr;
};

const unsigned long long kMax = UINT64_MAX;

// Duplicate keys are refused without a message and leave the first mapping; the refused
// node goes back to the cache. 0 and 2^64 - 1 are ordinary keys.
TEST_F(ExtentTest, UniqueKeysAndExtremes)
{
	extent_map *em = Make();
	EXPECT_EQ(nullptr, extent_search(em, 5));
	extent_node *five = extent_add(em, 5, 0);
	ASSERT_NE(nullptr, five);
	LogClear();
	EXPECT_EQ(nullptr, extent_add(em, 5, 1));
	EXPECT_EQ(1, host_cache_objects("zt_extent_node"));
	EXPECT_EQ(five, extent_search(em, 5));
	EXPECT_EQ(0u, extent_search(em, 5)->value);

	ASSERT_NE(nullptr, extent_add(em, 0, 10));
	ASSERT_NE(nullptr, extent_add(em, kMax, 20));
	EXPECT_EQ(nullptr, extent_add(em, 0, 11));
	EXPECT_EQ(nullptr, extent_add(em, kMax, 21));
	EXPECT_TRUE(LogDump().empty()) << LogDump();
	EXPECT_EQ(10u, extent_search(em, 0)->value);
	EXPECT_EQ(20u, extent_search(em, kMax)->value);
	EXPECT_EQ(nullptr, extent_search(em, 1));
	EXPECT_EQ(nullptr, extent_search(em, kMax - 1));
	EXPECT_EQ(3, host_cache_objects("zt_extent_node"));

	// In key order, unsigned.
	std::vector<unsigned long long> keys;
	for (struct rb_node *rb = rb_first(&em->root); rb; rb = rb_next(rb))
		keys.push_back(rb_entry(rb, extent_node, node)->key);
	EXPECT_EQ((std::vector<unsigned long long>{0, 5, kMax}), keys);
}

// Whatever the insertion order, every key is found with its value, a node keeps its
// address while the tree rebalances, and freeing the map returns every node.
TEST_F(ExtentTest, InsertOrdersAllFound)
{
	struct Case {
		const char *name;
		std::vector<unsigned long long> keys;
	};
	std::vector<Case> cases = {{"descending 9..0", {}}, {"descending 999..0", {}},
				   {"ascending", {}}, {"extremes", {kMax, 0, kMax - 1, 1, kMax / 2}}};
	for (int k = 9; k >= 0; k--)
		cases[0].keys.push_back(k);
	for (int k = 999; k >= 0; k--)
		cases[1].keys.push_back(k);
	for (int k = 0; k < 1000; k++)
		cases[2].keys.push_back((unsigned long long)k * 1000003);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct host_mem_stats before = host_mem_stats();
		extent_map *em = nullptr;
		ASSERT_EQ(1, init_extent_map(&em));
		std::vector<extent_node *> nodes;
		for (size_t i = 0; i < c.keys.size(); i++) {
			nodes.push_back(extent_add(em, c.keys[i], i));
			ASSERT_NE(nullptr, nodes.back());
		}
		for (size_t i = 0; i < c.keys.size(); i++) {
			extent_node *en = extent_search(em, c.keys[i]);
			ASSERT_EQ(nodes[i], en) << c.keys[i];
			EXPECT_EQ(i, en->value);
			EXPECT_EQ(c.keys[i], en->key);
		}
		EXPECT_EQ((long)c.keys.size(), host_cache_objects("zt_extent_node"));
		free_extent_map(em);
		EXPECT_EQ(0, host_cache_objects("zt_extent_node"));
		EXPECT_TRUE(SameMemory(before, host_mem_stats()));
	}
}

// Creating and using a map under each possible allocation failure: the map record
// (0, *_em untouched), a node (null with its message, map unchanged); nothing leaks.
TEST_F(ExtentTest, AllocationSweep)
{
	for (unsigned long n = 1;; n++) {
		ASSERT_LT(n, 10u);
		struct host_mem_stats before = host_mem_stats();
		extent_map *em = (extent_map *)0x1;
		host_fail_alloc(n, nullptr, nullptr);
		int ret = init_extent_map(&em);
		bool fired = host_fail_alloc_fired();
		host_fail_alloc_disarm();
		if (!fired) {
			ASSERT_EQ(1, ret);
			EXPECT_TRUE(RB_EMPTY_ROOT(&em->root));
			free_extent_map(em);
			EXPECT_TRUE(SameMemory(before, host_mem_stats()));
			break;
		}
		EXPECT_EQ(0, ret);
		EXPECT_EQ((extent_map *)0x1, em);
		EXPECT_TRUE(SameMemory(before, host_mem_stats()));
	}

	extent_map *em = Make();
	const unsigned long long keys[] = {7, 3, 11, 0, kMax};
	for (unsigned long n = 1;; n++) {
		ASSERT_LT(n, 10u);
		LogClear();
		host_fail_alloc(n, nullptr, nullptr);
		std::vector<extent_node *> got;
		for (unsigned long long key : keys)
			got.push_back(extent_add(em, key, key + 100));
		bool fired = host_fail_alloc_fired();
		host_fail_alloc_disarm();
		int failed = 0;
		for (size_t i = 0; i < ARRAY_SIZE(keys); i++) {
			if (!got[i]) {
				failed++;
				EXPECT_EQ(nullptr, extent_search(em, keys[i]));
			} else {
				EXPECT_EQ(got[i], extent_search(em, keys[i]));
			}
		}
		EXPECT_EQ(fired ? 1 : 0, failed);
		EXPECT_EQ(failed, LogCount(kErr, "vyk: ERROR: Failed to allocate extent size: " +
							  std::to_string(sizeof(extent_node))));
		EXPECT_EQ((long)(ARRAY_SIZE(keys) - failed), host_cache_objects("zt_extent_node"));
		free_extent_map(em);
		em_ = nullptr;
		em = Make();
		if (!fired)
			break;
	}
}

// The node cache: created once with its name, a second destroy does nothing, and a
// failed creation is logged and answers 0.
TEST_F(ExtentTest, NodeCacheLifecycle)
{
	EXPECT_NE(nullptr, extent_node_slab);
	long caches = host_mem_stats().caches;
	extent_destory_slabs();
	EXPECT_EQ(nullptr, extent_node_slab);
	EXPECT_EQ(caches - 1, host_mem_stats().caches);
	extent_destory_slabs();
	EXPECT_EQ(caches - 1, host_mem_stats().caches);

	host_fail_alloc(1, "extent_init_slabs", nullptr);
	EXPECT_EQ(0, extent_init_slabs());
	EXPECT_TRUE(host_fail_alloc_fired());
	host_fail_alloc_disarm();
	EXPECT_EQ(nullptr, extent_node_slab);
	EXPECT_LOG(kErr, "vyk: ERROR: Failed to create extent_node slab!");
	EXPECT_EQ(caches - 1, host_mem_stats().caches);

	ASSERT_EQ(1, extent_init_slabs()); // for TearDown
}

// The module owns the node cache: load creates it first, a load that cannot create it
// fails at once with its message, a load failing later destroys it again, unload destroys it.
using ExtentModuleTest = PlatformTest;

TEST_F(ExtentModuleTest, NodeCacheFollowsTheModule)
{
	long caches = host_mem_stats().caches;
	ASSERT_EQ(0, host_load_module("vykdriver")) << LogDump();
	EXPECT_NE(nullptr, extent_node_slab);
	EXPECT_EQ(caches + 2, host_mem_stats().caches); // with the change-record cache
	ASSERT_EQ(0, host_unload_module("vykdriver"));
	EXPECT_EQ(nullptr, extent_node_slab);
	EXPECT_EQ(caches, host_mem_stats().caches);

	LogClear();
	host_fail_alloc(1, "extent_init_slabs", nullptr);
	EXPECT_NE(0, host_load_module("vykdriver"));
	EXPECT_TRUE(host_fail_alloc_fired());
	host_fail_alloc_disarm();
	EXPECT_FALSE(host_module_loaded("vykdriver"));
	EXPECT_LOG(3, "vyk: ERROR: Failed to create extent_node slab!");
	EXPECT_LOG(3, "vyk: ERROR: Failed to initialize spbm slabs!");
	EXPECT_NO_LOG(3, "something failed");
	EXPECT_EQ(caches, host_mem_stats().caches);

	// A later step fails: the failure exit takes the cache down again.
	static const struct file_operations squatter = {};
	ASSERT_EQ(0, __register_chrdev(VYK_CHR_MAJOR, 7, 1, "squatter", &squatter));
	EXPECT_NE(0, host_load_module("vykdriver"));
	__unregister_chrdev(VYK_CHR_MAJOR, 7, 1, "squatter");
	EXPECT_LOG(3, "vyk: ERROR: vyk_init: something failed!");
	EXPECT_EQ(nullptr, extent_node_slab);
	EXPECT_EQ(caches, host_mem_stats().caches);
}

} // namespace
