// The world of the session scenarios: the module loaded, a disk with two partitions, the
// file-system stand-in mounted on the first, an agent process with the control device
// open, and the requests an agent sends.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"

#include "platform/block.h"
#include "platform/fs.h"
#include "platform/host.h"

#include "chunk.h"
#include "cow.h"
#include "mrf.h"
#include "session.h"
#include "vykdriver.h"

inline constexpr int kDiskMajor = 8;
inline constexpr int kDiskMinors = 16;
inline constexpr sector_t kDiskSectors = 40960;  // 20 MiB
inline constexpr sector_t kPart1Start = 2048;    // partition 1: 8 MiB
inline constexpr sector_t kPart1Sectors = 16384;
inline constexpr sector_t kPart2Start = 18432;   // partition 2: 8 MiB
inline constexpr sector_t kPart2Sectors = 16384;
inline constexpr unsigned int kBlock = 4096;
inline constexpr u64 kPart1Blocks = kPart1Sectors * 512 / kBlock;

// A start request as an agent fills it.
inline std::unique_ptr<snap_shot_request> Request(int major, int minor, int mode, const char *backing)
{
	auto ssr = std::make_unique<snap_shot_request>();
	memset(ssr.get(), 0, sizeof(*ssr));
	ssr->major = major;
	ssr->minor = minor;
	ssr->mode = mode;
	snprintf(ssr->device_name, sizeof(ssr->device_name), "sda%d", minor);
	snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sda%d", minor);
	snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing);
	snprintf(ssr->backing_dev, sizeof(ssr->backing_dev), "/dev/sdb1");
	ssr->bfree = 123456;
	return ssr;
}

// A get_string for session id.
inline std::unique_ptr<get_string> StringRequest(int id, char fill = 0)
{
	auto gs = std::make_unique<get_string>();
	memset(gs->string, fill, sizeof(gs->string));
	gs->id = id;
	return gs;
}

// Writes back what the file system on partition `minor` holds: 0 or its error.
inline int SyncPartition(int minor)
{
	struct block_device *bdev = bdget(MKDEV(kDiskMajor, minor));
	int err = fsync_bdev(bdev);
	bdput(bdev);
	return err;
}

// A backing file in /tmp, removed at the end.
struct BackingFile {
	std::string path = "/tmp/vyk_session_XXXXXX";
	int fd = -1;
	BackingFile() { fd = mkstemp(&path[0]); }
	~BackingFile()
	{
		if (fd >= 0)
			close(fd);
		unlink(path.c_str());
	}
};

inline size_t Ranges()
{
	size_t n = 0;
	struct ct_session *cts;
	list_for_each_entry(cts, &ct_list_head, list) n++;
	return n;
}

class SessionTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		if (HasFatalFailure())
			return;
		static const struct host_partition parts[] = {{kPart1Start, kPart1Sectors},
							     {kPart2Start, kPart2Sectors}};
		struct host_disk_config cfg = {};
		cfg.name = "sda";
		cfg.major = kDiskMajor;
		cfg.first_minor = 0;
		cfg.minors = kDiskMinors;
		cfg.capacity = kDiskSectors;
		cfg.partitions = parts;
		cfg.nr_partitions = 2;
		cfg.no_cache_flush = NoCacheFlush();
		disk_ = host_disk_create(&cfg);
		ASSERT_NE(disk_, nullptr);
		own_fn_ = disk_->queue->make_request_fn;
		int err = 0;
		sb1_ = host_mount(MKDEV(kDiskMajor, 1), kBlock, &err);
		ASSERT_NE(sb1_, nullptr) << err;
		agent_ = std::make_unique<Agent>("agent");
		ASSERT_GE(agent_->Open().ret, 0);
	}

	void TearDown() override
	{
		host_set_clock_speed(1);
		agent_.reset();
		if (host_module_loaded("vykdriver")) {
			EXPECT_EQ(host_unload_module("vykdriver"), 0);
		}
		for (struct super_block *sb : {sb1_, sb2_}) {
			if (sb) {
				EXPECT_EQ(host_umount(sb), 0);
			}
		}
		if (disk_)
			host_disk_remove(disk_);
		DriverTest::TearDown();
	}

	virtual bool NoCacheFlush() { return false; }

	void MountPart2()
	{
		int err = 0;
		sb2_ = host_mount(MKDEV(kDiskMajor, 2), kBlock, &err);
		ASSERT_NE(sb2_, nullptr) << err;
	}

	// The commands, each issued from a new task of the agent.
	SysResult Start(snap_shot_request *ssr) { return agent_->Ioctl(IOCTL_START_VYK2, ssr); }
	SysResult Stop(snap_shot_request *ssr) { return agent_->Ioctl(IOCTL_STOP_VYK, ssr); }
	SysResult Stop(int id)
	{
		auto ssr = Request(0, 0, 0, "");
		ssr->id = id;
		return Stop(ssr.get());
	}
	// A started session of partition `minor` of the disk; its id.
	int Started(int minor, int mode, const char *backing)
	{
		auto ssr = Request(kDiskMajor, minor, mode, backing);
		SysResult r = Start(ssr.get());
		EXPECT_EQ(r, (SysResult{0, 0})) << LogDump();
		return r.ret == 0 ? ssr->id : -1;
	}
	int Count()
	{
		int n = -1;
		EXPECT_EQ(agent_->Ioctl(IOCTL_GET_VYK_LIST_COUNT, &n), (SysResult{0, 0}));
		return n;
	}
	bool Hooked() const { return disk_->queue->make_request_fn != own_fn_; }
	struct saved_mrf *Smrf() const { return find_smrf(disk_); }

	struct gendisk *disk_ = nullptr;
	make_request_fn *own_fn_ = nullptr;
	struct super_block *sb1_ = nullptr;
	struct super_block *sb2_ = nullptr;
	std::unique_ptr<Agent> agent_;
};
