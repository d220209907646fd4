// The daemon serving agents of other processes: vykd in a runtime folder of its own, the
// test agent (tests/daemon/agent.c) run under the preload shim and built against libvyk.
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

namespace {

struct Outcome {
	int status = -1; // exit status; 128 + n for a death by signal n
	std::string out; // stdout and stderr together
};

std::string ReadFile(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Starts argv with the extra environment; in_child runs in the child before exec. Returns
// the pid; *out_fd reads the child's stdout and stderr.
pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int *out_fd,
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

int WaitStatus(pid_t pid)
{
	int st;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string Drain(int fd)
{
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	close(fd);
	return out;
}

size_t Count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

Outcome RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env,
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
const Variant kVariants[] = {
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
		daemon_ = Spawn({VYKD_PATH, "--runtime-dir", run_, "--log-level", "7"}, {}, &daemon_out_);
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
	pid_t daemon_ = -1;
	int daemon_out_ = -1;
};

TEST_F(DaemonTest, AgentOfAnotherProcessGetsTheKernelsResults)
{
	std::string file = dir_ + "/plain";
	std::ofstream(file) << "hello world";
	struct Row {
		std::vector<std::string> args;
		const char *output; // expected in the agent's output
	} rows[] = {
		{{"version", node_}, "version 4.18.414 build 432\n"},
		{{"errors", node_}, ""},
		{{"passthrough", file}, ""},
	};
	for (const Variant &v : kVariants) {
		for (const Row &row : rows) {
			Outcome o = Agent(v, row.args);
			EXPECT_EQ(o.status, 0) << v.name << " " << row.args[0] << ":\n" << o.out;
			EXPECT_NE(o.out.find(row.output), std::string::npos) << v.name << " " << row.args[0] << ":\n" << o.out;
		}
	}
}

TEST_F(DaemonTest, SymbolTableGivesTheRequestFunctionDistance)
{
	unsigned long fn = 0, base = 0;
	std::istringstream table(ReadFile(run_ + "/kallsyms"));
	std::string line;
	while (std::getline(table, line)) {
		unsigned long addr;
		char type, name[256];
		if (sscanf(line.c_str(), "%lx %c %255s", &addr, &type, name) != 3)
			continue;
		if (!strcmp(name, "blk_mq_make_request"))
			fn = addr;
		if (!strcmp(name, "printk"))
			base = addr;
	}
	ASSERT_NE(fn, 0u);
	ASSERT_NE(base, 0u);
	std::string want = "distance " + std::to_string((long)(fn - base)) + "\n";
	for (const Variant &v : kVariants) {
		Outcome o = Agent(v, {"symbols"});
		EXPECT_EQ(o.status, 0) << v.name << ":\n" << o.out;
		EXPECT_EQ(o.out, want) << v.name;
	}
}

TEST_F(DaemonTest, UnwritableAgentMemoryFailsTheCopyWithTheDriversMessage)
{
	for (const Variant &v : kVariants) {
		Outcome o = Agent(v, {"badptr", node_});
		EXPECT_EQ(o.status, 0) << v.name << ":\n" << o.out;
	}
	EXPECT_NE(Log().find("<3>vyk: ERROR: Could not copy version info to user space."), std::string::npos)
		<< Log();
}

TEST_F(DaemonTest, ConnectionOfAnotherUserIsRefusedAndLogged)
{
	// Open the way up to the socket, so that only the peer check stands between.
	ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
	ASSERT_EQ(chmod(run_.c_str(), 0711), 0);
	ASSERT_EQ(chmod((run_ + "/control.sock").c_str(), 0666), 0);
	ASSERT_EQ(chmod(node_.c_str(), 0666), 0);
	const uid_t nobody = 65534;
	for (const Variant &v : kVariants) {
		Outcome o = Agent(v, {"version", node_}, [&] {
			if (setgid(nobody) || setuid(nobody))
				_exit(126);
		});
		EXPECT_EQ(o.status, 1) << v.name << ":\n" << o.out;
		EXPECT_NE(o.out.find("libvyk: vyk daemon: connection refused: uid 65534 may not use this daemon"),
			  std::string::npos)
			<< v.name << ":\n" << o.out;
		EXPECT_NE(o.out.find("FAIL open " + node_ + ": errno 13"), std::string::npos) << v.name << ":\n" << o.out;
	}
	EXPECT_NE(Log().find("<4>vyk daemon: refused a connection from pid "), std::string::npos) << Log();
	EXPECT_NE(Log().find(" uid 65534: only uid 0 and root are served"), std::string::npos) << Log();
	// The daemon's own user is still served.
	EXPECT_EQ(Agent(kVariants[0], {"version", node_}).status, 0);
}

TEST_F(DaemonTest, SecondDaemonRefusesAndAStaleSocketIsReplaced)
{
	Outcome second = RunProgram({VYKD_PATH, "--runtime-dir", run_}, {});
	EXPECT_EQ(second.status, 1) << second.out;
	EXPECT_NE(second.out.find("vyk daemon: another daemon serves " + run_ + " (pid " + std::to_string(daemon_) + ")"),
		  std::string::npos)
		<< second.out;
	// The first still serves.
	EXPECT_EQ(Agent(kVariants[0], {"version", node_}).status, 0);

	// A daemon that died leaves its socket behind; the next one takes the folder over.
	EXPECT_EQ(StopDaemon(SIGKILL), 128 + SIGKILL);
	struct stat st;
	ASSERT_EQ(stat((run_ + "/control.sock").c_str(), &st), 0);
	Outcome orphan = Agent(kVariants[0], {"version", node_});
	EXPECT_EQ(orphan.status, 1) << orphan.out;
	EXPECT_NE(orphan.out.find("FAIL open " + node_ + ": errno 6"), std::string::npos) << orphan.out;
	StartDaemon();
	EXPECT_NE(Log().find("replaced the socket of a daemon that is gone"), std::string::npos) << Log();
	for (const Variant &v : kVariants)
		EXPECT_EQ(Agent(v, {"version", node_}).status, 0) << v.name;
}

// The agent dies by SIGKILL while its fetch of change records waits in the driver: the
// wait ends as for a signal, its handle is closed as a last close, the daemon serves on
// and its orderly stop (the driver unloaded, nothing leaked) still succeeds.
TEST_F(DaemonTest, AgentKilledInAWaitingCallLeavesTheDaemonServing)
{
	for (const Variant &v : kVariants) {
		int fd;
		pid_t pid = Spawn({v.agent, "wait", node_}, Env(v), &fd);
		ASSERT_GT(pid, 0);
		// Once it said so and sleeps in its receive, the fetch is on its way or waiting.
		std::string out;
		char buf[256];
		while (out.find("waiting\n") == std::string::npos) {
			ssize_t n = read(fd, buf, sizeof(buf));
			ASSERT_GT(n, 0) << out;
			out.append(buf, (size_t)n);
		}
		std::string sys = "/proc/" + std::to_string(pid) + "/syscall";
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (ReadFile(sys).rfind("45 ", 0) != 0 && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		kill(pid, SIGKILL);
		EXPECT_EQ(WaitStatus(pid), 128 + SIGKILL) << v.name;
		close(fd);
		// The fetch ended for the signal and found no one to hand its reply to.
		const std::string lost = "<3>vyk: ERROR: Failed to copy crr to user space";
		size_t want = (size_t)(&v - kVariants) + 1;
		while (Count(Log(), lost) < want && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_EQ(Count(Log(), lost), want) << Log();
		EXPECT_EQ(Agent(v, {"version", node_}).status, 0) << v.name;
	}
}

// An image of 8 MiB with an MBR and one partition of 6 MiB from sector 2048, the partition
// filled block by block with a pattern of its own.
const uint64_t kImageBytes = 8 << 20, kPartStart = 2048 * 512, kPartBytes = 6 << 20;
const unsigned int kBlock = 4096;

std::string MakeImage(const std::string &path)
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

void Overwrite(std::string *part, const std::vector<uint64_t> &blocks, char pattern)
{
	for (uint64_t b : blocks)
		part->replace(b * kBlock, kBlock, kBlock, pattern);
}

// Attaches an image made by MakeImage as the daemon's disk vda, the stand-in mounted on
// vda1, and makes the node of vda1: the partition's contents.
std::string AttachDisk(const std::string &dir, std::string *node)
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
void CheckBackup(const DaemonTest *t, const Variant &v, const std::string &work, const Outcome &o, std::string *part)
{
	(void)t;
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

// The full and the incremental backup of a partition of a daemon's disk, done by the agent
// of its own process, with writes to the live partition while each snapshot is held; the
// images are checked here byte for byte against what the partition held at each snapshot.
TEST_F(DaemonTest, FullAndIncrementalBackupOfADaemonDisk)
{
	std::string disk;
	std::string part = AttachDisk(dir_, &disk);
	char out[4096];
	std::string image = dir_ + "/disk.img";
	EXPECT_EQ(vyk_disk_attach(image.c_str(), 0, out, sizeof(out)), -1);
	EXPECT_EQ(errno, EBUSY);
	for (const Variant &v : kVariants) {
		std::string work = dir_ + "/" + (v.preload ? "shim" : "libvyk");
		ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
		CheckBackup(this, v, work, Agent(v, {"backup", node_, disk, work}), &part);
	}
	EXPECT_EQ(vyk_disk_list(out, sizeof(out)), 0);
	EXPECT_EQ(std::string(out), "vda 123:0 16384 /dev/vda\nvda1 123:1 12288 /dev/vda1 mounted\n");
}

// Threads of pid now inside a receive from the daemon (system call 45).
int ThreadsInCall(pid_t pid)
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

// The agent dies by SIGKILL while its lent thread serves the session and a fetch waits:
// the daemon serves on, the next agent stops the session left behind and makes its own
// backups, and at the daemon's stop nothing is left allocated.
TEST_F(DaemonTest, AgentKilledMidSessionLeavesTheDaemonServing)
{
	std::string disk;
	std::string part = AttachDisk(dir_, &disk);
	for (const Variant &v : kVariants) {
		std::string crashed = dir_ + "/crashed-" + (v.preload ? "shim" : "libvyk");
		std::string work = dir_ + "/after-" + (v.preload ? "shim" : "libvyk");
		ASSERT_EQ(mkdir(crashed.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
		int fd;
		pid_t pid = Spawn({v.agent, "crash", node_, disk, crashed}, Env(v), &fd);
		ASSERT_GT(pid, 0);
		std::string out;
		char buf[256];
		while (out.find("ready\n") == std::string::npos || out.find("fetching\n") == std::string::npos) {
			ssize_t n = read(fd, buf, sizeof(buf));
			ASSERT_GT(n, 0) << out;
			out.append(buf, (size_t)n);
		}
		// The lent thread and the fetch are both in their calls.
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (ThreadsInCall(pid) < 2 && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_EQ(ThreadsInCall(pid), 2);
		kill(pid, SIGKILL);
		EXPECT_EQ(WaitStatus(pid), 128 + SIGKILL) << v.name;
		close(fd);

		Outcome o = Agent(v, {"backup", node_, disk, work});
		EXPECT_NE(o.out.find("stopped stale session vyk"), std::string::npos) << v.name << ":\n" << o.out;
		CheckBackup(this, v, work, o, &part);
	}
}

// Each kind of fault armed through the daemon shows in what the agent's ordinary commands
// report: the session's error text, or change tracking reported incomplete.
TEST_F(DaemonTest, FaultsShowThroughTheOrdinaryCommands)
{
	std::string disk;
	AttachDisk(dir_, &disk);
	// Block 7 of vda1 (sectors 56..63 of the partition, which starts at sector 2048).
	const std::string block7 = std::to_string(2048 + 7 * 8);
	struct Row {
		const char *fault;
		const char *error;   // GetSessionError's text
		const char *records; // the fetch's report
	} rows[] = {
		{"file-write EIO", "session error: FILE IO ERROR", "tracking 1"},
		{"file-write ENOSPC", "session error: FILE IO ERROR", "tracking 1"},
		{nullptr /* ioerr on block 7, reads */, "session error: COPY BLOCK ENDIO READ ERROR", "tracking 1"},
		// Every change record from now: the writes of the session find none.
		{"alloc 1 1000 cache=tev_record_cache", "session error: none", "tracking 0"},
		{"clear", "session error: none", "tracking 1"},
	};
	int k = 0;
	for (const Row &row : rows) {
		std::string fault = row.fault ? row.fault : "ioerr vda " + block7 + " 8 read";
		char out[4096];
		ASSERT_EQ(vyk_fault(fault.c_str(), out, sizeof(out)), 0) << fault << ": " << out;
		std::string work = dir_ + "/fault" + std::to_string(k++);
		ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
		Outcome o = Agent(kVariants[k % 2], {"faulted", node_, disk, work});
		EXPECT_EQ(o.status, 0) << fault << ":\n" << o.out;
		EXPECT_NE(o.out.find(row.error), std::string::npos) << fault << ":\n" << o.out << Log();
		EXPECT_NE(o.out.find(row.records), std::string::npos) << fault << ":\n" << o.out << Log();
		ASSERT_EQ(vyk_fault("clear", out, sizeof(out)), 0);
	}
	char out[256];
	EXPECT_EQ(vyk_fault("file-write EPERM", out, sizeof(out)), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(std::string(out).rfind("usage: ", 0), 0u) << out;
}

} // namespace
