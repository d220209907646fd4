// A real ext4 on a live platform disk through the export and a loop device: the platform's
// get_super, sync_filesystem, freeze_bdev and thaw_bdev act on that mount, a frozen copy of
// the device is consistent and holds the files as they were at the freeze; a freeze the
// file system refuses or that does not end in time fails and leaves it thawed; nothing is
// removed while a loop device or a mount uses it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ext4_fixture.h"

#include "platform/log.h"

#include "vykdriver.h"

namespace {

TEST_F(Ext4Test, SyncFreezeAndThawActOnTheRealMount)
{
	MountExt4();
	if (HasFatalFailure())
		return;

	// The platform finds the real mount, with its block size.
	struct super_block *sb = get_super(bdev_);
	ASSERT_NE(sb, nullptr);
	EXPECT_EQ(sb->s_blocksize, 4096u);
	EXPECT_EQ(sync_filesystem(sb), 0);
	drop_super(sb);
	EXPECT_EQ(blkdev_issue_flush(bdev_, GFP_KERNEL, nullptr), 0);

	FileWriter writer(mnt_->dir);
	ASSERT_TRUE(WriterMoves(writer, 50));

	// Frozen: the host's kernel refuses a second freeze; the files as they are now and the
	// device's bytes are taken while nothing can change them.
	sb = freeze_bdev(bdev_);
	ASSERT_FALSE(IS_ERR_OR_NULL(sb)) << PTR_ERR(sb);
	EXPECT_EQ(HostIoctl(mnt_->dir, FIFREEZE), EBUSY);
	auto frozen = Checksums(mnt_->dir);
	std::string copy = tmp_.path + "/frozen.img";
	CopyPartition(copy);
	EXPECT_EQ(thaw_bdev(bdev_, sb), 0);

	// Thawed: the writer goes on, and the host could freeze it again itself.
	EXPECT_TRUE(WriterMoves(writer, 20));
	EXPECT_EQ(HostIoctl(mnt_->dir, FIFREEZE), 0);
	EXPECT_EQ(HostIoctl(mnt_->dir, FITHAW), 0);
	writer.Stop();
	EXPECT_FALSE(frozen.empty());
	// Discards of the free space reach the disk as write-zeroes through the export.
	std::string trim;
	EXPECT_EQ(Shell("fstrim -v " + mnt_->dir, &trim), 0) << trim;

	// The copy is a clean file system whose files are those of the freeze.
	std::string out;
	EXPECT_EQ(Shell("fsck.ext4 -n -f " + copy, &out), 0) << out;
	{
		LoopGuard cl(copy);
		ASSERT_FALSE(cl.dev.empty());
		MountGuard cm(cl.dev, tmp_.path + "/copy", "ro,noload");
		ASSERT_TRUE(cm.mounted);
		EXPECT_EQ(Checksums(cm.dir), frozen);
	}
	EXPECT_NE(Checksums(mnt_->dir), frozen);
}

// While the loop device or its mount uses the disk, neither the export nor the disk goes;
// a backing file on the mounted file system is refused. Once unmounted, the platform sees
// no file system; once detached, the disk can go.
TEST_F(Ext4Test, InUseRefusalsAndTheUnmountedDisk)
{
	MountExt4();
	if (HasFatalFailure())
		return;
	std::string why;
	EXPECT_EQ(export_remove_disk(ex_->ex, disk_, &why), -EBUSY);
	EXPECT_NE(why.find("disk sdy is in use through the export (sdy1: " + loop_->dev + " (mounted on " + mnt_->dir + "))"),
		  std::string::npos)
		<< why;
	EXPECT_EQ(host_disk_remove(disk_), -EBUSY);
	EXPECT_EQ(ex_->Stop(&why), -EBUSY);
	EXPECT_NE(why.find("is in use by " + loop_->dev + " (mounted on " + mnt_->dir + ")"), std::string::npos) << why;

	struct Case {
		std::string path;
		int want;
	} cases[] = {{mnt_->dir + "/backing", -EINVAL}, {tmp_.path + "/backing", 0}};
	for (const Case &c : cases) {
		int fd = open(c.path.c_str(), O_RDWR | O_CREAT, 0600);
		ASSERT_GE(fd, 0) << c.path;
		why.clear();
		EXPECT_EQ(export_check_backing_file(fd, MKDEV(kExtMajor, 1), &why), c.want) << c.path;
		if (c.want) {
			EXPECT_NE(why.find("the backing file lies on the file system being snapshotted"), std::string::npos);
		}
		close(fd);
		unlink(c.path.c_str());
	}

	// Unmounted: no file system on the disk; a freeze returns none, as with the stand-in.
	mnt_->Unmount();
	EXPECT_EQ(get_super(bdev_), nullptr);
	struct super_block *sb = freeze_bdev(bdev_);
	EXPECT_EQ(sb, nullptr);
	EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
	EXPECT_EQ(fsync_bdev(bdev_), 0);

	// The loop device alone still holds the disk.
	EXPECT_EQ(export_remove_disk(ex_->ex, disk_, &why), -EBUSY);
	EXPECT_NE(why.find("sdy1: " + loop_->dev + ")"), std::string::npos) << why;
	loop_->Detach();
	ASSERT_TRUE(export_wait_released(ex_->ex, "", 10000));
	bdput(bdev_);
	bdev_ = nullptr;
	EXPECT_EQ(export_remove_disk(ex_->ex, disk_, &why), 0) << why;
	disk_ = nullptr;
	EXPECT_EQ(ex_->Stop(&why), 0) << why;
}

// Holds every bio of the disk until opened, in front of the disk's own function.
struct Gate {
	std::mutex lock;
	std::condition_variable cv;
	bool open = true;
	make_request_fn *own = nullptr;
};
Gate gate;

blk_qc_t gated_request(struct request_queue *q, struct bio *bio)
{
	{
		std::unique_lock<std::mutex> g(gate.lock);
		gate.cv.wait(g, [] { return gate.open; });
	}
	return gate.own(q, bio);
}

// A freeze the host's kernel refuses fails, as does one that has not ended in time; the
// file system is thawed afterwards either way.
TEST_F(Ext4Test, RefusedOrLateFreezeFailsAndLeavesItThawed)
{
	export_config cfg;
	cfg.freeze_timeout_ms = 300;
	MountExt4(cfg);
	if (HasFatalFailure())
		return;

	// Frozen by someone else already: refused.
	ASSERT_EQ(HostIoctl(mnt_->dir, FIFREEZE), 0);
	struct super_block *sb = freeze_bdev(bdev_);
	EXPECT_TRUE(IS_ERR(sb));
	EXPECT_EQ(PTR_ERR(sb), -EBUSY);
	EXPECT_EQ(HostIoctl(mnt_->dir, FITHAW), 0);

	// The device does not answer while the freeze writes back: it times out.
	{
		std::ofstream out(mnt_->dir + "/dirty", std::ios::binary);
		out << std::string(1 << 20, 'd');
	}
	gate.own = disk_->queue->make_request_fn;
	{
		std::lock_guard<std::mutex> g(gate.lock);
		gate.open = false;
	}
	disk_->queue->make_request_fn = gated_request;
	sb = freeze_bdev(bdev_);
	EXPECT_TRUE(IS_ERR(sb));
	EXPECT_EQ(PTR_ERR(sb), -ETIMEDOUT);
	{
		std::lock_guard<std::mutex> g(gate.lock);
		gate.open = true;
	}
	gate.cv.notify_all();
	// The late freeze is undone as soon as it returns: the host can freeze it again.
	int r = EBUSY;
	for (int i = 0; i < 2000 && r == EBUSY; i++) {
		usleep(10000);
		r = HostIoctl(mnt_->dir, FIFREEZE);
	}
	EXPECT_EQ(r, 0);
	EXPECT_EQ(HostIoctl(mnt_->dir, FITHAW), 0);
	disk_->queue->make_request_fn = gate.own;

	// And the platform's own freeze works again.
	sb = freeze_bdev(bdev_);
	ASSERT_FALSE(IS_ERR_OR_NULL(sb));
	EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
}

// The driver's start on the real file system: refused while the host holds it frozen, with
// the freeze message and nothing left frozen by the driver; started once it is thawed, and
// the real file system is thawed again when the start returns.
TEST_F(Ext4Test, DriverStartFreezesAndThawsTheRealFileSystem)
{
	MountExt4();
	if (HasFatalFailure())
		return;
	Agent agent("agent");
	ASSERT_GE(agent.Open().ret, 0);
	auto request = [](int mode) {
		auto ssr = std::make_unique<snap_shot_request>();
		memset(ssr.get(), 0, sizeof(*ssr));
		ssr->major = kExtMajor;
		ssr->minor = 1;
		ssr->mode = mode;
		snprintf(ssr->device_name, sizeof(ssr->device_name), "sdy1");
		snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sdy1");
		snprintf(ssr->backing_file, sizeof(ssr->backing_file), "/b/snap");
		return ssr;
	};
	u64 distance = DefaultRequestFnDistance();
	ASSERT_EQ(agent.Ioctl(IOCTL_SET_DEFAULT_REQUEST_FN, &distance), (SysResult{0, 0}));

	ASSERT_EQ(HostIoctl(mnt_->dir, FIFREEZE), 0);
	auto ssr = request(USER_SPACE_FILE);
	EXPECT_EQ(agent.Ioctl(IOCTL_START_VYK2, ssr.get()), (SysResult{-1, 1}));
	EXPECT_LOG(3, "vyk: ERROR: could not freeze block device (8,1).");
	EXPECT_EQ(HostIoctl(mnt_->dir, FITHAW), 0);

	ssr = request(USER_SPACE_FILE);
	EXPECT_EQ(agent.Ioctl(IOCTL_START_VYK2, ssr.get()), (SysResult{0, 0})) << LogDump();
	EXPECT_EQ(HostIoctl(mnt_->dir, FIFREEZE), 0); // the start left it thawed
	EXPECT_EQ(HostIoctl(mnt_->dir, FITHAW), 0);
	auto stop = request(0);
	stop->id = ssr->id;
	EXPECT_EQ(agent.Ioctl(IOCTL_STOP_VYK, stop.get()), (SysResult{0, 0})) << LogDump();
	EXPECT_EQ(agent.Close().ret, 0);
}

} // namespace
