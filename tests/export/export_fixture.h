// The world of the export suites: a check that the machine has what real file systems need
// (root, /dev/fuse, loop devices, the ext4 tools), shell commands with a time bound, and
// guards that always undo loop devices, mounts and the export, even when a test fails.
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

// Why this machine cannot run the export tests, or "" when it can.
inline std::string ExportUnsupported(bool need_loop)
{
	if (geteuid() != 0)
		return "not root";
	if (access("/dev/fuse", R_OK | W_OK))
		return "no /dev/fuse";
	if (need_loop) {
		if (access("/dev/loop-control", R_OK | W_OK))
			return "no loop devices (/dev/loop-control)";
		if (system("command -v losetup mkfs.ext4 mount umount fsck.ext4 >/dev/null 2>&1"))
			return "losetup, mkfs.ext4, mount or fsck.ext4 missing";
	}
	return "";
}

#define SKIP_UNLESS_EXPORT(need_loop)                                                              \
	do {                                                                                       \
		std::string why_ = ExportUnsupported(need_loop);                                   \
		if (!why_.empty())                                                                 \
			GTEST_SKIP() << "skipped: the export tests need root, /dev/fuse and loop "    \
					"devices: "                                                \
				     << why_;                                                      \
	} while (0)

// Runs a shell command, at most 120 s; its exit status, and its standard output in *out.
inline int Shell(const std::string &cmd, std::string *out = nullptr)
{
	std::string full = "timeout -k 5 120 sh -c '" + cmd + "' 2>&1";
	FILE *p = popen(full.c_str(), "r");
	if (!p)
		return -1;
	std::string s;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		s.append(buf, n);
	int st = pclose(p);
	if (out)
		*out = s;
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A fresh directory under /tmp, removed (when empty) at the end.
struct TempDir {
	std::string path;
	TempDir()
	{
		char t[] = "/tmp/vyk_export_XXXXXX";
		path = mkdtemp(t) ? t : "";
	}
	~TempDir()
	{
		if (!path.empty())
			Shell("rm -rf " + path);
	}
};

// A loop device on `file`, detached at the end.
struct LoopGuard {
	std::string dev; // "/dev/loopN", "" when the set-up failed
	explicit LoopGuard(const std::string &file)
	{
		std::string out;
		if (Shell("losetup -f --show " + file, &out) == 0 && !out.empty()) {
			dev = out.substr(0, out.find('\n'));
		}
	}
	void Detach()
	{
		if (!dev.empty())
			Shell("losetup -d " + dev);
		dev.clear();
	}
	~LoopGuard() { Detach(); }
};

// A mount of `dev` at `dir`: thawed and unmounted at the end, lazily as the last resort.
struct MountGuard {
	std::string dir;
	bool mounted = false;
	MountGuard(const std::string &dev, const std::string &d, const std::string &opts) : dir(d)
	{
		mkdir(dir.c_str(), 0755);
		std::string o = opts.empty() ? "" : " -o " + opts;
		mounted = Shell("mount" + o + " " + dev + " " + dir) == 0;
	}
	void Unmount()
	{
		if (!mounted)
			return;
		int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
		if (fd >= 0) {
			ioctl(fd, FITHAW, 0); // a test that failed while frozen
			close(fd);
		}
		if (umount(dir.c_str()))
			umount2(dir.c_str(), MNT_DETACH);
		mounted = false;
	}
	~MountGuard() { Unmount(); }
};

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
