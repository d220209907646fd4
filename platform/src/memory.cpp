// Memory: the kmalloc family, kvmalloc, pages, named object caches, with live-object
// accounting and the fault injector that fails a chosen allocation.
#include <sys/mman.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "core_internal.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/memory.h"

namespace {

// A live-object count that every thread changes as it allocates and frees: each thread
// adds to a slot of its own (no locked instruction, no cache line shared with the thread
// that frees what it allocated), and a read sums the slots. A thread that ends folds its
// slot into `retired`.
enum { COUNT_KMALLOC, COUNT_PAGES, NR_SPLIT_COUNTS };

struct count_slot {
	std::atomic<long> n[NR_SPLIT_COUNTS] = {};
	count_slot *next = nullptr, *prev = nullptr;
};

struct split_counts {
	std::mutex mu;
	count_slot *slots = nullptr; // under mu
	std::atomic<long> retired[NR_SPLIT_COUNTS] = {};
};

split_counts &counts()
{
	static split_counts *c = new split_counts; // outlives the threads' own ends at exit
	return *c;
}

struct count_slot_owner {
	count_slot slot;
	count_slot_owner();
	~count_slot_owner();
};

thread_local count_slot *my_slot;    // set once the owner below is registered
thread_local bool my_slot_gone;      // the thread is ending: its changes go to `retired`
thread_local count_slot_owner my_slot_owner;

count_slot_owner::count_slot_owner()
{
	split_counts &c = counts();
	std::lock_guard<std::mutex> g(c.mu);
	slot.next = c.slots;
	if (c.slots)
		c.slots->prev = &slot;
	c.slots = &slot;
}

count_slot_owner::~count_slot_owner()
{
	split_counts &c = counts();
	std::lock_guard<std::mutex> g(c.mu);
	for (int i = 0; i < NR_SPLIT_COUNTS; i++)
		c.retired[i].fetch_add(slot.n[i].load(std::memory_order_relaxed));
	if (slot.prev)
		slot.prev->next = slot.next;
	else
		c.slots = slot.next;
	if (slot.next)
		slot.next->prev = slot.prev;
	my_slot = nullptr;
	my_slot_gone = true;
}

inline void count_add(int which, long d)
{
	if (unlikely(!my_slot)) {
		if (my_slot_gone) {
			counts().retired[which].fetch_add(d);
			return;
		}
		my_slot = &my_slot_owner.slot;
	}
	std::atomic<long> &n = my_slot->n[which];
	n.store(n.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

long count_read(int which)
{
	split_counts &c = counts();
	std::lock_guard<std::mutex> g(c.mu);
	long sum = c.retired[which].load();
	for (count_slot *s = c.slots; s; s = s->next)
		sum += s->n[which].load(std::memory_order_relaxed);
	return sum;
}

std::atomic<long> live_kvmalloc{0};
std::atomic<long> live_cache_objects{0};
std::atomic<long> live_caches{0};

// kvfree accepts both kinds: blocks from kvmalloc are remembered here.
std::mutex kv_mu;
std::unordered_set<const void *> &kv_blocks()
{
	static auto *s = new std::unordered_set<const void *>();
	return *s;
}

// Live objects per cache name, kept after the cache is destroyed so a leak stays visible.
// Map nodes never move, so each cache keeps a pointer to its counter and allocations
// count without taking cache_mu.
std::mutex cache_mu;
std::map<std::string, std::atomic<long>> &cache_counts()
{
	static auto *m = new std::map<std::string, std::atomic<long>>();
	return *m;
}

// The fault injector.
struct injector {
	std::mutex mu;
	std::atomic<bool> armed{false};
	unsigned long remaining = 0;
	unsigned long more = 0; // matching allocations after the first that fail as well
	std::string caller;
	std::string cache;
	bool fired = false;
};
injector &inj()
{
	static auto *i = new injector();
	return *i;
}

// True if this allocation is the one to fail.
bool should_fail(const char *caller, const char *cache, gfp_t flags)
{
	if (flags & __GFP_NOFAIL)
		return false;
	injector &i = inj();
	if (likely(!i.armed.load(std::memory_order_acquire)))
		return false;
	std::lock_guard<std::mutex> g(i.mu);
	if (!i.armed.load())
		return false;
	if (!i.caller.empty() && (!caller || i.caller != caller))
		return false;
	if (!i.cache.empty() && (!cache || i.cache != cache))
		return false;
	if (--i.remaining)
		return false;
	if (i.more) {
		i.more--;
		i.remaining = 1;
	} else {
		i.armed.store(false);
	}
	i.fired = true;
	return true;
}

// Sleeping allocations may sleep; `ip` is in the allocating function. Inside a request
// function (current->bio_list set) reclaim that may issue I/O can deadlock: the bios it
// issues wait on this task's list until the function returns.
inline void alloc_checks(gfp_t flags, const char *what, void *ip)
{
	if (!(flags & __GFP_DIRECT_RECLAIM))
		return;
	lockdep_check_sleep(what, NULL, 0, ip);
#ifdef PLATFORM_CHECKS
	struct task_struct *t = current;
	if ((flags & __GFP_IO) && t->bio_list && !(t->flags & PF_MEMALLOC_NOIO))
		lockdep_report_reclaim_io(what, flags, ip);
#endif
}

} // namespace

struct kmem_cache {
	std::string name;
	unsigned int size;
	unsigned int align;
	void (*ctor)(void *);
	std::atomic<long> live{0};
	std::atomic<long> *named_live; // this name's entry in cache_counts()
};

#ifndef PLATFORM_CHECKS
/*
 * Outside checking builds small kmalloc blocks are kept per thread, as the slab allocator
 * keeps objects per processor: the I/O paths allocate and free a small context per bio, in
 * batches of hundreds (a 1 MiB read of one-page requests), which the host allocator's own
 * per-thread cache (seven blocks a size) does not hold. Each block carries a head that names
 * its size class; a thread keeps at most KM_KEEP blocks a class and gives the rest back.
 * Checking builds allocate and free every block, so the sanitizers see each one.
 */
#define KM_HEAD 16 // keeps the host allocator's 16-byte alignment
#define KM_KEEP 256
#define KM_LARGE 0xffffffffu
const size_t km_class_bytes[] = {32, 64, 128, 256};
#define KM_CLASSES ARRAY_SIZE(km_class_bytes)

struct km_head {
	u32 cls; // index into km_class_bytes, or KM_LARGE
	u32 unused[3];
};

// Set once the thread's cache is gone (the thread is ending): its later blocks go
// straight to and from the host. Trivially destructible, so it may be read after the
// cache's destructor has run.
static thread_local bool km_cache_gone;

struct km_local {
	void *head[KM_CLASSES] = {};
	int count[KM_CLASSES] = {};
	~km_local()
	{
		km_cache_gone = true;
		for (unsigned int c = 0; c < KM_CLASSES; c++)
			while (head[c]) {
				void *obj = head[c];
				head[c] = *(void **)obj;
				free((char *)obj - KM_HEAD);
			}
	}
};
static thread_local km_local km_cache;

static void *km_alloc(size_t size)
{
	unsigned int cls = 0;
	while (cls < KM_CLASSES && km_class_bytes[cls] < size)
		cls++;
	if (cls < KM_CLASSES && !km_cache_gone && km_cache.head[cls]) {
		km_local &l = km_cache;
		void *obj = l.head[cls];
		l.head[cls] = *(void **)obj;
		l.count[cls]--;
		return obj;
	}
	size_t bytes = cls < KM_CLASSES ? km_class_bytes[cls] : size;
	struct km_head *h = (struct km_head *)malloc(KM_HEAD + bytes);
	if (!h)
		return NULL;
	h->cls = cls < KM_CLASSES ? cls : KM_LARGE;
	return (char *)h + KM_HEAD;
}

static void km_free(void *obj)
{
	struct km_head *h = (struct km_head *)((char *)obj - KM_HEAD);
	if (h->cls == KM_LARGE || km_cache_gone || km_cache.count[h->cls] >= KM_KEEP) {
		free(h);
		return;
	}
	km_local &l = km_cache;
	*(void **)obj = l.head[h->cls];
	l.head[h->cls] = obj;
	l.count[h->cls]++;
}
#else
static inline void *km_alloc(size_t size)
{
	return malloc(size ? size : 1);
}

static inline void km_free(void *obj)
{
	free(obj);
}
#endif

void *__kmalloc(size_t size, gfp_t flags, const char *caller)
{
	alloc_checks(flags, "kmalloc", CALLER_IP());
	if (size > KMALLOC_MAX_SIZE) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "platform: kmalloc of %zu bytes from %s exceeds %lu\n",
			       size, caller ? caller : "?", KMALLOC_MAX_SIZE);
		return NULL;
	}
	if (should_fail(caller, NULL, flags))
		return NULL;
	void *p = km_alloc(size);
	if (!p)
		return NULL;
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	count_add(COUNT_KMALLOC, 1);
	return p;
}

void kfree(const void *ptr)
{
	if (!ptr)
		return;
	count_add(COUNT_KMALLOC, -1);
	km_free(const_cast<void *>(ptr));
}

void *__kvmalloc(size_t size, gfp_t flags, const char *caller)
{
	alloc_checks(flags, "kvmalloc", CALLER_IP());
	if (should_fail(caller, NULL, flags))
		return NULL;
	void *p = malloc(size ? size : 1);
	if (!p)
		return NULL;
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	{
		std::lock_guard<std::mutex> g(kv_mu);
		kv_blocks().insert(p);
	}
	live_kvmalloc++;
	return p;
}

void kvfree(const void *ptr)
{
	if (!ptr)
		return;
	size_t erased;
	{
		std::lock_guard<std::mutex> g(kv_mu);
		erased = kv_blocks().erase(ptr);
	}
	if (erased) {
		live_kvmalloc--;
		free(const_cast<void *>(ptr));
	} else {
		kfree(ptr);
	}
}

// --- pages ----------------------------------------------------------------------------------------

#ifdef PLATFORM_CHECKS
// Checking builds give every descriptor its own heap block, so the sanitizers see each one.
static struct page *page_desc_get(void)
{
	return new (std::nothrow) struct page();
}

static void page_desc_put(struct page *page)
{
	delete page;
}
#else
// Descriptors live in dense arrays that are never given back, as the kernel's page array
// does: a descriptor scattered beside its data would cost a cache miss of its own on every
// use of a cold page. Free descriptors are chained through `virtual_`.
static raw_spinlock_t page_desc_lock;
static struct page *page_desc_free;

static struct page *page_desc_get(void)
{
	static const size_t PAGE_DESC_BATCH = 4096;
	struct page *page;

	raw_spin_lock(&page_desc_lock);
	if (!page_desc_free) {
		struct page *batch = (struct page *)calloc(PAGE_DESC_BATCH, sizeof(struct page));
		if (!batch) {
			raw_spin_unlock(&page_desc_lock);
			return NULL;
		}
		for (size_t i = 0; i < PAGE_DESC_BATCH; i++) {
			batch[i].virtual_ = page_desc_free;
			page_desc_free = &batch[i];
		}
	}
	page = page_desc_free;
	page_desc_free = (struct page *)page->virtual_;
	raw_spin_unlock(&page_desc_lock);
	*page = {};
	return page;
}

static void page_desc_put(struct page *page)
{
	raw_spin_lock(&page_desc_lock);
	page->virtual_ = page_desc_free;
	page_desc_free = page;
	raw_spin_unlock(&page_desc_lock);
}

// Freed single pages are kept, descriptor and data together, for the next allocation, up
// to PAGE_POOL_MAX of them (64 MiB), as the kernel keeps free pages at hand: I/O paths take
// a page per block in one thread and free it in another, and the heap's aligned blocks would
// be split, trimmed, grown and faulted in again (tens of microseconds a page under load).
// Pooled pages are chained through `private_`; `page_pool_len` may be read without the lock.
#define PAGE_POOL_MAX 16384
static raw_spinlock_t page_pool_lock;
static struct page *page_pool;
static unsigned int page_pool_len;
static unsigned int resident_pages; // under page_pool_lock

// Resident pages: the kernel's free memory is there from boot, while a page new to the host
// heap faults when it is first written (a trap, the host's zeroing and its accounting: most
// of a microsecond), and a burst of copy-outs takes thousands of fresh pages at once. Boot
// starts a thread that maps PAGE_POOL_MAX pages populated, PAGE_SLAB at a time, and hands
// each slab to the pool; until it is done, allocations take what the pool holds or fall back
// to the heap. Resident pages carry PAGE_RESIDENT in `flags`, always return to the pool
// (which keeps heap pages only while it holds fewer than PAGE_POOL_MAX besides the resident
// count) and are never freed.
#define PAGE_SLAB 256
#define PAGE_RESIDENT (1UL << 63)

// Each thread keeps up to PAGE_MAG pages of its own in front of the pool, so that the
// pool's lock is taken once per PAGE_MAG / 2 pages, by a thread that allocates (refill) or
// one that frees (spill); they go back to the pool when the thread ends.
#define PAGE_MAG 32
struct page_mag {
	struct page *pages[PAGE_MAG];
	int n = 0;
	~page_mag();
};
static thread_local page_mag page_mag_local;

// Moves up to `want` pages from the pool into the thread's magazine.
static void page_mag_refill(page_mag *m, int want)
{
	if (!__atomic_load_n(&page_pool_len, __ATOMIC_RELAXED))
		return;
	raw_spin_lock(&page_pool_lock);
	unsigned int len = page_pool_len;
	while (want-- > 0 && page_pool) {
		m->pages[m->n++] = page_pool;
		page_pool = (struct page *)page_pool->private_;
		len--;
	}
	__atomic_store_n(&page_pool_len, len, __ATOMIC_RELAXED);
	raw_spin_unlock(&page_pool_lock);
}

// Moves `count` pages off the magazine's top into the pool, a heap page only while the pool
// has room for it (a resident page always), and frees the other heap pages.
static void page_mag_spill(page_mag *m, int count)
{
	struct page *gone = NULL;

	raw_spin_lock(&page_pool_lock);
	unsigned int len = page_pool_len;
	for (; count > 0; count--) {
		struct page *page = m->pages[--m->n];
		if (len >= PAGE_POOL_MAX + resident_pages && !(page->flags & PAGE_RESIDENT)) {
			page->private_ = (unsigned long)gone;
			gone = page;
			continue;
		}
		page->private_ = (unsigned long)page_pool;
		page_pool = page;
		len++;
	}
	__atomic_store_n(&page_pool_len, len, __ATOMIC_RELAXED);
	raw_spin_unlock(&page_pool_lock);
	while (gone) {
		struct page *page = gone;
		gone = (struct page *)page->private_;
		free(page->virtual_);
		page_desc_put(page);
	}
}

page_mag::~page_mag()
{
	page_mag_spill(this, n);
}

static struct page *page_pool_get(void)
{
	page_mag *m = &page_mag_local;
	struct page *page;

	if (!m->n)
		page_mag_refill(m, PAGE_MAG / 2);
	if (!m->n)
		return NULL;
	page = m->pages[--m->n];
	void *data = page->virtual_;
	unsigned long resident = page->flags & PAGE_RESIDENT;
	*page = {};
	page->virtual_ = data;
	page->flags = resident;
	return page;
}

// The boot thread of resident pages (see PAGE_RESIDENT).
static void resident_pages_fill(void)
{
	for (unsigned int done = 0; done < PAGE_POOL_MAX; done += PAGE_SLAB) {
		char *mem = (char *)mmap(NULL, (size_t)PAGE_SLAB * PAGE_SIZE, PROT_READ | PROT_WRITE,
					 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
		if (mem == MAP_FAILED)
			return;
		struct page *first = NULL, *last = NULL;
		unsigned int n = 0;
		for (; n < PAGE_SLAB; n++) {
			struct page *page = page_desc_get();
			if (!page)
				break;
			page->virtual_ = mem + (size_t)n * PAGE_SIZE;
			page->flags = PAGE_RESIDENT;
			page->private_ = (unsigned long)first;
			first = page;
			if (!last)
				last = page;
		}
		if (!n) {
			munmap(mem, (size_t)PAGE_SLAB * PAGE_SIZE);
			return;
		}
		raw_spin_lock(&page_pool_lock);
		last->private_ = (unsigned long)page_pool;
		page_pool = first;
		resident_pages += n;
		__atomic_store_n(&page_pool_len, page_pool_len + n, __ATOMIC_RELAXED);
		raw_spin_unlock(&page_pool_lock);
	}
}

void core_pages_boot(void)
{
	std::thread(resident_pages_fill).detach();
}

// Keeps the page, or frees it when the pool is full.
static void page_pool_put(struct page *page)
{
	page_mag *m = &page_mag_local;

	if (m->n == PAGE_MAG)
		page_mag_spill(m, PAGE_MAG / 2);
	m->pages[m->n++] = page;
}
#endif

struct page *__alloc_pages_caller(gfp_t gfp, unsigned int order, const char *caller)
{
	alloc_checks(gfp, "alloc_pages", CALLER_IP());
	if (should_fail(caller, NULL, gfp))
		return NULL;
	size_t bytes = PAGE_SIZE << order;
	struct page *page;
#ifndef PLATFORM_CHECKS
	if (order == 0 && (page = page_pool_get()) != NULL) {
		if (gfp & __GFP_ZERO)
			memset(page->virtual_, 0, bytes);
		count_add(COUNT_PAGES, 1);
		return page;
	}
#endif
	page = page_desc_get();
	if (!page)
		return NULL;
	page->virtual_ = aligned_alloc(PAGE_SIZE, bytes);
	if (!page->virtual_) {
		page_desc_put(page);
		return NULL;
	}
	if (gfp & __GFP_ZERO)
		memset(page->virtual_, 0, bytes);
	page->order = order;
	count_add(COUNT_PAGES, 1L << order);
	return page;
}

void __free_pages(struct page *page, unsigned int order)
{
	if (!page)
		return;
	if (order != page->order)
		printk(KERN_ERR "platform: __free_pages: order %u of a page allocated with order %u\n",
		       order, page->order);
	count_add(COUNT_PAGES, -(1L << page->order));
#ifndef PLATFORM_CHECKS
	if (page->order == 0) {
		page_pool_put(page);
		return;
	}
#endif
	free(page->virtual_);
	page_desc_put(page);
}

unsigned long __get_free_page_caller(gfp_t gfp, const char *caller)
{
	alloc_checks(gfp, "__get_free_page", CALLER_IP());
	if (should_fail(caller, NULL, gfp))
		return 0;
	void *p = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!p)
		return 0;
	if (gfp & __GFP_ZERO)
		memset(p, 0, PAGE_SIZE);
	count_add(COUNT_PAGES, 1);
	return (unsigned long)p;
}

void free_page(unsigned long addr)
{
	if (!addr)
		return;
	count_add(COUNT_PAGES, -1);
	free((void *)addr);
}

// --- object caches --------------------------------------------------------------------------------

struct kmem_cache *__kmem_cache_create_caller(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, void (*ctor)(void *), const char *caller)
{
	lockdep_check_sleep("kmem_cache_create", NULL, 0, CALLER_IP());
	if (!name || !size)
		return NULL;
	if (should_fail(caller, name, 0))
		return NULL;
	struct kmem_cache *c = new kmem_cache();
	c->name = name;
	c->size = size;
	c->align = align < sizeof(void *) ? sizeof(void *) : align;
	if ((flags & SLAB_HWCACHE_ALIGN) && c->align < 64)
		c->align = 64;
	c->ctor = ctor;
	{
		std::lock_guard<std::mutex> g(cache_mu);
		c->named_live = &cache_counts().try_emplace(c->name, 0).first->second;
	}
	live_caches++;
	return c;
}

void kmem_cache_destroy(struct kmem_cache *cache)
{
	if (!cache)
		return;
	long live = cache->live.load();
	if (live)
		printk(KERN_ERR "platform: kmem_cache_destroy %s: %ld objects remaining\n",
		       cache->name.c_str(), live);
	live_caches--;
	delete cache;
}

void *__kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags, const char *caller)
{
	alloc_checks(flags, "kmem_cache_alloc", CALLER_IP());
	if (should_fail(caller, cache->name.c_str(), flags))
		return NULL;
	size_t bytes = (cache->size + cache->align - 1) / cache->align * cache->align;
	void *p = aligned_alloc(cache->align, bytes);
	if (!p)
		return NULL;
	if (cache->ctor)
		cache->ctor(p);
	if (flags & __GFP_ZERO)
		memset(p, 0, cache->size);
	cache->live++;
	live_cache_objects++;
	cache->named_live->fetch_add(1);
	return p;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	if (!obj)
		return;
	cache->live--;
	live_cache_objects--;
	cache->named_live->fetch_sub(1);
	free(obj);
}

// --- host API -----------------------------------------------------------------------------------

struct host_mem_stats host_mem_stats(void)
{
	struct host_mem_stats s;
	s.kmalloc_objects = count_read(COUNT_KMALLOC);
	s.kvmalloc_blocks = live_kvmalloc.load();
	s.pages = count_read(COUNT_PAGES);
	s.cache_objects = live_cache_objects.load();
	s.caches = live_caches.load();
	return s;
}

long host_cache_objects(const char *name)
{
	std::lock_guard<std::mutex> g(cache_mu);
	auto it = cache_counts().find(name);
	return it == cache_counts().end() ? 0 : it->second.load();
}

void host_fail_alloc(unsigned long n, const char *caller, const char *cache)
{
	host_fail_alloc_times(n, 1, caller, cache);
}

void host_fail_alloc_times(unsigned long n, unsigned long times, const char *caller, const char *cache)
{
	injector &i = inj();
	std::lock_guard<std::mutex> g(i.mu);
	i.remaining = n;
	i.more = times > 0 ? times - 1 : 0;
	i.caller = caller ? caller : "";
	i.cache = cache ? cache : "";
	i.fired = false;
	i.armed.store(n > 0 && times > 0, std::memory_order_release);
}

void host_fail_alloc_disarm(void)
{
	injector &i = inj();
	std::lock_guard<std::mutex> g(i.mu);
	i.armed.store(false);
}

bool host_fail_alloc_fired(void)
{
	injector &i = inj();
	std::lock_guard<std::mutex> g(i.mu);
	return i.fired;
}

bool host_fail_alloc_armed(void)
{
	return inj().armed.load();
}
