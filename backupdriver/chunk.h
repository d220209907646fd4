// Block maps of a session: the sparse bitmap (one bit per block, bit pages allocated on
// first set and given back when empty) and the extent map (chunk number -> backing-file slot).
#pragma once

#include "platform/memory.h"
#include "platform/rbtree.h"
#include "platform/sync.h"
#include "platform/types.h"

/* ---- sparse bitmap ---- */

// Bits per bit page: one 4096-byte page.
#define SPBM_PAGE_SHIFT (PAGE_SHIFT + 3)
#define SPBM_PAGE_BITS (1ULL << SPBM_PAGE_SHIFT)

// One sparse bitmap. Bit b lives in pt[b / div], byte (b % div) / 8, bit (b % div) % 8.
// Each bit page counts its set bits in its private word (page_private).
//
// lock guards the entries of pt, cache, the contents of every bit page and every page's
// count; it is taken with interrupts saved and disabled because completions set and
// clear bits. pages, div and bits are fixed at creation and read without the lock.
// Invariants outside the lock: a non-null pt entry has a count >= 1 equal to its 1 bits;
// cache is null or a page in no pt entry; at most pages + 1 pages are held.
struct sp_bitmap {
	spinlock_t lock;
	struct page **pt;   // page table, `pages` entries, kvmalloc'ed and zeroed
	struct page *cache; // the one spare page, contents meaningless; may be null
	u32 pages;          // bits / 32768 + 1
	u32 div;            // bits per page: 32768
	u64 bits;           // valid indexes are 0 .. bits - 1
};

// Creates an empty bitmap of `bits` bits in *_spbm. 0 on success; 1 on failure, with
// nothing allocated and *_spbm untouched. May sleep.
int init_spbm(sp_bitmap **_spbm, unsigned long long bits);

// Frees the bit pages, the spare, the page table and the record. NULL is ignored.
// Only when no one else uses the bitmap: takes no lock.
void free_spbm(sp_bitmap *spbm);

// Sets a bit. 1: the bit is set; 0: failure, bit unchanged (no page); -1: bit >= bits.
// May allocate one page with the lock dropped; does not sleep in completion context.
int spbm_set_bit(sp_bitmap *spbm, unsigned long long bit);

// Clears a bit. 1: the bit is clear; 0: the page's address is unavailable; -1: bit >= bits.
// Never allocates. Does not sleep.
int spbm_unset_bit(sp_bitmap *spbm, unsigned long long bit);

// Tests a bit. 1: set; 0: clear (or page address unavailable); -1: bit >= bits.
// Does not sleep.
int spbm_check_bit(sp_bitmap *spbm, unsigned long long bit);

// Reads bits first .. first + n - 1 (n at most 64) under one taking of the lock: bit i of
// the answer is bit first + i, an index beyond the bitmap counting as set (as the -1 of
// spbm_check_bit does). Does not sleep.
u64 spbm_get_bits(sp_bitmap *spbm, unsigned long long first, unsigned int n);

// Sets the bits first + i for every bit i of mask (first + 63 at most), as one spbm_set_bit
// each but with the lock taken once (and dropped only to get a page). The bits set are
// returned; a missing one means its set failed (no page, or beyond the bitmap).
// May allocate pages with the lock dropped; does not sleep in completion context.
u64 spbm_set_bits(sp_bitmap *spbm, unsigned long long first, u64 mask);

// Locking and page supply for set (set = 1) and clear (set = 0); results as above.
int _spbm_set_bit(sp_bitmap *spbm, int set, unsigned long long bit);

// Changes one bit. Caller holds spbm->lock. A page needed for a new range is taken from
// *_page (which the caller filled when setting); an emptied page that cannot become the
// spare is handed back through *_page for the caller to free after unlocking.
int __spbm_set_bit(sp_bitmap *spbm, int set, unsigned long long bit, struct page **_page);

/* ---- extent map ---- */

// One mapping: chunk number -> slot in the backing file. key and value never change
// after insertion, and nodes leave only when the whole map is freed, so a node found
// by a search stays valid (and its value readable without the lock) until then.
struct extent_node {
	struct rb_node node;
	u64 key;
	u64 value;
};

// An ordered map with unique keys. lock guards root during insert and search; it is
// taken with interrupts saved and disabled. Node allocation and freeing happen outside it.
struct extent_map {
	spinlock_t lock;
	struct rb_root root;
};

// Object cache of every map's nodes, "zt_extent_node"; null until extent_init_slabs.
extern struct kmem_cache *extent_node_slab;

// Creates the node cache. 1 on success, 0 on failure (logged). May sleep.
int extent_init_slabs(void);

// Destroys the node cache if it exists; a second call does nothing. Only after every
// map has been freed.
void extent_destory_slabs(void);

// Allocates an empty map into *_em. 1 on success, 0 on failure (*_em untouched). May sleep.
int init_extent_map(extent_map **_em);

// Gives every node back to the cache, then frees the map. NULL is ignored.
// Only when no one else uses the map: takes no lock.
void free_extent_map(extent_map *em);

// Adds key -> value. The new node, or null when no node could be allocated (logged) or
// the key is already present (the existing mapping stays). May sleep.
extent_node *extent_add(extent_map *em, unsigned long long key, unsigned long long value);

// The node with that key, or null. Does not sleep.
extent_node *extent_search(extent_map *em, unsigned long long key);

// Links a prepared node under the lock. 1 inserted, 0 key already present. Does not sleep.
int extent_insert(extent_map *em, extent_node *en);

// Links a prepared node. 1 inserted, 0 key already present (tree unchanged).
// Caller holds the map's lock (or owns the map alone).
int _extent_insert(struct rb_root *root, extent_node *en);

// The node with that key, or null. Caller holds the map's lock (or owns the map alone).
extent_node *_extent_search(struct rb_root *root, unsigned long long key);
