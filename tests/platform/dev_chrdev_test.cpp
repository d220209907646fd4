// Character devices, device nodes, the agent's system calls and the module registry, with
// a small module of this file owning a character device.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyktest.h"

// Drives a small character device, owned by a module defined here, through the sys_ calls, and
// checks both what its callbacks recorded and what the caller sees as result and errno. The
// callbacks note what they observe in the shared devtest struct, which loading the module resets
// and the tests read back. ChrdevTest creates the device nodes, then loads the module; its tests
// must close their handles, because teardown expects the unload to succeed. The tests outside that
// fixture cover a refused module load and the range rules of registration.
#define KBUILD_MODNAME "devtestmod"
#include "platform/chrdev.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/uaccess.h"

namespace {

constexpr unsigned kMajor = 200;
// Eight minors from 4 on make the range 4 to 11, so 3 and 12 are the nearest numbers outside it.
constexpr unsigned kBaseMinor = 4;
constexpr unsigned kMinors = 8;
constexpr unsigned kCmdEcho = 0x80086401u;    // answers its argument as the result
constexpr unsigned kCmdMinor = 0x6402u;       // answers the node's minor
constexpr unsigned kCmdPending = 0x6403u;     // answers signal_pending(current)
const char kPattern[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// State of the test module, reset by its init routine.
struct {
	atomic_t opens, releases;
	// Position handed to the latest read or write, taken before that call advances it.
	loff_t last_pos;
	unsigned long last_vm_start;
	// Filled by the exit routine and read by the tests after the unload, when the device can no
	// longer be asked.
	int open_in_exit, errno_in_exit;
} devtest;

int devtest_open(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	atomic_inc(&devtest.opens);
	return 0;
}

int devtest_release(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	atomic_inc(&devtest.releases);
	return 0;
}

// Reads the pattern at *pos.
ssize_t devtest_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	(void)file;
	devtest.last_pos = *pos;
	// Clamping the position to the 36 characters keeps the subtraction from wrapping once a reader
	// is past the end: position 10 leaves 26, position 40 leaves 0. The terminating NUL is not
	// part of the readable data.
	size_t left = sizeof(kPattern) - 1 - (size_t)std::min<loff_t>(*pos, sizeof(kPattern) - 1);
	size_t n = std::min(count, left);
	// The copy comes before the advance, so a faulting buffer leaves *pos where it was.
	if (copy_to_user(buf, kPattern + *pos, n))
		return -EFAULT;
	*pos += (loff_t)n;
	return (ssize_t)n;
}

ssize_t devtest_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	(void)file;
	(void)buf;
	// The data is dropped; tests see a write only through this position and the returned count.
	devtest.last_pos = *pos;
	*pos += (loff_t)count;
	return (ssize_t)count;
}

__poll_t devtest_poll(struct file *file, poll_table *wait)
{
	(void)file;
	(void)wait;
	return POLLIN | POLLRDNORM;
}

int devtest_mmap(struct file *file, struct vm_area_struct *vma)
{
	(void)file;
	devtest.last_vm_start = vma->vm_start;
	return 0;
}

long devtest_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case kCmdEcho:
		// An argument such as (unsigned long)-22 comes back as a negative result, which lets a
		// test produce whatever error code it wants.
		return (long)arg;
	case kCmdMinor:
		return iminor(file_inode(file));
	case kCmdPending:
		return signal_pending(current);
	}
	return -ENOTTY;
}

// There is no llseek and no fsync entry, and the tests rely on that: seeking must give ESPIPE and
// syncing EINVAL. The owner field ties open handles to the module's reference count.
const struct file_operations devtest_fops = {
	.owner = THIS_MODULE,
	.read = devtest_read,
	.write = devtest_write,
	.poll = devtest_poll,
	.unlocked_ioctl = devtest_ioctl,
	.mmap = devtest_mmap,
	.open = devtest_open,
	.release = devtest_release,
};

int devtest_init(void)
{
	atomic_set(&devtest.opens, 0);
	atomic_set(&devtest.releases, 0);
	// Differs from 0, the position a first read or write would record.
	devtest.last_pos = -1;
	devtest.open_in_exit = 0;
	// The registration result becomes the result of the load, so a failure here refuses the
	// module.
	return __register_chrdev(kMajor, kBaseMinor, kMinors, "devtest", &devtest_fops);
}

// The open is tried while the range is still registered, so the ENXIO the tests expect comes from
// the module's leaving and not from a missing registration.
void devtest_exit(void)
{
	// The module is going away: its own device can no longer be opened.
	devtest.open_in_exit = sys_open("/dev/devtest4", O_RDWR);
	// Saved before the unregister call, which could overwrite errno.
	devtest.errno_in_exit = errno;
	__unregister_chrdev(kMajor, kBaseMinor, kMinors, "devtest");
}

module_init(devtest_init);
module_exit(devtest_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("character device of the platform tests");

class ChrdevTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		// Both edges of the registered range and the first minor beyond each edge.
		for (unsigned minor : {3u, 4u, 11u, 12u})
			ASSERT_EQ(host_mknod(("/dev/devtest" + std::to_string(minor)).c_str(), S_IFCHR,
					     MKDEV(kMajor, minor)), 0);
		ASSERT_EQ(host_mknod("/dev/other", S_IFCHR, MKDEV(kMajor + 1, 4)), 0);
		// Same number as /dev/devtest4 but of block type, so only the node's type can make its
		// open fail.
		ASSERT_EQ(host_mknod("/dev/noblock", S_IFBLK, MKDEV(kMajor, 4)), 0);
		ASSERT_EQ(host_load_module("devtestmod"), 0);
	}
	void TearDown() override
	{
		// A test that stops early may leave the module unloaded. If it is loaded, a handle left
		// open would make the unload return -EBUSY and fail the test here.
		if (host_module_loaded("devtestmod")) {
			EXPECT_EQ(host_unload_module("devtestmod"), 0);
		}
		for (const char *p : {"/dev/devtest3", "/dev/devtest4", "/dev/devtest11",
				      "/dev/devtest12", "/dev/other", "/dev/noblock"})
			host_unlink(p);
		PlatformTest::TearDown();
	}
};

// The call's result and errno, with errno 0 for a success.
struct Res {
	long ret;
	int err;
	bool operator==(const Res &o) const { return ret == o.ret && err == o.err; }
};
std::ostream &operator<<(std::ostream &os, const Res &r)
{
	return os << "{" << r.ret << ", errno " << r.err << "}";
}
// The system call is evaluated as the argument, so errno is read right after it, and only for a
// negative result; a stale errno after a success is reported as 0.
template <typename T> Res R(T ret)
{
	return {(long)ret, ret < 0 ? errno : 0};
}

TEST_F(ChrdevTest, IoctlPassesTheFullCodeAndTurnsNegativeResultsIntoErrno)
{
	int fd = sys_open("/dev/devtest4", O_RDWR);
	ASSERT_GE(fd, 0);
	struct {
		unsigned cmd;
		unsigned long arg;
		Res want;
	} cases[] = {
		{kCmdEcho, 0, {0, 0}},
		{kCmdEcho, 12345, {12345, 0}},
		{kCmdEcho, (unsigned long)-22L, {-1, EINVAL}},
		{kCmdEcho, (unsigned long)-255L, {-1, 255}},
		{kCmdEcho & 0xffffu, 1, {-1, ENOTTY}}, // only the whole 32-bit code matches
		{kCmdMinor, 0, {4, 0}},
	};
	// An echoed -22 is negative, so the caller gets -1 with errno 22, which is EINVAL; 12345
	// passes through unchanged.
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(R(sys_ioctl(fd, c.cmd, c.arg)), c.want) << std::hex << c.cmd << " " << c.arg;
	}
	EXPECT_EQ(sys_close(fd), 0);
	// The number is stale after the close, so neither an ioctl nor a second close may reach the
	// device.
	EXPECT_EQ(R(sys_ioctl(fd, kCmdEcho, 1)), (Res{-1, EBADF}));
	EXPECT_EQ(R(sys_close(fd)), (Res{-1, EBADF}));
}

TEST_F(ChrdevTest, NodesReachTheRegisteredMinorRangeOnly)
{
	struct {
		const char *path;
		Res want; // of the open
		long minor;
	} cases[] = {
		{"/dev/devtest3", {-1, ENXIO}, 0},
		{"/dev/devtest4", {0, 0}, 4},
		{"/dev/devtest11", {0, 0}, 11},
		{"/dev/devtest12", {-1, ENXIO}, 0},
		{"/dev/other", {-1, ENXIO}, 0},
		{"/dev/noblock", {-1, ENXIO}, 0}, // no block device behind the number
		{"/dev/missing", {-1, ENOENT}, 0},
	};
	for (const auto &c : cases) {
		int fd = sys_open(c.path, O_RDWR);
		Res got = R(fd);
		if (fd >= 0) {
			EXPECT_EQ(sys_ioctl(fd, kCmdMinor, 0), c.minor) << c.path;
			EXPECT_EQ(sys_close(fd), 0);
			// The descriptor number is not predictable, so a successful open is compared as 0.
			got.ret = 0;
		}
		EXPECT_EQ(got, c.want) << c.path;
	}
	// Only minors 4 and 11 open, and the refused opens must not have reached the callback.
	EXPECT_EQ(atomic_read(&devtest.opens), 2);
	EXPECT_EQ(atomic_read(&devtest.releases), 2);
	EXPECT_EQ(host_module_refcount("devtestmod"), 0);
}

TEST_F(ChrdevTest, UnloadIsRefusedWhileAHandleIsOpenAndTheModuleReloads)
{
	// Each round starts from a fresh load, whose init zeroes the counters; that is why releases is
	// 2 every time and does not grow to 4 and 6.
	for (int round = 0; round < 3; round++) {
		int a = sys_open("/dev/devtest4", O_RDWR);
		int b = sys_open("/dev/devtest11", O_RDONLY);
		ASSERT_GE(a, 0);
		ASSERT_GE(b, 0);
		EXPECT_EQ(host_module_refcount("devtestmod"), 2);
		EXPECT_EQ(host_unload_module("devtestmod"), -EBUSY);
		EXPECT_TRUE(host_module_loaded("devtestmod"));
		EXPECT_EQ(sys_ioctl(a, kCmdEcho, 7), 7);

		EXPECT_EQ(sys_close(a), 0);
		// One of the two handles is still open, and a single reference is enough to refuse the
		// unload.
		EXPECT_EQ(host_unload_module("devtestmod"), -EBUSY);
		EXPECT_EQ(sys_close(b), 0);
		EXPECT_EQ(atomic_read(&devtest.releases), 2);
		EXPECT_EQ(host_module_refcount("devtestmod"), 0);

		ASSERT_EQ(host_unload_module("devtestmod"), 0);
		EXPECT_EQ(devtest.open_in_exit, -1);
		EXPECT_EQ(devtest.errno_in_exit, ENXIO);
		EXPECT_FALSE(host_module_loaded("devtestmod"));
		// The node outlives the module, so the error is ENXIO and not the ENOENT of a missing
		// path.
		EXPECT_EQ(R(sys_open("/dev/devtest4", O_RDWR)), (Res{-1, ENXIO}));
		EXPECT_EQ(host_unload_module("devtestmod"), -ENOENT);
		// Leaves the module loaded for the next round, for the -EEXIST check after the loop and
		// for TearDown.
		ASSERT_EQ(host_load_module("devtestmod"), 0);
	}
	EXPECT_EQ(host_load_module("devtestmod"), -EEXIST);
	EXPECT_EQ(host_load_module("no-such-module"), -ENOENT);
}

int refuse_init(void)
{
	return -ENOMEM;
}

TEST(Modules, ANonZeroInitResultRefusesTheLoad)
{
	// Sets the init routine by name, because module_init in this file already serves devtestmod.
	__module_set_init("devtestrefuse", refuse_init);
	EXPECT_EQ(host_load_module("devtestrefuse"), -ENOMEM);
	EXPECT_FALSE(host_module_loaded("devtestrefuse"));
	// A refused load must leave nothing to unload, just as if the module had never been loaded.
	EXPECT_EQ(host_unload_module("devtestrefuse"), -ENOENT);
	// THIS_MODULE stands for the module named by KBUILD_MODNAME above, whether or not it is loaded
	// at this point.
	EXPECT_EQ(THIS_MODULE, __module_get_by_name("devtestmod"));
	EXPECT_STREQ(THIS_MODULE->description, "character device of the platform tests");
}

TEST_F(ChrdevTest, DescriptorsAreReservedNumbersOfTheProcess)
{
	int fd = sys_open("/dev/devtest4", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_NE(fcntl(fd, F_GETFD), -1); // the number is taken in the real table
	std::vector<int> real;
	// Real opens take the lowest free numbers, so 32 of them would soon hit fd if it were not
	// reserved.
	for (int i = 0; i < 32; i++) {
		real.push_back(open("/dev/null", O_RDONLY));
		EXPECT_NE(real.back(), fd);
	}
	for (int r : real)
		close(r);

	// fget of such a descriptor is its file.
	struct file *file = fget(fd);
	ASSERT_NE(file, nullptr);
	EXPECT_EQ(file->f_op, &devtest_fops);
	EXPECT_EQ(iminor(file->f_inode), 4u);
	// The close frees the number at once, but release has to wait for the last reference, which
	// fput drops below.
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(atomic_read(&devtest.releases), 0); // the reference of fget keeps it open
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
	fput(file);
	EXPECT_EQ(atomic_read(&devtest.releases), 1);
}

TEST_F(ChrdevTest, ReadWritePollAndMmapGoThroughTheOperations)
{
	int fd = sys_open("/dev/devtest4", O_RDWR);
	ASSERT_GE(fd, 0);
	char buf[8] = {};
	EXPECT_EQ(sys_read(fd, buf, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "0123");
	EXPECT_EQ(sys_read(fd, buf, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "4567");
	EXPECT_EQ(sys_pread(fd, buf, 3, 10), 3);
	EXPECT_EQ(std::string(buf, 3), "abc");
	// Two reads of 4 left the position at 8, so this one yields "89" and moves it to 10.
	EXPECT_EQ(sys_read(fd, buf, 2), 2); // the file position was not moved by pread
	EXPECT_EQ(std::string(buf, 2), "89");
	// Without llseek the device cannot seek, as the kernel answers.
	errno = 0;
	EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), -1);
	EXPECT_EQ(errno, ESPIPE);
	EXPECT_EQ(sys_write(fd, "xyz", 3), 3);
	// The write starts at the 10 left by the reads; the pwrite below passes its own offset, 100,
	// instead.
	EXPECT_EQ(devtest.last_pos, 10);
	EXPECT_EQ(sys_pwrite(fd, "xyz", 3, 100), 3);
	EXPECT_EQ(devtest.last_pos, 100);
	EXPECT_EQ(R(sys_pread(fd, buf, 3, -1)), (Res{-1, EINVAL}));

	EXPECT_EQ(sys_poll(fd), POLLIN | POLLRDNORM);
	void *map = sys_mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, 0);
	ASSERT_NE(map, MAP_FAILED);
	// The operation must see the same start address that the caller gets back.
	EXPECT_EQ(devtest.last_vm_start, (unsigned long)map);
	EXPECT_EQ(sys_munmap(map, 8192), 0);
	EXPECT_EQ(R(sys_fsync(fd)), (Res{-1, EINVAL}));
	EXPECT_EQ(sys_close(fd), 0);

	// Access mode of the open.
	fd = sys_open("/dev/devtest4", O_RDONLY);
	ASSERT_GE(fd, 0);
	// The device has a write operation, so the refusal comes from the read-only open.
	EXPECT_EQ(R(sys_write(fd, "x", 1)), (Res{-1, EBADF}));
	EXPECT_EQ(sys_close(fd), 0);
}

TEST(Chrdev, RegistrationRanges)
{
	static const struct file_operations fops = {};
	// Major 0 asks for a free major, which is returned as the positive result.
	int dyn = register_chrdev(0, "dyn", &fops);
	EXPECT_GE(dyn, 234);
	EXPECT_LE(dyn, 254);
	int dyn2 = register_chrdev(0, "dyn2", &fops);
	EXPECT_GT(dyn2, 0);
	EXPECT_NE(dyn2, dyn);

	struct {
		unsigned major, base, count;
		int want;
	} cases[] = {
		{300, 0, 10, 0},
		{300, 5, 10, -EBUSY}, // overlaps 0..9
		{300, 10, 10, 0},     // the next range of the same major
		{300, 19, 1, -EBUSY},
		{(unsigned)dyn, 0, 1, -EBUSY},
		{CHRDEV_MAJOR_MAX, 0, 1, -EINVAL},
		{301, 0, 0, -EINVAL},
		{301, MINORMASK, 2, -EINVAL},
	};
	// The cases run in order and successful ones stay registered, so later rows depend on earlier
	// ones. Minor 19 is the last of 10..19 and collides, an empty range is invalid, and two minors
	// from MINORMASK would run past the last valid one.
	for (const auto &c : cases)
		EXPECT_EQ(__register_chrdev(c.major, c.base, c.count, "r", &fops), c.want)
			<< c.major << " " << c.base << " " << c.count;

	EXPECT_EQ(register_chrdev(300, "whole", &fops), -EBUSY);
	__unregister_chrdev(300, 0, 10, "r");
	// With 0..9 released, 5..9 fits exactly below the 10..19 that is still held.
	EXPECT_EQ(__register_chrdev(300, 5, 5, "r", &fops), 0);
	__unregister_chrdev(300, 5, 5, "r");
	__unregister_chrdev(300, 10, 10, "r");
	// The whole major is available only once both partial ranges are gone.
	EXPECT_EQ(register_chrdev(300, "whole", &fops), 0);
	unregister_chrdev(300, "whole");
	unregister_chrdev((unsigned)dyn, "dyn");
	unregister_chrdev((unsigned)dyn2, "dyn2");
}

TEST_F(ChrdevTest, PendingSignalsAreDeliveredWhenTheCallReturns)
{
	int fd = sys_open("/dev/devtest4", O_RDWR);
	ASSERT_GE(fd, 0);
	long in_call = -1;
	int after = -1;
	// The descriptor was opened by the test's own process, so the ioctl fails before it reaches
	// the device.
	RunAsTask("agent", "agent", [&] {
		send_sig(SIGUSR1, current, 0);
		in_call = sys_ioctl(fd, kCmdPending, 0);
		after = signal_pending(current);
	});
	EXPECT_EQ(in_call, -1); // another process: the descriptor is not its own
	EXPECT_EQ(sys_close(fd), 0);

	struct process *agent = NewProcess("agent");
	RunInProcess(agent, "agent", [&] {
		// Opened inside the agent process, so this time the ioctl reaches the device. The signal
		// is sent before the call: the device sees it pending and answers 1, and after the return
		// it has been delivered and reads 0.
		int own = sys_open("/dev/devtest4", O_RDWR);
		send_sig(SIGUSR1, current, 0);
		in_call = sys_ioctl(own, kCmdPending, 0);
		after = signal_pending(current);
		sys_close(own);
	});
	EXPECT_EQ(in_call, 1);
	EXPECT_EQ(after, 0);
}

TEST_F(ChrdevTest, TheEndOfAProcessClosesItsDescriptors)
{
	struct process *agent = host_create_process("agent", nullptr);
	// The descriptor is deliberately left open. The task ends here but the process does not, so
	// the module still counts one reference.
	RunInProcess(agent, "agent", [&] { EXPECT_GE(sys_open("/dev/devtest4", O_RDWR), 0); });
	EXPECT_EQ(host_module_refcount("devtestmod"), 1);
	// Ending the process closes its descriptor, which runs release and drops the reference that
	// would block the unload in TearDown.
	host_release_process(agent);
	EXPECT_EQ(atomic_read(&devtest.releases), 1);
	EXPECT_EQ(host_module_refcount("devtestmod"), 0);
}

} // namespace
