// The file-system stand-in under concurrency: writers held while frozen, and freezes,
// thaws and syncs racing with writers while the freeze record stays exact.
#include <atomic>
#include <thread>
#include <vector>

#include "block_fixture.h"

#include "platform/fs.h"
#include "platform/host.h"
#include "platform/time.h"

namespace {

std::vector<char> Pattern(unsigned int bs, int seed)
{
	std::vector<char> v(bs);
	for (unsigned int i = 0; i < bs; i++)
		v[i] = (char)(seed * 29 + i);
	return v;
}

// A writer arriving while the file system is frozen waits for the thaw; the device and the
// freeze record keep the frozen contents meanwhile.
TEST_F(BlockTest, FrozenFileSystemHoldsWriters)
{
	struct gendisk *d = MakeDisk(2048);
	ASSERT_NE(nullptr, d);
	struct super_block *sb = host_mount(disk_devt(d), 4096, NULL);
	ASSERT_NE(nullptr, sb);
	struct block_device *bdev = bdget(disk_devt(d));
	std::vector<char> before = Pattern(4096, 1), after = Pattern(4096, 2), got(4096);
	ASSERT_EQ(0, host_fs_write(sb, 5, before.data()));
	ASSERT_EQ(sb, freeze_bdev(bdev));

	std::atomic<bool> written{false};
	struct process *proc = NewProcess("writer");
	TaskThread writer(proc, "writer", [&] {
		EXPECT_EQ(0, host_fs_write(sb, 5, after.data()));
		written = true;
	});
	// Long enough for an unheld writer to finish; a slow machine only makes this weaker.
	msleep(50);
	EXPECT_FALSE(written.load());
	EXPECT_EQ(before, ReadImage(d, 5 * 4096, 4096));
	ASSERT_EQ(0, host_fs_read_frozen(sb, 1, 5, got.data()));
	EXPECT_EQ(before, got);

	ASSERT_EQ(0, thaw_bdev(bdev, sb));
	writer.Join();
	EXPECT_TRUE(written.load());
	ASSERT_EQ(0, host_fs_read(sb, 5, got.data()));
	EXPECT_EQ(after, got);
	ASSERT_EQ(0, sync_filesystem(sb));
	EXPECT_EQ(after, ReadImage(d, 5 * 4096, 4096));
	ASSERT_EQ(0, host_fs_read_frozen(sb, 1, 5, got.data()));
	EXPECT_EQ(before, got);
	EXPECT_EQ(0, host_umount(sb));
	bdput(bdev);
}

// Writers keep writing while another task freezes, copies the device and thaws again, and a
// third syncs: every freeze's record equals the copy taken while it was frozen.
TEST_F(BlockTest, FreezeRecordStaysExactUnderConcurrentWriters)
{
	const unsigned int bs = 2048;
	const int nblocks = 64, kFreezes = 6, kWriters = 3;
	struct gendisk *d = MakeDisk((sector_t)nblocks * bs / 512, {}, true);
	ASSERT_NE(nullptr, d);
	struct super_block *sb = host_mount(disk_devt(d), bs, NULL);
	ASSERT_NE(nullptr, sb);
	struct block_device *bdev = bdget(disk_devt(d));

	std::atomic<bool> stop{false};
	std::vector<std::thread> writers;
	for (int w = 0; w < kWriters; w++) {
		writers.emplace_back([&, w] {
			for (int i = 0; !stop; i++) {
				int b = (i * 7 + w * 13) % nblocks;
				EXPECT_EQ(0, host_fs_write(sb, (u64)b, Pattern(bs, w * 100000 + i).data()));
			}
		});
	}
	std::thread syncer([&] {
		while (!stop)
			EXPECT_EQ(0, fsync_bdev(bdev));
	});
	std::vector<std::vector<char>> copies;
	for (int f = 0; f < kFreezes; f++) {
		msleep(2);
		ASSERT_EQ(sb, freeze_bdev(bdev));
		copies.push_back(ReadImage(d, 0, (size_t)nblocks * bs));
		ASSERT_EQ(0, thaw_bdev(bdev, sb));
	}
	stop = true;
	for (auto &w : writers)
		w.join();
	syncer.join();
	ASSERT_EQ(0, sync_filesystem(sb));

	std::vector<char> got(bs);
	for (int f = 0; f < kFreezes; f++)
		for (int b = 0; b < nblocks; b++) {
			ASSERT_EQ(0, host_fs_read_frozen(sb, (unsigned int)f + 1, (u64)b, got.data()));
			ASSERT_EQ(0, memcmp(got.data(), copies[f].data() + (size_t)b * bs, bs)) << f << "/" << b;
		}
	EXPECT_EQ(0, host_umount(sb));
	bdput(bdev);
}

} // namespace
