// Whole sessions as an agent runs them, with writers on the live file system the whole
// time: start, a lent I/O thread with a real backing file, the snapshot device read back
// against the file system as it was at the freeze, change records, queries, stop, Unload;
// and the stops that a snapshot device in use holds back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

const char *const kSnapNode = "/dev/vyk1";

// The contents an agent can recognise: which writer, which write, which block.
void FillBlock(std::vector<char> &buf, u64 tag, u64 block)
{
	for (size_t i = 0; i + 16 <= buf.size(); i += 16) {
		memcpy(&buf[i], &tag, 8);
		memcpy(&buf[i + 8], &block, 8);
	}
}

// Writers through the file-system stand-in, and a task that writes its cache back, until
// stopped. Every write has contents of its own.
class Writers {
public:
	Writers(struct process *proc, struct super_block *sb, int n) : sb_(sb)
	{
		for (int i = 0; i < n; i++)
			tasks_.push_back(std::make_unique<TaskThread>(proc, "writer", [this, i] { Write(i); }));
		tasks_.push_back(std::make_unique<TaskThread>(proc, "syncer", [this] { Sync(); }));
	}
	~Writers() { Stop(); }
	void Stop()
	{
		stop_ = true;
		for (auto &t : tasks_)
			t->Join();
	}
	long writes() const { return writes_.load(); }

private:
	void Write(int id)
	{
		std::mt19937_64 rng((u64)id * 7919 + 1);
		std::vector<char> buf(kBlock);
		for (u64 seq = 1; !stop_; seq++) {
			u64 block = rng() % kPart1Blocks;
			FillBlock(buf, ((u64)(id + 1) << 40) | seq, block);
			EXPECT_EQ(host_fs_write(sb_, block, buf.data()), 0);
			writes_++;
			if (seq % 16 == 0)
				msleep(1);
		}
	}
	void Sync()
	{
		while (!stop_) {
			EXPECT_EQ(SyncPartition(1), 0);
			msleep(2);
		}
	}

	struct super_block *sb_;
	std::atomic<bool> stop_{false};
	std::atomic<long> writes_{0};
	std::vector<std::unique_ptr<TaskThread>> tasks_;
};

class LifeTest : public SessionTest {
protected:
	void SetUp() override
	{
		SessionTest::SetUp();
		if (HasFatalFailure())
			return;
		MountPart2();
		// The file system starts full of known contents, on the device.
		std::vector<char> buf(kBlock);
		for (u64 b = 0; b < kPart1Blocks; b++) {
			FillBlock(buf, 0, b);
			ASSERT_EQ(host_fs_write(sb1_, b, buf.data()), 0);
		}
		ASSERT_EQ(SyncPartition(1), 0);
		host_unlink(kSnapNode);
		ASSERT_EQ(host_mknod(kSnapNode, S_IFBLK, MKDEV(VYK_CLONE_MAJOR, 1)), 0);
	}
	void TearDown() override
	{
		host_unlink(kSnapNode);
		SessionTest::TearDown();
	}
	// The command in the calling task, on the agent's control handle.
	long Call(unsigned int cmd, const void *arg) { return sys_ioctl(agent_->fd(), cmd, (unsigned long)arg); }
};

// One lent I/O thread: RunIOThread in its own task of the agent's process.
struct Lender {
	std::vector<char> buffer;
	struct zt_thread_info ti = {};
	struct task_struct *task = nullptr;
	std::atomic<long> ret{-100};
	Agent *agent;

	Lender(Agent *a, int session, int fd, int size) : buffer((size_t)size), agent(a)
	{
		ti.id = 3;
		ti.session_id = session;
		ti.file_fd = fd;
		ti.buffer_size = size;
		ti.user_addr = (unsigned long)buffer.data();
		task = agent->Start([this] { ret = sys_ioctl(agent->fd(), IOCTL_RUN_IO_THREAD, (unsigned long)&ti); },
				    "agent_io");
	}
	void Join()
	{
		if (task)
			agent->Join(task);
		task = nullptr;
	}
	~Lender() { Join(); }
};

TEST_F(LifeTest, WholeSessionWithWritersAllTheWay)
{
	BackingFile backing;
	ASSERT_GE(backing.fd, 0);
	struct process *wproc = NewProcess("writers");
	auto writers = std::make_unique<Writers>(wproc, sb1_, 4);
	std::unique_ptr<Lender> lender;
	unsigned int gen = 0;
	std::map<u64, std::vector<std::pair<u64, u64>>> records; // minor -> (start, count)

	agent_->Run([&] {
		// 2. The default request function, as the distance from printk.
		u64 distance = kallsyms_lookup_name("blk_mq_make_request") - kallsyms_lookup_name("printk");
		ASSERT_EQ(Call(IOCTL_SET_DEFAULT_REQUEST_FN, &distance), 0);

		// 3. The start, while the writers write.
		while (writers->writes() < 200)
			msleep(1);
		auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE | CHANGE_TRACKING, backing.path.c_str());
		ASSERT_EQ(Call(IOCTL_START_VYK2, ssr.get()), 0) << LogDump();
		gen = host_fs_freeze_count(sb1_);
		EXPECT_EQ(ssr->id, 1);
		EXPECT_EQ(ssr->mode, USER_SPACE_FILE | CHANGE_TRACKING | SESSION_STARTED);
		EXPECT_EQ(ssr->active_sessions, 1);

		// 4., 5. A lent thread with the backing file and a buffer; the wait sees it arrive.
		lender = std::make_unique<Lender>(agent_.get(), ssr->id, backing.fd, 1 << 20);
		auto wait = Request(0, 0, 0, "");
		wait->id = ssr->id;
		EXPECT_EQ(Call(IOCTL_THREAD_WAIT_TIMEOUT, wait.get()), 0);
		// 6. The session has its thread: nothing to shut down.
		EXPECT_EQ(Call(IOCTL_NO_THREAD_SHUTDOWN, wait.get()), 0);

		// 7. The queries report the session.
		auto dev = Request(kDiskMajor, 1, 0, "");
		EXPECT_EQ(Call(IOCTL_GET_VYK_DEV, dev.get()), 0);
		EXPECT_EQ(dev->id, 1);
		auto gs = StringRequest(1);
		EXPECT_EQ(Call(IOCTL_GET_DEV_PATH, gs.get()), 0);
		EXPECT_STREQ(gs->string, "/dev/sda1");
		EXPECT_EQ(Call(IOCTL_GET_BACKING_FILE, gs.get()), 0);
		EXPECT_EQ(std::string(gs->string), backing.path + ".cow_vyk1");
		EXPECT_EQ(Call(IOCTL_GET_SESSION_ERROR, gs.get()), 0);
		EXPECT_STREQ(gs->string, "");
		int count = 0;
		EXPECT_EQ(Call(IOCTL_GET_VYK_LIST_COUNT, &count), 0);
		EXPECT_EQ(count, 1);
		session_list sl[2] = {};
		session_list_request slr = {2, sl};
		EXPECT_EQ(Call(IOCTL_GET_VYK_LIST2, &slr), 0);
		EXPECT_EQ(sl[0].id, 1);
		EXPECT_EQ(sl[0].error, 0);
		EXPECT_EQ(sl[1].id, 0);
		EXPECT_EQ(Call(IOCTL_LIST_LOKCS, nullptr), 0);
		EXPECT_LOG(6, "vyk: INFO: SESSION 1: tid: 0, bio_list_count: ");

		// The snapshot device from start to end, while the writers go on.
		int fd = sys_open(kSnapNode, O_RDONLY);
		ASSERT_GE(fd, 0) << errno;
		const size_t chunk = 1 << 20;
		std::vector<char> data(chunk), want(kBlock);
		for (u64 off = 0; off < kPart1Sectors * 512; off += chunk) {
			ASSERT_EQ(sys_pread(fd, data.data(), chunk, (off_t)off), (ssize_t)chunk);
			for (size_t i = 0; i < chunk; i += kBlock) {
				u64 block = (off + i) / kBlock;
				ASSERT_EQ(host_fs_read_frozen(sb1_, gen, block, want.data()), 0);
				ASSERT_EQ(memcmp(&data[i], want.data(), kBlock), 0) << "block " << block;
			}
		}
		EXPECT_EQ(sys_close(fd), 0);
	});

	// The writers end; what they wrote reaches the device and is recorded.
	writers->Stop();
	ASSERT_EQ(SyncPartition(1), 0);

	agent_->Run([&] {
		// Every change record queued so far; each fetch is released at once.
		std::vector<change_record_usr_v2> cru(4096);
		for (;;) {
			ASSERT_EQ(Call(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr), 0);
			change_recrod_request_v2 crr = {(int)cru.size(), -1, -1, cru.data()};
			long n = Call(IOCTL_GET_CHANGED_RECORDS_V2, &crr);
			ASSERT_GE(n, 0);
			EXPECT_EQ(crr.tracking, 1);
			for (long i = 0; i < n; i++) {
				EXPECT_EQ(cru[i].major, (u64)kDiskMajor);
				records[cru[i].minor].push_back({cru[i].start_sector, cru[i].num_sectors});
			}
			if (crr.inqueue == 0)
				break;
		}

		// 8. The stop answers the stored name; the lent thread's call returns 0.
		auto stop = Request(0, 0, 0, "");
		stop->id = 1;
		EXPECT_EQ(Call(IOCTL_STOP_VYK, stop.get()), 0);
		EXPECT_EQ(std::string(stop->backing_file), backing.path + ".cow_vyk1");
		EXPECT_EQ(stop->active_sessions, 0);
	});
	lender->Join();
	EXPECT_EQ(lender->ret.load(), 0);
	// Blocks were copied out to the backing file while the snapshot was read.
	struct stat st;
	ASSERT_EQ(fstat(backing.fd, &st), 0);
	EXPECT_GT(st.st_size, 0);
	EXPECT_NO_LOG(3, "vyk: ERROR:");

	// Every block that differs from the snapshot was written after the freeze, and each
	// of its sectors is covered by a change record of partition 1.
	std::set<u64> covered;
	for (auto &r : records[1])
		for (u64 s = r.first; s < r.first + r.second; s++)
			covered.insert(s);
	std::vector<char> now(kBlock), then(kBlock);
	int changed = 0;
	for (u64 b = 0; b < kPart1Blocks; b++) {
		ASSERT_EQ(host_disk_read(disk_, (kPart1Start * 512) + b * kBlock, now.data(), kBlock), 0);
		ASSERT_EQ(host_fs_read_frozen(sb1_, gen, b, then.data()), 0);
		if (!memcmp(now.data(), then.data(), kBlock))
			continue;
		changed++;
		for (u64 s = b * 8; s < b * 8 + 8; s++)
			ASSERT_TRUE(covered.count(s)) << "sector " << s << " of block " << b;
	}
	EXPECT_GT(changed, 0);
	EXPECT_TRUE(records[2].empty());

	// Change tracking outlives the session: the disk stays hooked and writes of the
	// partition are still recorded.
	EXPECT_TRUE(Hooked());
	std::vector<char> buf(kBlock, 'z');
	ASSERT_EQ(host_fs_write(sb1_, 5, buf.data()), 0);
	ASSERT_EQ(SyncPartition(1), 0);
	agent_->Run([&] {
		ASSERT_EQ(Call(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr), 0);
		change_record_usr_v2 cru[16];
		change_recrod_request_v2 crr = {16, -1, -1, cru};
		long n = Call(IOCTL_GET_CHANGED_RECORDS_V2, &crr);
		ASSERT_GE(n, 1);
		EXPECT_EQ(crr.tracking, 1);
		bool found = false;
		for (long i = 0; i < n; i++)
			found |= cru[i].minor == 1 && cru[i].start_sector <= 40 && 48 <= cru[i].start_sector + cru[i].num_sectors;
		EXPECT_TRUE(found);
	});

	// 9. Unload, then removal.
	EXPECT_EQ(agent_->Ioctl(IOCTL_UNLOAD, nullptr), (SysResult{0, 0}));
	EXPECT_FALSE(Hooked());
	agent_.reset();
	EXPECT_EQ(host_unload_module("vykdriver"), 0);
}

TEST_F(LifeTest, SnapshotDeviceInUseHoldsTheStopBack)
{
	host_set_clock_speed(100);
	agent_->Run([&] {
		auto ssr = Request(kDiskMajor, 1, USER_SPACE_FILE, "/b/snap");
		ASSERT_EQ(Call(IOCTL_START_VYK2, ssr.get()), 0) << LogDump();
		int fd = sys_open(kSnapNode, O_RDONLY);
		ASSERT_GE(fd, 0) << errno;

		// The stop gives up after five attempts; the session keeps running.
		auto stop = Request(0, 0, 0, "");
		stop->id = 1;
		LogClear();
		EXPECT_EQ(Call(IOCTL_STOP_VYK, stop.get()), -1);
		EXPECT_EQ(errno, 1);
		EXPECT_EQ(stop->active_sessions, 1);
		EXPECT_LOG(3, "vyk: ERROR: Can not stop mounted vyk session vyk1, please unmount and try again.");
		EXPECT_EQ(LogCount(6, "vyk: INFO: Shutdown request "), 5);
		int count = 0;
		EXPECT_EQ(Call(IOCTL_GET_VYK_LIST_COUNT, &count), 0);
		EXPECT_EQ(count, 1);
		char block[kBlock];
		EXPECT_EQ(sys_pread(fd, block, kBlock, 0), (ssize_t)kBlock);

		// Unload is held back the same way and releases nothing.
		EXPECT_EQ(Call(IOCTL_UNLOAD, nullptr), -1);
		EXPECT_LOG(3, "vyk: ERROR: could not stop all vyk sessions!");
		EXPECT_TRUE(Hooked());

		// NoThreadShutdown marks the session, whose stop is held back too.
		EXPECT_EQ(Call(IOCTL_NO_THREAD_SHUTDOWN, stop.get()), -1);
		EXPECT_LOG(3, "vyk: ERROR: vyk session vyk1 had no threads running, shutting down!");
		auto gs = StringRequest(1);
		EXPECT_EQ(Call(IOCTL_GET_SESSION_ERROR, gs.get()), 0);
		EXPECT_STREQ(gs->string, "NO THREADS");

		EXPECT_EQ(sys_close(fd), 0);
		EXPECT_EQ(Call(IOCTL_STOP_VYK, stop.get()), 0);
		EXPECT_EQ(stop->active_sessions, 0);
	});
	EXPECT_FALSE(Hooked());
}

TEST_F(LifeTest, StoppingOnePartitionKeepsCopyingForTheOther)
{
	int a = Started(1, USER_SPACE_FILE, "/b/a");
	int b = Started(2, USER_SPACE_FILE, "/b/b");
	ASSERT_EQ(Stop(a), (SysResult{0, 0}));
	ASSERT_TRUE(Hooked());

	// A write to the second partition is still copied out for its session (queued for
	// the thread it has not been lent yet); one to the first partition is not.
	struct cow_session *cs = get_cow_session_by_id(b);
	ASSERT_NE(cs, nullptr);
	std::vector<char> buf(kBlock, 'y');
	ASSERT_EQ(host_fs_write(sb1_, 1, buf.data()), 0);
	ASSERT_EQ(host_fs_write(sb2_, 1, buf.data()), 0);
	for (int minor : {1, 2}) {
		ASSERT_EQ(SyncPartition(minor), 0);
	}
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 1);
	EXPECT_EQ(spbm_check_bit(cs->cowed, 1), 1);

	EXPECT_EQ(Stop(b), (SysResult{0, 0}));
	EXPECT_FALSE(Hooked());
}

TEST_F(LifeTest, QueriesRunBesideStartsAndStops)
{
	std::atomic<bool> stop{false};
	Agent querier("agent");
	ASSERT_GE(querier.Open().ret, 0);
	struct task_struct *q = querier.Start([&] {
		session_list sl[16];
		while (!stop) {
			session_list_request slr = {16, sl};
			EXPECT_EQ(sys_ioctl(querier.fd(), IOCTL_GET_VYK_LIST2, (unsigned long)&slr), 0);
			for (int i = 0; i < 16 && sl[i].block_size; i++)
				EXPECT_GT(sl[i].id, 0) << "a listed session without its number";
			for (int id = 1; id <= 2; id++) {
				auto gs = StringRequest(id);
				long r = sys_ioctl(querier.fd(), IOCTL_GET_BACKING_FILE, (unsigned long)gs.get());
				if (r == 0) {
					EXPECT_EQ(std::string(gs->string).substr(0, 3), "/b/");
				}
				EXPECT_EQ(sys_ioctl(querier.fd(), IOCTL_GET_SESSION_ERROR, (unsigned long)gs.get()), 0);
			}
			int n = -1;
			EXPECT_EQ(sys_ioctl(querier.fd(), IOCTL_GET_VYK_LIST_COUNT, (unsigned long)&n), 0);
			EXPECT_GE(n, 0);
			EXPECT_LE(n, 2);
			EXPECT_EQ(sys_ioctl(querier.fd(), IOCTL_LIST_LOKCS, 0), 0);
		}
	});
	for (int round = 0; round < 10; round++) {
		int a = Started(1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/a");
		int b = Started(2, USER_SPACE_FILE, "/b/b");
		EXPECT_EQ(Stop(a), (SysResult{0, 0}));
		EXPECT_EQ(Stop(b), (SysResult{0, 0}));
	}
	stop = true;
	querier.Join(q);
	querier.Close();
}

TEST_F(LifeTest, LastCloseMarksChangeTrackingAndEmptiesTheQueue)
{
	int id = Started(1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/ct");
	ASSERT_EQ(id, 1);
	// Writes after the start are recorded.
	std::vector<char> buf(kBlock, 'w');
	for (u64 b = 0; b < 8; b++)
		ASSERT_EQ(host_fs_write(sb1_, b, buf.data()), 0);
	ASSERT_EQ(SyncPartition(1), 0);
	ASSERT_GT(atomic_read(&record_list_lenght), 0);
	struct ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);

	agent_->Close();
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);

	// The agent comes back and learns that records were lost.
	ASSERT_GE(agent_->Open().ret, 0);
	change_record_usr_v2 cru[4];
	change_recrod_request_v2 crr = {4, -1, -1, cru};
	EXPECT_EQ(agent_->Ioctl(IOCTL_GET_CHANGED_RECORDS_V2, &crr), (SysResult{0, 0}));
	EXPECT_EQ(crr.tracking, 0);
	EXPECT_EQ(crr.inqueue, 0);
}

// Unload beside a write that has just collected the session (its user taken under
// session_list_lock, as the write path takes it): the session is not freed under the write.
TEST_F(LifeTest, UnloadWaitsForAWriteThatCollectedTheSession)
{
	int id = Started(1, USER_SPACE_FILE | CHANGE_TRACKING, "/b/unload");
	ASSERT_EQ(id, 1);
	down(&session_list_lock);
	struct cow_session *cs = get_cow_session_by_id(id);
	ASSERT_NE(cs, nullptr);
	ASSERT_FALSE(is_shutdown(cs));
	std::atomic<bool> unloaded{false};
	struct task_struct *unload = agent_->Start([&] {
		EXPECT_EQ(Call(IOCTL_UNLOAD, nullptr), 0);
		unloaded = true;
	});
	while (!LogHas(6, "vyk: INFO: stopping vyk session vyk1."))
		msleep(1);
	msleep(20); // the unload is at session_list_lock now
	inc_users(cs);
	up(&session_list_lock);
	msleep(20);
	EXPECT_FALSE(unloaded.load()) << "the unload went on while a write held the session";
	dec_users(cs);
	agent_->Join(unload);
	EXPECT_TRUE(unloaded.load());
	EXPECT_FALSE(Hooked());
}

} // namespace
