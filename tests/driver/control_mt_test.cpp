// The control device under concurrent agents: commands run side by side with no lock around
// the dispatcher, and opens and closes from many tasks keep the handle count exact.
#include <gtest/gtest.h>

#include <vector>

#include "driver_fixture.h"

#include "cow.h"

namespace {

using ControlMtTest = DriverTest;

TEST_F(ControlMtTest, ConcurrentAgentsOpenQueryAndClose)
{
	constexpr int kAgents = 4;
	constexpr int kRounds = 50;

	// One handle stays open throughout, so the count never reaches 0 while the others run.
	Agent holder("holder");
	ASSERT_GE(holder.Open().ret, 0);

	std::vector<Agent *> agents;
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < kAgents; i++)
		agents.push_back(new Agent("agent"));
	for (Agent *a : agents) {
		tasks.push_back(a->Start([] {
			for (int r = 0; r < kRounds; r++) {
				int fd = sys_open(kControlNode, O_RDWR);
				EXPECT_GE(fd, 0);
				if (fd < 0)
					return;
				struct version_info vi = {};
				EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)&vi), 0);
				EXPECT_EQ(vi.build, 432u);
				EXPECT_EQ(sys_ioctl(fd, IOCTL_START_VYK, 0), -1);
				EXPECT_GE(atomic_read(&users), 2);
				EXPECT_EQ(sys_close(fd), 0);
			}
		}));
	}
	for (int i = 0; i < kAgents; i++) {
		agents[i]->Join(tasks[i]);
		delete agents[i];
	}

	EXPECT_EQ(atomic_read(&users), 1);
	EXPECT_EQ(holder.Close(), (SysResult{0, 0}));
	EXPECT_EQ(atomic_read(&users), 0);
}

} // namespace
