// A real ext4 on a platform disk: an image-file disk with one partition, exported, a loop
// device on the partition's file, mkfs.ext4 and a mount; a writer that makes and deletes
// files the whole time; checksum lists of a directory tree.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "export_fixture.h"

#include "platform/block.h"
#include "platform/fs.h"
#include "platform/log.h"

inline constexpr unsigned kExtMajor = 8;
inline constexpr sector_t kExtSectors = 131072;   // 64 MiB
inline constexpr sector_t kExtPartStart = 2048;
inline constexpr sector_t kExtPartSectors = 126976; // 62 MiB

// Makes and deletes files under dir until stopped: files of 1 to 64 KiB of their own
// contents, about a dozen alive at a time, now and then an fsync.
class FileWriter {
public:
	explicit FileWriter(const std::string &dir) : dir_(dir), thread_([this] { Run(); }) {}
	~FileWriter() { Stop(); }
	// A test that failed while the file system was frozen must not wait for the writer
	// for ever: the file system is thawed first (a thaw of a thawed one is refused).
	void Stop()
	{
		stop_ = true;
		if (!thread_.joinable())
			return;
		int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
		if (fd >= 0) {
			ioctl(fd, FITHAW, 0);
			close(fd);
		}
		thread_.join();
	}
	long files() const { return files_.load(); }

private:
	void Run()
	{
		std::mt19937 rng(42);
		for (long i = 0; !stop_; i++) {
			std::string name = dir_ + "/f" + std::to_string(i % 16);
			std::string data(1024 + rng() % (63 * 1024), (char)('a' + i % 26));
			{
				std::ofstream out(name, std::ios::binary | std::ios::trunc);
				out << "file " << i << "\n" << data;
			}
			if (i % 7 == 3)
				unlink((dir_ + "/f" + std::to_string((i + 5) % 16)).c_str());
			if (i % 10 == 0) {
				int fd = open(name.c_str(), O_RDONLY);
				if (fd >= 0) {
					fsync(fd);
					close(fd);
				}
			}
			files_++;
		}
	}
	std::string dir_;
	std::atomic<bool> stop_{false};
	std::atomic<long> files_{0};
	std::thread thread_;
};

// Waits (at most 20 s) until the writer has made `more` further files.
inline bool WriterMoves(const FileWriter &w, long more)
{
	long start = w.files();
	for (int i = 0; i < 2000; i++) {
		if (w.files() >= start + more)
			return true;
		usleep(10000);
	}
	return false;
}

// The distance from printk to the default request function, as an agent finds it, for
// IOCTL_SET_DEFAULT_REQUEST_FN.
inline u64 DefaultRequestFnDistance()
{
	return kallsyms_lookup_name("blk_mq_make_request") - kallsyms_lookup_name("printk");
}

// The image-file disk "sdy" with one partition; MountExt4 puts a fresh ext4 on it.
class Ext4Test : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		SKIP_UNLESS_EXPORT(true);
		static const struct host_partition parts[] = {{kExtPartStart, kExtPartSectors}};
		image_ = tmp_.path + "/sdy.img";
		disk_ = MakeHostDisk("sdy", kExtMajor, kExtSectors, parts, 1, image_.c_str());
		ASSERT_NE(disk_, nullptr);
		bdev_ = bdget(MKDEV(kExtMajor, 1));
		ASSERT_NE(bdev_, nullptr);
	}
	// The mount goes before its loop device, the loop device before the export, the
	// export before the disk.
	void TearDown() override
	{
		mnt_.reset();
		loop_.reset();
		ex_.reset();
		if (bdev_)
			bdput(bdev_);
		if (disk_)
			host_disk_remove(disk_);
		DriverTest::TearDown();
	}
	// The partition exported with cfg, a loop device on its file with a fresh ext4 on it,
	// mounted at mnt_. A test returns when this failed (HasFatalFailure).
	void MountExt4(export_config cfg = {})
	{
		ex_ = std::make_unique<ExportGuard>(tmp_.path + "/x", cfg);
		ASSERT_NE(ex_->ex, nullptr);
		loop_ = std::make_unique<LoopGuard>(ex_->Path("sdy1"));
		ASSERT_FALSE(loop_->dev.empty()) << "losetup failed";
		std::string out;
		ASSERT_EQ(Shell("mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 " + loop_->dev,
				&out),
			  0)
			<< out;
		mnt_ = std::make_unique<MountGuard>(loop_->dev, tmp_.path + "/mnt", "noatime");
		ASSERT_TRUE(mnt_->mounted);
	}
	// The partition's bytes now, straight from the image, into a file of its own.
	void CopyPartition(const std::string &to)
	{
		std::ofstream out(to, std::ios::binary | std::ios::trunc);
		std::vector<char> buf(1 << 20);
		for (u64 off = 0; off < kExtPartSectors * 512; off += buf.size()) {
			ASSERT_EQ(host_disk_read(disk_, kExtPartStart * 512 + off, buf.data(), buf.size()), 0);
			out.write(buf.data(), (std::streamsize)buf.size());
		}
	}

	TempDir tmp_;
	std::unique_ptr<ExportGuard> ex_;
	std::unique_ptr<LoopGuard> loop_;
	std::unique_ptr<MountGuard> mnt_;
	std::string image_;
	struct gendisk *disk_ = nullptr;
	struct block_device *bdev_ = nullptr;
};
