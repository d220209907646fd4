// Real file systems on the host: a check that the machine has what they need (root,
// /dev/fuse, loop devices, the ext4 tools), shell commands with a time bound, guards that
// always undo loop devices and mounts, even when a test fails, and checksum lists of a
// directory tree.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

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

// The ioctl result of a freeze or thaw of the mount at dir: 0 or errno.
inline int HostIoctl(const std::string &dir, unsigned long cmd)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return errno;
	int r = ioctl(fd, cmd, 0) ? errno : 0;
	close(fd);
	return r;
}

// The digest of a file's contents in a checksum list.
inline std::string Digest(const std::string &data)
{
	return std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>()(data));
}

// Every file under dir (lost+found left out) and a digest of its contents.
inline std::map<std::string, std::string> Checksums(const std::string &dir)
{
	std::map<std::string, std::string> out;
	std::error_code ec;
	for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
	     it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
		if (ec)
			break;
		std::string rel = it->path().string().substr(dir.size());
		if (rel.rfind("/lost+found", 0) == 0 || !it->is_regular_file())
			continue;
		std::ifstream in(it->path(), std::ios::binary);
		std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		out[rel] = Digest(data);
	}
	return out;
}
