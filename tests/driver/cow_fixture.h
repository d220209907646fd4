// The world of the copy-on-write suites: the driver loaded, a platform disk whose every
// sector holds a known pattern, and snapshot sessions on it built as session creation and
// start build them (block size, partition copy, the three bitmaps, extent map, I/O queue),
// registered and hooked with cow_request. Helpers submit I/O through the block layer and
// serve a session's I/O queue as its service thread would. Reusable by the write-hook,
// snapshot-device and I/O-service suites.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "vyktest.h"

#include "chunk.h"
#include "cow.h"
#include "mrf.h"
#include "session.h"

#include "platform/block.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/time.h"

inline constexpr int kCowMajor = 250;
inline constexpr int kCowMinors = 16;
inline constexpr sector_t kCowCapacity = 16384;   // 8 MiB
inline constexpr sector_t kCowPart1Start = 2048;  // partition 1: sectors 2048..10239
inline constexpr sector_t kCowPart1Len = 8192;
inline constexpr sector_t kCowPart2Start = 10240; // partition 2: sectors 10240..16383
inline constexpr sector_t kCowPart2Len = 6144;
inline constexpr u8 kOldGen = 0xA5;               // generation of the contents before any write

// The contents of `nsect` sectors from whole-disk sector `sector` in generation `gen`: every
// 8-byte word of sector s holds s << 8 | gen, so a sector tells where and when it was written.
inline void FillPattern(void *buf, sector_t sector, unsigned int nsect, u8 gen)
{
	u64 *w = (u64 *)buf;
	for (unsigned int i = 0; i < nsect; i++)
		for (unsigned int j = 0; j < 512 / 8; j++)
			*w++ = (u64)(sector + i) << 8 | gen;
}
inline std::vector<u8> Pattern(sector_t sector, unsigned int nsect, u8 gen)
{
	std::vector<u8> v(nsect * 512);
	FillPattern(v.data(), sector, nsect, gen);
	return v;
}

// A session record as creation leaves it for the I/O side: its error text, the I/O queue
// set with its one queue, the extent map, block size, chunk length and id. Not registered.
// Shared by the write-hook and I/O-service suites.
inline struct cow_session *BuildSession(int id, unsigned int blk_size)
{
	struct cow_session *cs = alloc_cow_session();

	EXPECT_NE(cs, nullptr);
	if (!cs)
		return nullptr;
	cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
	cs->thread_info = alloc_io_thread_info();
	EXPECT_NE(cs->thread_info, nullptr);
	EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
	sema_init(&cs->em_lock, 1);
	init_extent_map(&cs->em); // unused by the I/O side: allocation-failure sweeps may fail it
	cs->blk_size = blk_size;
	cs->chunk_len = 131072 / blk_size;
	cs->clone_id = id;
	return cs;
}

// Links cs into the registry, or out of it, as the start and the stop do. Caller holds workLock.
inline void RegisterSession(struct cow_session *cs)
{
	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	__atomic_add_fetch(&session_count, 1, __ATOMIC_RELAXED);
	up(&session_list_lock);
}
inline void UnregisterSession(struct cow_session *cs)
{
	down(&session_list_lock);
	list_del_init(&cs->list);
	__atomic_sub_fetch(&session_count, 1, __ATOMIC_RELAXED);
	up(&session_list_lock);
}

// One bio taken off a session's queue by the test acting as its serving thread.
struct QueuedBio {
	unsigned int opf;
	sector_t sector;   // as queued: device-relative for copy-outs
	unsigned int size;
	bool copy_out;     // a copy-out write: bi_end_io is write_block_endIO, bi_private null
	std::vector<u8> data; // the first vector entry's bytes
};

class CowTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		static const struct host_partition parts[] = {{kCowPart1Start, kCowPart1Len},
							       {kCowPart2Start, kCowPart2Len}};
		struct host_disk_config cfg = {};
		cfg.name = "cowa";
		cfg.major = kCowMajor;
		cfg.minors = kCowMinors;
		cfg.capacity = kCowCapacity;
		cfg.partitions = parts;
		cfg.nr_partitions = 2;
		Configure(cfg);
		if (UseImageFile()) {
			image_ = std::string("/tmp/vyk_cow_") + std::to_string(getpid()) + ".img";
			cfg.image_path = image_.c_str();
		}
		disk_ = host_disk_create(&cfg);
		ASSERT_NE(disk_, nullptr);
		std::vector<u8> all = Pattern(0, std::min(kCowCapacity, cfg.capacity), kOldGen);
		ASSERT_EQ(host_disk_write(disk_, 0, all.data(), all.size()), 0);
	}

	void TearDown() override
	{
		while (!sessions_.empty())
			StopSession(sessions_.back());
		down(&workLock);
		stop_all_cts();
		up(&workLock);
		if (disk_)
			host_disk_remove(disk_);
		if (!image_.empty())
			unlink(image_.c_str());
		DriverTest::TearDown();
	}

	// A disk on an image file in place of memory: its I/O goes through system calls, so
	// overlapping I/O in flight at once (which the hook allows for a failed or stopping
	// session) is not a data race of the test program.
	virtual bool UseImageFile() { return false; }
	// A suite may change the disk's geometry; at most its first kCowCapacity sectors hold
	// the pattern.
	virtual void Configure(struct host_disk_config &cfg) { (void)cfg; }

	// A running session of device `partno` of the disk (0: the whole disk) with block size
	// `blk_size`; `mode` CHANGE_TRACKING gives it a change-tracking range: `cts` when given
	// (the range an earlier session of the same device left running), else a new one.
	// Hooked with cow_request and registered. Stopped at tear-down at the latest.
	struct cow_session *StartSession(int partno = 1, unsigned int blk_size = 4096, int mode = 0,
					 struct ct_session *cts = nullptr)
	{
		struct hd_struct *part = disk_get_part(disk_, partno);
		struct cow_session *cs;
		u64 bits;

		EXPECT_NE(part, nullptr);
		EXPECT_EQ(cow_check_blk_size(blk_size), 0);
		cs = part ? BuildSession(next_id_++, blk_size) : nullptr;
		if (!cs)
			return nullptr;
		cs->dev = MKDEV(disk_->major, disk_->first_minor + partno);
		cs->major = disk_->major;
		cs->first_minor = disk_->first_minor;
		cs->part = *part;
		cs->hw_sector_size = 4096;
		cs->mode = mode;
		EXPECT_NE(cs->em, nullptr);
		cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
		cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
		bits = (cs->part.nr_sects * 512) / blk_size + 1;
		EXPECT_EQ(init_spbm(&cs->copying, bits), 0);
		EXPECT_EQ(init_spbm(&cs->cowed, bits), 0);
		EXPECT_EQ(init_spbm(&cs->reading, bits), 0);
		cs->bdev = bdget(cs->dev);
		EXPECT_NE(cs->bdev, nullptr);

		down(&workLock);
		cs->smrf = get_smrf(disk_);
		if ((mode & CHANGE_TRACKING) && cts) {
			cs->cts = cts;
		} else if (mode & CHANGE_TRACKING) {
			cs->cts = alloc_cts_session();
			populate_cts_cs(cs, cs->cts);
			cs->cts->smrf = cs->smrf;
			grab_smrf(cs->smrf);
		}
		EXPECT_EQ(set_mrf(cs->smrf, cs->bdev, cow_request), 0);
		cs->set_mrf = 1;
		if (cs->cts) {
			down(&session_list_lock);
			cts_start_mapping(cs->cts);
			up(&session_list_lock);
		}
		RegisterSession(cs);
		up(&workLock);
		sessions_.push_back(cs);
		return cs;
	}

	// Stops and releases a session as the stop does: no more collection, the mapping
	// released (the last one unhooks the disk once no hook is inside), unregistered, every
	// queued bio ended with an I/O error until no user is left, then freed. The session's
	// change-tracking range stays until tear-down. Unregistered before the wait: a write
	// that collected the session before its stop (under session_list_lock) holds a user
	// that the wait sees, and none can collect it after.
	void StopSession(struct cow_session *cs)
	{
		std::erase(sessions_, cs);
		atomic_set(&cs->sd, 1);
		down(&workLock);
		EXPECT_EQ(unset_mrf(cs->smrf), 0);
		cs->set_mrf = 0;
		UnregisterSession(cs);
		up(&workLock);
		for (;;) {
			DrainWithError(cs);
			if (get_users(cs) == 0)
				break;
			msleep(1);
		}
		DrainWithError(cs);
		down(&workLock);
		put_cow_session(cs);
		up(&workLock);
	}

	// Ends every queued bio of cs with an I/O error.
	static void DrainWithError(struct cow_session *cs)
	{
		struct bio *bio;
		while ((bio = take_bio_from_queue(cs->thread_info)) != nullptr)
			bio_endIO(bio, BLK_STS_IOERR);
	}

	// Takes every queued bio of cs as its serving thread would, notes it and ends it.
	static std::vector<QueuedBio> Serve(struct cow_session *cs)
	{
		std::vector<QueuedBio> out;
		struct bio *bio;
		while ((bio = take_bio_from_queue(cs->thread_info)) != nullptr)
			out.push_back(ServeOne(bio));
		return out;
	}
	static QueuedBio ServeOne(struct bio *bio)
	{
		QueuedBio q;
		q.opf = bio->bi_opf;
		q.sector = bio->bi_iter.bi_sector;
		q.size = bio->bi_iter.bi_size;
		q.copy_out = bio->bi_end_io == write_block_endIO && !bio->bi_private;
		if (bio->bi_vcnt) {
			struct bio_vec *bv = &bio->bi_io_vec[0];
			const u8 *p = (const u8 *)page_address(bv->bv_page) + bv->bv_offset;
			q.data.assign(p, p + bv->bv_len);
		}
		bio_endio(bio);
		return q;
	}
	static int Queued(struct cow_session *cs)
	{
		return atomic_read(&cs->thread_info->io_threads[0]->bio_list_count);
	}

	// A bio of `op` on the whole disk at whole-disk `sector` carrying `bytes` of `data` (or
	// zeros) in whole pages; not submitted. FreeBio releases it with its pages.
	struct bio *MakeBio(unsigned int op, sector_t sector, unsigned int bytes, const void *data = nullptr)
	{
		unsigned int npages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
		struct bio *bio = bio_alloc(GFP_KERNEL, npages ? npages : 1);
		bio->bi_disk = disk_;
		bio->bi_opf = op;
		bio->bi_iter.bi_sector = sector;
		for (unsigned int done = 0; done < bytes;) {
			unsigned int len = bytes - done < PAGE_SIZE ? bytes - done : (unsigned int)PAGE_SIZE;
			struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
			if (data)
				memcpy(page_address(page), (const u8 *)data + done, len);
			EXPECT_EQ(bio_add_page(bio, page, len, 0), (int)len);
			done += len;
		}
		return bio;
	}
	static void FreeBio(struct bio *bio)
	{
		struct bio_vec *bv;
		int i;
		bio_for_each_segment_all(bv, bio, i) __free_page(bv->bv_page);
		bio_put(bio);
	}
	// Submits a bio made by MakeBio and waits for it; its errno. The bio is kept.
	static int Submit(struct bio *bio) { return submit_bio_wait(bio); }

	// A write of generation `gen` of the pattern to whole-disk sectors, waited for; errno.
	int WriteSectors(sector_t sector, unsigned int nsect, u8 gen)
	{
		std::vector<u8> data = Pattern(sector, nsect, gen);
		struct bio *bio = MakeBio(REQ_OP_WRITE, sector, nsect * 512, data.data());
		int ret = Submit(bio);
		FreeBio(bio);
		return ret;
	}
	// What the disk holds at whole-disk sectors, read past the block layer.
	std::vector<u8> DiskBytes(sector_t sector, unsigned int nsect)
	{
		std::vector<u8> v(nsect * 512);
		EXPECT_EQ(host_disk_read(disk_, sector * 512, v.data(), v.size()), 0);
		return v;
	}

	// Hooks the disk with cow_request through a record of its own (no session); UnhookDisk
	// releases it.
	struct saved_mrf *HookDisk()
	{
		struct block_device *bdev = bdget(disk_devt(disk_));
		down(&workLock);
		struct saved_mrf *smrf = get_smrf(disk_);
		EXPECT_EQ(set_mrf(smrf, bdev, cow_request), 0);
		up(&workLock);
		bdput(bdev);
		return smrf;
	}
	void UnhookDisk(struct saved_mrf *smrf)
	{
		down(&workLock);
		unset_mrf(smrf);
		put_smrf(smrf);
		up(&workLock);
	}

	// A bit of a session's bitmap, set or cleared as the snapshot-device path would.
	static void SetBit(struct sp_bitmap *bm, u64 blk, bool on)
	{
		down(&session_list_lock);
		if (on)
			EXPECT_EQ(spbm_set_bit(bm, blk), 1);
		else
			EXPECT_EQ(spbm_unset_bit(bm, blk), 1);
		up(&session_list_lock);
	}

	struct gendisk *disk_ = nullptr;
	std::string image_;
	std::vector<struct cow_session *> sessions_;
	int next_id_ = 1;
};
