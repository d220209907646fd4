// A process that stands for another OS process (as a daemon's callers are): user copies
// reach that process's memory, fget its descriptors, sys_open_as keeps its numbers, and
// its tasks carry the pids and parent links they were given.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vyktest.h"
#include "platform/chrdev.h"
#include "platform/file.h"
#include "platform/uaccess.h"

namespace {

const char kParentText[] = "the parent's data";
const char kChildText[] = "the child's data!";
const char kFileText[] = "a file of the child";
const int kChildFd = 77; // a descriptor number the child holds its file under

// Runs fn in a task of proc whose pid is `pid`, and waits for it.
void RunWithPid(struct process *proc, pid_t pid, std::function<void()> fn)
{
	host_join_task(host_create_task(proc, "agent", std::move(fn), pid));
}

// A forked child that fills a page of its own, opens a file as kChildFd, unmaps a page the
// parent keeps, and waits until the parent lets it go.
class OsProcessTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		map_ = (char *)mmap(NULL, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(map_, MAP_FAILED);
		memcpy(map_, kParentText, sizeof(kParentText));
		snprintf(file_, sizeof(file_), "/tmp/osproc-test-%d", (int)getpid());
		int ready[2];
		ASSERT_EQ(pipe(ready), 0);
		ASSERT_EQ(pipe(hold_), 0);
		child_ = fork();
		ASSERT_GE(child_, 0);
		if (child_ == 0) {
			close(hold_[1]);
			close(ready[0]);
			memcpy(map_, kChildText, sizeof(kChildText));
			munmap(map_ + PAGE_SIZE, PAGE_SIZE);
			int fd = open(file_, O_RDWR | O_CREAT | O_TRUNC, 0600);
			if (fd < 0 || write(fd, kFileText, sizeof(kFileText)) != (ssize_t)sizeof(kFileText) ||
			    dup2(fd, kChildFd) != kChildFd)
				_exit(1);
			char c = 'r';
			if (write(ready[1], &c, 1) != 1)
				_exit(1);
			ssize_t n = read(hold_[0], &c, 1);
			_exit(n < 0 ? 1 : 0);
		}
		close(ready[1]);
		close(hold_[0]);
		char c;
		ASSERT_EQ(read(ready[0], &c, 1), 1);
		close(ready[0]);
	}

	void TearDown() override
	{
		if (child_ > 0) {
			close(hold_[1]);
			int st;
			EXPECT_EQ(waitpid(child_, &st, 0), child_);
			EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		}
		unlink(file_);
		munmap(map_, 2 * PAGE_SIZE);
		PlatformTest::TearDown();
	}

	char *map_ = nullptr;
	char file_[64];
	int hold_[2] = {-1, -1};
	pid_t child_ = -1;
};

TEST_F(OsProcessTest, CopiesAndDescriptorsReachTheOtherProcess)
{
	struct process *proc = host_create_os_process(child_, "agent", nullptr);
	EXPECT_EQ(proc->os_pid, child_);
	EXPECT_EQ(proc->pid, child_);
	const pid_t tid = child_; // the child's one thread
	pid_t seen_pid = 0;
	RunWithPid(proc, tid, [&] {
		seen_pid = current->pid;
		char buf[64] = {};
		// Its memory, not this process's, and its own map: the page unmapped there fails.
		EXPECT_EQ(copy_from_user(buf, map_, sizeof(kChildText)), 0u);
		EXPECT_STREQ(buf, kChildText);
		EXPECT_EQ(copy_to_user(map_, "written", 8), 0u);
		EXPECT_EQ(copy_from_user(buf, map_, 8), 0u);
		EXPECT_STREQ(buf, "written");
		EXPECT_EQ(copy_from_user(buf, map_ + PAGE_SIZE, 16), 16u);
		EXPECT_EQ(copy_to_user(map_ + PAGE_SIZE - 4, "12345678", 8), 4u);

		// Its descriptor: the child's open file, read into the child's memory.
		struct file *f = fget(kChildFd);
		ASSERT_NE(f, nullptr);
		loff_t pos = 0;
		ASSERT_NE(f->f_op->read, nullptr);
		EXPECT_EQ(f->f_op->read(f, map_, sizeof(kFileText), &pos), (ssize_t)sizeof(kFileText));
		EXPECT_EQ(copy_from_user(buf, map_, sizeof(kFileText)), 0u);
		EXPECT_STREQ(buf, kFileText);
		fput(f);
	});
	EXPECT_EQ(seen_pid, tid);
	EXPECT_STREQ(map_, kParentText); // this process's page was never touched
	host_release_process(proc);
}

std::atomic<int> node_releases;
int node_release(struct inode *, struct file *)
{
	node_releases++;
	return 0;
}
const struct file_operations node_fops = {.owner = NULL, .release = node_release};

TEST_F(OsProcessTest, OpenUnderTheCallersNumberLeavesOwnDescriptorsAlone)
{
	const unsigned int major = 240;
	ASSERT_EQ(register_chrdev(major, "osproc", &node_fops), 0);
	ASSERT_EQ(host_mknod("/osproc/node", S_IFCHR, MKDEV(major, 0)), 0);
	// This process holds the same number for something of its own.
	int own = open("/dev/null", O_RDONLY);
	ASSERT_GE(own, 0);
	ASSERT_EQ(dup2(own, kChildFd), kChildFd);
	node_releases = 0;
	struct process *proc = host_create_os_process(child_, "agent", nullptr);
	host_run_task(proc, "agent", [&] {
		ASSERT_EQ(sys_open_as("/osproc/node", O_RDWR, kChildFd), 0);
		// The number now names the node file for the caller, not its real file.
		struct file *f = fget(kChildFd);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f->f_op, &node_fops);
		fput(f);
		// Opened again under the same number (its number was free there again): the
		// stale file is closed.
		ASSERT_EQ(sys_open_as("/osproc/node", O_RDWR, kChildFd), 0);
		EXPECT_EQ(node_releases.load(), 1);
		EXPECT_EQ(sys_close(kChildFd), 0);
		EXPECT_EQ(node_releases.load(), 2);
		EXPECT_EQ(sys_close(kChildFd), -1);
		EXPECT_EQ(errno, EBADF);
		EXPECT_EQ(sys_open_as("/osproc/node", O_RDWR, -1), -1);
		EXPECT_EQ(errno, EINVAL);
		// Left open: the end of the process closes it.
		ASSERT_EQ(sys_open_as("/osproc/node", O_RDWR, 3), 0);
	});
	host_release_process(proc);
	EXPECT_EQ(node_releases.load(), 3);
	// A process of this OS process has placeholders of its own: sys_open_as is not for it.
	struct process *self = NewProcess("self");
	RunInProcess(self, "self", [&] {
		EXPECT_EQ(sys_open_as("/osproc/node", O_RDWR, 5), -1);
		EXPECT_EQ(errno, EINVAL);
	});
	EXPECT_EQ(fcntl(kChildFd, F_GETFD), 0) << "this process's descriptor was closed";
	close(kChildFd);
	close(own);
	host_unlink("/osproc/node");
	unregister_chrdev(major, "osproc");
}

TEST_F(OsProcessTest, ParentChainAndPidsAsGiven)
{
	struct process *anc = host_create_os_process(1, "init", nullptr);
	struct process *proc = host_create_os_process(child_, "agent", anc->main_task);
	struct task_struct *seen_parent = nullptr;
	pid_t parent_pid = 0, grand = -1;
	RunWithPid(proc, child_, [&] {
		seen_parent = current->parent;
		parent_pid = current->parent->pid;
		grand = current->parent->parent ? current->parent->parent->pid : 0;
	});
	EXPECT_EQ(seen_parent, anc->main_task);
	EXPECT_EQ(parent_pid, 1);
	EXPECT_EQ(grand, 0); // the walk ends at the first ancestor
	host_release_process(proc);
	host_release_process(anc);

	// Platform numbers from now on stay clear of the pids reserved.
	host_reserve_pids(1 << 24);
	struct process *later = NewProcess("later");
	EXPECT_GE(later->pid, 1 << 24);
}

} // namespace
