// The export files themselves: every disk and partition listed with its size, data written
// through a file read back through the platform's node and the other way round, partial
// sectors at both edges, the ends of a device, and the refusals of a stop or a disk removal
// while a file is open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "export_fixture.h"

#include "platform/block.h"

namespace {

constexpr unsigned kMajor = 8;
constexpr sector_t kSectors = 32768; // 16 MiB
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 8192;

class ExportFileTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		SKIP_UNLESS_EXPORT(false);
		static const struct host_partition parts[] = {{kPartStart, kPartSectors}};
		disk_ = MakeHostDisk("sdx", kMajor, kSectors, parts, 1);
		ASSERT_NE(disk_, nullptr);
		host_unlink("/dev/sdx");
		ASSERT_EQ(host_mknod("/dev/sdx", S_IFBLK, MKDEV(kMajor, 0)), 0);
	}
	void TearDown() override
	{
		if (disk_) {
			host_unlink("/dev/sdx");
			host_disk_remove(disk_);
		}
		PlatformTest::TearDown();
	}
	struct gendisk *disk_ = nullptr;
	TempDir tmp_;
};

std::vector<char> Pattern(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::vector<char> v(n);
	for (auto &c : v)
		c = (char)rng();
	return v;
}

TEST_F(ExportFileTest, ListsEveryDeviceWithItsSize)
{
	ExportGuard ex(tmp_.path + "/x");
	ASSERT_NE(ex.ex, nullptr);
	std::set<std::string> names;
	DIR *d = opendir(ex.dir.c_str());
	ASSERT_NE(d, nullptr);
	while (struct dirent *e = readdir(d))
		names.insert(e->d_name);
	closedir(d);
	EXPECT_TRUE(names.count("sdx") && names.count("sdx1"));
	struct stat st;
	ASSERT_EQ(stat(ex.Path("sdx").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, (off_t)kSectors * 512);
	ASSERT_EQ(stat(ex.Path("sdx1").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, (off_t)kPartSectors * 512);
	EXPECT_NE(stat(ex.Path("nosuch").c_str(), &st), 0);
	EXPECT_EQ(errno, ENOENT);
}

// Writes through the export file land where the node reads them, and the other way round,
// whatever the alignment.
TEST_F(ExportFileTest, RoundTripThroughFileAndNode)
{
	ExportGuard ex(tmp_.path + "/x");
	ASSERT_NE(ex.ex, nullptr);
	int fd = open(ex.Path("sdx").c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << strerror(errno);
	struct Case {
		off_t off;
		size_t len;
	} cases[] = {
		{0, 4096},                       // one aligned block
		{1000, 3000},                    // partial sectors at both edges
		{511, 2},                        // two bytes across a sector boundary
		{(1 << 20) - 7, (2 << 20) + 13}, // larger than one request, unaligned
		{(off_t)kSectors * 512 - 100, 100}, // the last bytes of the device
	};
	unsigned seed = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE("offset " + std::to_string(c.off) + " length " + std::to_string(c.len));
		std::vector<char> before(c.len + 2048), after(c.len + 2048);
		off_t lo = c.off >= 1024 ? c.off - 1024 : 0;
		size_t span = (size_t)(c.off - lo) + c.len + 1024;
		if ((u64)lo + span > kSectors * 512)
			span = (size_t)(kSectors * 512 - (u64)lo);
		ASSERT_EQ(host_disk_read(disk_, (u64)lo, before.data(), span), 0);

		// File -> node.
		auto data = Pattern(c.len, seed++);
		ASSERT_EQ(pwrite(fd, data.data(), c.len, c.off), (ssize_t)c.len);
		std::vector<char> got(c.len);
		long r = -1;
		RunAsTask("reader", "reader", [&] {
			int nfd = sys_open("/dev/sdx", O_RDONLY);
			ASSERT_GE(nfd, 0);
			r = sys_pread(nfd, got.data(), c.len, c.off);
			sys_close(nfd);
		});
		ASSERT_EQ(r, (long)c.len);
		EXPECT_EQ(got, data);
		// The bytes around the write are as they were.
		ASSERT_EQ(host_disk_read(disk_, (u64)lo, after.data(), span), 0);
		memcpy(&before[(size_t)(c.off - lo)], data.data(), c.len);
		EXPECT_EQ(memcmp(before.data(), after.data(), span), 0);

		// Node -> file.
		data = Pattern(c.len, seed++);
		RunAsTask("writer", "writer", [&] {
			int nfd = sys_open("/dev/sdx", O_RDWR);
			ASSERT_GE(nfd, 0);
			r = sys_pwrite(nfd, data.data(), c.len, c.off);
			sys_close(nfd);
		});
		ASSERT_EQ(r, (long)c.len);
		ASSERT_EQ(pread(fd, got.data(), c.len, c.off), (ssize_t)c.len);
		EXPECT_EQ(got, data);
	}
	// The ends: reads stop at the size, writes past it have no room.
	char b[16];
	EXPECT_EQ(pread(fd, b, sizeof(b), (off_t)kSectors * 512), 0);
	EXPECT_EQ(pwrite(fd, b, sizeof(b), (off_t)kSectors * 512), -1);
	EXPECT_EQ(errno, ENOSPC);
	EXPECT_EQ(fsync(fd), 0);
	close(fd);
}

// Holes punched and ranges zeroed through the file read back as zeros; the bytes around
// them stay.
TEST_F(ExportFileTest, PunchHoleAndZeroRange)
{
	ExportGuard ex(tmp_.path + "/x");
	ASSERT_NE(ex.ex, nullptr);
	int fd = open(ex.Path("sdx").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	struct Case {
		int mode;
		off_t off;
		off_t len;
	} cases[] = {
		{FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 1 << 20, 1 << 20}, // aligned
		{FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4000, 70000},      // partial sectors at both edges
		{FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 100, 800},         // within two sectors
		{FALLOC_FL_ZERO_RANGE, 3 << 20, 8192},
	};
	unsigned seed = 11;
	for (const Case &c : cases) {
		SCOPED_TRACE("mode " + std::to_string(c.mode) + " offset " + std::to_string(c.off));
		off_t lo = c.off >= 4096 ? c.off - 4096 : 0;
		size_t span = (size_t)(c.off - lo + c.len + 4096);
		auto data = Pattern(span, seed++);
		ASSERT_EQ(pwrite(fd, data.data(), span, lo), (ssize_t)span);
		ASSERT_EQ(fallocate(fd, c.mode, c.off, c.len), 0) << strerror(errno);
		memset(&data[(size_t)(c.off - lo)], 0, (size_t)c.len);
		std::vector<char> got(span);
		ASSERT_EQ(host_disk_read(disk_, (u64)lo, got.data(), span), 0);
		EXPECT_EQ(got, data);
	}
	// Growing a device is not possible; allocating inside it has nothing to do.
	EXPECT_EQ(fallocate(fd, 0, 0, 4096), 0);
	EXPECT_EQ(fallocate(fd, 0, (off_t)kSectors * 512, 4096), -1);
	EXPECT_EQ(errno, ENOSPC);
	close(fd);
}

// A partition's file starts at the partition's first sector.
TEST_F(ExportFileTest, PartitionFileIsThePartition)
{
	ExportGuard ex(tmp_.path + "/x");
	ASSERT_NE(ex.ex, nullptr);
	int fd = open(ex.Path("sdx1").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	auto data = Pattern(8192, 7);
	ASSERT_EQ(pwrite(fd, data.data(), data.size(), 4096), (ssize_t)data.size());
	close(fd);
	std::vector<char> got(data.size());
	ASSERT_EQ(host_disk_read(disk_, kPartStart * 512 + 4096, got.data(), got.size()), 0);
	EXPECT_EQ(got, data);
}

// While a file is open, neither the export nor the disk goes away; after its release both do.
TEST_F(ExportFileTest, StopAndRemovalRefusedWhileOpen)
{
	ExportGuard ex(tmp_.path + "/x");
	ASSERT_NE(ex.ex, nullptr);
	int fd = open(ex.Path("sdx1").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(export_open_count(ex.ex, "sdx1"), 1);
	std::string why;
	EXPECT_EQ(ex.Stop(&why), -EBUSY);
	EXPECT_NE(why.find("is in use (1 open file)"), std::string::npos) << why;
	EXPECT_EQ(export_remove_disk(ex.ex, disk_, &why), -EBUSY);
	EXPECT_NE(why.find("disk sdx is in use through the export (sdx1: 1 open file)"), std::string::npos) << why;
	// Nor does the platform's own removal.
	EXPECT_EQ(host_disk_remove(disk_), -EBUSY);
	EXPECT_LOG(3, "host_disk_remove: sdx1 is in use by the host through an export");
	EXPECT_NE(host_disk_find("sdx"), nullptr);
	close(fd);
	ASSERT_TRUE(export_wait_released(ex.ex, "sdx1", 10000));
	host_unlink("/dev/sdx");
	EXPECT_EQ(export_remove_disk(ex.ex, disk_, &why), 0);
	disk_ = nullptr;
	EXPECT_EQ(ex.Stop(&why), 0) << why;
}

} // namespace
