// The demo under ThreadSanitizer: writer processes, the agent's lent I/O thread, its
// change-record fetcher and the snapshot reads all run at once.
#include <filesystem>

#include "demo.h"
#include "vyktest.h"

namespace {

class DemoMtTest : public PlatformTest {};

TEST_F(DemoMtTest, BackupsOfABusyFileSystemVerify)
{
	char tmpl[] = "/tmp/vyk-demo-test-XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	vyk::DemoOptions opts;
	opts.size = 16ull << 20;
	opts.writers = 3;
	opts.rate = 1000;
	opts.json = true; // quiet
	opts.out = std::string(tmpl) + "/out";
	vyk::DemoReport rep;
	int rc = vyk::run_demo(opts, vyk::DemoFaults(), &rep, std::cout);
	std::error_code ec;
	std::filesystem::remove_all(tmpl, ec);
	if (rep.unsupported) {
		std::filesystem::remove_all(rep.work_dir, ec);
		GTEST_SKIP() << "the driver does not serve the session commands yet: " << rep.error;
	}
	EXPECT_EQ(0, rc) << rep.error;
	EXPECT_TRUE(rep.backups[0].verified);
	EXPECT_TRUE(rep.backups[1].verified);
	EXPECT_GT(rep.backups[1].change_records, 0u);
}

} // namespace
