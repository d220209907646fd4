// The daemon under concurrency: agents of several processes at once, several threads of
// one process with a connection each, and an agent killed in a waiting call meanwhile;
// then a backup still verifies and the daemon stops cleanly with nothing left allocated.
#include "daemon_fixture.h"

namespace {

TEST_F(DaemonTest, ManyAgentsAndThreadsAtOnceWithOneKilled)
{
	std::string disk;
	std::string part = AttachDisk(dir_, &disk);
	std::atomic<bool> done{false};
	std::vector<std::thread> threads;
	// Agents of their own processes, both variants.
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&, t] {
			for (int round = 0; round < 4; round++) {
				const Variant &v = kVariants[(t + round) % 2];
				for (const char *cmd : {"version", "errors"}) {
					Outcome o = Agent(v, {cmd, node_});
					EXPECT_EQ(o.status, 0) << v.name << " " << cmd << ":\n" << o.out;
				}
			}
		});
	}
	// Threads of this process, each with its own connection.
	for (int t = 0; t < 2; t++) {
		threads.emplace_back([&, t] {
			std::vector<char> out(1 << 16);
			while (!done.load())
				EXPECT_EQ(vyk_status(t, out.data(), out.size()), 0) << strerror(errno);
		});
	}
	// An agent killed while its fetch waits, beside all of them.
	for (const Variant &v : kVariants) {
		int fd;
		pid_t pid = Spawn({v.agent, "wait", node_}, Env(v), &fd);
		ASSERT_GT(pid, 0);
		std::string out;
		char buf[256];
		while (out.find("waiting\n") == std::string::npos) {
			ssize_t n = read(fd, buf, sizeof(buf));
			ASSERT_GT(n, 0) << out;
			out.append(buf, (size_t)n);
		}
		kill(pid, SIGKILL);
		EXPECT_EQ(WaitStatus(pid), 128 + SIGKILL);
		close(fd);
	}
	for (size_t i = 0; i < 4; i++)
		threads[i].join();
	done = true;
	for (size_t i = 4; i < threads.size(); i++)
		threads[i].join();

	std::string work = dir_ + "/backup";
	ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
	CheckBackup(kVariants[0], work, Agent(kVariants[0], {"backup", node_, disk, work}), &part);
}

} // namespace
