// vyk backup: full and incremental backups of a daemon disk, the delta files, their
// application, the list, and the record holder (see backup.h for the record position).
//
// The delta file of an incremental backup, all numbers little-endian:
//   header, 32 bytes: magic "VYKDELTA" (8 bytes), u32 version (1), u32 block size,
//                     u64 device size in bytes, u64 number of extents
//   extents, in order of their sector: u64 first sector, u64 sector count, then
//                     count * 512 bytes: what those sectors held at the snapshot
// An extent lies within the device; extents do not overlap. Applying writes each extent's
// data at its sector into a copy of the base image.
#include "backup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "control.h"
#include "demo.h"
#include "progress.h"
#include "vyk.h"

namespace vyk {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr unsigned int kDaemonDiskMajor = 123, kSnapshotMajor = 121, kControlMajorNr = 120;
constexpr char kDeltaMagic[8] = {'V', 'Y', 'K', 'D', 'E', 'L', 'T', 'A'};
constexpr uint32_t kDeltaVersion = 1;
constexpr unsigned int kBlockSize = 4096;

struct DeltaHeader {
	char magic[8];
	uint32_t version;
	uint32_t block_size;
	uint64_t device_bytes;
	uint64_t extents;
};
static_assert(sizeof(DeltaHeader) == 32, "the delta header is 32 bytes");

long l_open(const char *path, int flags) { return vyk_open(path, flags); }
long l_close(int fd) { return vyk_close(fd); }
long l_ioctl(int fd, unsigned int cmd, unsigned long arg) { return vyk_ioctl(fd, cmd, arg); }
long l_pread(int fd, void *buf, size_t count, off_t pos) { return vyk_pread(fd, buf, count, pos); }
const SysCalls kDaemonCalls = {l_open, l_close, l_ioctl, l_pread};

std::string err_text(int err) { return strerror(err); }

bool is_meta_name(const std::string &p) { return p.size() > 5 && p.compare(p.size() - 5, 5, ".json") == 0; }
// The backup a path names: its file, given it or its metadata.
std::string base_file(const std::string &p) { return is_meta_name(p) ? p.substr(0, p.size() - 5) : p; }

std::string meta_path(const std::string &backup)
{
	return backup.size() > 5 && backup.compare(backup.size() - 5, 5, ".json") == 0 ? backup : backup + ".json";
}

bool read_json(const std::string &path, json *j, std::string *err)
{
	std::ifstream f(path);
	if (!f) {
		*err = path + ": " + err_text(errno);
		return false;
	}
	try {
		f >> *j;
	} catch (const std::exception &e) {
		*err = path + ": not JSON (" + e.what() + ")";
		return false;
	}
	return true;
}

bool write_json(const std::string &path, const json &j, std::string *err)
{
	std::string tmp = path + ".tmp";
	{
		std::ofstream f(tmp);
		f << j.dump(2) << "\n";
		if (!f) {
			*err = "writing " + tmp + ": " + err_text(errno);
			return false;
		}
	}
	if (rename(tmp.c_str(), path.c_str())) {
		*err = "renaming " + tmp + ": " + err_text(errno);
		return false;
	}
	return true;
}

std::string time_text(unsigned long t)
{
	char buf[64];
	time_t tt = (time_t)t;
	struct tm tm;
	gmtime_r(&tt, &tm);
	strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
	return buf;
}

// The device to back up, as the daemon lists it.
struct Device {
	std::string name;
	unsigned int major = 0, minor = 0;
	uint64_t sectors = 0;
};

bool find_device(const std::string &arg, Device *d, std::string *err)
{
	struct stat st;
	bool node = stat(arg.c_str(), &st) == 0;
	if (node && (!S_ISBLK(st.st_mode) || major(st.st_rdev) != kDaemonDiskMajor)) {
		*err = arg + " is not a node of a daemon disk (block major " + std::to_string(kDaemonDiskMajor) + ")";
		return false;
	}
	std::vector<char> out(1 << 16);
	if (vyk_disk_list(out.data(), out.size())) {
		*err = "asking the daemon for its disks: " + err_text(errno);
		return false;
	}
	std::istringstream lines(out.data());
	std::string line;
	while (std::getline(lines, line)) {
		char name[64];
		unsigned int ma, mi;
		unsigned long long sectors;
		if (sscanf(line.c_str(), "%63s %u:%u %llu", name, &ma, &mi, &sectors) != 4)
			continue;
		if (node ? (ma == major(st.st_rdev) && mi == minor(st.st_rdev)) : arg == name) {
			d->name = name;
			d->major = ma;
			d->minor = mi;
			d->sectors = sectors;
			return true;
		}
	}
	*err = "the daemon has no disk " + arg;
	return false;
}

// A new folder for one run's backing file and nodes under $TMPDIR (else /tmp), named
// `prefix`.XXXXXX, removed with everything in it when the record goes.
struct WorkDir {
	std::string path; // empty when it could not be made

	explicit WorkDir(const char *prefix)
	{
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
		std::vector<char> name(tmpl.begin(), tmpl.end());
		name.push_back(0);
		if (mkdtemp(name.data()))
			path = name.data();
	}
	~WorkDir()
	{
		std::error_code ec;
		if (!path.empty())
			fs::remove_all(path, ec);
	}
};

// What every agent run does first on its open control handle: GetVersion, then
// SetDefaultRequestFn with the distance of blk_mq_make_request from printk in the daemon's
// symbol table.
bool greet(Control &ctl, std::string *err)
{
	struct version_info v;
	SysRet r = ctl.get_version(&v);
	if (!r.ok()) {
		*err = "GetVersion answered " + r.text();
		return false;
	}
	FILE *ks = vyk_fopen("/proc/kallsyms", "r");
	if (!ks) {
		*err = "the daemon's symbol table: " + err_text(errno);
		return false;
	}
	unsigned long fn = 0, base = 0, addr;
	char type, name[256];
	while (fscanf(ks, "%lx %c %255s%*[^\n]", &addr, &type, name) == 3) {
		if (!strcmp(name, "blk_mq_make_request"))
			fn = addr;
		else if (!strcmp(name, "printk"))
			base = addr;
	}
	fclose(ks);
	if (!fn || !base) {
		*err = "the symbol table lacks blk_mq_make_request or printk";
		return false;
	}
	r = ctl.set_default_request_fn(fn - base);
	if (!r.ok()) {
		*err = "SetDefaultRequestFn answered " + r.text();
		return false;
	}
	return true;
}

// A thread lent to a session: RunIOThread with the backing file and a buffer of this
// process's memory, until the session stops.
struct LentThread {
	std::vector<char> buf = std::vector<char>((size_t)kIoBufferBlocks * kBlockSize);
	struct zt_thread_info ti = {};
	SysRet ret;
	std::atomic<bool> done{false};
	std::thread thread;

	void start(Control &ctl, int session, int backing_fd)
	{
		ti = lent_thread_info(1, session, backing_fd, buf.data(), buf.size());
		thread = std::thread([this, &ctl] {
			ret = ctl.run_io_thread(&ti);
			done = true;
		});
	}
};

// Stops the session of `ssr` and takes its lent thread home. The driver refuses a stop
// while the snapshot device is open (a reader, a mount): the stop is tried again each
// second, `waiting` told once, until it succeeds or `give_up` says so. Not stopped, the
// thread still serves the session and cannot be joined: *left is set, and the caller must
// leave the process at once (_exit). The session is left running, its thread served by the
// daemon, until an agent stops it or the daemon stops.
SysRet stop_session(Control &ctl, struct snap_shot_request *ssr, LentThread &lent, bool *left,
		    const std::function<bool()> &give_up, const std::function<void(const SysRet &)> &waiting)
{
	*left = false;
	SysRet s = ctl.stop(ssr);
	bool told = false;
	while (!s.ok() && !give_up()) {
		if (!told && waiting)
			waiting(s);
		told = true;
		std::this_thread::sleep_for(std::chrono::seconds(1));
		s = ctl.stop(ssr);
	}
	if (!s.ok()) {
		// A session whose thread never came is stopped by this (its RunIOThread, if it was
		// still on its way, then returns); one with its thread serving is not.
		ctl.no_thread_shutdown(ssr);
		for (int i = 0; i < 200 && !lent.done; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (!lent.done) {
			*left = true;
			return s;
		}
	}
	lent.thread.join();
	return s;
}

long daemon_pid()
{
	std::vector<char> out(1 << 16);
	if (vyk_status(1, out.data(), out.size()))
		return -1;
	try {
		return json::parse(out.data()).value("pid", -1L);
	} catch (const std::exception &) {
		return -1;
	}
}

// When the process pid started (clock ticks after boot), 0 if unknown: with the pid it
// tells one daemon from a later one that got the same pid.
unsigned long long process_start(long pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	size_t at = stat.rfind(')');
	if (at == std::string::npos)
		return 0;
	std::istringstream rest(stat.substr(at + 2));
	std::string field;
	for (int i = 3; i <= 22 && rest >> field; i++)
		if (i == 22)
			return strtoull(field.c_str(), nullptr, 10);
	return 0;
}

// The spool of change records in the runtime folder, held under its lock for a whole run.
class Spool {
public:
	~Spool()
	{
		for (auto &f : files_)
			if (f.second >= 0)
				::close(f.second);
		if (lock_fd_ >= 0)
			::close(lock_fd_);
	}

	bool open(std::string *err)
	{
		dir_ = std::string(vyk_runtime_dir()) + "/backup";
		std::error_code ec;
		fs::create_directories(dir_, ec);
		if (ec) {
			*err = "creating " + dir_ + ": " + ec.message();
			return false;
		}
		lock_fd_ = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX)) {
			*err = "locking " + dir_ + "/lock: " + err_text(errno);
			return false;
		}
		pid_ = daemon_pid();
		if (pid_ < 0) {
			*err = "asking the daemon for its status: " + err_text(errno);
			return false;
		}
		start_ = process_start(pid_);
		json st;
		std::string ignored;
		if (read_json(dir_ + "/state.json", &st, &ignored) && st.value("daemon_pid", -1L) == pid_ &&
		    st.value("daemon_start", 0ull) == start_) {
			losses_ = st.value("losses", 0ull);
		} else {
			// A spool of another daemon: its records are of a driver that is gone.
			for (auto &e : fs::directory_iterator(dir_, ec))
				if (e.path().filename().string().rfind("records-", 0) == 0)
					fs::remove(e.path(), ec);
			if (!save_state(err))
				return false;
		}
		return control_node(err);
	}

	const std::string &dir() const { return dir_; }
	const std::string &node() const { return node_; }
	long pid() const { return pid_; }
	unsigned long long start() const { return start_; }
	uint64_t losses() const { return losses_; }

	// Appends the records fetched; a reply with tracking 0 counts a loss.
	bool add(const struct change_record_usr_v2 *r, long n, bool tracking, std::string *err)
	{
		for (long i = 0; i < n; i++) {
			int fd = file(r[i].major, r[i].minor, err);
			if (fd < 0 || write(fd, &r[i], sizeof(r[i])) != (ssize_t)sizeof(r[i])) {
				if (fd >= 0)
					*err = "writing the record spool: " + err_text(errno);
				return false;
			}
		}
		if (!tracking) {
			losses_++;
			return save_state(err);
		}
		return true;
	}

	// Records of the device in the spool.
	uint64_t count(const Device &d, std::string *err)
	{
		int fd = file(d.major, d.minor, err);
		struct stat st;
		if (fd < 0 || fstat(fd, &st))
			return 0;
		return (uint64_t)st.st_size / sizeof(struct change_record_usr_v2);
	}

	bool records(const Device &d, uint64_t from, uint64_t to, std::vector<struct change_record_usr_v2> *out,
		     std::string *err)
	{
		int fd = file(d.major, d.minor, err);
		if (fd < 0)
			return false;
		out->resize(to > from ? to - from : 0);
		size_t bytes = out->size() * sizeof(struct change_record_usr_v2);
		if (bytes && pread(fd, out->data(), bytes, (off_t)(from * sizeof(struct change_record_usr_v2))) !=
				     (ssize_t)bytes) {
			*err = "reading the record spool: " + err_text(errno);
			return false;
		}
		return true;
	}

private:
	bool save_state(std::string *err)
	{
		return write_json(dir_ + "/state.json", {{"daemon_pid", pid_}, {"daemon_start", start_}, {"losses", losses_}},
				  err);
	}

	// The control device's node that every run and the holder open.
	bool control_node(std::string *err)
	{
		node_ = dir_ + "/vykdriver";
		struct stat st;
		if (stat(node_.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(kControlMajorNr, 0))
			return true;
		unlink(node_.c_str());
		if (mknod(node_.c_str(), S_IFCHR | 0600, makedev(kControlMajorNr, 0))) {
			*err = "making the control node " + node_ + ": " + err_text(errno) + " (mknod needs root)";
			return false;
		}
		return true;
	}

	int file(unsigned long long ma, unsigned long long mi, std::string *err)
	{
		auto key = std::make_pair(ma, mi);
		auto it = files_.find(key);
		if (it != files_.end())
			return it->second;
		std::string path = dir_ + "/records-" + std::to_string(ma) + "-" + std::to_string(mi);
		int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
		if (fd < 0)
			*err = "opening " + path + ": " + err_text(errno);
		else
			files_[key] = fd;
		return fd;
	}

	std::string dir_, node_;
	int lock_fd_ = -1;
	long pid_ = -1;
	unsigned long long start_ = 0;
	uint64_t losses_ = 0;
	std::map<std::pair<unsigned long long, unsigned long long>, int> files_;
};

// Is pid the record holder?
bool is_holder(long pid)
{
	if (pid <= 0 || kill((pid_t)pid, 0))
		return false;
	std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
	std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	return cmd.find(std::string("backup\0hold\0", 12)) != std::string::npos;
}

// Starts the holder unless one runs; returns once it holds its handle.
bool ensure_holder(const Spool &sp, std::string *err)
{
	std::string pidfile = sp.dir() + "/holder.pid";
	long pid = 0;
	std::ifstream(pidfile) >> pid;
	if (is_holder(pid))
		return true;
	int p[2];
	if (pipe2(p, O_CLOEXEC)) {
		*err = "pipe: " + err_text(errno);
		return false;
	}
	std::string fdarg = std::to_string(p[1]);
	pid_t child = fork();
	if (child < 0) {
		*err = "fork: " + err_text(errno);
		return false;
	}
	if (child == 0) {
		// The holder: a process of its own, parted from the terminal.
		setsid();
		if (fork() > 0)
			_exit(0);
		int null = ::open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(p[1], 2); // until it is ready, its errors reach the starter
		fcntl(p[1], F_SETFD, 0);
		execl("/proc/self/exe", "vyk", "backup", "hold", "--ready-fd", fdarg.c_str(), (char *)nullptr);
		_exit(127);
	}
	::close(p[1]);
	int st;
	waitpid(child, &st, 0);
	std::string said;
	char buf[256];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof(buf))) > 0)
		said.append(buf, (size_t)n);
	::close(p[0]);
	if (said.rfind("ready ", 0) != 0) {
		*err = "the record holder did not start: " + said;
		return false;
	}
	return true;
}

struct Run {
	BackupOptions o;
	bool incremental = false;
	std::ostream *out = &std::cout;
	std::ostringstream quiet;
	Device dev;
	Spool spool;
	Control ctl{kDaemonCalls};
	std::string work;
	json meta;
	std::string fallback; // why an incremental took a full backup
	json base_meta;

	int fail(const std::string &what)
	{
		if (o.json)
			std::cout << json{{"ok", false}, {"error", what}}.dump(2) << "\n";
		else
			std::cerr << "vyk backup: " << what << "\n";
		return 1;
	}

	// Takes every queued record into the spool.
	bool take(std::string *err)
	{
		std::vector<struct change_record_usr_v2> buf(kFetchBatch);
		std::string e;
		bool ok = take_queued([&](int size, int *inqueue) -> long {
			struct change_recrod_request_v2 req = {};
			req.size = size;
			req.cru = buf.data();
			SysRet r = ctl.get_changed_records_v2(&req);
			if (r.ret < 0) {
				e = "GetChangedRecordsV2 answered " + r.text();
				return -1;
			}
			long n = std::min<long>(r.ret, size);
			*inqueue = req.inqueue;
			if (!spool.add(buf.data(), n, req.tracking != 0, &e))
				return -1;
			return n;
		});
		if (!ok)
			*err = e;
		return ok;
	}

	int run();
};

int Run::run()
{
	if (o.json)
		out = &quiet;
	std::string err;
	if (!find_device(o.device, &dev, &err))
		return fail(err);
	uint64_t device_bytes = dev.sectors << 9;
	if (incremental) {
		if (!read_json(meta_path(o.base), &base_meta, &err))
			return fail("the base's metadata: " + err);
		if (base_meta.value("format", "") != "vyk-backup")
			return fail(meta_path(o.base) + " is not the metadata of a backup");
	}
	if (!spool.open(&err))
		return fail(err);
	SysRet r = ctl.open(spool.node().c_str());
	if (r.ret < 0)
		return fail("opening the control device through the daemon: " + err_text(r.err));
	if (!greet(ctl, &err))
		return fail(err);

	// Every record queued so far goes to the spool; the position for the next backup.
	if (!take(&err))
		return fail(err);
	uint64_t position = spool.count(dev, &err), losses = spool.losses();

	WorkDir wd("vyk-backup");
	if (wd.path.empty())
		return fail("creating a work folder: " + err_text(errno));
	work = wd.path;

	std::string backing = work + "/backing";
	int backing_fd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (backing_fd < 0)
		return fail("creating " + backing + ": " + err_text(errno));
	struct snap_shot_request ssr;
	fill_start_request(&ssr, dev.major, dev.minor, dev.name, "/dev/" + dev.name, backing, work);
	*out << "vyk backup " << (incremental ? "incremental" : "full") << " of " << dev.name << " (" << dev.major
	     << ":" << dev.minor << ", " << human_bytes((double)device_bytes) << ")\n";
	r = ctl.start(&ssr);
	if (!r.ok() || !(ssr.mode & SESSION_STARTED)) {
		::close(backing_fd);
		return fail("StartVyk2 answered " + r.text());
	}
	int id = ssr.id;
	LentThread lent;
	lent.start(ctl, id, backing_fd);
	bool stopped = false;
	auto stop = [&]() -> SysRet {
		// A reader of the snapshot device holds the stop off; after a minute the session
		// is left running.
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		bool left;
		SysRet s = stop_session(
			ctl, &ssr, lent, &left, [&] { return std::chrono::steady_clock::now() > until; },
			[&](const SysRet &e) {
				std::cerr << "vyk backup: StopVyk answered " << e.text()
					  << ": the snapshot is in use; trying again for a minute\n";
			});
		if (left) {
			std::cerr << "vyk backup: session vyk" << id
				  << " could not be stopped and is left running (the daemon's stop ends it)\n";
			_exit(1); // the work folder stays: the running session's backing file is in it
		}
		stopped = true;
		::close(backing_fd);
		return s;
	};
	auto abort_with = [&](const std::string &what) {
		if (!stopped)
			stop();
		return fail(what);
	};
	r = ctl.thread_wait_timeout(&ssr);
	if (!r.ok())
		return abort_with("ThreadWaitTimeout answered " + r.text());
	double freeze = start_freeze_seconds(ssr);
	double frozen = start_frozen_seconds(ssr);
	*out << "  session vyk" << id << ": snapshot at " << time_text(ssr.time) << ", file system frozen for "
	     << std::fixed << std::setprecision(2) << frozen * 1e3 << std::defaultfloat << " ms\n";

	// Every write before the snapshot has its record queued by now.
	if (!take(&err))
		return abort_with(err);
	uint64_t after_start = spool.count(dev, &err);
	std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, dev.sectors}};
	std::vector<struct change_record_usr_v2> recs;
	if (incremental) {
		const json &bp = base_meta["position"];
		const json &bd = base_meta["device"];
		if (bd.value("major", 0u) != dev.major || bd.value("minor", 0u) != dev.minor ||
		    bd.value("bytes", 0ull) != device_bytes)
			fallback = "the base is a backup of another device";
		else if (bp.value("daemon_pid", -1L) != spool.pid() || bp.value("daemon_start", 0ull) != spool.start())
			fallback = "the base was taken under another daemon, whose change records are gone";
		else if (bp.value("losses", 0ull) != spool.losses())
			fallback = "change tracking reported records lost (tracking 0) since the base";
		else if (bp.value("records", 0ull) > after_start)
			fallback = "the record spool lacks records since the base";
		else if (!spool.records(dev, bp.value("records", 0ull), after_start, &recs, &err))
			fallback = err;
		if (fallback.empty()) {
			ranges = merge_ranges(recs, dev.sectors);
			uint64_t sectors = 0;
			for (auto &rg : ranges)
				sectors += rg.second;
			*out << "  " << recs.size() << " change records since the base name " << sectors << " sectors\n";
		} else {
			*out << "  " << fallback << ": taking a full backup\n";
		}
	}
	bool delta = incremental && fallback.empty();

	// The snapshot device's node, made here as any agent makes it.
	std::string node = work + "/vyk" + std::to_string(id);
	if (mknod(node.c_str(), S_IFBLK | 0600, makedev(kSnapshotMajor, (unsigned int)id)))
		return abort_with("making " + node + ": " + err_text(errno));
	std::string part = o.out + ".part";
	int img = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (img < 0)
		return abort_with("creating " + part + ": " + err_text(errno));
	uint64_t total = 0, extents = 0, wpos = sizeof(DeltaHeader);
	for (auto &rg : ranges)
		total += rg.second << 9;
	CopyResult c;
	{
		Progress p(o.json ? nullptr : out, o.tty, "reading vyk" + std::to_string(id), total);
		c = copy_ranges(ctl.calls(), node, ranges, &p, [&](uint64_t pos, const char *data, size_t n) {
			if (!delta) {
				if (pwrite(img, data, n, (off_t)pos) != (ssize_t)n)
					return "writing " + part + ": " + err_text(errno);
				return std::string();
			}
			uint64_t ext[2] = {pos >> 9, n >> 9};
			if (pwrite(img, ext, sizeof(ext), (off_t)wpos) != (ssize_t)sizeof(ext) ||
			    pwrite(img, data, n, (off_t)(wpos + sizeof(ext))) != (ssize_t)n)
				return "writing " + part + ": " + err_text(errno);
			wpos += sizeof(ext) + n;
			extents++;
			return std::string();
		});
		p.finish(c.bytes);
	}
	bool written = c.error.empty();
	if (written && delta) {
		DeltaHeader h = {};
		memcpy(h.magic, kDeltaMagic, sizeof(h.magic));
		h.version = kDeltaVersion;
		h.block_size = kBlockSize;
		h.device_bytes = device_bytes;
		h.extents = extents;
		written = pwrite(img, &h, sizeof(h), 0) == (ssize_t)sizeof(h);
	} else if (written) {
		written = ftruncate(img, (off_t)device_bytes) == 0;
	}
	written = written && fsync(img) == 0;
	::close(img);
	if (!c.error.empty() || !written) {
		unlink(part.c_str());
		return abort_with(c.error.empty() ? "writing " + part + ": " + err_text(errno) : c.error);
	}
	std::string serr;
	r = ctl.get_session_error(id, &serr);
	if (r.ok() && !serr.empty()) {
		unlink(part.c_str());
		return abort_with("session vyk" + std::to_string(id) + " failed: " + serr);
	}
	struct stat bst;
	uint64_t backing_bytes = fstat(backing_fd, &bst) == 0 ? (uint64_t)bst.st_size : 0;
	r = stop();
	unlink(node.c_str());
	if (!r.ok()) {
		unlink(part.c_str());
		return fail("StopVyk answered " + r.text());
	}
	if (lent.ret.ret != 0) {
		unlink(part.c_str());
		return fail("RunIOThread answered " + lent.ret.text());
	}
	// The writes while the snapshot was held: each had its block copied out first.
	if (!take(&err))
		return fail(err);
	std::vector<struct change_record_usr_v2> during;
	std::set<uint64_t> copied;
	if (spool.records(dev, after_start, spool.count(dev, &err), &during, &err))
		for (auto &rc : during)
			for (uint64_t b = rc.start_sector / 8; rc.num_sectors && b <= (rc.start_sector + rc.num_sectors - 1) / 8;
			     b++)
				copied.insert(b);
	if (!ensure_holder(spool, &err)) {
		unlink(part.c_str());
		return fail(err);
	}
	if (rename(part.c_str(), o.out.c_str())) {
		unlink(part.c_str());
		return fail("renaming " + part + ": " + err_text(errno));
	}

	// An id of this backup, which the backups built on it name.
	char idbuf[64];
	snprintf(idbuf, sizeof(idbuf), "%lx-%x-%lx", ssr.time, (unsigned int)getpid(),
		 (unsigned long)std::chrono::steady_clock::now().time_since_epoch().count());
	meta = {{"format", "vyk-backup"},
		{"version", 1},
		{"id", idbuf},
		{"kind", delta ? "incremental" : "full"},
		{"file", fs::path(o.out).filename().string()},
		{"device", {{"name", dev.name}, {"major", dev.major}, {"minor", dev.minor}, {"bytes", device_bytes}}},
		{"block_size", kBlockSize},
		{"session", id},
		{"time", ssr.time},
		{"time_text", time_text(ssr.time)},
		{"freeze_seconds", freeze},
		{"frozen_seconds", frozen},
		{"blocks_copied_out", copied.size()},
		{"backing_file_bytes", backing_bytes},
		{"bytes_read", c.bytes},
		{"read_seconds", c.seconds},
		{"records", recs.size()},
		{"records_while_held", during.size()},
		{"extents", extents},
		{"position",
		 {{"daemon_pid", spool.pid()}, {"daemon_start", spool.start()}, {"records", position}, {"losses", losses}}}};
	if (delta)
		meta["base"] = {{"id", base_meta.value("id", "")}, {"file", fs::absolute(base_file(o.base)).string()}};
	if (!fallback.empty())
		meta["fell_back"] = fallback;
	if (!write_json(meta_path(o.out), meta, &err))
		return fail(err);
	if (o.json) {
		json j = meta;
		j["ok"] = true;
		j["metadata"] = meta_path(o.out);
		std::cout << j.dump(2) << "\n";
	} else {
		*out << "  " << (delta ? "delta " : "image ") << o.out << ": " << human_bytes((double)c.bytes) << " read in "
		     << std::fixed << std::setprecision(2) << c.seconds << std::defaultfloat << " s; " << copied.size() << " blocks copied out; metadata " << meta_path(o.out)
		     << "\n";
	}
	return 0;
}

} // namespace

int backup_full(const BackupOptions &o)
{
	Run r;
	r.o = o;
	return r.run();
}

int backup_incremental(const BackupOptions &o)
{
	Run r;
	r.o = o;
	r.incremental = true;
	return r.run();
}

int backup_apply(const std::string &delta, const std::string &out, const std::string &base_arg, bool json_out)
{
	auto fail = [&](const std::string &what) {
		if (json_out)
			std::cout << json{{"ok", false}, {"error", what}}.dump(2) << "\n";
		else
			std::cerr << "vyk backup apply: " << what << "\n";
		return 1;
	};
	json dm, bm;
	std::string err;
	if (!read_json(meta_path(delta), &dm, &err))
		return fail("the delta's metadata: " + err);
	std::string base;
	bool is_delta = dm.value("kind", "") == "incremental";
	if (is_delta) {
		base = base_arg.empty() ? dm["base"].value("file", "") : base_arg;
		if (!read_json(meta_path(base), &bm, &err))
			return fail("the base's metadata: " + err);
		if (bm.value("kind", "") != "full")
			return fail(base + " is a delta: apply it to its own base first");
		if (bm.value("id", "") != dm["base"].value("id", ""))
			return fail(base + " is not the backup that " + delta + " was taken against");
	} else {
		base = delta; // a full backup: its copy is the image
	}
	std::string part = out + ".part";
	std::error_code ec;
	fs::copy_file(base, part, fs::copy_options::overwrite_existing, ec);
	if (ec)
		return fail("copying " + base + ": " + ec.message());
	uint64_t applied = 0, sectors = 0;
	if (is_delta) {
		uint64_t device_bytes = dm["device"].value("bytes", 0ull);
		int in = ::open(delta.c_str(), O_RDONLY | O_CLOEXEC);
		int img = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
		struct stat st;
		DeltaHeader h;
		std::string bad;
		if (in < 0 || img < 0 || fstat(in, &st))
			bad = "opening " + delta + " or " + part + ": " + err_text(errno);
		else if (pread(in, &h, sizeof(h), 0) != (ssize_t)sizeof(h) || memcmp(h.magic, kDeltaMagic, 8) ||
			 h.version != kDeltaVersion)
			bad = delta + " is not a delta file of version " + std::to_string(kDeltaVersion);
		else if (h.device_bytes != device_bytes || fs::file_size(base, ec) != device_bytes)
			bad = delta + " and its base are not of one device size";
		uint64_t pos = sizeof(h), next = 0;
		std::vector<char> buf;
		for (uint64_t i = 0; bad.empty() && i < h.extents; i++) {
			uint64_t ext[2];
			if (pread(in, ext, sizeof(ext), (off_t)pos) != (ssize_t)sizeof(ext)) {
				bad = delta + " ends within its extents";
				break;
			}
			uint64_t n = ext[1] << 9;
			if (ext[0] < next || ext[1] == 0 || ext[1] > device_bytes >> 9 || ext[0] > (device_bytes >> 9) - ext[1] ||
			    pos + sizeof(ext) + n > (uint64_t)st.st_size) {
				bad = delta + ": extent " + std::to_string(i) + " lies outside the device or the file";
				break;
			}
			buf.resize(n);
			if (pread(in, buf.data(), n, (off_t)(pos + sizeof(ext))) != (ssize_t)n ||
			    pwrite(img, buf.data(), n, (off_t)(ext[0] << 9)) != (ssize_t)n) {
				bad = "copying an extent: " + err_text(errno);
				break;
			}
			next = ext[0] + ext[1];
			pos += sizeof(ext) + n;
			applied++;
			sectors += ext[1];
		}
		if (bad.empty() && pos != (uint64_t)st.st_size)
			bad = delta + " has bytes after its last extent";
		if (bad.empty() && fsync(img))
			bad = "writing " + part + ": " + err_text(errno);
		if (in >= 0)
			::close(in);
		if (img >= 0)
			::close(img);
		if (!bad.empty()) {
			unlink(part.c_str());
			return fail(bad);
		}
	}
	if (rename(part.c_str(), out.c_str())) {
		unlink(part.c_str());
		return fail("renaming " + part + ": " + err_text(errno));
	}
	// The image stands for the delta's snapshot: the next incremental may build on it.
	json m = dm;
	m["kind"] = "full";
	m["file"] = fs::path(out).filename().string();
	m["applied"] = {{"delta", fs::absolute(delta).string()}, {"base", fs::absolute(base).string()}};
	m.erase("base");
	if (!write_json(meta_path(out), m, &err))
		return fail(err);
	if (json_out) {
		json j = m;
		j["ok"] = true;
		j["extents_applied"] = applied;
		j["sectors_applied"] = sectors;
		std::cout << j.dump(2) << "\n";
	} else {
		std::cout << out << ": " << base << " with " << applied << " extents (" << sectors << " sectors) of "
			  << delta << "\n";
	}
	return 0;
}

int backup_list(const std::string &dir, bool json_out)
{
	std::vector<json> found;
	std::error_code ec;
	for (auto &e : fs::directory_iterator(dir, ec)) {
		if (e.path().extension() != ".json")
			continue;
		json m;
		std::string err;
		if (read_json(e.path().string(), &m, &err) && m.is_object() && m.value("format", "") == "vyk-backup") {
			m["metadata"] = e.path().string();
			found.push_back(m);
		}
	}
	if (ec) {
		std::cerr << "vyk backup list: " << dir << ": " << ec.message() << "\n";
		return 1;
	}
	std::sort(found.begin(), found.end(), [](const json &a, const json &b) {
		return std::make_pair(a.value("time", 0ul), a.value("file", "")) <
		       std::make_pair(b.value("time", 0ul), b.value("file", ""));
	});
	if (json_out) {
		std::cout << json(found).dump(2) << "\n";
		return 0;
	}
	printf("%-24s %-12s %-8s %-21s %10s %8s %10s %s\n", "file", "kind", "device", "snapshot", "frozen ms", "records",
	       "read", "base");
	for (auto &m : found) {
		std::string base = m.contains("base") ? fs::path(m["base"].value("file", "")).filename().string()
						      : m.contains("fell_back") ? "(fell back to full)" : "";
		printf("%-24s %-12s %-8s %-21s %10.2f %8llu %10s %s\n", m.value("file", "").c_str(),
		       m.value("kind", "").c_str(), m["device"].value("name", "").c_str(), m.value("time_text", "").c_str(),
		       m.value("frozen_seconds", 0.0) * 1e3, (unsigned long long)m.value("records", 0ull),
		       human_bytes((double)m.value("bytes_read", 0ull)).c_str(), base.c_str());
	}
	return 0;
}

namespace {
std::atomic<bool> hold_stop{false};
void on_hold_signal(int) { hold_stop = true; }
} // namespace

int backup_hold(int ready_fd)
{
	std::string err;
	std::string dir = std::string(vyk_runtime_dir()) + "/backup";
	Control ctl(kDaemonCalls);
	SysRet r = ctl.open((dir + "/vykdriver").c_str());
	if (r.ret < 0) {
		dprintf(ready_fd >= 0 ? ready_fd : 2, "opening the control device: %s\n", strerror(r.err));
		return 1;
	}
	{
		std::ofstream(dir + "/holder.pid") << getpid() << "\n";
	}
	signal(SIGTERM, on_hold_signal);
	signal(SIGINT, on_hold_signal);
	if (ready_fd >= 0) {
		dprintf(ready_fd, "ready %d\n", (int)getpid());
		::close(ready_fd);
		int null = ::open("/dev/null", O_WRONLY);
		dup2(null, 2);
	}
	// Asks the daemon now and then whether it still serves; gone, the handle is too.
	while (!hold_stop) {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		int count;
		SysRet q = ctl.get_list_count(&count);
		if (q.ret < 0 && q.err != EINTR)
			break;
	}
	ctl.close();
	return 0;
}

} // namespace vyk

namespace vyk {

namespace {
std::atomic<bool> snapshot_stop{false};
void on_snapshot_signal(int) { snapshot_stop = true; }
} // namespace

int snapshot_hold(const SnapshotOptions &o)
{
	auto say = [&](const json &j) {
		std::cout << j.dump() << std::endl; // one line each, flushed: a script waits for it
	};
	auto fail = [&](const std::string &what) {
		if (o.json)
			say(json{{"ok", false}, {"error", what}});
		else
			std::cerr << "vyk snapshot: " << what << "\n";
		return 1;
	};
	std::string err;
	Device dev;
	if (!find_device(o.device, &dev, &err))
		return fail(err);

	WorkDir wd("vyk-snapshot");
	if (wd.path.empty())
		return fail("creating a work folder: " + err_text(errno));
	const std::string &work = wd.path;
	std::string node = work + "/vykdriver";
	if (mknod(node.c_str(), S_IFCHR | 0600, makedev(kControlMajorNr, 0)))
		return fail("making " + node + ": " + err_text(errno));
	Control ctl(kDaemonCalls);
	SysRet r = ctl.open(node.c_str());
	if (r.ret < 0)
		return fail("opening the control device through the daemon: " + err_text(r.err));
	if (!greet(ctl, &err))
		return fail(err);

	// A backing file named by the user is made new (an existing file is never overwritten)
	// and removed at the stop, as the default one in the work folder is.
	std::string backing = o.backing.empty() ? work + "/backing" : fs::absolute(o.backing).string();
	int backing_fd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (backing_fd < 0)
		return fail("creating " + backing + ": " + err_text(errno));
	struct RemoveBacking {
		std::string path;
		int fd;
		~RemoveBacking()
		{
			::close(fd);
			unlink(path.c_str());
		}
	} remove_backing{backing, backing_fd};

	struct snap_shot_request ssr;
	fill_start_request(&ssr, dev.major, dev.minor, dev.name, "/dev/" + dev.name, backing,
			   fs::path(backing).parent_path().string());
	ssr.mode &= ~CHANGE_TRACKING;
	// The start's whole duration bounds its frozen window from above at this clock's
	// resolution (the session's own report has the coarse clock's).
	auto t0 = std::chrono::steady_clock::now();
	r = ctl.start(&ssr);
	double start_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	if (!r.ok() || !(ssr.mode & SESSION_STARTED))
		return fail("StartVyk2 answered " + r.text());
	int id = ssr.id;
	LentThread lent;
	lent.start(ctl, id, backing_fd);
	// A reader still holding the snapshot device holds the stop off until it closes; a
	// further signal gives up and leaves the session running.
	auto stop = [&]() -> SysRet {
		snapshot_stop = false;
		bool left;
		SysRet s = stop_session(
			ctl, &ssr, lent, &left, [&] { return snapshot_stop.load(); },
			[&](const SysRet &e) {
				std::cerr << "vyk snapshot: StopVyk answered " << e.text()
					  << ": the snapshot is in use; trying again each second until its users let go"
					  << " (signal again to leave it running)\n";
			});
		if (left) {
			std::cerr << "vyk snapshot: session vyk" << ssr.id
				  << " was not stopped and is left running (the daemon's stop ends it)\n";
			_exit(1); // the work folder stays: the running session's backing file is in it
		}
		return s;
	};
	r = ctl.thread_wait_timeout(&ssr);
	if (!r.ok()) {
		stop();
		return fail("ThreadWaitTimeout answered " + r.text());
	}
	double freeze = start_freeze_seconds(ssr);
	double frozen = start_frozen_seconds(ssr);
	std::string name = "vyk" + std::to_string(id);
	std::string problem_at_start;

	struct sigaction sa = {};
	sa.sa_handler = on_snapshot_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
	if (o.json) {
		say(json{{"ok", true},
			 {"device", {{"name", dev.name}, {"major", dev.major}, {"minor", dev.minor}}},
			 {"snapshot", {{"name", name}, {"major", kSnapshotMajor}, {"minor", id}}},
			 {"session", id},
			 {"time", ssr.time},
			 {"freeze_seconds", freeze},
			 {"frozen_seconds", frozen},
			 {"start_seconds", start_seconds}});
	} else {
		std::cout << name << " (" << kSnapshotMajor << ":" << id << "): snapshot of " << dev.name << " at "
			  << time_text(ssr.time) << ", file system frozen for " << std::fixed << std::setprecision(3)
			  << frozen * 1e3 << std::defaultfloat << " ms; held "
			  << (o.command.empty() ? "until SIGINT or SIGTERM" : "while " + o.command[0] + " runs") << std::endl;
	}
	// The command, when given, runs while the snapshot is held: the snapshot device admits
	// this process's children, so the command and what it starts may open it.
	pid_t child = -1;
	int child_status = 0;
	if (!o.command.empty()) {
		std::vector<char *> argv;
		for (const std::string &a : o.command)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		child = fork();
		if (child == 0) {
			signal(SIGINT, SIG_DFL);
			signal(SIGTERM, SIG_DFL);
			signal(SIGHUP, SIG_DFL);
			execvp(argv[0], argv.data());
			fprintf(stderr, "vyk snapshot: running %s: %s\n", argv[0], strerror(errno));
			_exit(127);
		}
		if (child < 0)
			problem_at_start = "starting " + o.command[0] + ": " + err_text(errno);
	}
	while (!snapshot_stop && !lent.done && problem_at_start.empty()) {
		if (child > 0 && waitpid(child, &child_status, WNOHANG) == child) {
			child = -1;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(child > 0 ? 2 : 20));
	}
	if (child > 0) {
		// Stopped by a signal or a failure while the command runs: it goes first.
		kill(child, SIGTERM);
		waitpid(child, &child_status, 0);
	}

	std::string serr;
	SysRet q = ctl.get_session_error(id, &serr);
	struct stat bst;
	uint64_t backing_bytes = fstat(backing_fd, &bst) == 0 ? (uint64_t)bst.st_size : 0;
	bool lost = lent.done && !snapshot_stop; // the thread came home before we stopped
	r = stop();
	if (!problem_at_start.empty())
		return fail(problem_at_start);
	if (q.ok() && !serr.empty())
		return fail("session " + name + " failed: " + serr);
	if (!r.ok())
		return fail("StopVyk answered " + r.text());
	if (lent.ret.ret != 0)
		return fail("RunIOThread answered " + lent.ret.text());
	if (lost)
		return fail("the session's I/O thread ended before the stop");
	int code = 0;
	if (!o.command.empty())
		code = WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 128 + WTERMSIG(child_status);
	if (o.json)
		say(json{{"ok", true}, {"stopped", name}, {"backing_file_bytes", backing_bytes}, {"command_status", code}});
	else
		std::cout << name << " stopped; its backing file had grown to " << human_bytes((double)backing_bytes)
			  << "\n";
	return code;
}

} // namespace vyk
