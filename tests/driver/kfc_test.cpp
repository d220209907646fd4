// The windows onto the agent's buffer: where a write lands, when the window reaches the
// file, reads served from a window or a refill, and every failure of a transfer.
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "vyktest.h"

#include "cow.h"
#include "kfc.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/uaccess.h"

namespace {

// A file in memory whose transfers are counted and logged; write_result, when set, is
// what every write answers instead of storing.
struct MemFile {
	std::vector<char> data;
	struct Op {
		bool write;
		loff_t pos;
		size_t len;
	};
	std::vector<Op> ops;
	ssize_t write_result = 0;
	struct file file = {};

	static MemFile *Of(struct file *f) { return (MemFile *)f->private_data; }

	ssize_t Write(const char __user *buf, size_t n, loff_t *pos)
	{
		ops.push_back({true, *pos, n});
		if (write_result)
			return write_result;
		if (data.size() < (size_t)*pos + n)
			data.resize((size_t)*pos + n);
		if (copy_from_user(&data[(size_t)*pos], buf, n))
			return -EFAULT;
		*pos += (loff_t)n;
		return (ssize_t)n;
	}
	ssize_t Read(char __user *buf, size_t n, loff_t *pos)
	{
		ops.push_back({false, *pos, n});
		size_t avail = (size_t)*pos < data.size() ? data.size() - (size_t)*pos : 0;
		size_t k = std::min(n, avail);
		if (k && copy_to_user(buf, &data[(size_t)*pos], k))
			return -EFAULT;
		*pos += (loff_t)k;
		return (ssize_t)k;
	}
};

ssize_t mem_write(struct file *f, const char __user *buf, size_t n, loff_t *pos)
{
	return MemFile::Of(f)->Write(buf, n, pos);
}
ssize_t mem_read(struct file *f, char __user *buf, size_t n, loff_t *pos)
{
	return MemFile::Of(f)->Read(buf, n, pos);
}
// The iterator forms over the same store, reached through the one user segment.
ssize_t mem_write_iter(struct kiocb *kio, struct iov_iter *it)
{
	EXPECT_TRUE(is_sync_kiocb(kio));
	EXPECT_EQ(1u, it->nr_segs);
	EXPECT_EQ(WRITE, iov_iter_rw(it));
	return MemFile::Of(kio->ki_filp)->Write((const char *)it->iov->iov_base, it->count, &kio->ki_pos);
}
ssize_t mem_read_iter(struct kiocb *kio, struct iov_iter *it)
{
	EXPECT_EQ(READ, iov_iter_rw(it));
	return MemFile::Of(kio->ki_filp)->Read((char *)it->iov->iov_base, it->count, &kio->ki_pos);
}

const struct file_operations plain_ops = {.read = mem_read, .write = mem_write};
const struct file_operations iter_ops = {.read_iter = mem_read_iter, .write_iter = mem_write_iter};
const struct file_operations no_ops = {};

class KfcTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		Use(&plain_ops);
		buf_.assign(16384, 0);
		page_ = alloc_page(GFP_KERNEL);
		ASSERT_NE(nullptr, page_);
		Window(8192);
	}
	void TearDown() override
	{
		__free_page(page_);
		PlatformTest::TearDown();
	}
	void Use(const struct file_operations *ops)
	{
		mf_.file.f_op = ops;
		mf_.file.private_data = &mf_;
	}
	void Window(int size, unsigned long addr = 0)
	{
		ub_ = {};
		ub_.addr = addr ? addr : (unsigned long)buf_.data();
		ub_.size = size;
	}
	// A segment of len bytes of the test page, filled with `fill` for writes.
	struct bio_vec Seg(unsigned int len, int fill = -1)
	{
		if (fill >= 0)
			memset(page_address(page_), fill, len);
		return {page_, len, 0};
	}
	ssize_t Write(loff_t pos, unsigned int len, int fill)
	{
		struct bio_vec bv = Seg(len, fill);
		return bvec_to_file_f_op(1, &mf_.file, &ub_, &bv, pos);
	}
	// Reads len bytes at pos through the window; the bytes, or "" on failure.
	std::string Read(loff_t pos, unsigned int len)
	{
		struct bio_vec bv = Seg(len, 0xEE);
		if (bvec_to_file_f_op(0, &mf_.file, &ub_, &bv, pos) != len)
			return "";
		return std::string((char *)page_address(page_), len);
	}

	MemFile mf_;
	std::vector<char> buf_;
	struct page *page_ = nullptr;
	struct user_buffer ub_ = {};
};

// Writes into an 8192-byte window, one row after another: where the window stands after
// each and which transfers reached the file.
TEST_F(KfcTest, WritesGatherInTheWindow)
{
	struct Row {
		const char *what;
		loff_t pos;
		unsigned int len;
		int want_pos;
		loff_t want_file_pos;
		int want_dirty;
		std::vector<MemFile::Op> want_ops; // transfers this row caused
	} rows[] = {
		{"first write", 131072, 512, 512, 131584, 1, {}},
		{"append at the end", 131584, 512, 1024, 132096, 1, {}},
		{"overwrite in place", 131072, 512, 1024, 132096, 1, {}},
		{"after the end", 140000, 512, 512, 140512, 1, {{true, 131072, 1024}}},
		{"before the start", 139000, 512, 512, 139512, 1, {{true, 140000, 512}}},
		{"appended", 139512, 4096, 4608, 143608, 1, {}},
		{"past the capacity", 143608, 4096, 4096, 147704, 1, {{true, 139000, 4608}}},
		{"fills it exactly", 147704, 4096, 8192, 151800, 0, {{true, 143608, 8192}}},
		{"clean, does not fit: dropped", 0, 512, 512, 512, 1, {}},
	};
	int fill = 'A';
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		size_t before = mf_.ops.size();
		ASSERT_EQ((ssize_t)r.len, Write(r.pos, r.len, fill));
		EXPECT_EQ(r.want_pos, ub_.pos);
		EXPECT_EQ(r.want_file_pos, ub_.file_pos);
		EXPECT_EQ(r.want_dirty, ub_.dirty);
		std::vector<MemFile::Op> got(mf_.ops.begin() + (long)before, mf_.ops.end());
		ASSERT_EQ(r.want_ops.size(), got.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(r.want_ops[i].write, got[i].write);
			EXPECT_EQ(r.want_ops[i].pos, got[i].pos);
			EXPECT_EQ(r.want_ops[i].len, got[i].len);
		}
		if (r.want_file_pos == 151800) {
			// The flushed window kept its bytes: they are read back without file I/O.
			EXPECT_EQ(std::string(512, (char)fill), Read(151800 - 512, 512));
			EXPECT_EQ(before + 1, mf_.ops.size());
		}
		fill++;
	}
	// A dirty window's bytes are read back although the file does not hold them yet.
	size_t ops = mf_.ops.size();
	EXPECT_EQ(std::string(512, (char)(fill - 1)), Read(0, 512));
	EXPECT_EQ(ops, mf_.ops.size());
	EXPECT_EQ(0, Write(8192, 0, 'z')) << "an empty segment is no write";
	EXPECT_LOG(3, "vyk: ERROR: An error occurred while writing to backing buffer!");
}

// A refill reads the window's capacity, accepting fewer bytes near the end of the file as
// long as the read is covered; a dirty window is written out first.
TEST_F(KfcTest, ReadsRefillTheWindow)
{
	mf_.data.assign(10000, 'f');
	memset(&mf_.data[9000], 'g', 1000);
	Window(4096);

	EXPECT_EQ(std::string(512, 'f'), Read(0, 512));
	EXPECT_EQ(4096, ub_.pos);
	EXPECT_EQ(4096, ub_.file_pos);
	EXPECT_EQ(std::string(512, 'f'), Read(3584, 512)); // served from the window
	EXPECT_EQ(1u, mf_.ops.size());

	EXPECT_EQ(std::string(512, 'g'), Read(9400, 512)); // short refill at the end of the file
	EXPECT_EQ(600, ub_.pos);
	EXPECT_EQ(10000, ub_.file_pos);

	LogClear();
	EXPECT_EQ("", Read(9800, 512)); // fewer bytes than needed
	EXPECT_LOG(3, "vyk: ERROR: An error occurred while reading from file: offset 10000, length 4096, got 200, needed 512");
	EXPECT_LOG(3, "vyk: ERROR: An error occurred while reading from backing buffer!");

	// A dirty window is flushed (and reset) before it is refilled elsewhere.
	Window(4096);
	ASSERT_EQ(512, Write(0, 512, 'w'));
	mf_.ops.clear();
	EXPECT_EQ(std::string(512, 'f'), Read(5000, 512));
	ASSERT_EQ(2u, mf_.ops.size());
	EXPECT_TRUE(mf_.ops[0].write);
	EXPECT_EQ(0, mf_.ops[0].pos);
	EXPECT_EQ(std::string(512, 'w'), std::string(mf_.data.data(), 512));
}

// Transfers that fail: the message of each and what the window is left with.
TEST_F(KfcTest, TransferFailures)
{
	struct Row {
		const char *what;
		ssize_t write_result;
		const char *message;
	} rows[] = {
		{"file system full", -ENOSPC, "vyk: ERROR: Out of space on file: offset 0, length 512"},
		{"short write", 100, "vyk: ERROR: An error occurred while writing to file: offset 0, length 512, got 100 @ 0x"},
		{"other error", -EIO, "vyk: ERROR: An error occurred while writing to file: offset 0, length 512, got -5 @ 0x"},
		{"more than asked", 600, "vyk: ERROR: An IO error occurred while writing to file: offset 0, length 512"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		LogClear();
		Window(8192);
		mf_.write_result = 0;
		ASSERT_EQ(512, Write(0, 512, 'x'));
		mf_.write_result = r.write_result;
		EXPECT_EQ(-1, flush_ub(&mf_.file, &ub_, 0));
		EXPECT_LOG(3, r.message);
		EXPECT_EQ(0, ub_.dirty);
		// A write that needed the flush reports the failure.
		ASSERT_EQ(512, Write(0, 512, 'x'));
		EXPECT_EQ(0, Write(20000, 512, 'y'));
		EXPECT_LOG(3, "vyk: ERROR: An error occurred while writing to backing buffer!");
	}
	mf_.write_result = 0;

	// Operations without any read or write method, and a file that is gone.
	LogClear();
	Use(&no_ops);
	EXPECT_EQ(0, buf_to_file_f_op(1, &mf_.file, buf_.data(), 0, 512, 512));
	EXPECT_LOG(3, "vyk: ERROR: I don't know how to write with this file!");
	EXPECT_LOG(3, "vyk: ERROR: An error occurred while writing to file: offset 0, length 512, got -5");
	EXPECT_EQ(0, buf_to_file_f_op(0, &mf_.file, buf_.data(), 0, 512, 512));
	EXPECT_LOG(3, "vyk: ERROR: I don't know how to read with this file!");
	LogClear();
	EXPECT_EQ(0, buf_to_file_f_op(1, nullptr, buf_.data(), 0, 512, 512));
	auto lines = host_log_lines();
	ASSERT_EQ(1u, lines.size());
	EXPECT_EQ("vyk: ERROR: An IO error occurred: file no longer exists.", lines[0].text);
	EXPECT_FALSE(lines[0].newline);
	kernel_close_file(nullptr);
}

// Copies to and from an agent buffer that cannot be reached fail cleanly.
TEST_F(KfcTest, UnreachableBuffer)
{
	void *map = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(MAP_FAILED, map);
	Window(8192, (unsigned long)map);
	ASSERT_EQ(512, Write(0, 512, 'r'));
	ASSERT_EQ(0, mprotect(map, 8192, PROT_NONE));

	char want[128];
	snprintf(want, sizeof(want), "vyk: ERROR: Error copying 512 bytes from user space at address %p!", map);
	EXPECT_EQ("", Read(0, 512));
	EXPECT_LOG(3, want);
	snprintf(want, sizeof(want), "vyk: ERROR: Error copying 512 bytes to user space at address %p! PAGE_SIZE(4096)",
		 (char *)map + 512);
	EXPECT_EQ(0, Write(512, 512, 's'));
	EXPECT_LOG(3, want);
	EXPECT_TRUE(mf_.ops.empty());
	munmap(map, 8192);
}

// A file with only the iterator operations is read and written through them, each call
// one synchronous control block over one user segment.
TEST_F(KfcTest, IteratorOperations)
{
	Use(&iter_ops);
	Window(1024);
	ASSERT_EQ(1024, Write(2048, 1024, 'i')); // fills the window: one write_iter
	ASSERT_EQ(1u, mf_.ops.size());
	EXPECT_EQ(3072u, mf_.data.size());
	Window(1024);
	EXPECT_EQ(std::string(512, 'i'), Read(2560, 512)); // one read_iter, short at the end
	EXPECT_EQ(512, ub_.pos);

	char byte = 'q';
	loff_t pos = 100;
	EXPECT_EQ(1, write_iter(&mf_.file, &byte, 1, &pos));
	EXPECT_EQ(101, pos);
	pos = 3072;
	EXPECT_EQ(0, read_iter(&mf_.file, &byte, 1, &pos)); // end of file: position unchanged
	EXPECT_EQ(3072, pos);
}

} // namespace
