// Bios and submission: the dispatch order of generic_make_request, split and chain, the
// segment iterator, page merging, pins, and the bio list.
#include <string>
#include <vector>

#include "block_fixture.h"

#include "platform/task.h"

namespace {

// Test queues whose request functions record the bios they see, optionally submit more,
// and complete them at once.
struct test_disk {
	struct gendisk *disk;
	struct request_queue *q;
	char name;
};

struct dispatch_log {
	std::vector<std::string> order;
	int depth = 0;
	bool nested = false;          // a request function entered while another was running
	bool list_active = true;      // current->bio_list was set inside every call
	size_t listed_in_call = 0;    // bios on current->bio_list[0] at the end of A's first call
};
dispatch_log g_log;
test_disk g_disks[3];

struct bio *make_bio(int disk, const char *tag)
{
	struct bio *bio = bio_alloc(GFP_NOIO, 0); // also made inside request functions
	bio->bi_disk = g_disks[disk].disk;
	bio->bi_private = (void *)tag;
	bio->bi_opf = REQ_OP_WRITE;
	return bio;
}

void put_endio(struct bio *bio)
{
	bio_put(bio);
}

blk_qc_t recording_fn(struct request_queue *q, struct bio *bio)
{
	const char *tag = (const char *)bio->bi_private;
	if (g_log.depth++)
		g_log.nested = true;
	if (!current->bio_list)
		g_log.list_active = false;
	g_log.order.push_back(tag);
	std::string t = tag;
	// A's first bio submits to B, A, B and C; B's first bio submits to C.
	const char *subs_a0[] = {"b1", "a1", "b2", "c1"};
	if (t == "a0") {
		for (const char *s : subs_a0) {
			struct bio *n = make_bio(s[0] - 'a', s);
			n->bi_end_io = put_endio;
			generic_make_request(n);
		}
		g_log.listed_in_call = bio_list_size(&current->bio_list[0]);
	} else if (t == "b1") {
		struct bio *n = make_bio(2, "c2");
		n->bi_end_io = put_endio;
		generic_make_request(n);
	}
	(void)q;
	g_log.depth--;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

class BioTest : public BlockTest {
protected:
	void SetUp() override
	{
		BlockTest::SetUp();
		for (int i = 0; i < 3; i++) {
			test_disk &d = g_disks[i];
			d.q = blk_alloc_queue(GFP_KERNEL);
			blk_queue_make_request(d.q, recording_fn);
			d.disk = alloc_disk(1);
			d.disk->queue = d.q;
			d.name = (char)('a' + i);
			snprintf(d.disk->disk_name, DISK_NAME_LEN, "t%c", d.name);
			set_capacity(d.disk, 1 << 20);
		}
		g_log = dispatch_log();
	}
	void TearDown() override
	{
		for (test_disk &d : g_disks) {
			blk_cleanup_queue(d.q);
			put_disk(d.disk);
		}
		BlockTest::TearDown();
	}
};

// A bio submitted inside a request function runs after that function returns: bios for
// other queues first, in submission order, then those for the same queue; what a later
// request function submits comes before the bios that were already pending.
TEST_F(BioTest, DispatchOrderOfNestedSubmissions)
{
	struct bio *a0 = make_bio(0, "a0");
	a0->bi_end_io = put_endio;
	generic_make_request(a0);
	std::vector<std::string> expect = {"a0", "b1", "c2", "b2", "c1", "a1"};
	EXPECT_EQ(expect, g_log.order);
	EXPECT_FALSE(g_log.nested);
	EXPECT_TRUE(g_log.list_active);
	EXPECT_EQ(4u, g_log.listed_in_call);
	EXPECT_EQ(nullptr, current->bio_list);
}

// The first `sectors` go to the split, the rest stays in the parent; the parent ends once,
// after both, with the first error of either.
struct chain_probe {
	int parent_ends;
	blk_status_t parent_status;
};

void parent_endio(struct bio *bio)
{
	struct chain_probe *p = (struct chain_probe *)bio->bi_private;
	p->parent_ends++;
	p->parent_status = bio->bi_status;
}

TEST_F(BioTest, SplitAndChainCompleteParentOnceAfterBoth)
{
	const struct {
		bool split_first;
		blk_status_t split_status, parent_status, expect;
		struct bio_set *bs;
	} cases[] = {
		{true, BLK_STS_OK, BLK_STS_OK, BLK_STS_OK, NULL},
		{false, BLK_STS_OK, BLK_STS_OK, BLK_STS_OK, &fs_bio_set},
		{true, BLK_STS_IOERR, BLK_STS_OK, BLK_STS_IOERR, NULL},
		{false, BLK_STS_IOERR, BLK_STS_OK, BLK_STS_IOERR, NULL},
		{true, BLK_STS_OK, BLK_STS_NOTSUPP, BLK_STS_NOTSUPP, &fs_bio_set},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "split_first " << c.split_first << " split " << (int)c.split_status
						<< " parent " << (int)c.parent_status);
		long objects = host_mem_stats().kmalloc_objects;
		TestPages pages(4);
		struct chain_probe probe = {0, BLK_STS_OK};
		struct bio *parent = bio_alloc(GFP_KERNEL, 4);
		parent->bi_iter.bi_sector = 100;
		for (int i = 0; i < 4; i++)
			ASSERT_EQ((int)PAGE_SIZE, bio_add_page(parent, pages.pages[i], PAGE_SIZE, 0));
		parent->bi_private = &probe;
		parent->bi_end_io = parent_endio;

		struct bio *split = bio_split(parent, 12, GFP_NOIO, c.bs);
		ASSERT_NE(nullptr, split);
		bio_chain(split, parent);
		EXPECT_EQ(100u, split->bi_iter.bi_sector);
		EXPECT_EQ(12u, bio_sectors(split));
		EXPECT_EQ(112u, parent->bi_iter.bi_sector);
		EXPECT_EQ(20u, bio_sectors(parent));
		// The split sees pages 0 and the first half of 1; the parent the rest.
		std::vector<std::pair<struct page *, unsigned int>> segs;
		struct bio_vec bv;
		struct bvec_iter it;
		bio_for_each_segment(bv, split, it)
			segs.push_back({bv.bv_page, bv.bv_offset});
		bio_for_each_segment(bv, parent, it)
			segs.push_back({bv.bv_page, bv.bv_offset});
		std::vector<std::pair<struct page *, unsigned int>> expect = {
			{pages.pages[0], 0}, {pages.pages[1], 0}, {pages.pages[1], 2048}, {pages.pages[2], 0}, {pages.pages[3], 0}};
		EXPECT_EQ(expect, segs);

		struct bio *first = c.split_first ? split : parent;
		struct bio *second = c.split_first ? parent : split;
		// As a driver does: a status is set only on error.
		blk_status_t s1 = c.split_first ? c.split_status : c.parent_status;
		blk_status_t s2 = c.split_first ? c.parent_status : c.split_status;
		if (s1)
			first->bi_status = s1;
		bio_endio(first);
		EXPECT_EQ(0, probe.parent_ends);
		if (s2)
			second->bi_status = s2;
		bio_endio(second);
		EXPECT_EQ(1, probe.parent_ends);
		EXPECT_EQ(c.expect, probe.parent_status);
		bio_put(parent);
		EXPECT_EQ(objects, host_mem_stats().kmalloc_objects); // the split was freed by the chain
	}
}

// Contiguous pieces of one page merge into one segment; a full vector takes no more.
TEST_F(BioTest, AddPageMergesAndStopsWhenFull)
{
	TestPages pages(3);
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);
	EXPECT_EQ(1024, bio_add_page(bio, pages.pages[0], 1024, 0));
	EXPECT_EQ(1024, bio_add_page(bio, pages.pages[0], 1024, 1024)); // merges
	EXPECT_EQ(1, bio->bi_vcnt);
	EXPECT_EQ(512, bio_add_page(bio, pages.pages[0], 512, 3072));   // a gap: new segment
	EXPECT_EQ(2, bio->bi_vcnt);
	EXPECT_EQ(0, bio_add_page(bio, pages.pages[1], 512, 0));        // full
	EXPECT_EQ(512, bio_add_page(bio, pages.pages[0], 512, 3584));   // merges with the last one
	EXPECT_EQ(3072u, bio->bi_iter.bi_size);

	// Advancing into the middle of a segment.
	bio_advance(bio, 1536);
	EXPECT_EQ(3u, bio->bi_iter.bi_sector);
	struct bio_vec bv = bio_iovec(bio);
	EXPECT_EQ(1536u, bv.bv_offset);
	EXPECT_EQ(512u, bv.bv_len);
	bio_put(bio);

	// A clone shares the vector and takes no pages.
	struct bio *src = bio_alloc(GFP_KERNEL, 1);
	bio_add_page(src, pages.pages[2], PAGE_SIZE, 0);
	struct bio *clone = bio_clone_fast(src, GFP_KERNEL, &fs_bio_set);
	EXPECT_TRUE(bio_flagged(clone, BIO_CLONED));
	EXPECT_EQ(src->bi_io_vec, clone->bi_io_vec);
	EXPECT_EQ(0, bio_add_page(clone, pages.pages[1], 512, 0));
	bio_put(clone);
	bio_put(src);
}

// A pinned bio survives the put of its submitter and goes with the last pin.
TEST_F(BioTest, PinsKeepTheBio)
{
	long objects = host_mem_stats().kmalloc_objects;
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio_get(bio);
	bio_put(bio);
	EXPECT_EQ(objects + 1, host_mem_stats().kmalloc_objects);
	bio_put(bio);
	EXPECT_EQ(objects, host_mem_stats().kmalloc_objects);
}

// An allocation failure gives NULL (and the caller's name reaches the fault injector).
TEST_F(BioTest, AllocationFailureByCaller)
{
	host_fail_alloc(1, "TestBody", NULL);
	EXPECT_EQ(nullptr, bio_alloc(GFP_NOIO, 1));
	EXPECT_TRUE(host_fail_alloc_fired());
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	EXPECT_NE(nullptr, bio);
	bio_put(bio);
}

TEST(BioListTest, Operations)
{
	struct bio b[5];
	for (auto &x : b)
		bio_init(&x, NULL, 0);
	struct bio_list l, m;
	bio_list_init(&l);
	bio_list_init(&m);
	EXPECT_TRUE(bio_list_empty(&l));
	EXPECT_EQ(nullptr, bio_list_pop(&l));
	bio_list_add(&l, &b[1]);
	bio_list_add(&l, &b[2]);
	bio_list_add_head(&l, &b[0]);
	bio_list_add(&m, &b[3]);
	bio_list_add(&m, &b[4]);
	bio_list_merge(&l, &m);
	EXPECT_EQ(5u, bio_list_size(&l));
	EXPECT_EQ(&b[0], bio_list_peek(&l));
	for (auto &x : b)
		EXPECT_EQ(&x, bio_list_pop(&l));
	EXPECT_TRUE(bio_list_empty(&l));
	EXPECT_EQ(nullptr, l.tail);
	EXPECT_EQ(-EOPNOTSUPP, blk_status_to_errno(BLK_STS_NOTSUPP));
	EXPECT_EQ(-EIO, blk_status_to_errno(BLK_STS_IOERR));
}

} // namespace
