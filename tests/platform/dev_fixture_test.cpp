// The DriverTest fixture and its Agent: the module is loaded, an agent process holds the
// control handle, and its descriptor is its own.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "platform/host.h"
#include "platform/task.h"

namespace {

class FixtureTest : public DriverTest {};

TEST_F(FixtureTest, AnAgentHandleHoldsTheModuleAndBelongsToTheAgentProcess)
{
	EXPECT_TRUE(host_module_loaded("vykdriver"));
	Agent agent("tev-agent");
	SysResult open = agent.Open();
	ASSERT_GE(open.ret, 0) << open;
	EXPECT_EQ(host_module_refcount("vykdriver"), 1);
	EXPECT_EQ(host_unload_module("vykdriver"), -EBUSY);

	Agent other("other");
	EXPECT_EQ(other.Ioctl(agent.fd(), 0, 0), (SysResult{-1, EBADF}));

	pid_t tgid = 0;
	agent.Run([&] { tgid = current->tgid; }, "worker");
	EXPECT_EQ(tgid, agent.proc()->pid);

	EXPECT_EQ(agent.Close(), (SysResult{0, 0}));
	EXPECT_EQ(host_module_refcount("vykdriver"), 0);
}

} // namespace
