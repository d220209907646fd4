// Memory: the kmalloc family, kvmalloc, pages with their private word, named object caches.
// Every allocation passes the fault injector and the accounting of host.h; the caller's
// function name is recorded so a test can fail only the allocations of one function.
#pragma once

#include "platform/types.h"

// GFP bits, with the kernel's meaning. __GFP_DIRECT_RECLAIM marks an allocation that may sleep.
#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x200u
#define __GFP_RETRY_MAYFAIL 0x400u
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_MEMALLOC 0x2000u
#define __GFP_COMP 0x4000u
#define __GFP_ZERO 0x8000u
#define __GFP_NOMEMALLOC 0x10000u
#define __GFP_ATOMIC 0x80000u
#define __GFP_ACCOUNT 0x100000u
#define __GFP_DIRECT_RECLAIM 0x400000u
#define __GFP_KSWAPD_RECLAIM 0x800000u
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)

#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_USER (GFP_KERNEL)

static inline bool gfpflags_allow_blocking(gfp_t gfp) { return !!(gfp & __GFP_DIRECT_RECLAIM); }

// The largest kmalloc block, as on x86-64 (MAX_ORDER 11): bigger requests fail, with a
// warning unless __GFP_NOWARN. kvmalloc has no such ceiling.
#define KMALLOC_MAX_SIZE (1UL << 22)

void *__kmalloc(size_t size, gfp_t flags, const char *caller);
void kfree(const void *ptr);
void *__kvmalloc(size_t size, gfp_t flags, const char *caller);
void kvfree(const void *ptr);

#define kmalloc(size, flags) __kmalloc((size), (flags), __func__)
#define kzalloc(size, flags) __kmalloc((size), (flags) | __GFP_ZERO, __func__)
#define kcalloc(n, size, flags) __kmalloc((n) * (size), (flags) | __GFP_ZERO, __func__)
#define kvmalloc(size, flags) __kvmalloc((size), (flags), __func__)
#define kvzalloc(size, flags) __kvmalloc((size), (flags) | __GFP_ZERO, __func__)
#define vmalloc(size) __kvmalloc((size), GFP_KERNEL, __func__)
#define vzalloc(size) __kvmalloc((size), GFP_KERNEL | __GFP_ZERO, __func__)
#define vfree(ptr) kvfree(ptr)

// A page: 4096 bytes of data at page_address(), and the private word of its descriptor.
struct page {
	unsigned long flags;
	unsigned long private_; // the kernel's page->private; use page_private()/set_page_private()
	void *virtual_;         // the data, PAGE_SIZE-aligned
	unsigned int order;
};

#define page_private(page) ((page)->private_)
#define set_page_private(page, v) ((page)->private_ = (unsigned long)(v))
static inline void *page_address(const struct page *page) { return page->virtual_; }

struct page *__alloc_pages_caller(gfp_t gfp, unsigned int order, const char *caller);
void __free_pages(struct page *page, unsigned int order);
#define alloc_pages(gfp, order) __alloc_pages_caller((gfp), (order), __func__)
#define alloc_page(gfp) __alloc_pages_caller((gfp), 0, __func__)
#define __free_page(page) __free_pages((page), 0)
unsigned long __get_free_page_caller(gfp_t gfp, const char *caller);
void free_page(unsigned long addr);
#define __get_free_page(gfp) __get_free_page_caller((gfp), __func__)

// Named object caches with live-object counts.
typedef unsigned int slab_flags_t;
#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u

struct kmem_cache;
// Creating a cache is an allocation too: the injector can fail it by caller or by name.
struct kmem_cache *__kmem_cache_create_caller(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, void (*ctor)(void *), const char *caller);
#define kmem_cache_create(name, size, align, flags, ctor) \
	__kmem_cache_create_caller((name), (size), (align), (flags), (ctor), __func__)
void kmem_cache_destroy(struct kmem_cache *cache); // NULL is ignored
void *__kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags, const char *caller);
void kmem_cache_free(struct kmem_cache *cache, void *obj);
#define kmem_cache_alloc(cache, flags) __kmem_cache_alloc((cache), (flags), __func__)
#define kmem_cache_zalloc(cache, flags) __kmem_cache_alloc((cache), (flags) | __GFP_ZERO, __func__)
