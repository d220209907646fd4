// The file-system stand-in: mounting, the write-back cache, sync, freeze and thaw with
// their nesting, get_super, and the record of every block as of every freeze.
#include <fcntl.h>

#include <map>
#include <vector>

#include "block_fixture.h"

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace {

class StandinTest : public BlockTest {
protected:
	static std::vector<char> Block(unsigned int bs, int seed)
	{
		std::vector<char> v(bs);
		for (unsigned int i = 0; i < bs; i++)
			v[i] = (char)(seed * 17 + i * 3 + 1);
		return v;
	}
	// The whole partition as the device holds it now.
	std::vector<char> Image(struct gendisk *d, sector_t start, sector_t nr)
	{
		return ReadImage(d, start * 512, nr * 512);
	}
};

TEST_F(StandinTest, BlockSizes)
{
	struct gendisk *d = MakeDisk(4096);
	ASSERT_NE(nullptr, d);
	const struct {
		unsigned int bs;
		int err;
	} cases[] = {{1024, 0}, {2048, 0}, {4096, 0}, {512, -EINVAL}, {3000, -EINVAL}, {8192, -EINVAL}};
	for (const auto &c : cases) {
		int err = 1;
		struct super_block *sb = host_mount(disk_devt(d), c.bs, &err);
		EXPECT_EQ(c.err, err) << c.bs;
		if (!sb)
			continue;
		EXPECT_EQ(c.bs, sb->s_blocksize);
		EXPECT_EQ(0, host_umount(sb));
	}
	int err = 0;
	EXPECT_EQ(nullptr, host_mount(MKDEV(kMajor, 9), 4096, &err));
	EXPECT_EQ(-ENXIO, err);
}

// Writes stay in the cache until a sync; sync_filesystem and fsync_bdev write them back to
// their blocks of the partition; the open device is held by the mount only.
TEST_F(StandinTest, CacheAndWriteBack)
{
	struct gendisk *d = MakeDisk(8192, {{2048, 4096}});
	ASSERT_NE(nullptr, d);
	struct super_block *sb = host_mount(MKDEV(kMajor, 1), 2048, NULL);
	ASSERT_NE(nullptr, sb);
	struct block_device *part = bdget(MKDEV(kMajor, 1));
	struct block_device *whole = bdget(MKDEV(kMajor, 0));
	EXPECT_EQ(1, part->bd_openers);
	EXPECT_EQ(sb, part->bd_super);

	std::vector<char> b7 = Block(2048, 7), b8 = Block(2048, 8), got(2048);
	ASSERT_EQ(0, host_fs_write(sb, 7, b7.data()));
	ASSERT_EQ(0, host_fs_read(sb, 7, got.data()));
	EXPECT_EQ(b7, got);
	EXPECT_EQ(std::vector<char>(2048, 0), ReadImage(d, (2048 + 7 * 4) * 512, 2048)); // not yet

	EXPECT_EQ(nullptr, get_super(whole)); // mounted on the partition, not on the disk
	struct super_block *found = get_super(part);
	ASSERT_EQ(sb, found);
	EXPECT_EQ(0, sync_filesystem(found));
	drop_super(found);
	EXPECT_EQ(b7, ReadImage(d, (2048 + 7 * 4) * 512, 2048));

	ASSERT_EQ(0, host_fs_write(sb, 8, b8.data()));
	EXPECT_EQ(0, fsync_bdev(part));
	EXPECT_EQ(b8, ReadImage(d, (2048 + 8 * 4) * 512, 2048));
	EXPECT_EQ(0, fsync_bdev(whole)); // nothing mounted: nothing to do

	EXPECT_EQ(-ENOSPC, host_fs_write(sb, 2048, b8.data())); // past the end of the partition
	EXPECT_EQ(0, host_umount(sb));
	EXPECT_EQ(0, part->bd_openers);
	EXPECT_EQ(nullptr, part->bd_super);
	EXPECT_EQ(nullptr, get_super(part));
	bdput(part);
	bdput(whole);
}

// A write-back that fails keeps its blocks dirty and reports the device's error.
TEST_F(StandinTest, FailedWriteBackKeepsTheCache)
{
	struct gendisk *d = MakeDisk(4096);
	ASSERT_NE(nullptr, d);
	struct super_block *sb = host_mount(disk_devt(d), 4096, NULL);
	ASSERT_NE(nullptr, sb);
	std::vector<char> b = Block(4096, 3);
	ASSERT_EQ(0, host_fs_write(sb, 2, b.data()));
	int id = host_disk_inject_error(d, 16, 8, BLK_STS_IOERR, 1u << REQ_OP_WRITE);
	EXPECT_EQ(-EIO, sync_filesystem(sb));
	host_disk_clear_error(d, id);
	EXPECT_EQ(0, sync_filesystem(sb));
	EXPECT_EQ(b, ReadImage(d, 16 * 512, 4096));
	EXPECT_EQ(0, host_umount(sb));
}

// freeze_bdev nests: only the first freezes, only the last thaw thaws; thawing a device
// that is not frozen is refused; a device without a file system freezes to NULL.
TEST_F(StandinTest, FreezeNesting)
{
	struct gendisk *d = MakeDisk(4096, {{0, 2048}, {2048, 2048}});
	ASSERT_NE(nullptr, d);
	struct super_block *sb = host_mount(MKDEV(kMajor, 1), 4096, NULL);
	ASSERT_NE(nullptr, sb);
	struct block_device *p1 = bdget(MKDEV(kMajor, 1));
	struct block_device *p2 = bdget(MKDEV(kMajor, 2));

	EXPECT_EQ(sb, freeze_bdev(p1));
	EXPECT_EQ(1, p1->bd_fsfreeze_count);
	EXPECT_EQ(SB_FREEZE_COMPLETE, sb->s_writers.frozen);
	EXPECT_EQ(sb, freeze_bdev(p1));
	EXPECT_EQ(2, p1->bd_fsfreeze_count);
	EXPECT_EQ(1u, host_fs_freeze_count(sb)); // one freeze of the file system
	EXPECT_EQ(-EBUSY, host_umount(sb));
	EXPECT_EQ(0, thaw_bdev(p1, sb));
	EXPECT_EQ(SB_FREEZE_COMPLETE, sb->s_writers.frozen);
	EXPECT_EQ(0, thaw_bdev(p1, sb));
	EXPECT_EQ(SB_UNFROZEN, sb->s_writers.frozen);
	EXPECT_EQ(-EINVAL, thaw_bdev(p1, sb));
	EXPECT_EQ(0, p1->bd_fsfreeze_count);

	EXPECT_EQ(nullptr, freeze_bdev(p2));
	EXPECT_EQ(1, p2->bd_fsfreeze_count);
	EXPECT_EQ(0, thaw_bdev(p2, NULL));
	EXPECT_EQ(0, p2->bd_fsfreeze_count);

	EXPECT_EQ(0, host_umount(sb));
	bdput(p1);
	bdput(p2);
}

// The record of each freeze matches, byte for byte, what the device held at that freeze,
// however the blocks were rewritten afterwards.
TEST_F(StandinTest, FreezeRecordMatchesTheDeviceAtEachFreeze)
{
	const unsigned int bs = 1024;
	const sector_t start = 64, nr = 256; // 128 blocks
	const int nblocks = (int)(nr * 512 / bs);
	struct gendisk *d = MakeDisk(1024, {{start, nr}});
	ASSERT_NE(nullptr, d);
	struct super_block *sb = host_mount(MKDEV(kMajor, 1), bs, NULL);
	ASSERT_NE(nullptr, sb);
	struct block_device *bdev = bdget(MKDEV(kMajor, 1));

	// Rounds of writes; some blocks are written in several rounds, some never.
	std::vector<std::vector<char>> at_freeze;
	for (int round = 0; round < 4; round++) {
		for (int b = round; b < nblocks; b += round + 2)
			ASSERT_EQ(0, host_fs_write(sb, (u64)b, Block(bs, round * 1000 + b).data()));
		if (round == 2) {
			ASSERT_EQ(0, sync_filesystem(sb)); // a write-back between freezes
		}
		ASSERT_EQ(sb, freeze_bdev(bdev));
		at_freeze.push_back(Image(d, start, nr)); // the test's own copy, to compare with
		ASSERT_EQ(0, thaw_bdev(bdev, sb));
	}
	for (int b = 0; b < nblocks; b += 3)
		ASSERT_EQ(0, host_fs_write(sb, (u64)b, Block(bs, 9000 + b).data()));
	ASSERT_EQ(0, sync_filesystem(sb));

	ASSERT_EQ(4u, host_fs_freeze_count(sb));
	std::vector<char> got(bs);
	for (unsigned int gen = 1; gen <= 4; gen++) {
		for (int b = 0; b < nblocks; b++) {
			ASSERT_EQ(0, host_fs_read_frozen(sb, gen, (u64)b, got.data()));
			ASSERT_EQ(0, memcmp(got.data(), at_freeze[gen - 1].data() + (size_t)b * bs, bs))
				<< "freeze " << gen << " block " << b;
		}
	}
	EXPECT_EQ(-EINVAL, host_fs_read_frozen(sb, 0, 0, got.data()));
	EXPECT_EQ(-EINVAL, host_fs_read_frozen(sb, 5, 0, got.data()));
	EXPECT_EQ(0, host_umount(sb));
	bdput(bdev);
}

// A mount through the device node opens it as the mounting task's file.
TEST_F(StandinTest, MountThroughNode)
{
	struct gendisk *d = MakeDisk(4096, {}, false, false, "vdb", 0, "/dev");
	ASSERT_NE(nullptr, d);
	int err = 1;
	struct super_block *sb = host_mount_node("/dev/vdb", 4096, &err);
	ASSERT_NE(nullptr, sb) << err;
	struct block_device *bdev = bdget(disk_devt(d));
	EXPECT_EQ(1, bdev->bd_openers);
	EXPECT_EQ(nullptr, host_mount(disk_devt(d), 4096, &err)); // already mounted
	EXPECT_EQ(-EBUSY, err);
	std::vector<char> b = Block(4096, 1);
	ASSERT_EQ(0, host_fs_write(sb, 1, b.data()));
	EXPECT_EQ(0, host_umount(sb));
	EXPECT_EQ(b, ReadImage(d, 4096, 4096));
	EXPECT_EQ(0, bdev->bd_openers);
	bdput(bdev);
	EXPECT_EQ(nullptr, host_mount_node("/dev/none", 4096, &err));
	EXPECT_EQ(-ENOENT, err);
}

} // namespace
