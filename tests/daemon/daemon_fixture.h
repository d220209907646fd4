// The daemon's test fixture: vykd in a runtime folder of its own for each test, the test
// agent (tests/daemon/agent.c) run as a program of its own under the preload shim or built
// against libvyk, and a disk image with one partition for the backups.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vyk.h"

extern char **environ;

namespace daemon_test {

struct Outcome {
	int status = -1; // exit status; 128 + n for a death by signal n
	std::string out; // stdout and stderr together
};

inline std::string ReadFile(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Starts argv with the extra environment; in_child runs in the child before exec. Returns
// the pid; *out_fd reads the child's stdout and stderr.
inline pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int *out_fd,
	    const std::function<void()> &in_child = {})
{
	int p[2];
	if (pipe2(p, O_CLOEXEC))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		dup2(p[1], 2);
		if (in_child)
			in_child();
		std::vector<char *> args, envp;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		for (char **e = environ; *e; e++)
			if (strncmp(*e, "LD_PRELOAD=", 11) && strncmp(*e, "VYK_RUNTIME_DIR=", 16))
				envp.push_back(*e);
		for (const auto &e : env)
			envp.push_back(const_cast<char *>(e.c_str()));
		envp.push_back(nullptr);
		execve(args[0], args.data(), envp.data());
		_exit(127);
	}
	close(p[1]);
	*out_fd = p[0];
	return pid;
}

inline int WaitStatus(pid_t pid)
{
	int st;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline std::string Drain(int fd)
{
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	close(fd);
	return out;
}

// Reads a child's output from fd until each of `lines` has appeared; a fatal failure, with
// what was read, when the output ends first.
inline void ReadUntil(int fd, const std::vector<std::string> &lines)
{
	std::string out;
	char buf[256];
	auto missing = [&] {
		for (const std::string &l : lines)
			if (out.find(l) == std::string::npos)
				return true;
		return false;
	};
	while (missing()) {
		ssize_t n = read(fd, buf, sizeof(buf));
		ASSERT_GT(n, 0) << out;
		out.append(buf, (size_t)n);
	}
}

inline size_t Count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

inline Outcome RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env,
	    const std::function<void()> &in_child = {})
{
	Outcome o;
	int fd;
	pid_t pid = Spawn(argv, env, &fd, in_child);
	if (pid < 0)
		return o;
	o.out = Drain(fd);
	o.status = WaitStatus(pid);
	return o;
}

// How the agent reaches the daemon: the unchanged program under the shim, or the same
// source built against libvyk.
struct Variant {
	const char *name;
	const char *agent;
	bool preload;
};
inline const Variant kVariants[] = {
	{"preload shim", AGENT_PATH, true},
	{"libvyk", AGENT_LIBVYK_PATH, false},
};

class DaemonTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root: the agents make their device nodes with mknod";
		char tmpl[] = "/tmp/vykd-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		run_ = dir_ + "/run";
		node_ = dir_ + "/vykdriver";
		setenv("VYK_RUNTIME_DIR", run_.c_str(), 1); // for this program's own libvyk calls
		ASSERT_EQ(mknod(node_.c_str(), S_IFCHR | 0600, makedev(120, 0)), 0) << strerror(errno);
		StartDaemon();
	}

	void TearDown() override
	{
		if (daemon_ > 0) {
			EXPECT_EQ(StopDaemon(), 0) << "the daemon's stop was not orderly; log:\n" << Log();
			EXPECT_NE(Log().find("vyk daemon: stopped; left allocated: 0 kmalloc objects, 0 kvmalloc blocks, "
					     "0 pages, 0 cache objects, 0 caches"),
				  std::string::npos)
				<< Log();
		}
		if (!dir_.empty())
			RunProgram({"/bin/rm", "-rf", dir_}, {});
	}

	// Starts vykd on run_ and waits until it serves.
	void StartDaemon()
	{
		unlink((run_ + "/log").c_str()); // a log of an earlier daemon says nothing of this one
		std::vector<std::string> argv = {VYKD_PATH, "--runtime-dir", run_, "--log-level", "7"};
		if (export_)
			argv.insert(argv.end(), {"--export", dir_ + "/export"});
		daemon_ = Spawn(argv, {}, &daemon_out_);
		ASSERT_GT(daemon_, 0);
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (Log().find("vyk daemon: serving ") == std::string::npos) {
			int st;
			ASSERT_EQ(waitpid(daemon_, &st, WNOHANG), 0) << "vykd ended: " << Drain(daemon_out_);
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "vykd does not serve; log:\n" << Log();
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}

	// SIGTERM and the daemon's exit status (0: orderly, the driver unloaded, no leak).
	int StopDaemon(int sig = SIGTERM)
	{
		kill(daemon_, sig);
		int st = WaitStatus(daemon_);
		daemon_ = -1;
		std::string out = Drain(daemon_out_);
		if (!out.empty())
			std::cerr << "vykd said: " << out;
		return st;
	}

	std::string Log() const { return ReadFile(run_ + "/log"); }

	// Waits until the daemon has let go of every caller but this program (their handles
	// closed), so what their ends do has happened.
	void WaitCallersGone() const
	{
		std::vector<char> out(1 << 16);
		const std::string self = "{\"pid\":" + std::to_string(getpid()) + ",";
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		for (;;) {
			ASSERT_EQ(vyk_status(1, out.data(), out.size()), 0) << strerror(errno);
			std::string st = out.data();
			std::string callers = st.substr(st.find("\"callers\":"));
			if (Count(callers, "{\"pid\":") == Count(callers, self))
				return;
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << st;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}

	std::vector<std::string> Env(const Variant &v) const
	{
		std::vector<std::string> env = {"VYK_RUNTIME_DIR=" + run_};
		if (v.preload)
			env.push_back(std::string("LD_PRELOAD=") + PRELOAD_PATH);
		return env;
	}

	Outcome Agent(const Variant &v, const std::vector<std::string> &args,
		      const std::function<void()> &in_child = {}) const
	{
		std::vector<std::string> argv = {v.agent};
		argv.insert(argv.end(), args.begin(), args.end());
		return RunProgram(argv, Env(v), in_child);
	}

	std::string dir_, run_, node_;
	bool export_ = false; // the daemon shows its devices under dir_/export
	pid_t daemon_ = -1;
	int daemon_out_ = -1;
};

// An image of 8 MiB with an MBR and one partition of 6 MiB from sector 2048, the partition
// filled block by block with a pattern of its own.
inline const uint64_t kImageBytes = 8 << 20, kPartStart = 2048 * 512, kPartBytes = 6 << 20;
inline const unsigned int kBlock = 4096;

inline std::string MakeImage(const std::string &path)
{
	std::string img(kImageBytes, '\0');
	unsigned char *mbr = (unsigned char *)&img[0];
	unsigned char *e = mbr + 446;
	e[4] = 0x83;
	uint32_t start = kPartStart / 512, len = kPartBytes / 512;
	memcpy(e + 8, &start, 4);
	memcpy(e + 12, &len, 4);
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	for (uint64_t b = 0; b < kPartBytes / kBlock; b++)
		for (unsigned int i = 0; i < kBlock; i += 8) {
			uint64_t v = b * 0x9e3779b97f4a7c15ULL + i;
			memcpy(&img[kPartStart + b * kBlock + i], &v, 8);
		}
	std::ofstream(path, std::ios::binary) << img;
	return img.substr(kPartStart, kPartBytes);
}

inline void Overwrite(std::string *part, const std::vector<uint64_t> &blocks, char pattern)
{
	for (uint64_t b : blocks)
		part->replace(b * kBlock, kBlock, kBlock, pattern);
}

// Attaches an image made by MakeImage as the daemon's disk vda, the stand-in mounted on
// vda1, and makes the node of vda1: the partition's contents.
inline std::string AttachDisk(const std::string &dir, std::string *node)
{
	std::string image = dir + "/disk.img";
	std::string part = MakeImage(image);
	char out[4096];
	EXPECT_EQ(vyk_disk_attach(image.c_str(), VYK_DISK_PARTITIONS | VYK_DISK_MOUNT, out, sizeof(out)), 0)
		<< strerror(errno) << ": " << out;
	EXPECT_EQ(std::string(out), "vda 123:0 16384 /dev/vda\nvda1 123:1 12288 /dev/vda1 mounted\n");
	*node = dir + "/vda1";
	EXPECT_EQ(mknod(node->c_str(), S_IFBLK | 0600, makedev(123, 1)), 0);
	return part;
}

// Runs the agent's backup in a folder of its own and checks its images against the
// partition's contents `part`, which it then advances by the agent's writes.
inline void CheckBackup(const Variant &v, const std::string &work, const Outcome &o, std::string *part)
{
	EXPECT_EQ(o.status, 0) << v.name << ":\n" << o.out;
	EXPECT_NE(o.out.find("full backup verified"), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("incremental backup verified"), std::string::npos) << o.out;
	// The agent's writes (as agent.c makes them) while each snapshot was held.
	std::string at2 = *part;
	Overwrite(&at2, {1, 7, 8, 100, 1000}, (char)0xb1);
	EXPECT_TRUE(ReadFile(work + "/full.img") == *part) << v.name << ": the full image differs";
	EXPECT_TRUE(ReadFile(work + "/incremental.img") == at2) << v.name << ": the incremental image differs";
	*part = at2;
	Overwrite(part, {2, 7, 500}, (char)0xc2);
}

// Threads of pid now inside a receive from the daemon (system call 45).
inline int ThreadsInCall(pid_t pid)
{
	int n = 0;
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return 0;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.' && ReadFile(dir + "/" + e->d_name + "/syscall").rfind("45 ", 0) == 0)
			n++;
	closedir(d);
	return n;
}

} // namespace daemon_test

using namespace daemon_test;
