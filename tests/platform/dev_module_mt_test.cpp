// Opens, ioctls and closes from several agent processes racing with module removal and
// reloading: no operation of the module runs while it is not loaded.
#include <fcntl.h>

#include <atomic>
#include <thread>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "vyktest.h"

#define KBUILD_MODNAME "devmtmod"
#include "platform/chrdev.h"
#include "platform/file.h"
#include "platform/module.h"

namespace {

constexpr unsigned kMajor = 210;

std::atomic<int> loaded{0};
std::atomic<int> outside{0}; // operations that ran while the module was not loaded
std::atomic<int> opens{0}, releases{0};

int mt_open(struct inode *, struct file *)
{
	if (!loaded)
		outside++;
	opens++;
	return 0;
}

int mt_release(struct inode *, struct file *)
{
	if (!loaded)
		outside++;
	releases++;
	return 0;
}

long mt_ioctl(struct file *, unsigned int, unsigned long arg)
{
	if (!loaded)
		outside++;
	return (long)arg;
}

const struct file_operations mt_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = mt_ioctl,
	.open = mt_open,
	.release = mt_release,
};

int mt_init(void)
{
	// Opens may arrive as soon as the device is registered.
	loaded = 1;
	int ret = register_chrdev(kMajor, "devmt", &mt_fops);
	if (ret)
		loaded = 0;
	return ret;
}

void mt_exit(void)
{
	unregister_chrdev(kMajor, "devmt");
	loaded = 0;
}

module_init(mt_init);
module_exit(mt_exit);

class ModuleRaceTest : public PlatformTest {};

TEST_F(ModuleRaceTest, RemovalNeverOverlapsAnOpenHandle)
{
	ASSERT_EQ(host_mknod("/dev/devmt", S_IFCHR, MKDEV(kMajor, 0)), 0);
	ASSERT_EQ(host_load_module("devmtmod"), 0);

	std::atomic<bool> stop{false};
	std::atomic<int> bad_results{0}, served{0};
	std::vector<std::unique_ptr<TaskThread>> agents;
	for (int i = 0; i < 4; i++) {
		struct process *proc = NewProcess("agent");
		agents.push_back(std::make_unique<TaskThread>(proc, "agent", [&, i] {
			while (!stop) {
				int fd = sys_open("/dev/devmt", O_RDWR);
				if (fd < 0) {
					if (errno != ENXIO)
						bad_results++;
					continue;
				}
				if (sys_ioctl(fd, 0, (unsigned long)i) != i)
					bad_results++;
				if (sys_close(fd) != 0)
					bad_results++;
				served++;
			}
		}));
	}

	// The agents must be running before removal races them, or the race tests nothing.
	while (served.load() == 0)
		std::this_thread::yield();

	int removed = 0;
	for (int round = 0; round < 300 || (removed < 10 && round < 100000); round++) {
		int ret = host_unload_module("devmtmod");
		if (ret == 0) {
			removed++;
			ASSERT_EQ(host_load_module("devmtmod"), 0);
		} else {
			ASSERT_EQ(ret, -EBUSY);
		}
	}
	stop = true;
	for (auto &a : agents)
		a->Join();

	EXPECT_EQ(outside.load(), 0);
	EXPECT_EQ(bad_results.load(), 0);
	EXPECT_GT(served.load(), 0);
	EXPECT_EQ(opens.load(), releases.load());
	EXPECT_EQ(host_module_refcount("devmtmod"), 0);
	EXPECT_EQ(host_unload_module("devmtmod"), 0);
	host_unlink("/dev/devmt");
}

} // namespace
