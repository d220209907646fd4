// Snapshot devices under concurrency: shutdowns and removals racing opens and closes of
// ordinary and "tev" processes.
#include "clone_fixture.h"

#include <atomic>
#include <memory>
#include <sched.h>

namespace {

class CloneRaceTest : public CloneTest {};

// Ordinary and "tev" openers loop while the device is shut down, removed and made anew
// under the same number. A shutdown succeeds only with no ordinary open held; no open
// succeeds once it has; closes of the removed device never count on the new one.
TEST_F(CloneRaceTest, ShutdownAndRemovalRaceOpensAndCloses)
{
	cow_session *cs = Session();
	struct process *agent = NewProcess("agent");
	Actor owner(agent, "agent");
	struct process *readers = NewProcess("reader", agent);
	struct process *tevs = NewProcess("tevreader", agent);

	for (int round = 0; round < 8; round++) {
		int id = 0;
		owner.Do([&] { id = Clone(cs, EndAll); });
		ASSERT_EQ(id, 1);
		// As if the agent's main thread had made it: its child processes descend from it.
		get_blkdev_replica(id)->owner = agent->pid;

		std::atomic<int> held{0}, shut{0}, late_opens{0}, opens{0};
		std::atomic<bool> stop{false};
		// held counts the ordinary opens between their open and their close.
		auto loop = [&](int iterations, bool ordinary) {
			return [&, iterations, ordinary] {
				for (int i = 0; i < iterations && !stop.load(); i++) {
					bool after = shut.load();
					int fd = OpenNode(1);
					if (fd < 0)
						continue;
					opens++;
					if (after)
						late_opens++;
					if (ordinary)
						held++;
					sched_yield();
					if (ordinary)
						held--;
					sys_close(fd);
				}
			};
		};
		std::vector<std::unique_ptr<TaskThread>> tasks;
		for (int i = 0; i < 3; i++)
			tasks.push_back(std::make_unique<TaskThread>(readers, "reader", loop(200, true)));
		for (int i = 0; i < 2; i++)
			tasks.push_back(std::make_unique<TaskThread>(tevs, "tevreader", loop(1000000, false)));

		while (opens.load() < 10)
			sched_yield();
		// Ordinary opens hold the shutdown back while they last; "tev" opens never do.
		int ret;
		while ((ret = blkdev_shutdown(id)) == -16)
			sched_yield();
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(held.load(), 0) << "a shutdown succeeded while an ordinary open was held";
		shut = 1;
		for (int i = 0; i < 3; i++)
			tasks[i]->Join();

		// Removal and a new device of the same number while "tev" closes of the old
		// one are still coming.
		blkdev_unclone(id);
		owner.Do([&] { id = Clone(cs, EndAll); });
		ASSERT_EQ(id, 1);
		stop = true;
		for (auto &t : tasks)
			t->Join();
		tasks.clear();

		blkdev_replica *r = get_blkdev_replica(id);
		EXPECT_EQ(late_opens.load(), 0);
		EXPECT_EQ(atomic_read(&r->users), 0);
		EXPECT_EQ(atomic_read(&r->users_tev), 0);
		EXPECT_TRUE(Users().empty());
		EXPECT_EQ(atomic_read(&device_users_count), 0);
		blkdev_unclone(id);
	}
}

// Creations and removals of several devices from several agents at once keep the table,
// its count and the major's registration consistent.
TEST_F(CloneRaceTest, ConcurrentCreationsAndRemovalsKeepTheTableConsistent)
{
	cow_session *cs = Session();
	struct process *agent = NewProcess("agent");
	std::vector<std::unique_ptr<TaskThread>> tasks;
	std::atomic<int> bad{0};
	for (int t = 0; t < 4; t++) {
		tasks.push_back(std::make_unique<TaskThread>(agent, "agent", [&] {
			for (int i = 0; i < 50; i++) {
				int id = blkdev_clone(cs->dev, cs, EndAll);
				if (id < 1 || id > 255 || get_blkdev_replica(id) == nullptr)
					bad++;
				else
					blkdev_unclone(id);
			}
		}));
	}
	for (auto &t : tasks)
		t->Join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_FALSE(MajorTaken(CLONE_MAJOR));
}

} // namespace
