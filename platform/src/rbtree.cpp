// The red-black tree: rebalancing after an insert, unlinking with the fix-up of the black
// height, and in-order walks. The colour lives in bit 0 of the parent word.
#include "platform/rbtree.h"

namespace {

// A set bit means black and a clear one red. The colour can share the word only because nodes are
// aligned, which leaves bit 0 of a parent address free.
const unsigned long RB_BLACK = 1;

inline struct rb_node *parent_of(const struct rb_node *n)
{
	return rb_parent(n);
}

// A missing child counts as black, so the callers can test uncles and nephews without checking for
// NULL first.
inline bool is_black(const struct rb_node *n)
{
	return !n || (n->__rb_parent_color & RB_BLACK);
}

inline bool is_red(const struct rb_node *n)
{
	return !is_black(n);
}

// Keeps the node's own colour, so rotations change only the shape and their callers do the
// recolouring.
inline void set_parent(struct rb_node *n, struct rb_node *p)
{
	n->__rb_parent_color = (unsigned long)p | (n->__rb_parent_color & RB_BLACK);
}

inline void set_black(struct rb_node *n)
{
	n->__rb_parent_color |= RB_BLACK;
}

inline void set_red(struct rb_node *n)
{
	n->__rb_parent_color &= ~RB_BLACK;
}

inline void copy_colour(struct rb_node *to, const struct rb_node *from)
{
	to->__rb_parent_color = (to->__rb_parent_color & ~RB_BLACK) | (from->__rb_parent_color & RB_BLACK);
}

// Puts `n` where `old` hung under `parent` (or at the root).
inline void replace_child(struct rb_node *old, struct rb_node *n, struct rb_node *parent, struct rb_root *root)
{
	// Must run while the parent still points to `old`: if `old` is not the left child, it is taken
	// to be the right one. `n` may be NULL.
	if (!parent)
		root->rb_node = n;
	else if (parent->rb_left == old)
		parent->rb_left = n;
	else
		parent->rb_right = n;
}

// Needs a right child. With x = 10, its right child 20 and 15 to the left of 20, 20 comes out on
// top with 10 on its left, and 15 becomes the right child of 10, so the order is kept.
void rotate_left(struct rb_node *x, struct rb_root *root)
{
	struct rb_node *y = x->rb_right;
	struct rb_node *p = parent_of(x);
	x->rb_right = y->rb_left;
	if (y->rb_left)
		set_parent(y->rb_left, x);
	set_parent(y, p);
	replace_child(x, y, p, root);
	y->rb_left = x;
	set_parent(x, y);
}

void rotate_right(struct rb_node *x, struct rb_root *root)
{
	struct rb_node *y = x->rb_left;
	struct rb_node *p = parent_of(x);
	x->rb_left = y->rb_right;
	if (y->rb_right)
		set_parent(y->rb_right, x);
	set_parent(y, p);
	replace_child(x, y, p, root);
	y->rb_right = x;
	set_parent(x, y);
}

// Restores the black height after a black node left the tree: `x` (possibly NULL) now
// stands where it was, under `parent`, one black short.
void erase_fixup(struct rb_node *x, struct rb_node *parent, struct rb_root *root)
{
	// A red `x` ends the loop, since painting it black below makes up the missing black. At the
	// root the shortage is common to all paths and vanishes.
	while (x != root->rb_node && is_black(x)) {
		if (x == parent->rb_left) {
			struct rb_node *w = parent->rb_right;
			// A red sibling has black children, so this rotation gives `x` a black sibling under a
			// red parent, which the steps below can handle.
			if (is_red(w)) {
				set_black(w);
				set_red(parent);
				rotate_left(parent, root);
				w = parent->rb_right;
			}
			// Reddening the sibling makes both sides equally short, so the shortage moves up to
			// the parent.
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = parent;
				parent = parent_of(x);
				continue;
			}
			// Only the near nephew is red: turn it outwards, because the last rotation needs a red
			// far nephew.
			if (is_black(w->rb_right)) {
				set_black(w->rb_left);
				set_red(w);
				rotate_right(w, root);
				w = parent->rb_right;
			}
			// The sibling takes over the parent's place and colour. The side of `x` gains one
			// black node, and the blackened far nephew makes up for the sibling on the other side.
			copy_colour(w, parent);
			set_black(parent);
			set_black(w->rb_right);
			rotate_left(parent, root);
		} else {
			struct rb_node *w = parent->rb_left;
			if (is_red(w)) {
				set_black(w);
				set_red(parent);
				rotate_right(parent, root);
				w = parent->rb_left;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = parent;
				parent = parent_of(x);
				continue;
			}
			if (is_black(w->rb_left)) {
				set_black(w->rb_right);
				set_red(w);
				rotate_left(w, root);
				w = parent->rb_left;
			}
			copy_colour(w, parent);
			set_black(parent);
			set_black(w->rb_left);
			rotate_right(parent, root);
		}
		x = root->rb_node;
		break;
	}
	if (x)
		set_black(x);
}

} // namespace

// The caller must already have linked the node under its parent. Starting red leaves black heights
// unchanged, so only two reds in a row may need repair.
void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *parent;
	set_red(node);
	while ((parent = parent_of(node)) && is_red(parent)) {
		// A red parent is never the root, so the grandparent exists.
		struct rb_node *gparent = parent_of(parent);
		if (parent == gparent->rb_left) {
			struct rb_node *uncle = gparent->rb_right;
			// With 20 over red 10 and 30, inserting 5 blackens 10 and 30 and reddens 20. The check
			// then resumes at 20, whose own parent may be red.
			if (is_red(uncle)) {
				set_black(parent);
				set_black(uncle);
				set_red(gparent);
				node = gparent;
				continue;
			}
			// An inner child is first turned outwards: for 30, 10, 20 this gives 30, 20, 10 in a
			// line, and rotating 30 then puts 20 on top. The swap keeps `parent` the upper node.
			if (node == parent->rb_right) {
				rotate_left(parent, root);
				struct rb_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			set_black(parent);
			set_red(gparent);
			rotate_right(gparent, root);
		} else {
			struct rb_node *uncle = gparent->rb_left;
			if (is_red(uncle)) {
				set_black(parent);
				set_black(uncle);
				set_red(gparent);
				node = gparent;
				continue;
			}
			if (node == parent->rb_left) {
				rotate_right(parent, root);
				struct rb_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			set_black(parent);
			set_red(gparent);
			rotate_left(gparent, root);
		}
	}
	set_black(root->rb_node);
}

void rb_erase(struct rb_node *z, struct rb_root *root)
{
	struct rb_node *child, *parent;
	bool removed_black;

	if (!z->rb_left || !z->rb_right) {
		// At most one child: it takes z's place.
		child = z->rb_left ? z->rb_left : z->rb_right;
		parent = parent_of(z);
		// Must be read before any relinking; it is the colour lost from the tree, which with two
		// children is that of y, not z.
		removed_black = is_black(z);
		replace_child(z, child, parent, root);
		if (child)
			set_parent(child, parent);
	} else {
		// Two children: z's successor y (leftmost of the right subtree) takes z's place
		// and colour; y's own right child takes y's old place.
		struct rb_node *y = z->rb_right;
		while (y->rb_left)
			y = y->rb_left;
		removed_black = is_black(y);
		child = y->rb_right;
		// Here y keeps its right subtree, so the possible gap lies under y itself. The parent is
		// tracked separately because `child` may be NULL.
		if (parent_of(y) == z) {
			parent = y;
		} else {
			parent = parent_of(y);
			parent->rb_left = child;
			if (child)
				set_parent(child, parent);
			y->rb_right = z->rb_right;
			set_parent(z->rb_right, y);
		}
		struct rb_node *zp = parent_of(z);
		replace_child(z, y, zp, root);
		y->rb_left = z->rb_left;
		set_parent(z->rb_left, y);
		y->__rb_parent_color = z->__rb_parent_color; // z's parent and colour
	}
	// Losing a red node changes no black height, so nothing needs repair.
	if (removed_black)
		erase_fixup(child, parent, root);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return NULL;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return NULL;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	if (node->rb_right) {
		const struct rb_node *n = node->rb_right;
		while (n->rb_left)
			n = n->rb_left;
		return const_cast<struct rb_node *>(n);
	}
	struct rb_node *parent;
	// Without a right subtree, climb until coming up from a left child. If 15 is right of 10 and
	// 10 is left of 20, the walk from 15 passes 10 and returns 20; from the last node it ends with
	// NULL.
	while ((parent = parent_of(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

// Mirror of rb_next: the rightmost node of the left subtree, else the first ancestor reached from
// its right side, or NULL before the first node.
struct rb_node *rb_prev(const struct rb_node *node)
{
	if (node->rb_left) {
		const struct rb_node *n = node->rb_left;
		while (n->rb_right)
			n = n->rb_right;
		return const_cast<struct rb_node *>(n);
	}
	struct rb_node *parent;
	while ((parent = parent_of(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}
