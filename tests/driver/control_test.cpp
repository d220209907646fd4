// The control device as an agent reaches it: the dispatcher's answers, the version command,
// the file operations that do nothing, handle counting, and the module's load and removal.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"

#include "cow.h"
#include "platform/chrdev.h"
#include "platform/module.h"

namespace {

const char *const kNotFound = "vyk: ERROR: ioctl command not found.";
const char *const kOutOfDate =
	"vyk: ERROR: The vyk or tev-agent making this snapshot request is out of date. "
	"Please update to the latest version.";
const char *const kVersionCopy = "vyk: ERROR: Could not copy version info to user space.";

// Two pages of user memory: the first readable and writable, the second inaccessible, so
// a record can lie wholly or partly on memory the driver cannot write.
struct GuardedPages {
	unsigned char *base;
	GuardedPages()
	{
		base = (unsigned char *)mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (base != MAP_FAILED)
			mprotect(base + PAGE_SIZE, PAGE_SIZE, PROT_NONE);
	}
	~GuardedPages() { munmap(base, 2 * PAGE_SIZE); }
	unsigned char *hole() const { return base + PAGE_SIZE; }
};

using ControlTest = DriverTest;

TEST_F(ControlTest, GetVersionWritesExactlyTheVersionRecord)
{
	Agent agent;
	ASSERT_GE(agent.Open().ret, 0);

	unsigned char buf[8 + sizeof(struct version_info) + 8];
	memset(buf, 0xa5, sizeof(buf));
	EXPECT_EQ(agent.Ioctl(IOCTL_GET_VERSION, buf + 8), (SysResult{0, 0}));

	u64 v[4];
	memcpy(v, buf + 8, sizeof(v));
	EXPECT_EQ(v[0], 4u);
	EXPECT_EQ(v[1], 18u);
	EXPECT_EQ(v[2], 414u);
	EXPECT_EQ(v[3], 432u);
	for (size_t i = 0; i < 8; i++) {
		EXPECT_EQ(buf[i], 0xa5) << "guard before, byte " << i;
		EXPECT_EQ(buf[40 + i], 0xa5) << "guard after, byte " << i;
	}
	EXPECT_NO_LOG(3, "vyk: ERROR:");
}

TEST_F(ControlTest, GetVersionOnUnwritableMemoryFails)
{
	GuardedPages pages;
	ASSERT_NE(pages.base, MAP_FAILED);
	struct Case {
		const char *name;
		const void *arg;
	};
	const Case cases[] = {
		{"unmapped record", pages.hole()},
		{"record running into an unmapped page", pages.hole() - 16},
		{"null", nullptr},
	};

	Agent agent;
	ASSERT_GE(agent.Open().ret, 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogClear();
		EXPECT_EQ(agent.Ioctl(IOCTL_GET_VERSION, c.arg), (SysResult{-1, EPERM}));
		EXPECT_EQ(LogCount(3, kVersionCopy), 1) << LogDump();
	}
}

// Codes that are not commands: each is answered -1 (errno 1) with one message, and the
// argument is left alone.
TEST_F(ControlTest, CodesOutsideTheCommandSetAreRefused)
{
	struct Case {
		unsigned int code;
		const char *why;
	};
	const Case cases[] = {
		{0x00000000, "zero"},
		{0x40042a18, "number 0x18 with an int size"},
		{0x71482a18, "number 0x18 with a request size"},
		{0x40042a14, "number below the first command"},
		{0x40042a2c, "number past the last command"},
		{0x80082a20, "GetVersion with the read direction"},
		{0xc0082a20, "GetVersion with both directions"},
		{0x00082a20, "GetVersion with no direction"},
		{0x40202a20, "GetVersion sized as the record it writes"},
		{0x44802a17, "GetVykList sized as the array it moves"},
		{0x31482a15, "obsolete start with no direction"},
		{0x40042b20, "GetVersion number with another type"},
		{0x00002a20, "bare type and number of GetVersion"},
	};

	Agent agent;
	ASSERT_GE(agent.Open().ret, 0);
	unsigned char arg[64];
	for (const Case &c : cases) {
		SCOPED_TRACE(c.why);
		LogClear();
		memset(arg, 0x5a, sizeof(arg));
		EXPECT_EQ(agent.Ioctl(c.code, arg), (SysResult{-1, EPERM})) << std::hex << c.code;
		EXPECT_EQ(LogCount(3, kNotFound), 1) << LogDump();
		for (unsigned char b : arg)
			ASSERT_EQ(b, 0x5a);
	}
}

// The obsolete start answers -255 whatever it is given, and reads nothing of it.
TEST_F(ControlTest, ObsoleteStartIsRefusedAsOutOfDate)
{
	GuardedPages pages;
	ASSERT_NE(pages.base, MAP_FAILED);
	std::vector<unsigned char> request(sizeof(struct snap_shot_request), 0x5a);
	struct snap_shot_request *req = (struct snap_shot_request *)request.data();
	req->mode = USER_SPACE_FILE;
	const std::vector<unsigned char> sent = request;
	const void *args[] = {nullptr, pages.hole(), request.data()};

	Agent agent;
	ASSERT_GE(agent.Open().ret, 0);
	for (const void *arg : args) {
		SCOPED_TRACE(arg);
		LogClear();
		EXPECT_EQ(agent.Ioctl(IOCTL_START_VYK, arg), (SysResult{-1, 255}));
		EXPECT_EQ(LogCount(3, kOutOfDate), 1) << LogDump();
		EXPECT_NO_LOG(3, kNotFound);
	}
	EXPECT_EQ(request, sent);
}

TEST_F(ControlTest, ReadWritePollAndMmapDoNothing)
{
	LogClear();
	Agent agent;
	ASSERT_GE(agent.Open().ret, 0);
	int fd = agent.fd();
	agent.Run([&] {
		char buf[16];
		memset(buf, 0x11, sizeof(buf));
		EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0);
		for (char b : buf)
			EXPECT_EQ(b, 0x11);
		EXPECT_EQ(sys_write(fd, buf, sizeof(buf)), 0);
		EXPECT_EQ(sys_poll(fd), 0);
		void *map = sys_mmap(nullptr, PAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
		EXPECT_NE(map, MAP_FAILED);
		if (map != MAP_FAILED) {
			EXPECT_EQ(sys_munmap(map, PAGE_SIZE), 0);
		}
	});
	EXPECT_EQ(LogCount(-1, "vyk:"), 0) << LogDump();
}

// Handles are counted across agents, and the module stays loaded while any is open.
TEST_F(ControlTest, OpenHandlesAreCountedAndHoldTheModule)
{
	Agent first("agent");
	Agent second("agent2");
	ASSERT_GE(first.Open().ret, 0);
	ASSERT_GE(second.Open().ret, 0);
	EXPECT_EQ(atomic_read(&users), 2);

	EXPECT_EQ(first.Close(), (SysResult{0, 0}));
	EXPECT_EQ(atomic_read(&users), 1);
	EXPECT_EQ(host_unload_module("vykdriver"), -EBUSY);
	EXPECT_TRUE(host_module_loaded("vykdriver"));

	// The remaining handle still works after the other one closed.
	struct version_info vi = {};
	EXPECT_EQ(second.Ioctl(IOCTL_GET_VERSION, &vi), (SysResult{0, 0}));
	EXPECT_EQ(vi.build, 432u);

	EXPECT_EQ(second.Close(), (SysResult{0, 0}));
	EXPECT_EQ(atomic_read(&users), 0);
}

// Every minor of the registered range reaches the control device; the range ends at 255.
TEST_F(ControlTest, AnyMinorUpTo255ReachesTheControlDevice)
{
	struct Case {
		unsigned int minor;
		SysResult open;
	};
	const Case cases[] = {
		{1, {0, 0}},
		{255, {0, 0}},
		{256, {-1, ENXIO}},
	};
	Agent agent;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.minor);
		std::string path = "/dev/vykdriver" + std::to_string(c.minor);
		ASSERT_EQ(host_mknod(path.c_str(), S_IFCHR, MKDEV(VYK_CHR_MAJOR, c.minor)), 0);
		agent.Run([&] {
			int fd = sys_open(path.c_str(), O_RDWR);
			SysResult opened = {fd < 0 ? -1 : 0, fd < 0 ? errno : 0};
			EXPECT_EQ(opened, c.open);
			if (fd < 0)
				return;
			struct version_info vi = {};
			EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)&vi), 0);
			EXPECT_EQ(vi.maint, 414u);
			EXPECT_EQ(sys_close(fd), 0);
		});
		EXPECT_EQ(host_unlink(path.c_str()), 0);
	}
	EXPECT_EQ(atomic_read(&users), 0);
}

// Load and removal without the fixture's module.
using ControlModuleTest = PlatformTest;

// Position in the log of the first line of `level` that starts with text, or npos.
size_t LogPosition(int level, const std::string &text)
{
	// Built by appending: GCC 12 at -O2 takes the chained operator+ for an overlapping copy.
	std::string line = "<";
	line += std::to_string(level);
	line += '>';
	line += text;
	return LogDump().find(line);
}

TEST_F(ControlModuleTest, LoadAndRemovalAnnounceThemselvesAndRepeat)
{
	struct module *mod = __module_get_by_name("vykdriver");
	ASSERT_NE(mod, nullptr);
	EXPECT_STREQ(mod->description, "Linux Vyk Driver");
	EXPECT_STREQ(mod->version, "4.18.414 build 432");
	ASSERT_EQ(host_mknod(kControlNode, S_IFCHR, MKDEV(VYK_CHR_MAJOR, 0)), 0);

	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		LogClear();
		ASSERT_EQ(host_load_module("vykdriver"), 0) << LogDump();
		EXPECT_EQ(LogCount(6, "vyk: INFO: vyk driver loaded: 4.18.414 432, NR_CPUS: 8192"), 1)
			<< LogDump();
		EXPECT_EQ(atomic_read(&users), 0);
		EXPECT_EQ(atomic_read(&shutdown_requested), 0);

		{
			Agent agent;
			ASSERT_GE(agent.Open().ret, 0);
			EXPECT_EQ(atomic_read(&users), 1);
			struct version_info vi = {};
			EXPECT_EQ(agent.Ioctl(IOCTL_GET_VERSION, &vi), (SysResult{0, 0}));
			EXPECT_EQ(vi.major, 4u);
		}

		ASSERT_EQ(host_unload_module("vykdriver"), 0);
		size_t shutdown = LogPosition(6, "vyk: INFO: vyk driver has been shutdown.");
		size_t unloaded = LogPosition(6, "vyk: INFO: driver unloaded.");
		ASSERT_NE(shutdown, std::string::npos) << LogDump();
		ASSERT_NE(unloaded, std::string::npos) << LogDump();
		EXPECT_LT(shutdown, unloaded);
		EXPECT_EQ(LogCount(3, "vyk: ERROR:"), 0) << LogDump();
	}
	EXPECT_EQ(host_unlink(kControlNode), 0);
}

// When the control device's major is taken the load fails, releases what it set up and
// can be retried once the major is free.
TEST_F(ControlModuleTest, LoadFailsWhenTheMajorIsTaken)
{
	static const struct file_operations squatter = {};
	ASSERT_EQ(__register_chrdev(VYK_CHR_MAJOR, 7, 1, "squatter", &squatter), 0);

	EXPECT_NE(host_load_module("vykdriver"), 0);
	EXPECT_FALSE(host_module_loaded("vykdriver"));
	size_t reg = LogPosition(3, "vyk: ERROR: Could not register char device.");
	size_t failed = LogPosition(3, "vyk: ERROR: vyk_init: something failed!");
	ASSERT_NE(reg, std::string::npos) << LogDump();
	ASSERT_NE(failed, std::string::npos) << LogDump();
	EXPECT_LT(reg, failed);
	EXPECT_NO_LOG(6, "driver loaded");

	__unregister_chrdev(VYK_CHR_MAJOR, 7, 1, "squatter");
	ASSERT_EQ(host_load_module("vykdriver"), 0) << LogDump();
	EXPECT_EQ(host_unload_module("vykdriver"), 0);
}

} // namespace
