// Snapshot devices: the device table, the disk each device gets, who may open it, the
// open accounting and the shutdown.
#include "clone_fixture.h"

#include <sys/ioctl.h>

namespace {

class CloneTableTest : public CloneTest {};

TEST_F(CloneTableTest, FirstDeviceRegistersTheMajorAndTheLastRemovalUnregistersIt)
{
	cow_session *cs = Session();
	EXPECT_FALSE(MajorTaken(CLONE_MAJOR));
	int a = Clone(cs, EndAll);
	EXPECT_EQ(a, 1);
	EXPECT_TRUE(MajorTaken(CLONE_MAJOR));
	int b = Clone(cs, EndAll);
	EXPECT_EQ(b, 2);
	EXPECT_EQ(atomic_read(&clone_count), 2);
	EXPECT_EQ(blkdev_unclone(a), 0);
	EXPECT_TRUE(MajorTaken(CLONE_MAJOR));
	EXPECT_EQ(blkdev_unclone(b), 0);
	EXPECT_FALSE(MajorTaken(CLONE_MAJOR));
	EXPECT_EQ(atomic_read(&clone_count), 0);
	// And again from an empty table.
	EXPECT_EQ(Clone(cs, EndAll), 1);
	EXPECT_TRUE(MajorTaken(CLONE_MAJOR));
}

TEST_F(CloneTableTest, TheDiskHasTheLiveDeviceCapacityNoPartitionsAndOnePageRequests)
{
	cow_session *cs = Session();
	int id = Clone(cs, EndAll);
	ASSERT_EQ(id, 1);
	blkdev_replica *r = get_blkdev_replica(id);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->dev, PartDev());
	EXPECT_EQ(r->cs, cs);
	EXPECT_EQ(r->nr_sects, (sector_t)LIVE_PART_SECTS);
	EXPECT_STREQ(r->disk->disk_name, "vyk1");
	EXPECT_EQ(r->disk->major, CLONE_MAJOR);
	EXPECT_EQ(r->disk->first_minor, 1);
	EXPECT_EQ(r->disk->minors, 1);
	EXPECT_EQ(get_capacity(r->disk), (sector_t)LIVE_PART_SECTS);
	EXPECT_TRUE(r->disk->flags & GENHD_FL_NO_PART_SCAN);
	EXPECT_EQ(r->disk->fops, &clone_bd_op);
	EXPECT_EQ(r->disk->private_data, r);
	EXPECT_EQ(r->q->queuedata, r);
	EXPECT_EQ(r->q->make_request_fn, EndAll);
	const queue_limits &l = r->q->limits;
	EXPECT_EQ(l.max_hw_sectors, 8u);
	EXPECT_EQ(l.max_dev_sectors, 8u);
	EXPECT_EQ(l.max_sectors, 8u);
	EXPECT_EQ(l.max_segment_size, 4096u);
	EXPECT_EQ(l.max_segments, 1);
	EXPECT_EQ(l.max_integrity_segments, 0);
	EXPECT_EQ(l.virt_boundary_mask, 4095ul);
	EXPECT_EQ(l.seg_boundary_mask, 4095ul);
	EXPECT_EQ(r->q->dma_alignment, 4095u);

	// Seen through the node: the size, and the driver's ioctl answering 0 for anything.
	int fd = OpenNode(id);
	ASSERT_GE(fd, 0);
	u64 bytes = 0;
	EXPECT_EQ(sys_ioctl(fd, 0x80081272u, (unsigned long)&bytes), 0);
	EXPECT_EQ(bytes, (u64)LIVE_PART_SECTS * 512);
	EXPECT_EQ(sys_ioctl(fd, 0x12345678u, 0), 0);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(clone_ioctl(nullptr, 0, 0xdeadu, 0), 0);
}

TEST_F(CloneTableTest, AFreedNumberIsReusedAndUncloneIgnoresNumbersWithoutDevice)
{
	cow_session *cs = Session();
	ASSERT_EQ(Clone(cs, EndAll), 1);
	ASSERT_EQ(Clone(cs, EndAll), 2);
	ASSERT_EQ(Clone(cs, EndAll), 3);
	EXPECT_EQ(blkdev_unclone(2), 0);
	EXPECT_EQ(get_blkdev_replica(2), nullptr);
	EXPECT_EQ(next_replica(), 2);
	EXPECT_EQ(Clone(cs, EndAll), 2);
	EXPECT_EQ(next_replica(), 4);
	for (int id : {0, -1, 256, 1000, 7})
		EXPECT_EQ(blkdev_unclone(id), 0) << id;
	EXPECT_EQ(atomic_read(&clone_count), 3);
	for (int id : {0, -1, 256})
		EXPECT_EQ(get_blkdev_replica(id), nullptr) << id;
}

TEST_F(CloneTableTest, With255DevicesTheNextAnswersMinus12)
{
	cow_session *cs = Session();
	for (int i = 1; i <= 255; i++)
		ASSERT_EQ(blkdev_clone(cs->dev, cs, EndAll), i);
	EXPECT_EQ(next_replica(), 256);
	struct host_mem_stats before = MemSnapshot();
	EXPECT_EQ(blkdev_clone(cs->dev, cs, EndAll), -12);
	EXPECT_NO_LEAK(before);
	EXPECT_LOG(3, "vyk: ERROR: could not create new replica for device (8,33).");
	EXPECT_EQ(atomic_read(&clone_count), 255);
	for (int i = 1; i <= 255; i++)
		blkdev_unclone(i);
	EXPECT_FALSE(MajorTaken(CLONE_MAJOR));
}

TEST_F(CloneTableTest, ALiveDeviceThatIsNotPublishedFailsTheCreation)
{
	cow_session *cs = Session();
	struct host_mem_stats before = MemSnapshot();
	EXPECT_EQ(blkdev_clone(MKDEV(LIVE_MAJOR, 99), cs, EndAll), -12);
	EXPECT_LOG(3, "vyk: ERROR: could not get block device for (8,99).");
	EXPECT_FALSE(MajorTaken(CLONE_MAJOR));
	EXPECT_NO_LEAK(before);
}

TEST_F(CloneTableTest, TheMajorTakenByAnotherDriverFailsTheCreation)
{
	cow_session *cs = Session();
	ASSERT_EQ(register_blkdev(CLONE_MAJOR, "other"), 0);
	EXPECT_EQ(blkdev_clone(cs->dev, cs, EndAll), -12);
	EXPECT_LOG(3, "vyk: ERROR: could not init clone devices driver.");
	EXPECT_EQ(atomic_read(&clone_count), 0);
	unregister_blkdev(CLONE_MAJOR, "other");
}

// Every allocation the creation makes may fail: each failure answers -12 and leaves
// nothing behind, the major included.
TEST_F(CloneTableTest, EveryAllocationFailureAnswersMinus12AndLeavesNothing)
{
	cow_session *cs = Session();
	struct host_mem_stats before = MemSnapshot();
	int ret = 0;
	int failures = SweepAllocFailures([&] { ret = blkdev_clone(cs->dev, cs, EndAll); },
					  [&](int n) {
						  EXPECT_EQ(ret, -12) << n;
						  EXPECT_EQ(atomic_read(&clone_count), 0) << n;
						  EXPECT_FALSE(MajorTaken(CLONE_MAJOR)) << n;
						  EXPECT_NO_LEAK(before) << n;
					  });
	EXPECT_GE(failures, 3); // record, disk, queue at least
	EXPECT_EQ(ret, 1);
}

class CloneOpenTest : public CloneTest {
protected:
	// Device 1 (id_, r_) of a new session, made by owner_, a task of the new agent_. With
	// main_owner the record names the agent's main thread as its owner, as if that had
	// made it: the agent's child processes then descend from the owner.
	void MakeDevice(bool main_owner = false)
	{
		cs_ = Session();
		ASSERT_NO_FATAL_FAILURE(MakeOwnedDevice(EndAll));
		OwnDevice(main_owner);
	}
	// owner_ makes device 1 anew, the previous one removed.
	void RemakeDevice(bool main_owner = false)
	{
		ASSERT_NO_FATAL_FAILURE(CloneAsOwner(EndAll));
		OwnDevice(main_owner);
	}

	blkdev_replica *r_ = nullptr;

private:
	void OwnDevice(bool main_owner)
	{
		r_ = get_blkdev_replica(id_);
		ASSERT_NE(r_, nullptr);
		if (main_owner)
			r_->owner = agent_->pid;
	}
};

// The owner opens: counted once per open, one entry per task; two closes remove it.
TEST_F(CloneOpenTest, TheOwnerIsAdmittedAndTwoOpensMakeOneEntryOfCountTwo)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice());
	EXPECT_EQ(r_->owner, owner_->pid());

	int fd1 = -1, fd2 = -1;
	owner_->Do([&] { fd1 = OpenNode(id_); });
	ASSERT_GE(fd1, 0);
	EXPECT_EQ(atomic_read(&r_->users), 1);
	EXPECT_EQ(Users(), (std::vector<UserEntry>{{owner_->pid(), "agent", 1}}));
	owner_->Do([&] { fd2 = OpenNode(id_); });
	ASSERT_GE(fd2, 0);
	EXPECT_EQ(atomic_read(&r_->users), 2);
	EXPECT_EQ(Users(), (std::vector<UserEntry>{{owner_->pid(), "agent", 2}}));
	EXPECT_EQ(atomic_read(&device_users_count), 2);

	owner_->Do([&] { sys_close(fd1); });
	EXPECT_EQ(Users(), (std::vector<UserEntry>{{owner_->pid(), "agent", 1}}));
	owner_->Do([&] { sys_close(fd2); });
	EXPECT_TRUE(Users().empty());
	EXPECT_EQ(atomic_read(&r_->users), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// Another task of the owner's process is not the owner's descendant; nor is an unrelated
// process.
TEST_F(CloneOpenTest, TasksThatDoNotDescendFromTheOwnerAreRefused)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice());
	struct process *other = NewProcess("stranger");
	Actor stranger(other, "stranger");
	Actor sibling(agent_, "sibling");
	for (Actor *a : {&stranger, &sibling}) {
		LogClear();
		int fd = 0;
		a->Do([&] { fd = OpenNode(id_); });
		EXPECT_EQ(fd, -1);
		std::string want = "vyk: INFO: denying open on pid: " + std::to_string(a->pid()) + ", comm: ";
		EXPECT_LOG(6, want);
	}
	EXPECT_EQ(atomic_read(&r_->users), 0);
	EXPECT_TRUE(Users().empty());
}

// The processes made by the agent and their children are admitted. The device here is
// the agent's main thread's (the task its child processes name as their parent).
TEST_F(CloneOpenTest, ChildrenAndGrandchildrenOfTheOwnerAreAdmitted)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice(true));
	struct process *child = NewProcess("child", agent_);
	struct process *grandchild = NewProcess("grandchild", child);
	for (struct process *p : {child, grandchild}) {
		Actor a(p, p->name);
		int fd = -1;
		a.Do([&] { fd = OpenNode(id_); });
		EXPECT_GE(fd, 0) << p->name << "\n" << LogDump();
		EXPECT_EQ(atomic_read(&r_->users), 1);
		a.Do([&] { sys_close(fd); });
	}
	EXPECT_EQ(atomic_read(&r_->users), 0);
}

// The device made by a thread that is not its process's main thread: the processes that
// thread creates, and theirs, are admitted; those another thread of the agent creates are
// not.
TEST_F(CloneOpenTest, DescendantsOfANonMainOwnerThreadAreAdmitted)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice());
	Actor other(agent_, "agent2");
	ASSERT_NE(r_->owner, agent_->pid);

	struct process *child = NewProcess("child", agent_, owner_->task());
	Actor c(child, "child");
	struct process *grandchild = NewProcess("grandchild", child, c.task());
	Actor g(grandchild, "grandchild");
	struct process *nephew = NewProcess("nephew", agent_, other.task());
	Actor n(nephew, "nephew");
	struct {
		Actor *a;
		bool admitted;
	} cases[] = {{&c, true}, {&g, true}, {&n, false}, {&other, false}};
	for (auto &k : cases) {
		int fd = -1;
		k.a->Do([&] { fd = OpenNode(id_); });
		EXPECT_EQ(fd >= 0, k.admitted) << k.a->task()->comm << " " << fd;
		if (fd >= 0)
			k.a->Do([&] { sys_close(fd); });
	}
	EXPECT_EQ(atomic_read(&r_->users), 0);
	EXPECT_TRUE(Users().empty());
}

TEST_F(CloneOpenTest, ADeviceNumberWithoutRecordAnswersMinus19)
{
	struct { u32 dev; } cases[] = {{MKDEV(CLONE_MAJOR, 0)}, {MKDEV(CLONE_MAJOR, 5)}, {MKDEV(CLONE_MAJOR, 256)},
				      {MKDEV(LIVE_MAJOR, 1)}, {0}};
	for (auto &c : cases) {
		LogClear();
		block_device b = {};
		b.bd_dev = c.dev;
		EXPECT_EQ(clone_open_blkdev(&b, FMODE_READ), -19) << c.dev;
		EXPECT_LOG(6, "vyk: INFO: Open without clone!");
	}
}

// An open whose disk is not the record's, or whose disk names another record.
TEST_F(CloneOpenTest, AForeignDiskOrPrivateDataIsRefused)
{
	cow_session *cs = Session();
	ASSERT_EQ(Clone(cs, EndAll), 1);
	blkdev_replica *r = get_blkdev_replica(1);
	gendisk other = {};
	block_device b = {};
	b.bd_dev = MKDEV(CLONE_MAJOR, 1);
	b.bd_disk = &other;
	EXPECT_EQ(clone_open_blkdev(&b, FMODE_READ), -512);
	EXPECT_LOG(6, "vyk: INFO: Open where disk do not match!");
	b.bd_disk = r->disk;
	r->disk->private_data = &other;
	EXPECT_EQ(clone_open_blkdev(&b, FMODE_READ), -1);
	EXPECT_LOG(3, "vyk: ERROR: Open where clone does not match!");
	r->disk->private_data = r;
	EXPECT_EQ(atomic_read(&r->users), 0);
}

// An ordinary open holds the shutdown back; a "tev" open does not.
TEST_F(CloneOpenTest, ShutdownIsRefusedWhileAnOrdinaryOpenIsHeldAndPrintsTheUsers)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice(true));
	blkdev_replica *r = r_;
	const int id = id_;
	struct process *readp = NewProcess("reader", agent_);
	Actor reader(readp, "reader");
	struct process *tevp = NewProcess("tevhelper", agent_);
	Actor tev(tevp, "tevhelper");

	int fd = -1, tfd = -1;
	reader.Do([&] { fd = OpenNode(id); });
	tev.Do([&] { tfd = OpenNode(id); });
	ASSERT_GE(fd, 0);
	ASSERT_GE(tfd, 0);
	EXPECT_EQ(atomic_read(&r->users), 1);
	EXPECT_EQ(atomic_read(&r->users_tev), 1);

	LogClear();
	EXPECT_EQ(blkdev_shutdown(id), -16);
	EXPECT_LOG(6, "vyk: INFO: Shutdown request 1 on vyk1 with 1 users and 1 tev users.");
	// Oldest entry first: the reader's, then the tev helper's.
	std::vector<host_log_line> lines = host_log_lines();
	std::vector<std::string> printed;
	for (auto &l : lines)
		if (l.text.find("DEVICE USER") != std::string::npos)
			printed.push_back(l.text);
	EXPECT_EQ(printed, (std::vector<std::string>{
				   "vyk: INFO: DEVICE USER: 33," + std::to_string(reader.pid()) + ",reader : 1",
				   "vyk: INFO: DEVICE USER: 33," + std::to_string(tev.pid()) + ",tevhelper : 1"}));
	EXPECT_NE(r->disk, nullptr);

	reader.Do([&] { sys_close(fd); });
	EXPECT_EQ(blkdev_shutdown(id), 0); // the tev open does not count
	EXPECT_EQ(r->disk, nullptr);
	EXPECT_EQ(r->q, nullptr);
	EXPECT_NE(r->bdev, nullptr);
	EXPECT_EQ(blkdev_shutdown(id), 0);
	EXPECT_EQ(atomic_read(&r->sd), 3);
	// The device is gone for new opens; the tev open still closes cleanly.
	int again = 0;
	reader.Do([&] { again = OpenNode(id); });
	EXPECT_EQ(again, -ENXIO);
	tev.Do([&] { sys_close(tfd); });
	EXPECT_EQ(atomic_read(&r->users_tev), 0);
	EXPECT_TRUE(Users().empty());
	for (int n : {0, -1, 256, 9})
		EXPECT_EQ(blkdev_shutdown(n), 0) << n;
}

// The last close of a file runs in whichever task drops it: it uncounts the open in the
// class and entry of the opener.
TEST_F(CloneOpenTest, ACloseByAnotherTaskUncountsTheOpenersOpen)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice(true));
	blkdev_replica *r = r_;
	struct { const char *opener; const char *closer; } cases[] = {
		{"agent", "tevclose"}, {"tevopen", "plain"}, {"tevopen", "tevclose"}};
	for (auto &c : cases) {
		struct process *p = NewProcess(c.opener, agent_);
		Actor opener(p, c.opener);
		Actor closer(p, c.closer);
		int fd = -1;
		opener.Do([&] { fd = OpenNode(id_); });
		ASSERT_GE(fd, 0);
		struct file *f = nullptr;
		closer.Do([&] { f = fget((unsigned int)fd); });
		ASSERT_NE(f, nullptr);
		opener.Do([&] { sys_close(fd); });
		EXPECT_EQ(Users().size(), 1u) << c.opener;
		closer.Do([&] { fput(f); });
		EXPECT_EQ(atomic_read(&r->users), 0) << c.opener << " " << c.closer;
		EXPECT_EQ(atomic_read(&r->users_tev), 0) << c.opener << " " << c.closer;
		EXPECT_TRUE(Users().empty()) << c.opener;
		EXPECT_EQ(atomic_read(&device_users_count), 0);
	}
}

// A descriptor inherited by a child process is closed last by that child: the close
// uncounts its parent's open, even when another opener of the other class opened the
// device after it, so the shutdown's busy test follows the ordinary opens still held.
TEST_F(CloneOpenTest, AnInheritedCloseUncountsTheParentsOpenNotAnotherOpeners)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice(true));
	struct {
		const char *parent; // opens first, hands its file to its child
		const char *child;
		const char *other; // opens second, keeps its open
	} cases[] = {{"tevhelper", "tevworker", "reader"}, {"reader", "worker", "tevhelper"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.parent);
		struct process *pp = NewProcess(c.parent, agent_);
		Actor parent(pp, c.parent);
		struct process *op = NewProcess(c.other, agent_);
		Actor other(op, c.other);
		struct process *cp = NewProcess(c.child, pp, parent.task());
		Actor child(cp, c.child);
		int pfd = -1, ofd = -1;
		struct file *f = nullptr;
		parent.Do([&] { pfd = OpenNode(id_); });
		other.Do([&] { ofd = OpenNode(id_); });
		ASSERT_GE(pfd, 0);
		ASSERT_GE(ofd, 0);
		parent.Do([&] {
			f = fget((unsigned int)pfd);
			sys_close(pfd);
		});
		ASSERT_NE(f, nullptr);
		child.Do([&] { fput(f); });

		bool other_tev = strncmp(c.other, "tev", 3) == 0;
		EXPECT_EQ(atomic_read(&r_->users), other_tev ? 0 : 1);
		EXPECT_EQ(atomic_read(&r_->users_tev), other_tev ? 1 : 0);
		EXPECT_EQ(Users(), (std::vector<UserEntry>{{other.pid(), c.other, 1}}));
		EXPECT_EQ(blkdev_shutdown(id_) == -16, !other_tev);
		other.Do([&] { sys_close(ofd); });
		EXPECT_EQ(atomic_read(&r_->users), 0);
		EXPECT_EQ(atomic_read(&r_->users_tev), 0);
		EXPECT_TRUE(Users().empty());
		if (r_->disk)
			continue;
		// The shutdown went through: make the device anew for the next case.
		ASSERT_EQ(blkdev_unclone(id_), 0);
		ASSERT_NO_FATAL_FAILURE(RemakeDevice(true));
	}
}

// A file left open on a removed device closes after a new device took its number: the
// new device's counts stay untouched.
TEST_F(CloneOpenTest, AStaleCloseIsNotCountedOnANewDeviceOfTheSameNumber)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice(true));
	struct process *tevp = NewProcess("tevreader", agent_);
	Actor tev(tevp, "tevreader");
	int tfd = -1;
	tev.Do([&] { tfd = OpenNode(id_); });
	ASSERT_GE(tfd, 0);
	ASSERT_EQ(blkdev_shutdown(id_), 0);
	ASSERT_EQ(blkdev_unclone(id_), 0);

	ASSERT_NO_FATAL_FAILURE(RemakeDevice());
	int fd = -1;
	owner_->Do([&] { fd = OpenNode(1); });
	ASSERT_GE(fd, 0);
	blkdev_replica *r2 = r_;
	EXPECT_EQ(atomic_read(&r2->users), 1);

	LogClear();
	tev.Do([&] { sys_close(tfd); });
	EXPECT_LOG(3, "vyk: ERROR: Close without clone!");
	EXPECT_EQ(atomic_read(&r2->users), 1);
	EXPECT_EQ(atomic_read(&r2->users_tev), 0);
	EXPECT_EQ(Users(), (std::vector<UserEntry>{{owner_->pid(), "agent", 1}}));
	owner_->Do([&] { sys_close(fd); });
	EXPECT_EQ(atomic_read(&r2->users), 0);
	EXPECT_TRUE(Users().empty());
}

TEST_F(CloneOpenTest, ACloseWithoutDiskOrRecordIsLogged)
{
	clone_close_blkdev_void(nullptr, 0);
	EXPECT_LOG(3, "vyk: ERROR: close without disk!");
	gendisk d = {};
	d.first_minor = 12;
	clone_close_blkdev_void(&d, 0);
	EXPECT_LOG(3, "vyk: ERROR: Close without clone!");
}

// Without memory for the entry the open is still admitted and counted, but not listed.
TEST_F(CloneOpenTest, AnEntryThatCannotBeAllocatedLeavesTheOpenCountedButUnlisted)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice());
	blkdev_replica *r = r_;
	const int id = id_;
	int fd = -1;
	owner_->Do([&] {
		host_fail_alloc(1, "inc_device_users", nullptr);
		fd = OpenNode(id);
	});
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(host_fail_alloc_fired());
	EXPECT_LOG(3, "vyk: ERROR: Could not create device_user for user: 33," + std::to_string(owner_->pid()) + ",agent");
	EXPECT_EQ(atomic_read(&r->users), 1);
	EXPECT_TRUE(Users().empty());
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(blkdev_shutdown(id), -16);
	owner_->Do([&] { sys_close(fd); });
	EXPECT_EQ(atomic_read(&r->users), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(blkdev_shutdown(id), 0);
}

// A signal pending while the open waits for open_mutex ends the wait; nothing is counted.
TEST_F(CloneOpenTest, ASignalEndsTheWaitForTheOpenMutex)
{
	ASSERT_NO_FATAL_FAILURE(MakeDevice());
	blkdev_replica *r = r_;
	mutex_lock(&r->open_mutex);
	int fd = 0;
	owner_->Do([&] {
		send_sig(SIGUSR1, current, 0);
		fd = OpenNode(id_);
	});
	mutex_unlock(&r->open_mutex);
	EXPECT_EQ(fd, -EINTR);
	EXPECT_EQ(atomic_read(&r->users), 0);
	EXPECT_TRUE(Users().empty());
}

} // namespace
