// The red-black tree: order and the red-black invariants over many inserts and erases,
// and the in-order walks in both directions.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rbtree.h"

namespace {

struct item {
	struct rb_node node;
	int key;
};

bool insert(struct rb_root *root, struct item *it)
{
	struct rb_node **link = &root->rb_node, *parent = NULL;
	while (*link) {
		parent = *link;
		struct item *cur = rb_entry(parent, struct item, node);
		if (it->key < cur->key)
			link = &parent->rb_left;
		else if (it->key > cur->key)
			link = &parent->rb_right;
		else
			return false;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
	return true;
}

bool black(const struct rb_node *n)
{
	return !n || (n->__rb_parent_color & 1);
}

// Checks parent links, key order, no red node with a red child, equal black height on
// every path; returns the black height (-1 after a failure).
int check_subtree(const struct rb_node *n, const struct rb_node *parent, long lo, long hi)
{
	if (!n)
		return 1;
	EXPECT_EQ(rb_parent(n), parent);
	int key = rb_entry(n, struct item, node)->key;
	EXPECT_GT(key, lo);
	EXPECT_LT(key, hi);
	if (!black(n)) {
		EXPECT_TRUE(black(n->rb_left)) << "red node " << key << " has a red left child";
		EXPECT_TRUE(black(n->rb_right)) << "red node " << key << " has a red right child";
	}
	int l = check_subtree(n->rb_left, n, lo, key);
	int r = check_subtree(n->rb_right, n, key, hi);
	EXPECT_EQ(l, r) << "black heights differ under " << key;
	if (l < 0 || r < 0 || l != r || ::testing::Test::HasFailure())
		return -1;
	return l + (black(n) ? 1 : 0);
}

void check_tree(const struct rb_root *root, const std::set<int> &expect)
{
	ASSERT_TRUE(black(root->rb_node)) << "red root";
	ASSERT_GE(check_subtree(root->rb_node, NULL, -1L << 40, 1L << 40), 0);
	std::vector<int> fwd, back;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		fwd.push_back(rb_entry(n, struct item, node)->key);
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		back.push_back(rb_entry(n, struct item, node)->key);
	ASSERT_EQ(fwd, std::vector<int>(expect.begin(), expect.end()));
	std::reverse(back.begin(), back.end());
	ASSERT_EQ(back, fwd);
}

} // namespace

TEST(RbTree, EmptyTree)
{
	struct rb_root root = RB_ROOT;
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
}

// Ascending, descending and random insert orders each hit different rotation cases;
// erasing in random order then covers the fix-ups on both sides.
TEST(RbTree, InvariantsHoldOverInsertsAndErases)
{
	const int n = 2000;
	for (int order = 0; order < 3; order++) {
		SCOPED_TRACE("insert order " + std::to_string(order));
		std::vector<item> items(n);
		std::vector<int> keys(n);
		for (int i = 0; i < n; i++)
			keys[i] = i * 3;
		std::mt19937 rng(1234 + order);
		if (order == 1)
			std::reverse(keys.begin(), keys.end());
		if (order == 2)
			std::shuffle(keys.begin(), keys.end(), rng);
		struct rb_root root = RB_ROOT;
		std::set<int> expect;
		for (int i = 0; i < n; i++) {
			items[i].key = keys[i];
			ASSERT_TRUE(insert(&root, &items[i]));
			expect.insert(keys[i]);
			if (i % 97 == 0)
				check_tree(&root, expect);
		}
		check_tree(&root, expect);

		std::vector<int> idx(n);
		for (int i = 0; i < n; i++)
			idx[i] = i;
		std::shuffle(idx.begin(), idx.end(), rng);
		for (int i = 0; i < n; i++) {
			rb_erase(&items[idx[i]].node, &root);
			expect.erase(items[idx[i]].key);
			// Re-insert some, so erases and inserts interleave.
			if (i % 5 == 0 && i + 1 < n) {
				int j = idx[i];
				ASSERT_TRUE(insert(&root, &items[j]));
				expect.insert(items[j].key);
				rb_erase(&items[j].node, &root);
				expect.erase(items[j].key);
			}
			if (i % 89 == 0)
				check_tree(&root, expect);
		}
		check_tree(&root, expect);
		EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	}
}

// Height stays logarithmic: at most 2 log2(n + 1).
TEST(RbTree, StaysBalanced)
{
	const int n = 1 << 14;
	std::vector<item> items(n);
	struct rb_root root = RB_ROOT;
	for (int i = 0; i < n; i++) {
		items[i].key = i;
		insert(&root, &items[i]);
	}
	std::function<int(const struct rb_node *)> height = [&](const struct rb_node *x) {
		return x ? 1 + std::max(height(x->rb_left), height(x->rb_right)) : 0;
	};
	EXPECT_LE(height(root.rb_node), 2 * 15);
}
