// The world of the snapshot-device suites: the module loaded, a live disk with a
// partition, hand-made running sessions on it, snapshot devices with their nodes, and
// Actor, a task that runs the test's steps one after another as the same thread (the
// device owner is a thread, not a process).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver_fixture.h"

#include "platform/block.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/task.h"

#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "mrf.h"
#include "session.h"

// A task of `proc` that runs each Do() step in its own thread, in order.
class Actor {
public:
	Actor(struct process *proc, const char *comm)
	{
		task_ = host_create_task(proc, comm, [this] { Loop(); });
	}
	~Actor()
	{
		{
			std::lock_guard<std::mutex> g(mu_);
			quit_ = true;
		}
		cv_.notify_all();
		host_join_task(task_);
	}
	Actor(const Actor &) = delete;
	Actor &operator=(const Actor &) = delete;

	// Runs fn in the actor's task and waits for it.
	void Do(std::function<void()> fn)
	{
		bool done = false;
		{
			std::lock_guard<std::mutex> g(mu_);
			steps_.push_back([&] {
				fn();
				std::lock_guard<std::mutex> g2(mu_);
				done = true;
				cv_.notify_all();
			});
		}
		cv_.notify_all();
		std::unique_lock<std::mutex> l(mu_);
		cv_.wait(l, [&] { return done; });
	}
	pid_t pid() const { return task_->pid; }
	struct task_struct *task() const { return task_; }

private:
	void Loop()
	{
		for (;;) {
			std::function<void()> step;
			{
				std::unique_lock<std::mutex> l(mu_);
				cv_.wait(l, [&] { return quit_ || !steps_.empty(); });
				if (steps_.empty())
					return;
				step = std::move(steps_.front());
				steps_.pop_front();
			}
			step();
		}
	}

	struct task_struct *task_;
	std::mutex mu_;
	std::condition_variable cv_;
	std::deque<std::function<void()>> steps_;
	bool quit_ = false;
};

// A request function that ends every bio at once (for devices that do no I/O).
inline blk_qc_t EndAll(struct request_queue *q, struct bio *bio)
{
	(void)q;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

// 1 when a block major is registered (probed by registering it).
inline bool MajorTaken(unsigned int major)
{
	if (register_blkdev(major, "probe") == 0) {
		unregister_blkdev(major, "probe");
		return false;
	}
	return true;
}

// The live disk "sdc" (major 8, minors 32..35): 16384 sectors, partition 1 at sector 2048
// of 8192 sectors. Nodes under /dev.
#define LIVE_MAJOR 8
#define LIVE_FIRST_MINOR 32
#define LIVE_PART_START 2048
#define LIVE_PART_SECTS 8192

class CloneTest : public DriverTest {
protected:
	void SetUp() override
	{
		DriverTest::SetUp();
		static const host_partition parts[] = {{LIVE_PART_START, LIVE_PART_SECTS}};
		host_disk_config cfg = {};
		cfg.name = "sdc";
		cfg.major = LIVE_MAJOR;
		cfg.first_minor = LIVE_FIRST_MINOR;
		cfg.minors = 4;
		cfg.capacity = 16384;
		cfg.partitions = parts;
		cfg.nr_partitions = 1;
		cfg.node_dir = "/dev";
		int err = 0;
		live_ = host_disk_create(&cfg, &err);
		ASSERT_NE(live_, nullptr) << err;
	}
	void TearDown() override
	{
		owner_.reset();
		for (int id = 1; id < CLONE_MAX; id++)
			if (get_blkdev_replica(id))
				blkdev_unclone(id);
		for (int id : nodes_) {
			std::string p = Node(id);
			host_unlink(p.c_str());
		}
		for (cow_session *cs : sessions_)
			DropSession(cs);
		sessions_.clear();
		if (live_)
			host_disk_remove(live_);
		DriverTest::TearDown();
	}

	static u32 PartDev() { return MKDEV(LIVE_MAJOR, LIVE_FIRST_MINOR + 1); }
	static u32 WholeDev() { return MKDEV(LIVE_MAJOR, LIVE_FIRST_MINOR); }
	static std::string Node(int id) { return "/dev/vyk" + std::to_string(id); }

	// A running session of live device dev with blocks of blk_size bytes, registered and,
	// with hook, its disk hooked with the write hook; released at tear-down.
	cow_session *Session(u32 dev = PartDev(), unsigned int blk_size = 4096, ct_session *cts = nullptr,
			     bool hook = false)
	{
		cow_session *cs = alloc_cow_session();
		EXPECT_NE(cs, nullptr);
		cs->bdev = bdget(dev);
		EXPECT_NE(cs->bdev, nullptr);
		cs->dev = dev;
		cs->major = cs->bdev->bd_disk->major;
		cs->first_minor = cs->bdev->bd_disk->first_minor;
		cs->part = *cs->bdev->bd_part;
		cs->blk_size = blk_size;
		cs->chunk_len = 131072 / blk_size;
		cs->mode = cts ? CHANGE_TRACKING : 0;
		cs->cts = cts;
		cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
		unsigned long long bits = cs->part.nr_sects * 512 / blk_size + 1;
		EXPECT_EQ(init_spbm(&cs->copying, bits), 0);
		EXPECT_EQ(init_spbm(&cs->cowed, bits), 0);
		EXPECT_EQ(init_spbm(&cs->reading, bits), 0);
		EXPECT_EQ(init_extent_map(&cs->em), 1);
		cs->thread_info = alloc_io_thread_info();
		EXPECT_NE(cs->thread_info, nullptr);
		EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
		sema_init(&cs->em_lock, 1);
		down(&workLock);
		if (hook) {
			cs->smrf = get_smrf(cs->bdev->bd_disk);
			EXPECT_EQ(set_mrf(cs->smrf, cs->bdev, cow_request), 0);
			cs->set_mrf = 1;
		}
		down(&session_list_lock);
		list_add_tail(&cs->list, &session_list_head);
		up(&session_list_lock);
		up(&workLock);
		sessions_.push_back(cs);
		return cs;
	}
	// Stops the session as the stop does: no more collection, the hook released, no
	// user left; then unregisters and frees it.
	static void DropSession(cow_session *cs)
	{
		atomic_set(&cs->sd, 1);
		down(&workLock);
		if (cs->set_mrf) {
			EXPECT_EQ(unset_mrf(cs->smrf), 0);
			cs->set_mrf = 0;
		}
		up(&workLock);
		while (get_users(cs))
			msleep(1);
		down(&workLock);
		down(&session_list_lock);
		list_del_init(&cs->list);
		up(&session_list_lock);
		put_cow_session(cs);
		up(&workLock);
	}

	// Makes the snapshot device of cs in the calling task (its owner) and its node.
	int Clone(cow_session *cs, make_request_fn *mrf)
	{
		int id = blkdev_clone(cs->dev, cs, mrf);
		if (id > 0) {
			cs->clone_id = id;
			std::string p = Node(id);
			host_unlink(p.c_str());
			host_mknod(p.c_str(), S_IFBLK, MKDEV(CLONE_MAJOR, id));
			nodes_.push_back(id);
		}
		return id;
	}

	// A new agent process agent_ and its task owner_, which makes device 1 (id_) of cs_
	// with request function mrf: the device's owner is that task, not the process.
	void MakeOwnedDevice(make_request_fn *mrf)
	{
		agent_ = NewProcess("agent");
		owner_ = std::make_unique<Actor>(agent_, "agent");
		CloneAsOwner(mrf);
	}
	// owner_ makes device 1 (id_) of cs_ anew, the previous one removed.
	void CloneAsOwner(make_request_fn *mrf)
	{
		id_ = 0;
		owner_->Do([&] { id_ = Clone(cs_, mrf); });
		ASSERT_EQ(id_, 1);
	}

	// sys_open of the node of device id in the calling task: the descriptor or -errno.
	static int OpenNode(int id, int flags = O_RDONLY)
	{
		std::string p = Node(id);
		int fd = sys_open(p.c_str(), flags);
		return fd >= 0 ? fd : -errno;
	}

public:
	// The device-user entries, newest first.
	struct UserEntry {
		pid_t pid;
		std::string comm;
		u64 count;
		bool operator==(const UserEntry &o) const { return pid == o.pid && comm == o.comm && count == o.count; }
	};

protected:
	static std::vector<UserEntry> Users()
	{
		std::vector<UserEntry> v;
		unsigned long flags;
		spin_lock_irqsave(&device_users_lock, flags);
		for (device_users *du = device_users_head; du; du = du->next)
			v.push_back({du->pid, du->comm, du->count});
		spin_unlock_irqrestore(&device_users_lock, flags);
		return v;
	}

	gendisk *live_ = nullptr;
	cow_session *cs_ = nullptr;
	struct process *agent_ = nullptr;
	std::unique_ptr<Actor> owner_;
	int id_ = 0;
	std::vector<cow_session *> sessions_;
	std::vector<int> nodes_;
};

inline std::ostream &operator<<(std::ostream &os, const CloneTest::UserEntry &e)
{
	return os << "{" << e.pid << "," << e.comm << "," << e.count << "}";
}
