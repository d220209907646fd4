// The main() of every test binary: boots the machine and makes each lock-checker report
// fail the test that is running.
#include <gtest/gtest.h>

#include "platform/host.h"

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	host_boot();
	host_lockdep_set_handler([](const std::string &report) {
		ADD_FAILURE() << "lock checker: " << report;
	});
	return RUN_ALL_TESTS();
}
