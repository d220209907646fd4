// The world of the request-function hooking tests: a booted machine with the hash loaded, a
// platform disk with two partitions, a test hook that uses the table as the write path does.
#pragma once

#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "vyktest.h"

#include "mrf.h"
#include "platform/block.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/memory.h"


inline constexpr int kMajor = 240;
inline constexpr int kMinors = 16;
inline constexpr sector_t kCapacity = 8192;     // 4 MiB
inline constexpr sector_t kPart1Start = 2048;   // partition 1: sectors 2048..4095
inline constexpr sector_t kPart2Start = 4096;   // partition 2: sectors 4096..8191

inline std::atomic<int> g_hook_calls;
inline std::atomic<sector_t> g_hook_last_sector;

// The hook under test, as the write path uses the table: a counted lookup, then the bio is
// handed on to the disk's own function.
inline blk_qc_t test_hook(struct request_queue *q, struct bio *bio)
{
	struct saved_mrf *smrf = find_smrf_user(bio->bi_disk);
	blk_qc_t ret;

	g_hook_calls++;
	g_hook_last_sector = bio->bi_iter.bi_sector;
	if (!smrf || !smrf_mrf(smrf)) {
		ADD_FAILURE() << "a bio entered the hook without a hooked record";
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	ret = smrf_mrf(smrf)(q, bio);
	dec_smrf_users(smrf);
	return ret;
}

// A second hook function, for "differs from old" and as another driver's replacement.
inline make_request_fn *g_foreign_next;
inline blk_qc_t foreign_hook(struct request_queue *q, struct bio *bio) { return g_foreign_next(q, bio); }

// Records of one bucket that are `smrf`.
inline int BucketEntries(struct saved_mrf *smrf)
{
	int n = 0;
	struct saved_mrf *r;
	list_for_each_entry(r, &mrf_hash[mrf_bucket(smrf->major, smrf->minor)], list) n += (r == smrf);
	return n;
}

// One 4 KiB bio on `bdev` at device-relative `sector`, waited for; its errno.
inline int SubmitPage(struct block_device *bdev, unsigned int op, sector_t sector, void *data)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	int ret;

	if (op == REQ_OP_WRITE)
		memcpy(page_address(page), data, PAGE_SIZE);
	bio_set_dev(bio, bdev);
	bio->bi_opf = op;
	bio->bi_iter.bi_sector = sector;
	EXPECT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
	ret = submit_bio_wait(bio);
	if (op == REQ_OP_READ)
		memcpy(data, page_address(page), PAGE_SIZE);
	bio_put(bio);
	__free_page(page);
	return ret;
}

class MrfTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_EQ(init_mrf_hash(), 1);
		g_hook_calls = 0;
		disk_ = MakeDisk("mrfa", kMajor, 0);
		ASSERT_NE(disk_, nullptr);
		own_fn_ = disk_->queue->make_request_fn;
		g_foreign_next = own_fn_;
	}

	void TearDown() override
	{
		for (struct gendisk *d : disks_)
			host_disk_remove(d);
		free_mrf_hash();
		PlatformTest::TearDown();
	}

	struct gendisk *MakeDisk(const char *name, int major, int first_minor)
	{
		static const struct host_partition parts[] = {{kPart1Start, 2048}, {kPart2Start, 4096}};
		struct host_disk_config cfg = {};
		cfg.name = name;
		cfg.major = major;
		cfg.first_minor = first_minor;
		cfg.minors = kMinors;
		cfg.capacity = kCapacity;
		cfg.partitions = parts;
		cfg.nr_partitions = 2;
		struct gendisk *d = host_disk_create(&cfg);
		if (d)
			disks_.push_back(d);
		return d;
	}

	void ForgetDisk(struct gendisk *d) { std::erase(disks_, d); }

	// A hooked record of `disk`, hooked with test_hook through its whole-disk device.
	struct saved_mrf *Hook(struct gendisk *disk)
	{
		struct block_device *bdev = bdget(disk_devt(disk));
		struct saved_mrf *smrf = get_smrf(disk);
		EXPECT_EQ(set_mrf(smrf, bdev, test_hook), 0);
		bdput(bdev);
		return smrf;
	}

	// Last unhook and last put.
	void Release(struct saved_mrf *smrf)
	{
		EXPECT_EQ(unset_mrf(smrf), 0);
		put_smrf(smrf);
	}

	struct gendisk *disk_ = nullptr;
	make_request_fn *own_fn_ = nullptr;
	std::vector<struct gendisk *> disks_;
};
