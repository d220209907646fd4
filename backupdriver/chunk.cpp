// Block maps of a session: the sparse bitmap with on-demand bit pages and one spare,
// and the extent map on the red-black tree with nodes from the "zt_extent_node" cache.
#include "chunk.h"

#include "cow.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/rbtree.h"
#include "platform/sync.h"
#include "platform/task.h"

/* ---- sparse bitmap ---- */

// A page for a new bit range: reclaim allowed but no file-system re-entry (we sit under
// writes the file system is waiting for), atomic reserves allowed, no allocator warning.
// A completion cannot sleep at all, so there only the atomic reserves are tried.
static gfp_t spbm_page_gfp(void)
{
	if (in_interrupt() || irqs_disabled())
		return GFP_ATOMIC | __GFP_NOWARN;
	// Inside a request function reclaim must not start block I/O either: bios it issued
	// would wait on the submitting task's list until the function returns.
	if (current->bio_list)
		return GFP_NOIO | __GFP_HIGH | __GFP_NOWARN;
	return GFP_NOFS | __GFP_HIGH | __GFP_NOWARN;
}

// May sleep.
int init_spbm(sp_bitmap **_spbm, unsigned long long bits)
{
	sp_bitmap *spbm;
	struct page **pt;
	u32 pages;

	// The table index is 32-bit: a range that needs more entries than that cannot be
	// indexed without aliasing pages, so it is refused rather than wrapped.
	if ((bits >> SPBM_PAGE_SHIFT) >= 0xFFFFFFFFULL)
		return 1;

	spbm = (sp_bitmap *)kzalloc(sizeof(*spbm), GFP_KERNEL);
	if (!spbm)
		return 1;

	pages = (u32)(bits >> SPBM_PAGE_SHIFT) + 1;
	pt = (struct page **)kvzalloc((size_t)pages * sizeof(*pt), GFP_KERNEL);
	if (!pt)
		goto out_free_spbm;

	spin_lock_init(&spbm->lock);
	spbm->pt = pt;
	spbm->bits = bits;
	spbm->pages = pages;
	spbm->div = (u32)SPBM_PAGE_BITS;
	spbm->cache = NULL;
	*_spbm = spbm;
	return 0;

out_free_spbm:
	kfree(spbm);
	return 1;
}

// Only when no one else uses the bitmap.
void free_spbm(sp_bitmap *spbm)
{
	u32 i;

	if (!spbm)
		return;
	for (i = 0; i < spbm->pages; i++) {
		if (spbm->pt[i]) {
			__free_page(spbm->pt[i]);
			spbm->pt[i] = NULL;
		}
	}
	if (spbm->cache) {
		__free_page(spbm->cache);
		spbm->cache = NULL;
	}
	kvfree(spbm->pt);
	spbm->pt = NULL;
	kfree(spbm);
}

// Logs and answers true when bit is no valid index. Does not sleep.
static bool spbm_out_of_range(const sp_bitmap *spbm, unsigned long long bit)
{
	if (bit < spbm->bits)
		return false;
	printk(KERN_ERR "%s: ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", VYK_NAME, bit,
	       (unsigned long long)spbm->bits);
	return true;
}

// Page, byte and bit position of a valid index. div is always SPBM_PAGE_BITS, a power of
// two: shifting and masking by the constant keeps a 64-bit division off every operation.
static inline void spbm_locate(unsigned long long bit, u32 *pgnr, u32 *byte, u32 *boff)
{
	u32 poff = (u32)(bit & (SPBM_PAGE_BITS - 1));

	*pgnr = (u32)(bit >> SPBM_PAGE_SHIFT);
	*byte = poff >> 3;
	*boff = poff & 7;
}

// Caller holds spbm->lock. Does not sleep.
int __spbm_set_bit(sp_bitmap *spbm, int set, unsigned long long bit, struct page **_page)
{
	struct page *page;
	unsigned char *addr;
	u32 pgnr, byte, boff;
	int isset, fresh = 0;

	if (spbm_out_of_range(spbm, bit))
		return -1;

	spbm_locate(bit, &pgnr, &byte, &boff);
	page = spbm->pt[pgnr];

	if (!page) {
		if (!set)
			return 1; // nothing to clear
		page = *_page;
		*_page = NULL;
		spbm->pt[pgnr] = page;
		fresh = 1;
	}

	addr = (unsigned char *)page_address(page);
	if (!addr) {
		printk(KERN_ERR "%s: ERROR: page_address has failed us!\n", VYK_NAME);
		printk(KERN_ERR "%s: ERROR: SET BIT HAD ERROR!\n", VYK_NAME);
		if (fresh) {
			// The new page never joined the table: give it back so the table keeps
			// only pages with a set bit and the caller frees or keeps it as spare.
			spbm->pt[pgnr] = NULL;
			*_page = page;
		}
		return 0;
	}
	if (fresh) {
		memset(addr, 0, PAGE_SIZE);
		set_page_private(page, 0);
	}

	isset = (addr[byte] >> boff) & 1;
	if (set) {
		addr[byte] |= (unsigned char)(1u << boff);
		if (!isset)
			set_page_private(page, page_private(page) + 1);
		return 1;
	}

	addr[byte] &= (unsigned char)~(1u << boff);
	if (isset)
		set_page_private(page, page_private(page) - 1);
	if (page_private(page) == 0) {
		// The last set bit is gone: the page leaves the table, as the spare if there
		// is none yet, else for the caller to free once the lock is dropped.
		if (spbm->cache)
			*_page = page;
		else
			spbm->cache = page;
		spbm->pt[pgnr] = NULL;
	}
	return 1;
}

// Does not sleep in completion context; elsewhere a set may sleep in the page allocation.
int _spbm_set_bit(sp_bitmap *spbm, int set, unsigned long long bit)
{
	struct page *spare = NULL;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&spbm->lock, flags);
	if (set) {
		if (spbm->cache) {
			spare = spbm->cache;
			spbm->cache = NULL;
		} else {
			// Never allocate under the lock: drop it, get a page, take it again.
			// Someone may refill the spare meanwhile; then ours is freed below.
			spin_unlock_irqrestore(&spbm->lock, flags);
			spare = alloc_page(spbm_page_gfp());
			if (!spare) {
				printk(KERN_ERR "%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", VYK_NAME);
				return 0;
			}
			spin_lock_irqsave(&spbm->lock, flags);
		}
	}

	ret = __spbm_set_bit(spbm, set, bit, &spare);

	if (!spbm->cache) {
		spbm->cache = spare;
		spare = NULL;
	}
	spin_unlock_irqrestore(&spbm->lock, flags);

	if (spare)
		__free_page(spare);
	return ret;
}

// See _spbm_set_bit.
int spbm_set_bit(sp_bitmap *spbm, unsigned long long bit)
{
	return _spbm_set_bit(spbm, 1, bit);
}

// Does not sleep.
int spbm_unset_bit(sp_bitmap *spbm, unsigned long long bit)
{
	return _spbm_set_bit(spbm, 0, bit);
}

// Does not sleep.
int spbm_check_bit(sp_bitmap *spbm, unsigned long long bit)
{
	struct page *page;
	unsigned char *addr;
	unsigned long flags;
	u32 pgnr, byte, boff;
	int ret = 0;

	if (spbm_out_of_range(spbm, bit))
		return -1;

	spbm_locate(bit, &pgnr, &byte, &boff);
	spin_lock_irqsave(&spbm->lock, flags);
	page = spbm->pt[pgnr];
	if (page) {
		addr = (unsigned char *)page_address(page);
		if (addr)
			ret = (addr[byte] >> boff) & 1;
		else
			printk(KERN_ERR "%s: ERROR: FAILED TO GET PAGE PTR!\n", VYK_NAME);
	}
	spin_unlock_irqrestore(&spbm->lock, flags);
	return ret;
}

// Does not sleep.
u64 spbm_get_bits(sp_bitmap *spbm, unsigned long long first, unsigned int n)
{
	unsigned long flags;
	u64 mask = 0;
	unsigned int i;

	spin_lock_irqsave(&spbm->lock, flags);
	for (i = 0; i < n; i++) {
		unsigned long long bit = first + i;
		struct page *page;
		unsigned char *addr;
		u32 pgnr, byte, boff;

		if (bit >= spbm->bits) {
			mask |= 1ULL << i;
			continue;
		}
		spbm_locate(bit, &pgnr, &byte, &boff);
		page = spbm->pt[pgnr];
		addr = page ? (unsigned char *)page_address(page) : NULL;
		if (addr && ((addr[byte] >> boff) & 1))
			mask |= 1ULL << i;
	}
	spin_unlock_irqrestore(&spbm->lock, flags);
	if (first + n > spbm->bits)
		(void)spbm_out_of_range(spbm, first + n - 1);
	return mask;
}

// See spbm_set_bit.
u64 spbm_set_bits(sp_bitmap *spbm, unsigned long long first, u64 mask)
{
	struct page *spare = NULL;
	unsigned long flags;
	u64 done = 0;
	int i;

	spin_lock_irqsave(&spbm->lock, flags);
	for (i = 0; i < 64; i++) {
		unsigned long long bit = first + i;

		if (!(mask & (1ULL << i)))
			continue;
		// A page is needed only for a bit of a range that has none yet.
		if (spare || bit >= spbm->bits || spbm->pt[bit >> SPBM_PAGE_SHIFT]) {
			// nothing to supply
		} else if (spbm->cache) {
			spare = spbm->cache;
			spbm->cache = NULL;
		} else {
			// Never allocate under the lock, as spbm_set_bit.
			spin_unlock_irqrestore(&spbm->lock, flags);
			spare = alloc_page(spbm_page_gfp());
			if (!spare) {
				printk(KERN_ERR "%s: ERROR: SET BIT ALLOC PAGE FAILURE\n", VYK_NAME);
				return done;
			}
			spin_lock_irqsave(&spbm->lock, flags);
		}
		if (__spbm_set_bit(spbm, 1, bit, &spare) > 0)
			done |= 1ULL << i;
	}
	if (!spbm->cache) {
		spbm->cache = spare;
		spare = NULL;
	}
	spin_unlock_irqrestore(&spbm->lock, flags);
	if (spare)
		__free_page(spare);
	return done;
}

/* ---- extent map ---- */

struct kmem_cache *extent_node_slab;

// May sleep.
int extent_init_slabs(void)
{
	extent_node_slab = kmem_cache_create("zt_extent_node", sizeof(extent_node), 0,
					     SLAB_RECLAIM_ACCOUNT, NULL);
	if (!extent_node_slab) {
		printk(KERN_ERR "%s: ERROR: Failed to create extent_node slab!\n", VYK_NAME);
		return 0;
	}
	return 1;
}

// Only after every map has been freed.
void extent_destory_slabs(void)
{
	if (extent_node_slab) {
		kmem_cache_destroy(extent_node_slab);
		extent_node_slab = NULL;
	}
}

// May sleep.
int init_extent_map(extent_map **_em)
{
	extent_map *em;

	em = (extent_map *)kzalloc(sizeof(*em), GFP_KERNEL);
	if (!em)
		return 0;
	spin_lock_init(&em->lock);
	em->root = RB_ROOT;
	*_em = em;
	return 1;
}

// Only when no one else uses the map.
void free_extent_map(extent_map *em)
{
	struct rb_node *rb;

	if (!em)
		return;
	while ((rb = rb_first(&em->root)) != NULL) {
		rb_erase(rb, &em->root);
		kmem_cache_free(extent_node_slab, rb_entry(rb, extent_node, node));
	}
	kfree(em);
}

// Caller holds em->lock or owns the map alone.
int _extent_insert(struct rb_root *root, extent_node *en)
{
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = NULL;

	while (*link) {
		extent_node *cur = rb_entry(*link, extent_node, node);

		parent = *link;
		if (en->key < cur->key)
			link = &(*link)->rb_left;
		else if (en->key > cur->key)
			link = &(*link)->rb_right;
		else
			return 0;
	}
	rb_link_node(&en->node, parent, link);
	rb_insert_color(&en->node, root);
	return 1;
}

// Caller holds em->lock or owns the map alone.
extent_node *_extent_search(struct rb_root *root, unsigned long long key)
{
	struct rb_node *rb = root->rb_node;

	while (rb) {
		extent_node *cur = rb_entry(rb, extent_node, node);

		if (key < cur->key)
			rb = rb->rb_left;
		else if (key > cur->key)
			rb = rb->rb_right;
		else
			return cur;
	}
	return NULL;
}

// Does not sleep.
int extent_insert(extent_map *em, extent_node *en)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&em->lock, flags);
	ret = _extent_insert(&em->root, en);
	spin_unlock_irqrestore(&em->lock, flags);
	return ret;
}

// May sleep: the node is allocated before the lock is taken.
extent_node *extent_add(extent_map *em, unsigned long long key, unsigned long long value)
{
	extent_node *en;

	// The serving thread adds while copy-outs wait on it: no I/O from reclaim here.
	en = (extent_node *)kmem_cache_alloc(extent_node_slab, GFP_NOIO);
	if (!en) {
		printk(KERN_ERR "%s: ERROR: Failed to allocate extent size: %ld\n", VYK_NAME,
		       (long)sizeof(extent_node));
		return NULL;
	}
	en->key = key;
	en->value = value;

	if (!extent_insert(em, en)) {
		kmem_cache_free(extent_node_slab, en);
		return NULL;
	}
	return en;
}

// Does not sleep.
extent_node *extent_search(extent_map *em, unsigned long long key)
{
	unsigned long flags;
	extent_node *en;

	spin_lock_irqsave(&em->lock, flags);
	en = _extent_search(&em->root, key);
	spin_unlock_irqrestore(&em->lock, flags);
	return en;
}
