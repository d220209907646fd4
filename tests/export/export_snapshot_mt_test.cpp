// A snapshot of a mounted real ext4, taken with the driver's commands while a writer goes
// on: the snapshot device's export, mounted read-only through a loop device, holds the
// files as they were at the freeze; a stop while it is mounted answers as the stop does
// after its attempts, and succeeds after the unmount.
#include <gtest/gtest.h>

#include "ext4_fixture.h"

#include "../scenario/session_fixture.h"

namespace {

// The task that stands for this OS process (and so for the tools it runs) while set.
std::atomic<struct task_struct *> standing{nullptr};

struct task_struct *StandingFor(pid_t os_pid)
{
	struct task_struct *t = os_pid == getpid() ? standing.load() : nullptr;
	host_task_get(t);
	return t;
}

struct BackingFile {
	std::string path;
	int fd = -1;
	explicit BackingFile(const std::string &dir) : path(dir + "/backing") { fd = open(path.c_str(), O_RDWR | O_CREAT, 0600); }
	~BackingFile()
	{
		if (fd >= 0)
			close(fd);
		unlink(path.c_str());
	}
};

// The lent thread 3 of session `session`, copying out to fd through buffer.
struct zt_thread_info IoThreadInfo(int session, int fd, std::vector<char> &buffer)
{
	struct zt_thread_info ti = {};
	ti.id = 3;
	ti.session_id = session;
	ti.file_fd = fd;
	ti.buffer_size = (int)buffer.size();
	ti.user_addr = (unsigned long)buffer.data();
	return ti;
}

TEST_F(Ext4Test, SnapshotOfMountedExt4MountsWithTheFilesOfTheFreeze)
{
	export_config cfg;
	cfg.caller_task = StandingFor;
	cfg.read_only = [](u32 dev) { return MAJOR(dev) == 121; };
	MountExt4(cfg);
	if (HasFatalFailure())
		return;
	FileWriter writer(mnt_->dir);
	ASSERT_TRUE(WriterMoves(writer, 50));

	BackingFile backing(tmp_.path);
	ASSERT_GE(backing.fd, 0);
	Agent agent("agent");
	ASSERT_GE(agent.Open().ret, 0);
	std::vector<char> buffer(1 << 20);
	struct zt_thread_info ti = {};
	std::atomic<long> lent{-100};
	struct task_struct *lender = nullptr;
	std::map<std::string, std::string> frozen;
	std::string why;
	host_set_clock_speed(100); // the stop's attempts are a second apart

	agent.Run([&] {
		auto call = [&](unsigned int cmd, const void *arg) {
			return sys_ioctl(agent.fd(), cmd, (unsigned long)arg);
		};
		u64 distance = DefaultRequestFnDistance();
		ASSERT_EQ(call(IOCTL_SET_DEFAULT_REQUEST_FN, &distance), 0);

		// Frozen around the start: the start's own freeze nests in it, and the files are
		// listed while the file system is held as the snapshot shows it.
		struct super_block *sb = freeze_bdev(bdev_);
		ASSERT_FALSE(IS_ERR_OR_NULL(sb));
		auto ssr = Request(kExtMajor, 1, USER_SPACE_FILE, backing.path.c_str());
		long started = call(IOCTL_START_VYK2, ssr.get());
		frozen = Checksums(mnt_->dir);
		EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
		ASSERT_EQ(started, 0) << LogDump();
		ASSERT_EQ(ssr->id, 1);
		ti = IoThreadInfo(ssr->id, backing.fd, buffer);
		lender = agent.Start([&] { lent = call(IOCTL_RUN_IO_THREAD, &ti); }, "agent_io");
		auto wait = Request(0, 0, 0, "");
		wait->id = 1;
		EXPECT_EQ(call(IOCTL_THREAD_WAIT_TIMEOUT, wait.get()), 0);

		// The live file system changes on while the snapshot is mounted from its export,
		// opened by a tool this task stands for: the snapshot device admits it.
		ASSERT_TRUE(WriterMoves(writer, 30));
		// Nobody stands for an opener outside the owner's descendants: refused.
		int fd = open(ex_->Path("vyk1").c_str(), O_RDONLY);
		EXPECT_EQ(fd, -1);
		if (fd >= 0)
			close(fd);
		ASSERT_TRUE(export_wait_released(ex_->ex, "vyk1", 10000));
		standing = current;
		// Served read-only: its file says so, and no open for writing is taken.
		struct stat vst;
		ASSERT_EQ(stat(ex_->Path("vyk1").c_str(), &vst), 0);
		EXPECT_EQ(vst.st_mode & 0777, 0400u);
		errno = 0;
		EXPECT_EQ(open(ex_->Path("vyk1").c_str(), O_RDWR), -1);
		EXPECT_EQ(errno, EROFS);
		LoopGuard sl("-r " + ex_->Path("vyk1"));
		standing = nullptr;
		ASSERT_FALSE(sl.dev.empty()) << LogDump();
		MountGuard sm(sl.dev, tmp_.path + "/snap", "ro,noload");
		ASSERT_TRUE(sm.mounted);
		EXPECT_TRUE(WriterMoves(writer, 30));
		EXPECT_EQ(Checksums(sm.dir), frozen);
		EXPECT_NE(Checksums(mnt_->dir), frozen);
		struct stat st;
		ASSERT_EQ(fstat(backing.fd, &st), 0);
		EXPECT_GT(st.st_size, 0); // blocks were copied out for the snapshot

		// A stop while it is mounted gives up after its attempts; the session runs on.
		auto stop = Request(0, 0, 0, "");
		stop->id = 1;
		LogClear();
		EXPECT_EQ(call(IOCTL_STOP_VYK, stop.get()), -1);
		EXPECT_EQ(errno, 1);
		EXPECT_LOG(3, "vyk: ERROR: Can not stop mounted vyk session vyk1, please unmount and try again.");
		EXPECT_EQ(LogCount(6, "vyk: INFO: Shutdown request "), 5);
		EXPECT_EQ(Checksums(sm.dir), frozen);
		// Nor does the export go while the snapshot's file is in use.
		EXPECT_EQ(export_stop(ex_->ex, &why), -EBUSY);

		// Unmounted, the snapshot is a clean file system; detached, the stop succeeds.
		sm.Unmount();
		std::string out;
		EXPECT_EQ(Shell("fsck.ext4 -n -f " + sl.dev, &out), 0) << out;
		sl.Detach();
		ASSERT_TRUE(export_wait_released(ex_->ex, "vyk1", 10000));
		EXPECT_EQ(call(IOCTL_STOP_VYK, stop.get()), 0) << LogDump();
	});
	if (lender)
		agent.Join(lender);
	EXPECT_EQ(lent.load(), 0);
	host_set_clock_speed(1);
	writer.Stop();
	EXPECT_NO_LOG(3, "vyk: ERROR: vyk session");
	// The live file system is whole.
	mnt_->Unmount();
	std::string out;
	EXPECT_EQ(Shell("fsck.ext4 -n -f " + loop_->dev, &out), 0) << out;
	EXPECT_EQ(agent.Close().ret, 0);
}

// A backing file on the snapshotted file system itself is refused by the lent thread: its
// write-back would reach the snapshotted device and be copied out again.
TEST_F(Ext4Test, BackingFileOnTheSnapshottedFileSystemIsRefused)
{
	MountExt4();
	if (HasFatalFailure())
		return;
	BackingFile backing(mnt_->dir);
	ASSERT_GE(backing.fd, 0);
	Agent agent("agent");
	ASSERT_GE(agent.Open().ret, 0);
	std::vector<char> buffer(1 << 20);
	agent.Run([&] {
		auto call = [&](unsigned int cmd, const void *arg) {
			return sys_ioctl(agent.fd(), cmd, (unsigned long)arg);
		};
		u64 distance = DefaultRequestFnDistance();
		ASSERT_EQ(call(IOCTL_SET_DEFAULT_REQUEST_FN, &distance), 0);
		auto ssr = Request(kExtMajor, 1, USER_SPACE_FILE, backing.path.c_str());
		ASSERT_EQ(call(IOCTL_START_VYK2, ssr.get()), 0) << LogDump();
		struct zt_thread_info ti = IoThreadInfo(ssr->id, backing.fd, buffer);
		call(IOCTL_RUN_IO_THREAD, &ti);
		EXPECT_LOG(3, "vyk: ERROR: COW Thread (3) backing file lies on the snapshotted device (8,1); it must be on another file system.");
		auto gs = StringRequest(ssr->id);
		EXPECT_EQ(call(IOCTL_GET_SESSION_ERROR, gs.get()), 0);
		EXPECT_STREQ(gs->string, "FILE ERROR");
		auto stop = Request(0, 0, 0, "");
		stop->id = ssr->id;
		EXPECT_EQ(call(IOCTL_STOP_VYK, stop.get()), 0) << LogDump();
	});
	EXPECT_EQ(agent.Close().ret, 0);
}

// With no task named for the opener, the export stands for the opener's OS process and its
// OS ancestors with their own pids, as the daemon stands for its callers: a snapshot made
// by a task that has this OS process's pid admits a tool this process runs.
TEST_F(Ext4Test, OpenerStandsInItsOsAncestry)
{
	MountExt4();
	if (HasFatalFailure())
		return;
	struct process *self = host_create_os_process(getpid(), "agent", nullptr);
	struct task_struct *t = host_create_task(
		self, "agent",
		[&] {
			int cfd = sys_open(kControlNode, O_RDWR);
			ASSERT_GE(cfd, 0);
			u64 distance = DefaultRequestFnDistance();
			ASSERT_EQ(sys_ioctl(cfd, IOCTL_SET_DEFAULT_REQUEST_FN, (unsigned long)&distance), 0);
			auto ssr = Request(kExtMajor, 1, USER_SPACE_FILE, "/b/snap");
			ASSERT_EQ(sys_ioctl(cfd, IOCTL_START_VYK2, (unsigned long)ssr.get()), 0) << LogDump();
			EXPECT_EQ(current->pid, getpid());
			std::string out;
			EXPECT_EQ(Shell("exec 3<" + ex_->Path("vyk1") + " && echo opened", &out), 0) << out << LogDump();
			EXPECT_TRUE(export_wait_released(ex_->ex, "vyk1", 10000));
			auto stop = Request(0, 0, 0, "");
			stop->id = ssr->id;
			EXPECT_EQ(sys_ioctl(cfd, IOCTL_STOP_VYK, (unsigned long)stop.get()), 0) << LogDump();
			EXPECT_EQ(sys_close(cfd), 0);
		},
		getpid());
	host_join_task(t);
	host_release_process(self);
	// A tool of this process is not admitted to a snapshot that a platform task made.
	Agent agent("agent");
	ASSERT_GE(agent.Open().ret, 0);
	agent.Run([&] {
		auto ssr = Request(kExtMajor, 1, USER_SPACE_FILE, "/b/snap");
		ASSERT_EQ(sys_ioctl(agent.fd(), IOCTL_START_VYK2, (unsigned long)ssr.get()), 0) << LogDump();
		EXPECT_NE(Shell("exec 3<" + ex_->Path("vyk1") + " && echo opened"), 0);
		auto stop = Request(0, 0, 0, "");
		stop->id = ssr->id;
		EXPECT_EQ(sys_ioctl(agent.fd(), IOCTL_STOP_VYK, (unsigned long)stop.get()), 0) << LogDump();
	});
	EXPECT_EQ(agent.Close().ret, 0);
}

} // namespace
