// fget/fput on real files: reads and writes at positions, iterators over user and kernel
// memory, faulting user buffers, fallocate with the real file system's answers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyktest.h"
#include "platform/file.h"
#include "platform/host.h"

namespace {

// Wraps real descriptors with fget and calls the operations of the resulting files directly,
// comparing bytes, positions and negated error codes with what plain system calls show. FileTest
// prepares an 8192-byte file and keeps the same bytes in memory, so expected data is a slice of
// that string. A reference from fget or get_file lives apart from the descriptor and needs its own
// fput. The iterator test works on memory alone, and the tmpfs test mounts a small file system to
// provoke real errors.
int open_fd_count()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	// The count includes "." and ".." and the descriptor opendir itself holds, so only the
	// difference between two counts means anything.
	while (d && readdir(d))
		n++;
	if (d)
		closedir(d);
	return n;
}

// A temporary directory, removed with what it holds.
struct TempDir {
	std::string path;
	TempDir(const char *base = "/tmp")
	{
		std::string tmpl = std::string(base) + "/vyk_dev_XXXXXX";
		// mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back('\0');
		// An empty path marks a failure; users assert on it and the destructor then removes
		// nothing.
		path = mkdtemp(buf.data()) ? buf.data() : "";
	}
	~TempDir()
	{
		// The error_code form reports failures without throwing, which a destructor must not do.
		std::error_code ec;
		if (!path.empty())
			std::filesystem::remove_all(path, ec);
	}
};

class FileTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		ASSERT_FALSE(dir.path.empty());
		fd = open((dir.path + "/f").c_str(), O_RDWR | O_CREAT, 0600);
		ASSERT_GE(fd, 0);
		// Bytes run 1, 8, 15 and so on, and repeat every 256 because 7 is odd. Data misplaced by a
		// multiple of 256 would therefore look correct.
		for (int i = 0; i < 8192; i++)
			content.push_back((char)(i * 7 + 1));
		ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), (ssize_t)content.size());
	}
	void TearDown() override
	{
		// A test that closes the descriptor itself sets fd to -1, so that it is not closed twice.
		if (fd >= 0)
			close(fd);
		PlatformTest::TearDown();
	}
	// Reads through the raw descriptor with pread, which bypasses the file under test and leaves
	// the descriptor's offset alone.
	std::string at(off_t pos, size_t n)
	{
		std::string s(n, '\0');
		EXPECT_EQ(pread(fd, s.data(), n, pos), (ssize_t)n);
		return s;
	}

	TempDir dir;
	int fd = -1;
	std::string content;
};

TEST_F(FileTest, ReadAndWriteMoveTheBytesAtThePositionAndAdvanceIt)
{
	struct file *file = fget(fd);
	ASSERT_NE(file, nullptr);
	EXPECT_TRUE(S_ISREG(file->f_inode->i_mode));

	char buf[100];
	loff_t pos = 1000;
	ASSERT_EQ(file->f_op->read(file, buf, sizeof(buf), &pos), 100);
	EXPECT_EQ(pos, 1100);
	EXPECT_EQ(std::string(buf, 100), content.substr(1000, 100));

	// At the end of the file: short, then nothing.
	pos = 8150;
	// 8192 - 8150 leaves 42 of the 100 bytes asked for.
	EXPECT_EQ(file->f_op->read(file, buf, sizeof(buf), &pos), 42);
	EXPECT_EQ(pos, 8192);
	EXPECT_EQ(file->f_op->read(file, buf, sizeof(buf), &pos), 0);
	EXPECT_EQ(pos, 8192);

	const char data[] = "written through the file";
	pos = 4000;
	// sizeof counts the terminating NUL, so 25 bytes are written and the position ends at 4025.
	ASSERT_EQ(file->f_op->write(file, data, sizeof(data), &pos), (ssize_t)sizeof(data));
	EXPECT_EQ(pos, 4000 + (loff_t)sizeof(data));
	EXPECT_EQ(at(4000, sizeof(data)), std::string(data, sizeof(data)));
	// The byte just before the write must be untouched.
	EXPECT_EQ(at(3999, 1), content.substr(3999, 1));
	fput(file);
}

TEST_F(FileTest, IteratorsOverUserAndKernelMemoryUseTheKiocbPosition)
{
	struct file *file = fget(fd);
	ASSERT_NE(file, nullptr);

	// Read into two user segments, the first partly consumed already.
	char a[10], b[20];
	struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
	struct iov_iter iter;
	iov_iter_init(&iter, READ, iov, 2, 30);
	// Skipping 4 of the 30 bytes leaves 6 in a and 20 in b, so the read returns 26 and the
	// position goes from 500 to 526.
	iov_iter_advance(&iter, 4);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = 500;
	ASSERT_EQ(file->f_op->read_iter(&kiocb, &iter), 26);
	EXPECT_EQ(kiocb.ki_pos, 526);
	EXPECT_EQ(iov_iter_count(&iter), 0u);
	EXPECT_EQ(std::string(a + 4, 6) + std::string(b, 20), content.substr(500, 26));

	// Write from kernel segments.
	char k1[] = "kernel-", k2[] = "segments";
	// Lengths 7 and 8 leave out the terminating NULs, so the file gets 15 joined characters.
	struct kvec kv[2] = {{k1, 7}, {k2, 8}};
	iov_iter_kvec(&iter, WRITE, kv, 2, 15);
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = 6000;
	ASSERT_EQ(file->f_op->write_iter(&kiocb, &iter), 15);
	EXPECT_EQ(kiocb.ki_pos, 6015);
	EXPECT_EQ(at(6000, 15), "kernel-segments");

	// Many segments in one call.
	char many[12][3];
	struct iovec segs[12];
	// The rows of many lie next to each other, so the 12 segments of 3 can be compared as one run
	// of 36 bytes.
	for (int k = 0; k < 12; k++)
		segs[k] = {many[k], 3};
	iov_iter_init(&iter, READ, segs, 12, 36);
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = 100;
	ASSERT_EQ(file->f_op->read_iter(&kiocb, &iter), 36);
	EXPECT_EQ(std::string(&many[0][0], 36), content.substr(100, 36));
	fput(file);
}

TEST(IovIter, CopiesStopAtTheIteratorEndAndAtAFaultingUserAddress)
{
	char src[64];
	for (int i = 0; i < 64; i++)
		src[i] = (char)i;

	// y only supplies an address for a zero-length segment; its array has one element because C++
	// has no empty arrays.
	char x[5], y[0 + 1], z[7];
	struct kvec kv[3] = {{x, 5}, {y, 0}, {z, 7}};
	struct iov_iter iter;
	iov_iter_kvec(&iter, READ, kv, 3, 12);
	// 64 bytes are offered but the segments hold 5 + 0 + 7, so 12 are copied and z continues at
	// src + 5, past the empty segment.
	EXPECT_EQ(copy_to_iter(src, 64, &iter), 12u);
	EXPECT_EQ(iov_iter_count(&iter), 0u);
	EXPECT_EQ(memcmp(x, src, 5), 0);
	EXPECT_EQ(memcmp(z, src + 5, 7), 0);

	long page = sysconf(_SC_PAGESIZE);
	char *map = (char *)mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	// Makes the second page inaccessible, so a copy across the boundary faults at a known byte.
	ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
	struct iovec iov;
	ASSERT_EQ(import_single_range(READ, map + page - 10, 30, &iov, &iter), 0);
	// Only 10 bytes lie before the boundary. The copy returns those 10 and the iterator advances
	// by just that much, leaving 20 of 30.
	EXPECT_EQ(copy_to_iter(src, 30, &iter), 10u);
	EXPECT_EQ(iov_iter_count(&iter), 20u);
	// WRITE makes the iterator the source; 3 of its 8 bytes are readable.
	ASSERT_EQ(import_single_range(WRITE, map + page - 3, 8, &iov, &iter), 0);
	char dst[8];
	EXPECT_EQ(copy_from_iter(dst, 8, &iter), 3u);
	munmap(map, 2 * page);
}

TEST_F(FileTest, UnmappedAndProtectedUserBuffersFailWithEfault)
{
	struct file *file = fget(fd);
	ASSERT_NE(file, nullptr);
	long page = sysconf(_SC_PAGESIZE);
	char *map = (char *)mmap(NULL, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	loff_t pos = 0;
	EXPECT_EQ(file->f_op->read(file, map, 100, &pos), -EFAULT);
	EXPECT_EQ(file->f_op->write(file, map, 100, &pos), -EFAULT);
	// A failed transfer must not advance the position.
	EXPECT_EQ(pos, 0);
	munmap(map, page);
	char *gone = (char *)mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(gone, MAP_FAILED);
	// The address was valid a moment ago and is now unmapped; nothing may map memory before the
	// read below, or it could be reused.
	munmap(gone, page);
	EXPECT_EQ(file->f_op->read(file, gone, 100, &pos), -EFAULT);
	fput(file);
}

TEST_F(FileTest, TheReferenceOutlivesTheDescriptorAndTheLastFputClosesTheDuplicate)
{
	int before = open_fd_count();
	struct file *file = fget(fd);
	ASSERT_NE(file, nullptr);
	struct file *again = get_file(file);
	// fget adds one real descriptor, while get_file only adds a reference to the same file.
	EXPECT_EQ(open_fd_count(), before + 1);

	close(fd);
	fd = -1;
	char buf[8];
	loff_t pos = 8;
	EXPECT_EQ(file->f_op->read(file, buf, 8, &pos), 8);
	EXPECT_EQ(std::string(buf, 8), content.substr(8, 8));

	fput(again);
	// The original descriptor is gone and the duplicate remains, so the total equals the starting
	// count.
	EXPECT_EQ(open_fd_count(), before); // the duplicate only
	fput(file);
	EXPECT_EQ(open_fd_count(), before - 1);
}

TEST(Fget, ADescriptorThatIsNotOpenGivesNull)
{
	int fd = open("/dev/null", O_RDONLY);
	ASSERT_GE(fd, 0);
	// Leaves a number that is in range but no longer open.
	close(fd);
	EXPECT_EQ(fget(fd), nullptr);
	EXPECT_EQ(fget(100000), nullptr);
	EXPECT_EQ(fget(-1), nullptr); // unsigned: far out of range
}

TEST_F(FileTest, FsyncAndZeroRangeOnTheWorkDisk)
{
	struct file *file = fget(fd);
	ASSERT_NE(file, nullptr);
	EXPECT_EQ(vfs_fsync(file, 0), 0);
	EXPECT_EQ(vfs_fsync(file, 1), 0);
	long ret = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, 4096, 4096);
	if (ret == -EOPNOTSUPP) {
		// The skip returns from the test, so the reference has to be dropped first.
		fput(file);
		GTEST_SKIP() << "the file system under /tmp has no zero-range";
	}
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(at(4096, 4096), std::string(4096, '\0'));
	// Bytes 4095 and 8191 check both edges of the range: the first is kept, the last is zeroed.
	EXPECT_EQ(at(4095, 1), content.substr(4095, 1));
	EXPECT_EQ(at(8191, 1), std::string(1, '\0'));
	// Extends the file unless told to keep its size.
	EXPECT_EQ(file->f_op->fallocate(file, 0, 0, 16384), 0);
	// Mode 0 from offset 0 with length 16384 doubles the 8192-byte file.
	EXPECT_EQ(lseek(fd, 0, SEEK_END), 16384);
	fput(file);
}

// A small tmpfs: no zero-range (-95), and no space once full (-28).
TEST(FgetTmpfs, RealErrorsComeThroughNegated)
{
	TempDir dir;
	ASSERT_FALSE(dir.path.empty());
	// Mounting needs privileges the test run may lack, so a failure skips the test.
	if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
	int fd = open((dir.path + "/f").c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	struct file *file = fget(fd);
	ASSERT_NE(file, nullptr);

	EXPECT_EQ(file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, 0, 4096), -EOPNOTSUPP);
	EXPECT_EQ(file->f_op->fallocate(file, 0, 0, 1 << 20), -ENOSPC);

	// Twice the 64 KiB size of the mount, so the first write has to stop partway.
	std::vector<char> big(128 << 10, 'x');
	struct iovec iov;
	struct iov_iter iter;
	ASSERT_EQ(import_single_range(WRITE, big.data(), big.size(), &iov, &iter), 0);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	ssize_t first = file->f_op->write_iter(&kiocb, &iter);
	EXPECT_GT(first, 0);
	EXPECT_LT(first, (ssize_t)big.size());
	EXPECT_EQ(kiocb.ki_pos, first);
	// The iterator keeps the unwritten rest, so the second write_iter still has data but no space,
	// and reports the error in place of a short count.
	EXPECT_EQ(iov_iter_count(&iter), big.size() - first);
	EXPECT_EQ(file->f_op->write_iter(&kiocb, &iter), -ENOSPC);
	loff_t pos = first;
	EXPECT_EQ(file->f_op->write(file, big.data(), 4096, &pos), -ENOSPC);

	fput(file);
	close(fd);
	// Unmounts before dir is destroyed at the end of the test, so its destructor can remove the
	// plain directory underneath.
	umount2(dir.path.c_str(), MNT_DETACH);
}

} // namespace
