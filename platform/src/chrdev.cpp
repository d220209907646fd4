// Character-device registrations: ranges of minors of a major with their file_operations,
// looked up when a character node is opened.
#include <mutex>
#include <string>
#include <vector>

#include "file_internal.h"
#include "platform/chrdev.h"
#include "platform/module.h"

namespace {

struct chrdev_region {
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
	std::string name;
	const struct file_operations *fops;
};

std::mutex chrdevs_lock;
std::vector<chrdev_region> &chrdevs()
{
	static std::vector<chrdev_region> regions;
	return regions;
}

bool major_in_use(unsigned int major)
{
	for (const chrdev_region &r : chrdevs())
		if (r.major == major)
			return true;
	return false;
}

// A free major for a dynamic registration, searched where the kernel searches: 254 down to
// 234, then 511 down to 384. 0 when none is left.
unsigned int find_dynamic_major(void)
{
	for (unsigned int m = 254; m >= 234; m--)
		if (!major_in_use(m))
			return m;
	for (unsigned int m = CHRDEV_MAJOR_MAX - 1; m >= 384; m--)
		if (!major_in_use(m))
			return m;
	return 0;
}

} // namespace

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops)
{
	might_sleep();
	if (major >= CHRDEV_MAJOR_MAX || !count || baseminor > MINORMASK ||
	    count > MINORMASK + 1 - baseminor || !fops)
		return -EINVAL;

	std::lock_guard<std::mutex> guard(chrdevs_lock);
	unsigned int chosen = major;
	if (!chosen) {
		chosen = find_dynamic_major();
		if (!chosen)
			return -EBUSY;
	}
	for (const chrdev_region &r : chrdevs())
		if (r.major == chosen && baseminor < r.baseminor + r.count &&
		    r.baseminor < baseminor + count)
			return -EBUSY;
	chrdevs().push_back({chosen, baseminor, count, name ? name : "", fops});
	return major ? 0 : (int)chosen;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name)
{
	(void)name;
	might_sleep();
	std::lock_guard<std::mutex> guard(chrdevs_lock);
	std::vector<chrdev_region> &v = chrdevs();
	for (auto it = v.begin(); it != v.end(); ++it) {
		if (it->major == major && it->baseminor == baseminor && it->count == count) {
			v.erase(it);
			return;
		}
	}
}

const struct file_operations *chrdev_get_fops(u32 dev)
{
	std::lock_guard<std::mutex> guard(chrdevs_lock);
	for (const chrdev_region &r : chrdevs()) {
		if (r.major != MAJOR(dev) || MINOR(dev) < r.baseminor ||
		    MINOR(dev) >= r.baseminor + r.count)
			continue;
		// Taken under the lock: an unregistration cannot slip between lookup and hold.
		if (!try_module_get(r.fops->owner))
			return NULL;
		return r.fops;
	}
	return NULL;
}
