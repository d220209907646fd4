// The disk driver and block devices: data through bios on memory and image disks, flush,
// discard and write-zeroes, injected errors, partitions, node I/O, completion context.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_fixture.h"

#include "platform/file.h"
#include "platform/host.h"
#include "platform/sync.h"

namespace {

class DiskTest : public BlockTest, public ::testing::WithParamInterface<bool> {};

// Writes land at their sector of the backing store and read back; on a file disk the
// image file itself holds them.
TEST_P(DiskTest, WriteThenReadThroughBios)
{
	bool file = GetParam();
	struct gendisk *d = MakeDisk(8192, {}, file);
	ASSERT_NE(nullptr, d);
	TestPages out(3), in(3);
	out.Fill(5);
	ASSERT_EQ(0, PageIO(d, nullptr, REQ_OP_WRITE, 24, out));
	ASSERT_EQ(0, PageIO(d, nullptr, REQ_OP_READ, 24, in));
	for (size_t i = 0; i < 3; i++)
		EXPECT_EQ(0, memcmp(out.data(i), in.data(i), PAGE_SIZE)) << "page " << i;
	std::vector<char> img = ReadImage(d, 24 * 512, 3 * PAGE_SIZE);
	EXPECT_EQ(0, memcmp(img.data() + PAGE_SIZE, out.data(1), PAGE_SIZE));
	// Whatever was never written reads as zeros.
	std::vector<char> head = ReadImage(d, 0, 24 * 512);
	EXPECT_EQ(std::vector<char>(24 * 512, 0), head);
}

// Discard and write-zeroes leave zeros behind and touch nothing outside their range.
TEST_P(DiskTest, DiscardAndWriteZeroesClearTheirRange)
{
	struct gendisk *d = MakeDisk(8192, {}, GetParam());
	ASSERT_NE(nullptr, d);
	TestPages out(4);
	out.Fill(9);
	ASSERT_EQ(0, PageIO(d, nullptr, REQ_OP_WRITE, 0, out));
	const struct {
		unsigned int op;
		sector_t sector;
		unsigned int bytes;
	} cases[] = {
		{REQ_OP_DISCARD, 8, 4096},       // page 1
		{REQ_OP_WRITE_ZEROES, 17, 1024}, // two sectors inside page 2
	};
	for (const auto &c : cases)
		ASSERT_EQ(0, EmptyIO(d, c.op, c.sector, c.bytes)) << "op " << c.op;
	std::vector<char> img = ReadImage(d, 0, 4 * PAGE_SIZE);
	std::vector<char> expect(out.data(0), out.data(0) + PAGE_SIZE);
	for (size_t i = 1; i < 4; i++)
		expect.insert(expect.end(), out.data(i), out.data(i) + PAGE_SIZE);
	memset(expect.data() + 8 * 512, 0, 4096);
	memset(expect.data() + 17 * 512, 0, 1024);
	EXPECT_TRUE(expect == img);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, DiskTest, ::testing::Bool(),
			 [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "File" : "Memory"; });

// A disk made without a cache flush answers flushes with "not supported".
TEST_F(BlockTest, FlushResultDependsOnCacheFlush)
{
	const struct {
		bool no_flush;
		int expect;
	} cases[] = {{false, 0}, {true, -EOPNOTSUPP}};
	for (const auto &c : cases) {
		struct gendisk *d = MakeDisk(2048, {}, true, c.no_flush);
		ASSERT_NE(nullptr, d);
		struct block_device *bdev = bdget(disk_devt(d));
		ASSERT_NE(nullptr, bdev);
		EXPECT_EQ(c.expect, blkdev_issue_flush(bdev, GFP_KERNEL, NULL)) << "no_flush " << c.no_flush;
		EXPECT_EQ(c.expect, EmptyIO(d, REQ_OP_FLUSH, 0, 0));
		// A write that asks for a flush still writes.
		TestPages p(1);
		p.Fill(1);
		EXPECT_EQ(0, PageIO(d, nullptr, REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, 0, p));
		EXPECT_EQ(0, memcmp(ReadImage(d, 0, PAGE_SIZE).data(), p.data(0), PAGE_SIZE));
		bdput(bdev);
		RemoveDisk(d);
	}
}

// An injected error comes back as the status of every bio touching the range, and only
// for the selected operations.
TEST_F(BlockTest, InjectedErrorIsTheBioStatus)
{
	struct gendisk *d = MakeDisk(4096);
	ASSERT_NE(nullptr, d);
	TestPages p(1);
	int id = host_disk_inject_error(d, 100, 4, BLK_STS_IOERR, 1u << REQ_OP_READ);
	const struct {
		unsigned int op;
		sector_t sector;
		int expect;
	} cases[] = {
		{REQ_OP_READ, 96, -EIO},  // covers 96..103: overlaps
		{REQ_OP_READ, 104, 0},    // just after
		{REQ_OP_READ, 88, 0},     // 88..95: just before
		{REQ_OP_WRITE, 100, 0},   // writes are not selected
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expect, PageIO(d, nullptr, c.op, c.sector, p)) << "sector " << c.sector;
	host_disk_clear_error(d, id);
	EXPECT_EQ(0, PageIO(d, nullptr, REQ_OP_READ, 96, p));
	host_disk_inject_error(d, 0, 1, BLK_STS_MEDIUM);
	EXPECT_EQ(-ENODATA, PageIO(d, nullptr, REQ_OP_WRITE, 0, p));
	host_disk_clear_error(d, -1);
	EXPECT_EQ(0, PageIO(d, nullptr, REQ_OP_WRITE, 0, p));
}

// Bios that leave the device, or of a partition past its end, fail before any request
// function sees them.
TEST_F(BlockTest, BioBeyondEndOfDeviceFails)
{
	struct gendisk *d = MakeDisk(1024, {{100, 64}});
	ASSERT_NE(nullptr, d);
	struct block_device *part = bdget(part_devt_of(d, 1));
	ASSERT_NE(nullptr, part);
	TestPages p(1);
	EXPECT_EQ(0, PageIO(d, nullptr, REQ_OP_READ, 1016, p));
	EXPECT_EQ(-EIO, PageIO(d, nullptr, REQ_OP_READ, 1017, p));
	EXPECT_EQ(0, PageIO(nullptr, part, REQ_OP_READ, 56, p));
	EXPECT_EQ(-EIO, PageIO(nullptr, part, REQ_OP_READ, 57, p));
	EXPECT_LOG(6, "attempt to access beyond end of device");
	bdput(part);
}

// A partition's block device knows its disk, its range and the whole-disk device; a bio
// on it reaches the request function remapped to whole-disk sectors.
struct seen_bio {
	sector_t sector;
	u8 partno;
	int calls;
};
seen_bio g_seen;

blk_qc_t recording_request_fn(struct request_queue *q, struct bio *bio)
{
	g_seen.sector = bio->bi_iter.bi_sector;
	g_seen.partno = bio->bi_partno;
	g_seen.calls++;
	return blk_mq_make_request(q, bio);
}

TEST_F(BlockTest, PartitionDeviceAndRemap)
{
	struct gendisk *d = MakeDisk(4096, {{2048, 1024}, {3072, 1024}});
	ASSERT_NE(nullptr, d);
	struct block_device *whole = bdget(MKDEV(kMajor, 0));
	struct block_device *p2 = bdget(MKDEV(kMajor, 2));
	ASSERT_NE(nullptr, whole);
	ASSERT_NE(nullptr, p2);
	EXPECT_EQ(d, p2->bd_disk);
	EXPECT_EQ(whole, p2->bd_contains);
	EXPECT_EQ(whole, whole->bd_contains);
	EXPECT_EQ(2, p2->bd_partno);
	ASSERT_NE(nullptr, p2->bd_part);
	EXPECT_EQ(3072u, p2->bd_part->start_sect);
	EXPECT_EQ(1024u, p2->bd_part->nr_sects);
	EXPECT_EQ(&d->part0, whole->bd_part);
	EXPECT_EQ(d->queue, bdev_get_queue(p2));
	EXPECT_EQ(nullptr, bdget(MKDEV(kMajor, 3))); // no such partition
	struct block_device *again = bdget(MKDEV(kMajor, 2));
	EXPECT_EQ(p2, again); // the same device while referenced
	bdput(again);

	// The queue's request function is what the disk was made with, and it is in the
	// symbol table under its name.
	EXPECT_EQ((make_request_fn *)blk_mq_make_request, d->queue->make_request_fn);
	EXPECT_EQ((unsigned long)&blk_mq_make_request, kallsyms_lookup_name("blk_mq_make_request"));

	g_seen = {};
	d->queue->make_request_fn = recording_request_fn;
	TestPages out(1);
	out.Fill(3);
	ASSERT_EQ(0, PageIO(nullptr, p2, REQ_OP_WRITE, 16, out));
	EXPECT_EQ(1, g_seen.calls);
	EXPECT_EQ(3072u + 16u, g_seen.sector);
	EXPECT_EQ(0, g_seen.partno);
	EXPECT_EQ(0, memcmp(ReadImage(d, (3072 + 16) * 512, PAGE_SIZE).data(), out.data(0), PAGE_SIZE));

	// An empty slot sends bios to the disk driver's own function.
	d->queue->make_request_fn = NULL;
	TestPages in(1);
	ASSERT_EQ(0, PageIO(d, nullptr, REQ_OP_READ, 3072 + 16, in));
	EXPECT_EQ(0, memcmp(in.data(0), out.data(0), PAGE_SIZE));
	d->queue->make_request_fn = blk_mq_make_request;
	bdput(p2);
	bdput(whole);
}

// After the disk is gone a block device still referenced has no disk; a new disk under the
// same numbers does not inherit it.
TEST_F(BlockTest, BlockDeviceOutlivesItsDisk)
{
	struct gendisk *d = MakeDisk(2048, {{1024, 1024}});
	ASSERT_NE(nullptr, d);
	struct block_device *part = bdget(MKDEV(kMajor, 1));
	ASSERT_NE(nullptr, part);
	RemoveDisk(d);
	EXPECT_EQ(nullptr, part->bd_disk);
	EXPECT_EQ(nullptr, part->bd_part);
	EXPECT_EQ(nullptr, part->bd_queue);
	// Still found while referenced, without a disk; numbers nobody holds are gone.
	struct block_device *again = bdget(MKDEV(kMajor, 1));
	EXPECT_EQ(part, again);
	bdput(again);
	EXPECT_EQ(nullptr, bdget(MKDEV(kMajor, 2)));
	EXPECT_EQ(-ENXIO, blkdev_get(bdgrab(part), FMODE_READ, NULL));

	// A new disk under the same numbers gets block devices of its own.
	struct gendisk *d2 = MakeDisk(2048, {{1024, 1024}});
	ASSERT_NE(nullptr, d2);
	struct block_device *fresh = bdget(MKDEV(kMajor, 1));
	ASSERT_NE(nullptr, fresh);
	EXPECT_NE(part, fresh);
	EXPECT_EQ(d2, fresh->bd_disk);
	bdput(fresh);
	bdput(part);
}

// A disk of its own driver, removed the way a driver removes one of its devices while a
// task still has it open: the open keeps the disk, I/O fails, new opens are refused, and
// the last close still reaches the driver's release with that disk; then all is freed.
struct release_probe {
	int opens;
	int releases;
	struct gendisk *released;
} g_probe;

int probe_open(struct block_device *, fmode_t)
{
	g_probe.opens++;
	return 0;
}

void probe_release(struct gendisk *disk, fmode_t)
{
	g_probe.releases++;
	g_probe.released = disk;
}

blk_qc_t completing_request_fn(struct request_queue *, struct bio *bio)
{
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

TEST_F(BlockTest, OpenDeviceKeepsItsRemovedDisk)
{
	static struct block_device_operations fops;
	fops.open = probe_open;
	fops.release = probe_release;
	const unsigned int major = 150;
	g_probe = {};
	TestPages page(1);
	struct host_mem_stats before = MemSnapshot();
	ASSERT_EQ(0, register_blkdev(major, "probe"));
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	ASSERT_NE(nullptr, q);
	blk_queue_make_request(q, completing_request_fn);
	struct gendisk *disk = __alloc_disk_node(1, -1);
	ASSERT_NE(nullptr, disk);
	disk->major = (int)major;
	disk->first_minor = 1;
	disk->fops = &fops;
	disk->queue = q;
	disk->flags |= GENHD_FL_NO_PART_SCAN;
	set_capacity(disk, 64);
	snprintf(disk->disk_name, DISK_NAME_LEN, "probe1");
	device_add_disk(NULL, disk);

	struct block_device *bdev = blkdev_get_by_dev(MKDEV(major, 1), FMODE_READ, NULL);
	ASSERT_FALSE(IS_ERR(bdev));
	EXPECT_EQ(1, g_probe.opens);
	EXPECT_EQ(0, PageIO(nullptr, bdev, REQ_OP_READ, 0, page));

	del_gendisk(disk);
	blk_cleanup_queue(q);
	put_disk(disk);
	EXPECT_EQ(disk, bdev->bd_disk);
	EXPECT_EQ(64u, bdev->bd_part->nr_sects);
	EXPECT_EQ(-EIO, PageIO(nullptr, bdev, REQ_OP_READ, 0, page));
	EXPECT_EQ(-ENXIO, PTR_ERR(blkdev_get_by_dev(MKDEV(major, 1), FMODE_READ, NULL)));
	EXPECT_EQ(1, g_probe.opens);

	blkdev_put(bdev, FMODE_READ);
	EXPECT_EQ(1, g_probe.releases);
	EXPECT_EQ(disk, g_probe.released);
	unregister_blkdev(major, "probe");
	EXPECT_NO_LEAK(before);
}

// An open partition cannot be removed; once closed it can.
TEST_F(BlockTest, OpenPartitionIsNotRemoved)
{
	struct gendisk *d = MakeDisk(2048, {{1024, 1024}});
	ASSERT_NE(nullptr, d);
	struct block_device *part = blkdev_get_by_dev(MKDEV(kMajor, 1), FMODE_READ, NULL);
	ASSERT_FALSE(IS_ERR(part));
	EXPECT_EQ(-EBUSY, add_partition(d, 1, 0, 0));
	EXPECT_EQ(1024u, part->bd_part->start_sect);
	blkdev_put(part, FMODE_READ);
	EXPECT_EQ(0, add_partition(d, 1, 0, 0));
	EXPECT_EQ(nullptr, bdget(MKDEV(kMajor, 1)));
}

// Node I/O: writes at any offset read back; sizes and ends are the device's; an injected
// error is the error of sys_pread.
TEST_F(BlockTest, NodeReadWrite)
{
	struct gendisk *d = MakeDisk(4096, {{2048, 2048}}, false, false, "vda", 0, "/dev");
	ASSERT_NE(nullptr, d);
	int fd = sys_open("/dev/vda1", O_RDWR);
	ASSERT_GE(fd, 0) << errno;

	std::vector<char> data(10000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 31 + 7);
	const struct {
		off_t pos;
		size_t len;
	} cases[] = {{0, 4096}, {4096 * 3, 10000}, {777, 1}, {1000, 5000}, {2048 * 512 - 100, 100}};
	for (const auto &c : cases) {
		ASSERT_EQ((ssize_t)c.len, sys_pwrite(fd, data.data(), c.len, c.pos)) << "pos " << c.pos;
		std::vector<char> back(c.len);
		ASSERT_EQ((ssize_t)c.len, sys_pread(fd, back.data(), c.len, c.pos)) << "pos " << c.pos;
		EXPECT_EQ(0, memcmp(back.data(), data.data(), c.len)) << "pos " << c.pos;
		// The partition's bytes are the disk's bytes after the partition's start.
		EXPECT_EQ(0, memcmp(ReadImage(d, 2048 * 512 + (u64)c.pos, c.len).data(), data.data(), c.len));
	}
	// Neighbours of an unaligned write keep their bytes.
	std::vector<char> around(3000);
	ASSERT_EQ(3000, sys_pread(fd, around.data(), 3000, 0));
	EXPECT_EQ(0, memcmp(around.data() + 777, data.data(), 1));
	EXPECT_EQ(0, memcmp(around.data() + 1000, data.data(), 2000));
	EXPECT_EQ(0, memcmp(around.data() + 778, data.data() + 778, 222));

	// Reads stop at the end of the partition.
	char buf[512];
	EXPECT_EQ(100, sys_pread(fd, buf, 512, 2048 * 512 - 100));
	EXPECT_EQ(0, sys_pread(fd, buf, 512, 2048 * 512));

	host_disk_inject_error(d, 2048 + 8, 1, BLK_STS_IOERR);
	errno = 0;
	EXPECT_EQ(-1, sys_pread(fd, buf, 512, 8 * 512));
	EXPECT_EQ(EIO, errno);
	host_disk_clear_error(d, -1);
	EXPECT_EQ(512, sys_pread(fd, buf, 512, 8 * 512));
	EXPECT_EQ(0, sys_close(fd));

	// A read-only open refuses writes.
	fd = sys_open("/dev/vda", O_RDONLY);
	ASSERT_GE(fd, 0);
	errno = 0;
	EXPECT_EQ(-1, sys_pwrite(fd, buf, 512, 0));
	EXPECT_EQ(EBADF, errno);
	EXPECT_EQ(0, sys_close(fd));
}

// Seeks move the position that read and write use: from the start, the position and the
// end; a position before the start or past the end is refused and leaves it; a bad
// descriptor is EBADF.
TEST_F(BlockTest, NodeSeekMovesTheReadPosition)
{
	struct gendisk *d = MakeDisk(4096, {{2048, 2048}}, false, false, "vda", 0, "/dev");
	ASSERT_NE(nullptr, d);
	int fd = sys_open("/dev/vda1", O_RDWR);
	ASSERT_GE(fd, 0) << errno;
	std::vector<char> data(2048 * 512);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 13 + i / 4096);
	ASSERT_EQ((ssize_t)data.size(), sys_pwrite(fd, data.data(), data.size(), 0));

	const off_t end = 2048 * 512;
	const struct {
		off_t offset;
		int whence;
		off_t want; // -1: refused with EINVAL, the position stays
	} cases[] = {{5000, SEEK_SET, 5000}, {-1000, SEEK_CUR, 4000}, {-512, SEEK_END, end - 512},
		     {0, SEEK_END, end},      {1, SEEK_END, -1},        {-1, SEEK_SET, -1},
		     {0, 7, -1},              {123, SEEK_SET, 123}};
	off_t at = 0;
	for (const auto &c : cases) {
		errno = 0;
		off_t r = sys_lseek(fd, c.offset, c.whence);
		if (c.want < 0) {
			EXPECT_EQ(-1, r) << c.offset << " " << c.whence;
			EXPECT_EQ(EINVAL, errno);
		} else {
			EXPECT_EQ(c.want, r) << c.offset << " " << c.whence;
			at = c.want;
		}
		EXPECT_EQ(at, sys_lseek(fd, 0, SEEK_CUR));
	}
	// Reads go on from the position, and move it.
	char buf[700];
	ASSERT_EQ(123, sys_lseek(fd, 0, SEEK_CUR));
	ASSERT_EQ(700, sys_read(fd, buf, sizeof(buf)));
	EXPECT_EQ(0, memcmp(buf, data.data() + 123, sizeof(buf)));
	ASSERT_EQ(700, sys_read(fd, buf, sizeof(buf)));
	EXPECT_EQ(0, memcmp(buf, data.data() + 823, sizeof(buf)));
	EXPECT_EQ(1523, sys_lseek(fd, 0, SEEK_CUR));
	ASSERT_EQ(end - 100, sys_lseek(fd, -100, SEEK_END));
	EXPECT_EQ(100, sys_read(fd, buf, sizeof(buf)));
	EXPECT_EQ(0, sys_read(fd, buf, sizeof(buf)));
	EXPECT_EQ(0, sys_close(fd));
	errno = 0;
	EXPECT_EQ(-1, sys_lseek(fd, 0, SEEK_SET));
	EXPECT_EQ(EBADF, errno);
}

// An image opened for direct I/O: aligned transfers bypass the host's page cache, the rest
// go through it; whatever path each took, every read sees the last write, and so does a
// reader of the image file.
TEST_F(BlockTest, DirectImageMixesAlignedAndUnalignedTransfers)
{
	direct_ = true;
	struct gendisk *d = MakeDisk(2048, {}, true, false, "vda", 0, "/dev");
	ASSERT_NE(nullptr, d);
	int fd = sys_open("/dev/vda", O_RDWR);
	ASSERT_GE(fd, 0) << errno;
	std::vector<char> want(2048 * 512, 0);
	const struct {
		off_t pos;
		size_t len;
	} cases[] = {{0, 65536}, {512, 512}, {4096, 8192}, {4000, 200}, {65536 - 512, 4096}, {8192, 4096}, {3, 70000}};
	int seed = 1;
	for (const auto &c : cases) {
		std::vector<char> data(c.len);
		for (size_t i = 0; i < c.len; i++)
			data[i] = (char)(i * 13 + seed * 71);
		seed++;
		ASSERT_EQ((ssize_t)c.len, sys_pwrite(fd, data.data(), c.len, c.pos)) << "pos " << c.pos;
		memcpy(want.data() + c.pos, data.data(), c.len);
		std::vector<char> back(want.size());
		ASSERT_EQ((ssize_t)back.size(), sys_pread(fd, back.data(), back.size(), 0));
		EXPECT_EQ(0, memcmp(back.data(), want.data(), want.size())) << "after the write at " << c.pos;
	}
	TestPages pages(16);
	pages.Fill(9);
	ASSERT_EQ(0, PageIO(d, nullptr, REQ_OP_WRITE, 256, pages));
	for (size_t i = 0; i < 16; i++)
		memcpy(want.data() + 256 * 512 + i * PAGE_SIZE, pages.data(i), PAGE_SIZE);
	EXPECT_EQ(0, sys_close(fd));
	RemoveDisk(d);
	FILE *f = fopen((TempDir() + "/vda.img").c_str(), "rb");
	ASSERT_NE(nullptr, f);
	std::vector<char> image(want.size());
	EXPECT_EQ(image.size(), fread(image.data(), 1, image.size(), f));
	fclose(f);
	EXPECT_EQ(0, memcmp(image.data(), want.data(), want.size()));
}

// Node reads and writes larger than one round of the bounce buffer, and callers' buffers
// that run into an unmapped page: the bytes before the fault are moved, a round that
// faults fails with EFAULT, and the device keeps what it had.
TEST_F(BlockTest, NodeTransfersAcrossRoundsAndFaultingBuffers)
{
	struct gendisk *d = MakeDisk(16384, {}, false, false, "vdb", 0, "/dev");
	ASSERT_NE(nullptr, d);
	int fd = sys_open("/dev/vdb", O_RDWR);
	ASSERT_GE(fd, 0) << errno;

	// Three rounds and a bit, from an unaligned offset.
	const size_t kBig = 3 * 1024 * 1024 + 1234;
	std::vector<char> data(kBig), back(kBig);
	for (size_t i = 0; i < kBig; i++)
		data[i] = (char)(i * 13 + i / 4096);
	ASSERT_EQ((ssize_t)kBig, sys_pwrite(fd, data.data(), kBig, 333));
	ASSERT_EQ((ssize_t)kBig, sys_pread(fd, back.data(), kBig, 333));
	EXPECT_EQ(0, memcmp(back.data(), data.data(), kBig));
	EXPECT_EQ(0, memcmp(ReadImage(d, 333, kBig).data(), data.data(), kBig));

	// Two pages, the second inaccessible: a transfer of both fails in its first round.
	char *m = (char *)mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(MAP_FAILED, (void *)m);
	ASSERT_EQ(0, mprotect(m + PAGE_SIZE, PAGE_SIZE, PROT_NONE));
	memset(m, 0x77, PAGE_SIZE);
	errno = 0;
	EXPECT_EQ(-1, sys_pwrite(fd, m, 2 * PAGE_SIZE, 0));
	EXPECT_EQ(EFAULT, errno);
	EXPECT_EQ(0, memcmp(ReadImage(d, 333, PAGE_SIZE).data(), data.data(), PAGE_SIZE)) << "a failed write changed the device";
	errno = 0;
	EXPECT_EQ(-1, sys_pread(fd, m + 100, PAGE_SIZE, 333));
	EXPECT_EQ(EFAULT, errno);
	// The reachable part of the buffer holds the device's bytes up to the fault.
	EXPECT_EQ(0, memcmp(m + 100, data.data(), PAGE_SIZE - 100));
	munmap(m, 2 * PAGE_SIZE);
	EXPECT_EQ(0, sys_close(fd));
}

// The disk driver completes bios in completion context: a completion that sleeps is
// reported by the lock checker.
struct ctx_probe {
	struct completion done;
	int in_irq;
};

void sleeping_endio(struct bio *bio)
{
	struct ctx_probe *p = (struct ctx_probe *)bio->bi_private;
	p->in_irq = in_interrupt();
	might_sleep();
	complete(&p->done);
}

TEST_F(BlockTest, CompletionsRunInCompletionContext)
{
	if (!host_lockdep_enabled())
		GTEST_SKIP() << "lock checker not built in";
	struct gendisk *d = MakeDisk(1024);
	ASSERT_NE(nullptr, d);
	CaptureLockReports();
	TestPages p(1);
	struct ctx_probe probe;
	init_completion(&probe.done);
	probe.in_irq = 0;
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = d;
	bio->bi_opf = REQ_OP_READ;
	bio_add_page(bio, p.pages[0], PAGE_SIZE, 0);
	bio->bi_private = &probe;
	bio->bi_end_io = sleeping_endio;
	submit_bio(bio);
	wait_for_completion(&probe.done);
	bio_put(bio);
	EXPECT_TRUE(probe.in_irq);
	std::vector<std::string> reports = TakeLockReports();
	ASSERT_EQ(1u, reports.size());
	EXPECT_NE(std::string::npos, reports[0].find("sleeping_endio")) << reports[0];
}

// Majors: a taken one is refused, 0 picks a free one.
TEST_F(BlockTest, RegisterBlkdev)
{
	EXPECT_EQ(0, register_blkdev(200, "one"));
	EXPECT_EQ(-EBUSY, register_blkdev(200, "two"));
	int dyn = register_blkdev(0, "dyn");
	EXPECT_GT(dyn, 0);
	EXPECT_NE(200, dyn);
	EXPECT_EQ(-EINVAL, register_blkdev(512, "big"));
	unregister_blkdev(200, "one");
	unregister_blkdev((unsigned int)dyn, "dyn");
	EXPECT_EQ(0, register_blkdev(200, "two"));
	unregister_blkdev(200, "two");
}

} // namespace
