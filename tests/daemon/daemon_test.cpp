// The daemon serving agents of other processes: admission, the kernel's results through
// the shim and libvyk, the symbol table, faults of the agent's memory, the single-instance
// lock, backups of a daemon's disk, a crashed agent and the faults armed on request.
#include "daemon_fixture.h"

namespace {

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
		// The fetch ended for the signal and found no one to hand its reply to; or, when
		// the daemon took the request up only after the agent was gone, found no request.
		auto ended = [&] {
			std::string log = Log();
			return Count(log, "<3>vyk: ERROR: Failed to copy crr to user space") +
			       Count(log, "<3>vyk: ERROR: Could not copy request from user space");
		};
		size_t want = (size_t)(&v - kVariants) + 1;
		while (ended() < want && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_EQ(ended(), want) << Log();
		EXPECT_EQ(Agent(v, {"version", node_}).status, 0) << v.name;
	}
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
		WaitCallersGone();
		Outcome o = Agent(v, {"backup", node_, disk, work});
		CheckBackup(v, work, o, &part);
		// The end of the first agent was a last close: its successor is told of the loss
		// and reads the whole device for its incremental.
		EXPECT_EQ(o.out.find("change tracking reported incomplete") != std::string::npos, &v != kVariants)
			<< v.name << ":\n" << o.out;
	}
	EXPECT_EQ(vyk_disk_list(out, sizeof(out)), 0);
	EXPECT_EQ(std::string(out), "vda 123:0 16384 /dev/vda\nvda1 123:1 12288 /dev/vda1 mounted\n");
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
		CheckBackup(v, work, o, &part);
	}
	// Killed once more, and no agent comes to stop its session: the daemon's own stop
	// does (TearDown expects it orderly, with nothing left allocated).
	std::string crashed = dir_ + "/crashed-last";
	ASSERT_EQ(mkdir(crashed.c_str(), 0700), 0);
	int fd;
	pid_t pid = Spawn({AGENT_PATH, "crash", node_, disk, crashed}, Env(kVariants[0]), &fd);
	ASSERT_GT(pid, 0);
	std::string out;
	char buf[256];
	while (out.find("fetching\n") == std::string::npos) {
		ssize_t n = read(fd, buf, sizeof(buf));
		ASSERT_GT(n, 0) << out;
		out.append(buf, (size_t)n);
	}
	kill(pid, SIGKILL);
	EXPECT_EQ(WaitStatus(pid), 128 + SIGKILL);
	close(fd);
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

// Partition tables as vyk disk attach reads them: MBR entries, a GPT behind a protective
// MBR, no table at all; and the attach errors.
TEST_F(DaemonTest, DiskAttachReadsPartitionTables)
{
	auto put32 = [](std::string &img, size_t at, uint32_t v) { memcpy(&img[at], &v, 4); };
	auto put64 = [](std::string &img, size_t at, uint64_t v) { memcpy(&img[at], &v, 8); };
	const size_t bytes = 4 << 20; // 8192 sectors
	std::string mbr(bytes, '\0');
	mbr[510] = 0x55, mbr[511] = (char)0xaa;
	for (int i : {0, 2}) { // entries 1 and 3; entry 2 left empty
		size_t e = 446 + 16 * (size_t)i;
		mbr[e + 4] = 0x83;
		put32(mbr, e + 8, i == 0 ? 64 : 4096);
		put32(mbr, e + 12, i == 0 ? 1000 : 4096);
	}
	std::string gpt(bytes, '\0');
	gpt[510] = 0x55, gpt[511] = (char)0xaa;
	gpt[446 + 4] = (char)0xee;
	memcpy(&gpt[512], "EFI PART", 8);
	put64(gpt, 512 + 72, 2);   // entries from LBA 2
	put32(gpt, 512 + 80, 128); // 128 entries
	put32(gpt, 512 + 84, 128); // of 128 bytes
	for (int i : {0, 3}) {
		size_t e = 1024 + 128 * (size_t)i;
		gpt[e] = 1; // a type that is not zero
		put64(gpt, e + 32, i == 0 ? 2048 : 6000);
		put64(gpt, e + 40, i == 0 ? 4095 : 8000); // inclusive
	}
	std::string none(bytes, '\1');
	struct Row {
		const char *name;
		const std::string *image;
		unsigned int flags;
		const char *lines;
	} rows[] = {
		{"mbr", &mbr, VYK_DISK_PARTITIONS, "vda 123:0 8192 /dev/vda\nvda1 123:1 1000 /dev/vda1\nvda2 123:2 4096 /dev/vda2\n"},
		{"gpt", &gpt, VYK_DISK_PARTITIONS, "vda 123:0 8192 /dev/vda\nvda1 123:1 2048 /dev/vda1\nvda2 123:2 2001 /dev/vda2\n"},
		{"none", &none, VYK_DISK_PARTITIONS | VYK_DISK_MOUNT, "vda 123:0 8192 /dev/vda mounted\n"},
		{"mbr unread", &mbr, 0, "vda 123:0 8192 /dev/vda\n"},
	};
	char out[4096];
	for (const Row &row : rows) {
		std::string path = dir_ + "/" + row.name + ".img";
		std::ofstream(path, std::ios::binary) << *row.image;
		ASSERT_EQ(vyk_disk_attach(path.c_str(), row.flags, out, sizeof(out)), 0) << row.name << ": " << out;
		EXPECT_EQ(std::string(out), row.lines) << row.name;
		ASSERT_EQ(vyk_disk_detach("vda", out, sizeof(out)), 0) << out;
		EXPECT_EQ(std::string(out), "vda detached\n");
	}
	EXPECT_EQ(vyk_disk_detach("vda", out, sizeof(out)), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(vyk_disk_attach((dir_ + "/missing.img").c_str(), 0, out, sizeof(out)), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(vyk_disk_attach(dir_.c_str(), 0, out, sizeof(out)), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_NE(std::string(out).find("not an image file"), std::string::npos) << out;
}

// The tool's commands reach the daemon: disk attach, status, fault, log.
TEST_F(DaemonTest, ToolCommandsReachTheDaemon)
{
	std::string image = dir_ + "/disk.img";
	MakeImage(image);
	std::vector<std::string> env = {"VYK_RUNTIME_DIR=" + run_};
	struct Row {
		std::vector<std::string> args;
		int status;
		const char *output;
	} rows[] = {
		{{"disk", "attach", image, "--partitions"}, 0, "vda1 123:1 12288 /dev/vda1\n"},
		{{"status"}, 0, "  vda1 123:1 12288 /dev/vda1\n"},
		{{"status", "--json"}, 0, "\"disks\":[{\"name\":\"vda\",\"major\":123,\"minor\":0,\"sectors\":16384"},
		{{"fault", "file-write", "ENOSPC", "3"}, 0, "backing-file writes fail with ENOSPC after 3 more\n"},
		{{"fault", "clear"}, 0, "no fault armed\n"},
		{{"fault", "sideways"}, 1, "vyk: fault: usage: alloc N"},
		{{"log", "--json"}, 0, "{\"level\":5,\"text\":\"vyk daemon: fault clear: no fault armed\"}\n"},
		{{"disk", "detach", "vda"}, 0, "vda detached\n"},
	};
	for (const Row &row : rows) {
		std::vector<std::string> argv = {VYK_TOOL_PATH};
		argv.insert(argv.end(), row.args.begin(), row.args.end());
		Outcome o = RunProgram(argv, env);
		EXPECT_EQ(o.status, row.status) << row.args[0] << ":\n" << o.out;
		EXPECT_NE(o.out.find(row.output), std::string::npos) << row.args[0] << ":\n" << o.out;
	}
}

} // namespace
