// The daemon's life: its runtime folder (checked, locked against a second daemon), its
// log, the platform booted with the driver loaded, the published symbol table, and the
// control socket whose connections are served until SIGTERM or SIGINT.
#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "callers.h"
#include "disks.h"
#include "status.h"
#include "platform/block.h"
#include "platform/host.h"
#include "platform/log.h"
#include "wire.h"
#ifdef VYK_HAVE_EXPORT
#include "export.h"
#endif

namespace vykd {

namespace {

const char *const kModule = "vykdriver";
const char *const kLockName = "lock";
const char *const kLogName = "log";

// The folder must be ours and closed to everyone else: the socket's mode is a second line
// of defence only (the peer check is the first).
bool prepare_folder(const std::string &dir)
{
	if (mkdir(dir.c_str(), 0700) && errno != EEXIST) {
		fprintf(stderr, "vyk daemon: cannot make %s: %s\n", dir.c_str(), strerror(errno));
		return false;
	}
	struct stat st;
	if (lstat(dir.c_str(), &st) || !S_ISDIR(st.st_mode)) {
		fprintf(stderr, "vyk daemon: %s is not a folder\n", dir.c_str());
		return false;
	}
	if (st.st_uid != geteuid()) {
		fprintf(stderr, "vyk daemon: %s belongs to uid %u, not to this user\n", dir.c_str(),
			(unsigned)st.st_uid);
		return false;
	}
	if ((st.st_mode & 077) && chmod(dir.c_str(), 0700)) {
		fprintf(stderr, "vyk daemon: cannot close %s to others: %s\n", dir.c_str(), strerror(errno));
		return false;
	}
	return true;
}

// The single-instance lock: held for the daemon's whole life, so a second daemon on the
// same folder refuses, and a folder left by a dead daemon is taken over. -1 when held.
int take_lock(const std::string &dir)
{
	std::string path = dir + "/" + kLockName;
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0) {
		fprintf(stderr, "vyk daemon: cannot open %s: %s\n", path.c_str(), strerror(errno));
		return -1;
	}
	if (flock(fd, LOCK_EX | LOCK_NB)) {
		char buf[32] = {};
		ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
		(void)n;
		fprintf(stderr, "vyk daemon: another daemon serves %s (pid %d)\n", dir.c_str(), atoi(buf));
		close(fd);
		return -1;
	}
	char pid[32];
	int n = snprintf(pid, sizeof(pid), "%d\n", (int)getpid());
	if (ftruncate(fd, 0) || pwrite(fd, pid, (size_t)n, 0) != n) {
		fprintf(stderr, "vyk daemon: cannot write %s: %s\n", path.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

bool open_log(const std::string &dir)
{
	std::string path = dir + "/" + kLogName;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0) {
		fprintf(stderr, "vyk daemon: cannot open %s: %s\n", path.c_str(), strerror(errno));
		return false;
	}
	dup2(fd, STDERR_FILENO);
	close(fd);
	setvbuf(stderr, nullptr, _IOLBF, 0);
	return true;
}

// The symbol table in the form of /proc/kallsyms, written whole and then renamed into
// place, so a reader never sees half of it.
bool publish_symbols(const std::string &dir)
{
	// The disk driver belongs to the machine the daemon hosts, with or without a disk yet.
	kallsyms_register("blk_mq_make_request", (const void *)&blk_mq_make_request);
	std::string path = dir + "/" + VYKW_KALLSYMS, tmp = path + ".new";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
	if (!f) {
		dlog(3, "cannot write %s: %s", tmp.c_str(), strerror(errno));
		if (fd >= 0)
			close(fd);
		return false;
	}
	for (const host_symbol &s : host_symbols())
		fprintf(f, "%016lx T %s\n", s.addr, s.name.c_str());
	if (fclose(f) || rename(tmp.c_str(), path.c_str())) {
		dlog(3, "cannot publish %s: %s", path.c_str(), strerror(errno));
		return false;
	}
	return true;
}

// The listening socket, mode 0600; a socket file left by a dead daemon is replaced (the
// lock says no live daemon owns it).
int open_socket(const std::string &dir)
{
	std::string path = dir + "/" + VYKW_SOCKET;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr.sun_path)) {
		dlog(3, "socket path %s is too long", path.c_str());
		return -1;
	}
	memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (sock < 0)
		return -1;
	// Every message then carries its sender's credentials; accepted sockets inherit it.
	int one = 1;
	setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
	if (unlink(path.c_str()) == 0)
		dlog(6, "replaced the socket of a daemon that is gone");
	mode_t old = umask(0177);
	int ret = bind(sock, (struct sockaddr *)&addr, sizeof(addr));
	umask(old);
	if (ret || chmod(path.c_str(), 0600) || listen(sock, 64)) {
		dlog(3, "cannot listen on %s: %s", path.c_str(), strerror(errno));
		close(sock);
		return -1;
	}
	return sock;
}

// The highest pid the system hands out; platform numbers start above it.
pid_t pid_limit(void)
{
	long v = 0;
	FILE *f = fopen("/proc/sys/kernel/pid_max", "re");
	if (f) {
		if (fscanf(f, "%ld", &v) != 1)
			v = 0;
		fclose(f);
	}
	return v > 0 && v < (1L << 30) ? (pid_t)v : (pid_t)(1 << 22);
}

#ifdef VYK_HAVE_EXPORT
// The export of every device under dir, opens admitted as the callers' own; NULL with the
// reason logged when it cannot start.
struct vyk_export *start_export(const std::string &dir)
{
	export_config cfg;
	cfg.dir = dir;
	cfg.caller_task = caller_task_of;
	// A snapshot is a point-in-time view: its file is not written through the export.
	cfg.read_only = [](u32 dev) { return MAJOR(dev) == VYKW_SNAPSHOT_MAJOR; };
	struct vyk_export *ex = nullptr;
	std::string why;
	int ret = export_start(cfg, &ex, &why);
	if (ret) {
		dlog(3, "cannot export the devices under %s: %s", dir.c_str(), why.c_str());
		return nullptr;
	}
	disks_use_export(ex);
	dlog(6, "exporting the devices under %s", export_dir(ex).c_str());
	return ex;
}

// Unexports, waiting up to thirty seconds for loop devices, mounts and opens to let go: true
// when the export is gone. A mount is never left on a dead export file: while one is
// there the export stays and so do the disks under it.
bool stop_export(struct vyk_export *ex)
{
	std::string why;
	for (int i = 0; i < 300; i++) {
		int ret = export_stop(ex, &why);
		if (!ret) {
			disks_use_export(nullptr);
			return true;
		}
		if (ret != -EBUSY)
			break;
		if (!i)
			dlog(4, "waiting for the users of the export: %s", why.c_str());
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	dlog(3, "cannot unexport the devices: %s", why.c_str());
	return false;
}
#endif

const int kMaxConnections = 4096;
std::atomic<int> connections{0}; // connection threads running
int refused_full;                 // connections closed since the bound was last reached

} // namespace

std::string default_runtime_dir(void)
{
	const char *e = getenv("VYK_RUNTIME_DIR");
	if (e && *e)
		return e;
	e = getenv("XDG_RUNTIME_DIR");
	if (e && *e)
		return std::string(e) + "/vyk";
	if (geteuid() == 0)
		return "/run/vyk";
	return "/tmp/vyk-" + std::to_string(geteuid());
}

int daemon_main(const daemon_options &opt)
{
	std::string dir = opt.runtime_dir.empty() ? default_runtime_dir() : opt.runtime_dir;
	if (!prepare_folder(dir))
		return 1;
	int lock = take_lock(dir);
	if (lock < 0)
		return 1;
	if (!opt.log_to_stderr && !open_log(dir))
		return 1;

	// Signals are taken through a signalfd by the accept loop; every thread made from
	// here on inherits the mask. A hang-up of a caller never raises SIGPIPE.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	signal(SIGPIPE, SIG_IGN);
	int sigfd = signalfd(-1, &set, SFD_CLOEXEC);

	// Callers' pids are real thread ids: the platform's own numbers must never equal one.
	host_reserve_pids(pid_limit() + 1);
	host_boot();
	host_log_echo(opt.log_level);
	int ret = host_load_module(kModule);
	if (ret) {
		dlog(3, "the driver does not load: %s", strerror(-ret));
		return 1;
	}
	int listen_sock = -1;
	if (!publish_symbols(dir) || callers_start()) {
		host_unload_module(kModule);
		return 1;
	}
#ifdef VYK_HAVE_EXPORT
	struct vyk_export *ex = nullptr;
	if (!opt.export_dir.empty() && !(ex = start_export(opt.export_dir))) {
		host_unload_module(kModule);
		return 1;
	}
#else
	if (!opt.export_dir.empty()) {
		dlog(3, "cannot export the devices under %s: built without libfuse3", opt.export_dir.c_str());
		host_unload_module(kModule);
		return 1;
	}
#endif
	if ((listen_sock = open_socket(dir)) < 0) {
#ifdef VYK_HAVE_EXPORT
		if (ex)
			stop_export(ex);
#endif
		host_unload_module(kModule);
		return 1;
	}
	dlog(6, "serving %s (pid %d)", dir.c_str(), (int)getpid());

	for (;;) {
		struct pollfd p[2] = {{listen_sock, POLLIN, 0}, {sigfd, POLLIN, 0}};
		if (poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (p[1].revents) {
			struct signalfd_siginfo si;
			if (read(sigfd, &si, sizeof(si)) == (ssize_t)sizeof(si))
				dlog(6, "stopping on signal %u", si.ssi_signo);
			break;
		}
		if (p[0].revents & POLLIN) {
			int sock = accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
			if (sock < 0)
				continue;
			// A thread per connection, and a bound on them: beyond it a connection is
			// closed at once (the caller sees the daemon gone).
			if (connections.fetch_add(1) >= kMaxConnections) {
				connections.fetch_sub(1);
				close(sock);
				if (!refused_full++)
					dlog(4, "more than %d connections: closing new ones", kMaxConnections);
				continue;
			}
			refused_full = 0;
			std::thread([sock] {
				serve_connection(sock);
				connections.fetch_sub(1);
			}).detach();
		}
	}

	std::string sock_path = dir + "/" + VYKW_SOCKET;
	unlink(sock_path.c_str());
	close(listen_sock);
	callers_stop(driver_stop_sessions);
	// Connections still in their greeting see the stop and refuse; they end within its
	// time-out.
	while (connections.load() > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	bool unexported = true;
#ifdef VYK_HAVE_EXPORT
	if (ex)
		unexported = stop_export(ex);
#endif
	if (!unexported) {
		close(sigfd);
		close(lock);
		return 1;
	}
	ret = host_unload_module(kModule);
	if (ret)
		dlog(3, "the driver does not unload: %s", strerror(-ret));
	disks_detach_all();
	unlink((dir + "/" + VYKW_KALLSYMS).c_str());
	struct host_mem_stats m = host_mem_stats();
	dlog(6, "stopped; left allocated: %ld kmalloc objects, %ld kvmalloc blocks, %ld pages, %ld cache objects, %ld caches",
	     m.kmalloc_objects, m.kvmalloc_blocks, m.pages, m.cache_objects, m.caches);
	close(sigfd);
	close(lock);
	return ret ? 1 : 0;
}

} // namespace vykd
