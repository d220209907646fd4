// The daemon's callers: admission of a connection, the platform process and tasks that
// stand for the caller, the calls themselves, and the monitor that turns a caller's death
// or hang-up into a fatal signal and the release of its handles.
#include "callers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/task.h"
#include "platform/uaccess.h"
#include "disks.h"
#include "status.h"
#include "vykdriver.h"
#include "wire.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace vykd {

namespace {

const unsigned int kControlMajor = 120;  // the control device's character major
const unsigned int kSnapshotMajor = VYKW_SNAPSHOT_MAJOR;
const unsigned int kMinorMax = 0xFFFFF;
const int kMaxChain = 64;                // ancestors looked up at most

// One OS process that has connected.
struct caller {
	pid_t tgid = 0;
	int pidfd = -1;                // readable once the process has exited; -1: none
	struct process *proc = nullptr; // until the reaper releases it (reg_mu)
	std::string comm;              // its command name when it connected
	uint64_t key = 0;              // its pidfd's key in the monitor
	int conns = 0;                 // live connections (reg_mu)
	bool dead = false;             // the OS process has exited (reg_mu)
	bool queued = false;           // handed to the reaper (reg_mu)
};

// One connection, served by one task.
struct conn {
	uint64_t key = 0;
	int sock = -1;
	pid_t tid = 0;
	std::shared_ptr<caller> who;
	struct task_struct *task = nullptr; // while its serving task runs (reg_mu)
	bool lent = false;                  // its call is a RunIOThread (reg_mu)
};

std::mutex reg_mu;
std::condition_variable reg_cv;
std::map<pid_t, std::shared_ptr<caller>> callers_by_tgid;   // live OS processes only
std::map<uint64_t, std::shared_ptr<caller>> callers_by_key; // until released
std::map<uint64_t, std::shared_ptr<conn>> conns_by_key;
std::deque<std::shared_ptr<caller>> reap_queue;
uint64_t next_key = 2; // even: connections, odd: callers; 0 wakes the monitor
int epfd = -1;
int wake_fd = -1;
bool stopping = false;
std::thread monitor_thread, reaper_thread;

std::mutex log_mu;

} // namespace

void dlog(int level, const char *fmt, ...)
{
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	// One line each: a text that ends in a newline (an answer) does not add an empty one.
	size_t n = strlen(text);
	while (n && text[n - 1] == '\n')
		text[--n] = '\0';
	std::lock_guard<std::mutex> g(log_mu);
	fprintf(stderr, "<%d>vyk daemon: %s\n", level, text);
	fflush(stderr);
}

std::string proc_read_line(pid_t pid, const char *what)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/%d/%s", (int)pid, what);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	char buf[512];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return "";
	buf[n] = '\0';
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = '\0';
	return buf;
}

namespace {

// The parent of OS process pid from /proc/<pid>/stat (the field after the command name,
// which may itself hold spaces and parentheses); 0 when unknown.
pid_t parent_of(pid_t pid)
{
	std::string stat = proc_read_line(pid, "stat");
	size_t close_paren = stat.rfind(')');
	if (close_paren == std::string::npos)
		return 0;
	char state;
	int ppid;
	if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2 || ppid < 0)
		return 0;
	return ppid;
}

// A platform process standing for OS process tgid, with the chain of its ancestors as
// the parent links of its tasks. The ancestors' records live on through those links.
struct process *make_standing_process(pid_t tgid)
{
	std::vector<pid_t> chain;
	for (pid_t p = parent_of(tgid); p > 0 && (int)chain.size() < kMaxChain; p = parent_of(p))
		chain.push_back(p);
	std::vector<struct process *> made;
	struct task_struct *creator = nullptr;
	for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
		struct process *anc = host_create_os_process(*it, proc_read_line(*it, "comm").c_str(), creator);
		made.push_back(anc);
		creator = anc->main_task;
	}
	struct process *proc = host_create_os_process(tgid, proc_read_line(tgid, "comm").c_str(), creator);
	for (struct process *anc : made)
		host_release_process(anc);
	return proc;
}

bool pidfd_exited(int pidfd)
{
	if (pidfd < 0)
		return false;
	struct pollfd p = {pidfd, POLLIN, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP));
}

// Hands a caller with no connection left to the reaper: its process and, with it, its open
// handles are released there, since a last close may take long. Caller holds reg_mu.
void queue_release(const std::shared_ptr<caller> &c)
{
	if (c->queued || c->conns)
		return;
	c->queued = true;
	auto it = callers_by_tgid.find(c->tgid);
	if (it != callers_by_tgid.end() && it->second == c)
		callers_by_tgid.erase(it);
	reap_queue.push_back(c);
	reg_cv.notify_all();
}

/*
 * The fatal signal for the call of a thread that is gone. A lent thread is spared: its
 * service ends only with its session's stop, and a signal that stays pending would only
 * end each of its sleeps at once, so it would spin until then. Caller holds reg_mu.
 */
void signal_call(const std::shared_ptr<conn> &cn)
{
	if (cn->task && !cn->lent)
		send_sig(SIGKILL, cn->task, 0);
}

// A caller's OS process has exited. Caller holds reg_mu.
void caller_died(const std::shared_ptr<caller> &c)
{
	if (c->dead)
		return;
	c->dead = true;
	auto it = callers_by_tgid.find(c->tgid);
	if (it != callers_by_tgid.end() && it->second == c)
		callers_by_tgid.erase(it);
	if (c->pidfd >= 0)
		epoll_ctl(epfd, EPOLL_CTL_DEL, c->pidfd, nullptr);
	// Its threads are gone: every call still running for one of them sees a fatal signal.
	for (auto &e : conns_by_key)
		if (e.second->who == c)
			signal_call(e.second);
	queue_release(c);
}

// The live caller for OS process tgid, made if needed; takes pidfd over (closes it when a
// caller exists already). Caller holds reg_mu.
std::shared_ptr<caller> get_caller(pid_t tgid, int pidfd)
{
	auto it = callers_by_tgid.find(tgid);
	if (it != callers_by_tgid.end()) {
		std::shared_ptr<caller> c = it->second;
		if (!pidfd_exited(c->pidfd)) {
			if (pidfd >= 0)
				close(pidfd);
			return c;
		}
		// The monitor has not seen the exit yet; the number belongs to a new process now.
		caller_died(c);
	}
	auto c = std::make_shared<caller>();
	c->tgid = tgid;
	c->pidfd = pidfd;
	c->proc = make_standing_process(tgid);
	c->comm = c->proc->name;
	c->key = next_key++ * 2 + 1;
	callers_by_tgid[tgid] = c;
	callers_by_key[c->key] = c;
	if (pidfd >= 0) {
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.u64 = c->key;
		epoll_ctl(epfd, EPOLL_CTL_ADD, pidfd, &ev);
	}
	return c;
}

void monitor_loop(void)
{
	for (;;) {
		struct epoll_event evs[16];
		int n = epoll_wait(epfd, evs, 16, -1);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		std::lock_guard<std::mutex> g(reg_mu);
		for (int i = 0; i < n; i++) {
			uint64_t key = evs[i].data.u64;
			if (key == 0)
				return;
			if (key & 1) {
				auto it = callers_by_key.find(key);
				if (it != callers_by_key.end())
					caller_died(it->second);
				continue;
			}
			// A connection hung up (one-shot): its call, if one runs, is the call of a
			// thread that is gone.
			auto it = conns_by_key.find(key);
			if (it != conns_by_key.end())
				signal_call(it->second);
		}
	}
}

void reaper_loop(void)
{
	for (;;) {
		std::shared_ptr<caller> c;
		{
			std::unique_lock<std::mutex> lk(reg_mu);
			reg_cv.wait(lk, [] { return !reap_queue.empty() || (stopping && callers_by_key.empty()); });
			if (reap_queue.empty())
				return;
			c = reap_queue.front();
			reap_queue.pop_front();
		}
		// Ends the process: its descriptors are closed, the control device's last close
		// among them.
		struct process *proc;
		{
			std::lock_guard<std::mutex> g(reg_mu);
			proc = c->proc;
			c->proc = nullptr;
		}
		host_release_process(proc);
		if (c->pidfd >= 0)
			close(c->pidfd);
		std::lock_guard<std::mutex> g(reg_mu);
		callers_by_key.erase(c->key);
		reg_cv.notify_all();
	}
}

// One request with the sender's credentials: its length, 0 at the end of the connection,
// -1 on an error. *from: the sending process (0 when the message carried none).
ssize_t recv_request(int sock, struct vykw_request *rq, pid_t *from, bool *truncated)
{
	struct iovec iov = {rq, sizeof(*rq)};
	union {
		char buf[CMSG_SPACE(sizeof(struct ucred))];
		struct cmsghdr align;
	} ctl;
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl.buf;
	msg.msg_controllen = sizeof(ctl.buf);
	ssize_t n;
	do {
		n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
	} while (n < 0 && errno == EINTR);
	*from = 0;
	*truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
	if (n <= 0)
		return n;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
			struct ucred cr;
			memcpy(&cr, CMSG_DATA(c), sizeof(cr));
			*from = cr.pid;
		} else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
			// Descriptors are never part of a request: close whatever arrived.
			int nfd = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
			for (int k = 0; k < nfd; k++) {
				int fd;
				memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
				close(fd);
			}
			*truncated = true;
		}
	}
	return n;
}

void send_reply(int sock, const struct vykw_reply *rp)
{
	ssize_t n;
	do {
		n = send(sock, rp, sizeof(*rp), MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
}

void refuse(int sock, int err, const char *text)
{
	struct vykw_reply rp = {};
	rp.magic = VYKW_MAGIC;
	rp.ret = -1;
	rp.err = err;
	snprintf(rp.text, sizeof(rp.text), "%s", text);
	send_reply(sock, &rp);
}

// The platform node of a device number the daemon serves, made on first use.
std::string device_node(char kind, unsigned int major, unsigned int minor)
{
	char path[64];
	snprintf(path, sizeof(path), "/daemon/%s/%u:%u", kind == 'c' ? "char" : "block", major, minor);
	host_mknod(path, kind == 'c' ? S_IFCHR : S_IFBLK, MKDEV(major, minor));
	return path;
}

// Flags of the caller's open that reach the device: the ones that concern the node only
// (creation, the descriptor's close-on-exec) stay with the caller's own descriptor.
const int kNodeOnlyFlags = O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_DIRECTORY;

// A text of the caller's memory, at most VYKW_PATH_MAX - 1 bytes: 0, or -EFAULT / -EINVAL.
int text_from_user(uint64_t addr, uint64_t len, std::string *text)
{
	if (len == 0 || len >= VYKW_PATH_MAX)
		return -EINVAL;
	std::vector<char> buf((size_t)len);
	if (copy_from_user(buf.data(), (const void *)addr, (unsigned long)len))
		return -EFAULT;
	text->assign(buf.data(), strnlen(buf.data(), (size_t)len));
	return 0;
}

// The answer text into the caller's buffer, cut to fit and always terminated.
int text_to_user(uint64_t addr, uint64_t size, const std::string &text)
{
	if (size == 0)
		return 0;
	size_t n = std::min<size_t>(text.size(), (size_t)size - 1);
	std::vector<char> buf(text.begin(), text.begin() + (long)n);
	buf.push_back('\0');
	return copy_to_user((void *)addr, buf.data(), buf.size()) ? -EFAULT : 0;
}

// The daemon's own commands: a result (0 or a negative errno) and the answer text.
long daemon_command(const struct vykw_request *rq)
{
	std::string arg, answer;
	int ret = 0;
	if (rq->op != VYKW_DISK_LIST && rq->op != VYKW_STATUS)
		ret = text_from_user(rq->a, rq->b, &arg);
	if (!ret) {
		switch (rq->op) {
		case VYKW_DISK_ATTACH: {
			attach_options opt;
			opt.partitions = rq->flags & VYKW_DISK_PARTITIONS;
			opt.mount = rq->flags & VYKW_DISK_MOUNT;
			opt.direct = rq->flags & VYKW_DISK_DIRECT;
			ret = disk_attach(arg, opt, &answer);
			dlog(ret ? 4 : 6, "disk attach %s: %s", arg.c_str(), ret ? answer.c_str() : "done");
			break;
		}
		case VYKW_DISK_DETACH:
			ret = disk_detach(arg, &answer);
			dlog(ret ? 4 : 6, "disk detach %s: %s", arg.c_str(), ret ? answer.c_str() : "done");
			break;
		case VYKW_FAULT:
			ret = daemon_fault(arg, &answer);
			dlog(ret ? 4 : 5, "fault %s: %s", arg.c_str(), answer.c_str());
			break;
		case VYKW_STATUS:
			answer = daemon_status(rq->flags & VYKW_STATUS_JSON);
			break;
		default:
			answer = disk_list();
			break;
		}
	}
	int put = text_to_user(rq->c, rq->d, answer);
	if (!ret)
		ret = put;
	if (ret) {
		errno = -ret;
		return -1;
	}
	return 0;
}

// Runs one request in the task standing for the calling thread.
void do_call(const std::shared_ptr<conn> &cn, const struct vykw_request *rq, struct vykw_reply *rp)
{
	long ret;
	errno = 0;
	switch (rq->op) {
	case VYKW_OPEN: {
		char kind = (char)rq->b;
		bool served = (kind == 'c' && rq->c == kControlMajor) ||
			      (kind == 'b' && (rq->c == kSnapshotMajor || rq->c == kDiskMajor));
		if (!served || rq->d > kMinorMax || rq->fd < 0) {
			ret = -1;
			errno = ENXIO;
			break;
		}
		std::string path = device_node(kind, (unsigned int)rq->c, (unsigned int)rq->d);
		ret = sys_open_as(path.c_str(), (int)rq->a & ~kNodeOnlyFlags, rq->fd);
		break;
	}
	case VYKW_CLOSE:
		ret = sys_close(rq->fd);
		break;
	case VYKW_IOCTL: {
		bool lent = (unsigned int)rq->a == IOCTL_RUN_IO_THREAD;
		if (lent) {
			std::lock_guard<std::mutex> g(reg_mu);
			cn->lent = true;
		}
		ret = sys_ioctl(rq->fd, (unsigned int)rq->a, (unsigned long)rq->b);
		if (lent) {
			int err = errno;
			std::lock_guard<std::mutex> g(reg_mu);
			cn->lent = false;
			errno = err;
		}
		break;
	}
	case VYKW_READ:
		ret = sys_read(rq->fd, (void *)rq->a, (size_t)rq->b);
		break;
	case VYKW_PREAD:
		ret = sys_pread(rq->fd, (void *)rq->a, (size_t)rq->b, (off_t)rq->c);
		break;
	case VYKW_WRITE:
		ret = sys_write(rq->fd, (const void *)rq->a, (size_t)rq->b);
		break;
	case VYKW_PWRITE:
		ret = sys_pwrite(rq->fd, (const void *)rq->a, (size_t)rq->b, (off_t)rq->c);
		break;
	case VYKW_LSEEK:
		ret = sys_lseek(rq->fd, (off_t)rq->a, (int)rq->b);
		break;
	case VYKW_DISK_ATTACH:
	case VYKW_DISK_DETACH:
	case VYKW_DISK_LIST:
	case VYKW_STATUS:
	case VYKW_FAULT:
		ret = daemon_command(rq);
		break;
	default:
		ret = -1;
		errno = EINVAL;
		break;
	}
	rp->ret = ret;
	rp->err = ret == -1 ? errno : 0;
}

// The loop of a serving task: one reply per request until the caller hangs up.
void serve_loop(const std::shared_ptr<conn> &cn)
{
	for (;;) {
		struct vykw_request rq;
		pid_t from;
		bool truncated;
		ssize_t n = recv_request(cn->sock, &rq, &from, &truncated);
		if (n <= 0)
			return;
		if ((size_t)n != sizeof(rq) || truncated || rq.magic != VYKW_MAGIC) {
			dlog(4, "dropped the connection of pid %d thread %d: malformed request", (int)cn->who->tgid,
			     (int)cn->tid);
			return;
		}
		// A connection serves the process that made it: a child that inherited it after
		// fork is another process, with other memory.
		if (from != cn->who->tgid) {
			dlog(4, "dropped the connection of pid %d thread %d: a request from pid %d", (int)cn->who->tgid,
			     (int)cn->tid, (int)from);
			return;
		}
		struct vykw_reply rp = {};
		rp.magic = VYKW_MAGIC;
		do_call(cn, &rq, &rp);
		send_reply(cn->sock, &rp);
	}
}

// Reads and checks the handshake: the calling thread's id, a thread of the peer process.
bool read_hello(int sock, pid_t peer, pid_t *tid, int timeout_s)
{
	struct timeval tv = {timeout_s, 0};
	setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	struct vykw_request rq;
	pid_t from;
	bool truncated;
	ssize_t n = recv_request(sock, &rq, &from, &truncated);
	tv = {0, 0};
	setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	if (n != (ssize_t)sizeof(rq) || truncated || rq.magic != VYKW_MAGIC || rq.op != VYKW_HELLO ||
	    from != peer || rq.a == 0 || rq.a > 0x7fffffff)
		return false;
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/task/%d", (int)peer, (int)rq.a);
	struct stat st;
	if (stat(path, &st) || !S_ISDIR(st.st_mode))
		return false;
	*tid = (pid_t)rq.a;
	return true;
}

int peer_pidfd(int sock, pid_t pid)
{
	int pidfd = -1;
	socklen_t len = sizeof(pidfd);
	if (getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0)
		return pidfd;
#ifdef SYS_pidfd_open
	return (int)syscall(SYS_pidfd_open, pid, 0);
#else
	(void)pid;
	return -1;
#endif
}

} // namespace

int callers_start(void)
{
	epfd = epoll_create1(EPOLL_CLOEXEC);
	wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (epfd < 0 || wake_fd < 0)
		return -errno;
	struct epoll_event ev = {};
	ev.events = EPOLLIN;
	ev.data.u64 = 0;
	epoll_ctl(epfd, EPOLL_CTL_ADD, wake_fd, &ev);
	monitor_thread = std::thread(monitor_loop);
	reaper_thread = std::thread(reaper_loop);
	return 0;
}

void serve_connection(int sock)
{
	struct ucred cr = {};
	socklen_t len = sizeof(cr);
	if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cr, &len) || len != sizeof(cr)) {
		close(sock);
		return;
	}
	// The socket is the gate: only the daemon's own user and root are served.
	uid_t self = geteuid();
	bool admitted = cr.uid == self || cr.uid == 0;
	// The greeting is read first in every case: a connection closed with a message unread
	// would reset the peer's end before it could read the refusal. Someone refused gets a
	// second for it, not ten.
	pid_t tid;
	bool greeted = read_hello(sock, cr.pid, &tid, admitted ? 10 : 1);
	if (!admitted) {
		char text[VYKW_TEXT_LEN];
		snprintf(text, sizeof(text), "vyk daemon: connection refused: uid %u may not use this daemon (uid %u)",
			 (unsigned)cr.uid, (unsigned)self);
		dlog(4, "refused a connection from pid %d uid %u: only uid %u and root are served", (int)cr.pid,
		     (unsigned)cr.uid, (unsigned)self);
		refuse(sock, EACCES, text);
		close(sock);
		return;
	}
	if (!greeted) {
		dlog(4, "dropped a connection of pid %d: no valid greeting", (int)cr.pid);
		refuse(sock, EPROTO, "vyk daemon: connection refused: no valid greeting");
		close(sock);
		return;
	}
	int pidfd = peer_pidfd(sock, cr.pid);
	auto cn = std::make_shared<conn>();
	cn->sock = sock;
	cn->tid = tid;
	{
		std::lock_guard<std::mutex> g(reg_mu);
		if (stopping) {
			if (pidfd >= 0)
				close(pidfd);
			refuse(sock, ECONNREFUSED, "vyk daemon: stopping");
			close(sock);
			return;
		}
		cn->who = get_caller(cr.pid, pidfd);
		cn->who->conns++;
		cn->key = next_key++ * 2;
		conns_by_key[cn->key] = cn;
		struct epoll_event ev = {};
		ev.events = EPOLLRDHUP | EPOLLONESHOT;
		ev.data.u64 = cn->key;
		epoll_ctl(epfd, EPOLL_CTL_ADD, sock, &ev);
	}
	struct vykw_reply ok = {};
	ok.magic = VYKW_MAGIC;
	ok.ret = getpid();
	send_reply(sock, &ok);

	std::string comm = proc_read_line(cr.pid, ("task/" + std::to_string(tid) + "/comm").c_str());
	struct task_struct *task = host_create_task(
		cn->who->proc, comm.c_str(),
		[cn] {
			{
				std::lock_guard<std::mutex> g(reg_mu);
				cn->task = current;
				// A hang-up or an exit seen before the task was known is its signal now.
				struct pollfd p = {cn->sock, POLLRDHUP, 0};
				if (cn->who->dead || (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP))))
					signal_call(cn);
			}
			serve_loop(cn);
			std::lock_guard<std::mutex> g(reg_mu);
			cn->task = nullptr;
		},
		tid);
	host_join_task(task);

	std::lock_guard<std::mutex> g(reg_mu);
	epoll_ctl(epfd, EPOLL_CTL_DEL, sock, nullptr);
	close(sock);
	conns_by_key.erase(cn->key);
	std::shared_ptr<caller> c = cn->who;
	c->conns--;
	// Without a way to see the process exit, its last hang-up stands for it.
	if (c->pidfd < 0 || pidfd_exited(c->pidfd))
		caller_died(c);
	if (c->dead)
		queue_release(c);
	reg_cv.notify_all();
}

struct task_struct *caller_task_of(pid_t pid)
{
	std::lock_guard<std::mutex> g(reg_mu);
	auto it = callers_by_tgid.find(pid);
	if (it == callers_by_tgid.end() || it->second->dead || !it->second->proc)
		return nullptr;
	// Taken under reg_mu: the caller's process may be released as soon as it is dropped.
	struct task_struct *t = it->second->proc->main_task;
	host_task_get(t);
	return t;
}

std::vector<caller_info> callers_snapshot(void)
{
	std::vector<caller_info> out;
	std::lock_guard<std::mutex> g(reg_mu);
	for (auto &e : callers_by_key) {
		const caller &c = *e.second;
		out.push_back({c.tgid, c.comm, c.conns, c.dead});
	}
	return out;
}

void callers_stop(const std::function<void()> &end_sessions)
{
	{
		std::lock_guard<std::mutex> g(reg_mu);
		stopping = true;
		for (auto &e : conns_by_key) {
			shutdown(e.second->sock, SHUT_RDWR);
			signal_call(e.second);
		}
	}
	// Lent threads leave when their sessions stop.
	end_sessions();
	{
		std::unique_lock<std::mutex> lk(reg_mu);
		reg_cv.wait(lk, [] { return conns_by_key.empty(); });
		std::vector<std::shared_ptr<caller>> all;
		for (auto &e : callers_by_key)
			all.push_back(e.second);
		for (auto &c : all) {
			c->dead = true;
			queue_release(c);
		}
		reg_cv.notify_all();
	}
	uint64_t one = 1;
	if (write(wake_fd, &one, sizeof(one)) < 0)
		dlog(3, "cannot wake the monitor: %s", strerror(errno));
	monitor_thread.join();
	reaper_thread.join();
	close(epfd);
	close(wake_fd);
}

} // namespace vykd
