// Memory: accounting of every allocation kind, fault injection by position, caller and
// cache, and the allocation-failure sweep that the driver's tests build on.
#include "vyktest.h"
#include "platform/memory.h"

class MemoryTest : public PlatformTest {};

// Each allocation kind is counted while live and uncounted when freed.
TEST_F(MemoryTest, AccountsEveryKind)
{
	struct host_mem_stats before = MemSnapshot();
	void *k = kzalloc(100, GFP_KERNEL);
	void *v = kvmalloc(1 << 20, GFP_KERNEL);
	void *kv_small = kmalloc(8, GFP_NOIO); // kvfree takes kmalloc memory too
	struct page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
	unsigned long fp = __get_free_page(GFP_KERNEL);
	struct kmem_cache *c = kmem_cache_create("test_cache_a", 48, 0, 0, NULL);
	void *o = kmem_cache_zalloc(c, GFP_NOIO);
	ASSERT_TRUE(k && v && kv_small && p && fp && c && o);

	struct host_mem_stats now = MemSnapshot();
	EXPECT_EQ(now.kmalloc_objects - before.kmalloc_objects, 2);
	EXPECT_EQ(now.kvmalloc_blocks - before.kvmalloc_blocks, 1);
	EXPECT_EQ(now.pages - before.pages, 4 + 1);
	EXPECT_EQ(now.cache_objects - before.cache_objects, 1);
	EXPECT_EQ(now.caches - before.caches, 1);
	EXPECT_EQ(host_cache_objects("test_cache_a"), 1);
	EXPECT_EQ((unsigned long)page_address(p) % PAGE_SIZE, 0u);
	EXPECT_EQ(((unsigned char *)page_address(p))[4 * PAGE_SIZE - 1], 0);
	EXPECT_EQ(fp % PAGE_SIZE, 0u);
	set_page_private(p, 77);
	EXPECT_EQ(page_private(p), 77u);

	kfree(k);
	kvfree(v);
	kvfree(kv_small);
	__free_pages(p, 2);
	free_page(fp);
	kmem_cache_free(c, o);
	kmem_cache_destroy(c);
	kfree(NULL);
	kvfree(NULL);
	kmem_cache_destroy(NULL);
	EXPECT_NO_LEAK(before);
	EXPECT_EQ(host_cache_objects("test_cache_a"), 0);
}

// A leak made on purpose is seen, and a cache destroyed with live objects says so.
// kmalloc refuses blocks above its ceiling, as the kernel does; kvmalloc serves them.
TEST_F(MemoryTest, KmallocCeiling)
{
	struct host_mem_stats before = MemSnapshot();
	void *at = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
	EXPECT_NE(at, nullptr);
	kfree(at);
	EXPECT_EQ(kzalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
	EXPECT_LOG(4, "exceeds");
	LogClear();
	EXPECT_EQ(kmalloc((size_t)1 << 36, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_TRUE(host_log_lines().empty());
	void *big = kvmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL);
	EXPECT_NE(big, nullptr);
	kvfree(big);
	EXPECT_NO_LEAK(before);
}

TEST_F(MemoryTest, SeesALeak)
{
	struct host_mem_stats before = MemSnapshot();
	void *leak = kmalloc(16, GFP_KERNEL);
	EXPECT_FALSE(MemUnchanged(before));
	kfree(leak);
	EXPECT_NO_LEAK(before);

	struct kmem_cache *c = kmem_cache_create("test_cache_leaky", 32, 0, 0, NULL);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	kmem_cache_destroy(c);
	EXPECT_LOG(3, "test_cache_leaky: 1 objects remaining");
	EXPECT_EQ(host_cache_objects("test_cache_leaky"), 1);
	free(o); // the cache is gone; give the memory back behind its back
}

static void *alloc_in_alpha(void) { return kmalloc(8, GFP_KERNEL); }
static void *alloc_in_beta(void) { return kmalloc(8, GFP_KERNEL); }

// Exactly the chosen allocation fails: the n-th of all, of one caller, or of one cache.
TEST_F(MemoryTest, FailsExactlyTheChosenAllocation)
{
	struct kmem_cache *ca = kmem_cache_create("test_cache_x", 16, 0, 0, NULL);
	struct kmem_cache *cb = kmem_cache_create("test_cache_y", 16, 0, 0, NULL);
	ASSERT_TRUE(ca && cb);
	struct row {
		const char *name;
		unsigned long n;
		const char *caller;
		const char *cache;
		int expect_failed; // index into the sequence below, -1: none
	};
	// The sequence: alpha, beta, alpha, cache x, cache y, cache x, beta.
	const row rows[] = {
		{"first of all", 1, nullptr, nullptr, 0},
		{"fourth of all", 4, nullptr, nullptr, 3},
		{"second of beta", 2, "alloc_in_beta", nullptr, 6},
		{"second of alpha", 2, "alloc_in_alpha", nullptr, 2},
		{"second of cache x", 2, nullptr, "test_cache_x", 5},
		{"first of cache y", 1, nullptr, "test_cache_y", 4},
		{"third of alpha: none", 3, "alloc_in_alpha", nullptr, -1},
		{"unknown caller: none", 1, "nobody", nullptr, -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		host_fail_alloc(r.n, r.caller, r.cache);
		void *got[7] = {
			alloc_in_alpha(), alloc_in_beta(), alloc_in_alpha(),
			kmem_cache_alloc(ca, GFP_KERNEL), kmem_cache_alloc(cb, GFP_KERNEL),
			kmem_cache_alloc(ca, GFP_KERNEL), alloc_in_beta(),
		};
		for (int i = 0; i < 7; i++)
			EXPECT_EQ(got[i] == nullptr, i == r.expect_failed) << "allocation " << i;
		EXPECT_EQ(host_fail_alloc_fired(), r.expect_failed >= 0);
		EXPECT_EQ(host_fail_alloc_armed(), r.expect_failed < 0);
		host_fail_alloc_disarm();
		for (int i = 0; i < 7; i++) {
			if (i == 3 || i == 5)
				kmem_cache_free(ca, got[i]);
			else if (i == 4)
				kmem_cache_free(cb, got[i]);
			else
				kfree(got[i]);
		}
	}
	// __GFP_NOFAIL allocations are never the failing one.
	host_fail_alloc(1, nullptr, nullptr);
	void *nofail = kmalloc(8, GFP_KERNEL | __GFP_NOFAIL);
	EXPECT_NE(nofail, nullptr);
	EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
	kfree(nofail);
	kmem_cache_destroy(ca);
	kmem_cache_destroy(cb);

	// Creating a cache can fail by the cache's name.
	host_fail_alloc(1, nullptr, "test_cache_z");
	EXPECT_EQ(kmem_cache_create("test_cache_z", 8, 0, 0, NULL), nullptr);
	EXPECT_TRUE(host_fail_alloc_fired());
}

// A three-allocation operation with a correct unwind: the sweep fails each allocation
// once, sees no leak after any failure, and counts the allocations.
struct triple {
	void *a, *b;
	struct page *c;
};

static int make_triple(struct triple *t)
{
	t->a = kmalloc(10, GFP_KERNEL);
	if (!t->a)
		goto out;
	t->b = kvmalloc(1000, GFP_KERNEL);
	if (!t->b)
		goto out_free_a;
	t->c = alloc_page(GFP_KERNEL);
	if (!t->c)
		goto out_free_b;
	return 0;
out_free_b:
	kvfree(t->b);
out_free_a:
	kfree(t->a);
out:
	return -ENOMEM;
}

TEST_F(MemoryTest, SweepCoversEveryAllocation)
{
	struct host_mem_stats before = MemSnapshot();
	struct triple t;
	int result = 1;
	int failures = SweepAllocFailures([&] { result = make_triple(&t); },
					  [&](int n) {
						  EXPECT_EQ(result, -ENOMEM) << "failure " << n;
						  EXPECT_NO_LEAK(before) << "failure " << n;
					  });
	EXPECT_EQ(failures, 3);
	ASSERT_EQ(result, 0);
	kfree(t.a);
	kvfree(t.b);
	__free_page(t.c);
	EXPECT_NO_LEAK(before);
	// Restricted to one caller, only its allocations are swept.
	EXPECT_EQ(SweepAllocFailures([&] { result = make_triple(&t); }, [](int) {}, "nobody"), 0);
	kfree(t.a);
	kvfree(t.b);
	__free_page(t.c);
}
