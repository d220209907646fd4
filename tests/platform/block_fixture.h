// Fixture of the block-layer suites: disks of the platform's disk driver made per test and
// removed at its end, and synchronous page I/O through bios.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "vyktest.h"

#include "platform/block.h"
#include "platform/fs.h"
#include "platform/memory.h"

// A page-backed buffer for bios.
struct TestPages {
	std::vector<struct page *> pages;
	explicit TestPages(size_t n)
	{
		for (size_t i = 0; i < n; i++)
			pages.push_back(alloc_page(GFP_KERNEL));
	}
	~TestPages()
	{
		for (struct page *p : pages)
			__free_page(p);
	}
	char *data(size_t i) { return (char *)page_address(pages[i]); }
	void Fill(unsigned char seed)
	{
		for (size_t i = 0; i < pages.size(); i++)
			for (size_t b = 0; b < PAGE_SIZE; b++)
				data(i)[b] = (char)(seed + i * 7 + b * 13);
	}
};

class BlockTest : public PlatformTest {
protected:
	static constexpr unsigned int kMajor = 8;

	void TearDown() override
	{
		for (struct gendisk *d : disks_)
			EXPECT_EQ(0, host_disk_remove(d));
		disks_.clear();
		if (!dir_.empty())
			(void)system(("rm -rf " + dir_).c_str());
		PlatformTest::TearDown();
	}

	// A memory disk "vda" (or an image file disk when `file` is true) with `parts`.
	struct gendisk *MakeDisk(sector_t capacity, std::vector<host_partition> parts = {}, bool file = false,
				 bool no_flush = false, const char *name = "vda", unsigned int first_minor = 0,
				 const char *node_dir = nullptr)
	{
		std::string image;
		if (file)
			image = TempDir() + "/" + name + ".img";
		struct host_disk_config cfg = {};
		cfg.name = name;
		cfg.major = kMajor;
		cfg.first_minor = first_minor;
		cfg.minors = 16;
		cfg.capacity = capacity;
		cfg.partitions = parts.data();
		cfg.nr_partitions = (int)parts.size();
		cfg.image_path = file ? image.c_str() : nullptr;
		cfg.no_cache_flush = no_flush;
		cfg.direct = direct_;
		cfg.node_dir = node_dir;
		int err = 1;
		struct gendisk *d = host_disk_create(&cfg, &err);
		EXPECT_NE(nullptr, d) << "host_disk_create: " << err;
		EXPECT_EQ(0, err);
		if (d)
			disks_.push_back(d);
		return d;
	}

	void RemoveDisk(struct gendisk *d)
	{
		ASSERT_EQ(0, host_disk_remove(d));
		for (auto it = disks_.begin(); it != disks_.end(); ++it)
			if (*it == d) {
				disks_.erase(it);
				break;
			}
	}

	std::string TempDir()
	{
		if (dir_.empty()) {
			char tmpl[] = "/tmp/vyk-block-XXXXXX";
			const char *d = mkdtemp(tmpl);
			EXPECT_NE(nullptr, d);
			dir_ = d ? d : "/tmp";
		}
		return dir_;
	}

	// Submits one bio over `pages` at `sector` of `bdev` (or of `disk` when bdev is NULL) and
	// waits: the errno of its status.
	static int PageIO(struct gendisk *disk, struct block_device *bdev, unsigned int opf, sector_t sector,
			  TestPages &pages, size_t first = 0, size_t n = (size_t)-1)
	{
		if (n == (size_t)-1)
			n = pages.pages.size() - first;
		struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)n);
		if (bdev)
			bio_set_dev(bio, bdev);
		else
			bio->bi_disk = disk;
		bio->bi_opf = opf;
		bio->bi_iter.bi_sector = sector;
		for (size_t i = 0; i < n; i++)
			bio_add_page(bio, pages.pages[first + i], PAGE_SIZE, 0);
		int ret = submit_bio_wait(bio);
		bio_put(bio);
		return ret;
	}

	// A data-less operation (flush, discard, write-zeroes) of `bytes` at `sector`.
	static int EmptyIO(struct gendisk *disk, unsigned int opf, sector_t sector, unsigned int bytes)
	{
		struct bio *bio = bio_alloc(GFP_KERNEL, 0);
		bio->bi_disk = disk;
		bio->bi_opf = opf;
		bio->bi_iter.bi_sector = sector;
		bio->bi_iter.bi_size = bytes;
		int ret = submit_bio_wait(bio);
		bio_put(bio);
		return ret;
	}

	bool direct_ = false; // image files of MakeDisk opened for direct I/O

	std::vector<char> ReadImage(struct gendisk *d, u64 off, size_t len)
	{
		std::vector<char> v(len);
		EXPECT_EQ(0, host_disk_read(d, off, v.data(), len));
		return v;
	}

private:
	std::vector<struct gendisk *> disks_;
	std::string dir_;
};
