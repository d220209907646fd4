// The world of the export suites: what real file systems on the host need (host_fs.h), and
// a guard that always stops the export, even when a test fails.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver_fixture.h"
#include "export.h"
#include "host_fs.h"

#include "platform/host.h"

// An export at `dir`, stopped at the end; a refused stop is reported, the mount is then
// lazily unmounted so that nothing hangs on it.
struct ExportGuard {
	struct vyk_export *ex = nullptr;
	std::string dir;
	explicit ExportGuard(const std::string &d, export_config cfg = {}) : dir(d)
	{
		cfg.dir = d;
		std::string why;
		if (export_start(cfg, &ex, &why))
			ADD_FAILURE() << why;
	}
	int Stop(std::string *why = nullptr)
	{
		if (!ex)
			return 0;
		int err = export_stop(ex, why);
		if (!err)
			ex = nullptr;
		return err;
	}
	~ExportGuard()
	{
		if (!ex)
			return;
		export_wait_released(ex, "", 10000);
		std::string why;
		if (Stop(&why)) {
			ADD_FAILURE() << "export left in use: " << why;
			umount2(dir.c_str(), MNT_DETACH);
		}
	}
	std::string Path(const std::string &name) const { return export_path(ex, name); }
};

// A platform disk of `capacity` sectors with minors for its partitions, on the image file
// `image` (nullptr: in memory); nullptr when it could not be made.
inline struct gendisk *MakeHostDisk(const char *name, unsigned major, sector_t capacity,
				    const struct host_partition *parts, int nr_parts, const char *image = nullptr)
{
	struct host_disk_config cfg = {};
	cfg.name = name;
	cfg.major = major;
	cfg.first_minor = 0;
	cfg.minors = 4;
	cfg.capacity = capacity;
	cfg.partitions = parts;
	cfg.nr_partitions = nr_parts;
	cfg.image_path = image;
	return host_disk_create(&cfg);
}
