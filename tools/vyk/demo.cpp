// The demo's steps: the machine, the agent process with its lent I/O thread and its
// change-record fetcher, the full and the incremental backup, the checks and the report.
#include "demo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "agent.h"
#include "control.h"
#include "machine.h"
#include "progress.h"

#include "platform/host.h"

namespace vyk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned int kBlkGetSize64 = 0x80081272u; // the block devices' size query

double seconds_since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

// A null stream for the quiet (JSON) mode.
struct NullBuf : std::streambuf {
	// Returning the character tells the stream that it was taken, so output is dropped without the
	// stream going into a failed state.
	int overflow(int c) override { return c; }
};

// Takes both conventions in use here, the positive errno of a system call and a negative
// kernel-style result: 5 and -5 give the same text.
std::string errno_text(int err)
{
	return std::string(strerror(err < 0 ? -err : err));
}

// Fetches change records all along in a task of the agent, GetChangedRecordsV2 in a loop.
// cut() lets the agent draw a line: every record queued before the call has been taken
// once it returns.
class Fetcher {
public:
	// buf_ holds kFetchBatch records and the driver writes straight into it, so no fetch may ask
	// for more than that.
	Fetcher(Control *ctl, struct process *proc) : ctl_(ctl), proc_(proc), buf_(kFetchBatch) {}
	~Fetcher() { stop(); }

	void start()
	{
		task_ = host_create_task(proc_, "vyk-fetch", [this] { run(); });
	}

	// The number of records taken, all of those queued before the call among them.
	size_t cut()
	{
		std::unique_lock<std::mutex> g(mu_);
		if (!task_)
			return recs_.size();
		// The request is set under the lock, and the lock is then given up, because the fetching
		// task needs it both to store its records and to see the request. There is one request
		// flag and one result, so only one cut may be under way at a time.
		cut_req_ = true;
		cut_done_ = false;
		g.unlock();
		// The fetching task may be waiting for a full batch to queue up. The unblock ends that
		// wait, so that it comes round its loop and finds the cut request.
		ctl_->unblock_change_records();
		g.lock();
		// exited_ is part of the condition so that a caller does not wait forever for a task that
		// has left its loop. In that case the number of records held is the answer.
		cv_.wait(g, [this] { return cut_done_ || exited_; });
		return cut_done_ ? cut_index_ : recs_.size();
	}

	void stop()
	{
		// A second call finds task_ null and does nothing, which matters because agent_main stops
		// the fetcher and the destructor calls stop() again.
		if (!task_)
			return;
		{
			std::lock_guard<std::mutex> g(mu_);
			// stop_ must be set before the unblock: the woken task then sees it at the top of its
			// loop. The lock is released before the join, since the task takes it on its way out.
			stop_ = true;
		}
		ctl_->unblock_change_records();
		host_join_task(task_);
		task_ = nullptr;
	}

	std::vector<struct change_record_usr_v2> records(size_t from, size_t to)
	{
		std::lock_guard<std::mutex> g(mu_);
		// The range is half open and is clipped to what is held. With 10 records, (4, 20) gives
		// records 4 to 9 and (12, 20) gives none. The result is a copy, so the fetching task may
		// go on appending.
		to = std::min(to, recs_.size());
		from = std::min(from, to);
		return {recs_.begin() + (long)from, recs_.begin() + (long)to};
	}

	// Every reply so far said that change tracking was complete.
	bool tracking() const { return !lost_.load(); }
	std::string error()
	{
		std::lock_guard<std::mutex> g(mu_);
		return error_;
	}

private:
	// One fetch of up to `size` records, appended; ret < 0 on failure.
	long fetch(int size, int *inqueue)
	{
		struct change_recrod_request_v2 req = {};
		req.size = size;
		req.cru = buf_.data();
		SysRet r = ctl_->get_changed_records_v2(&req);
		std::lock_guard<std::mutex> g(mu_);
		if (r.ret < 0) {
			// Only the first failure is kept as the error text. lost_ is never cleared again, so a
			// single failed fetch or a single reply with tracking 0 makes every later tracking()
			// false.
			if (error_.empty())
				error_ = "GetChangedRecordsV2 answered " + r.text();
			lost_ = true;
			return -1;
		}
		// The count is clipped to the size asked for, so the insert cannot run past the part of
		// buf_ that this fetch was allowed to fill.
		long n = std::min<long>(r.ret, size);
		recs_.insert(recs_.end(), buf_.begin(), buf_.begin() + n);
		if (!req.tracking)
			lost_ = true;
		*inqueue = req.inqueue;
		return n;
	}

	void run()
	{
		for (;;) {
			bool cut;
			{
				std::lock_guard<std::mutex> g(mu_);
				if (stop_)
					break;
				cut = cut_req_;
			}
			int inqueue = 0;
			if (!cut) {
				// A fetch that fails at once would otherwise turn this loop into a busy one. The
				// pause also leaves time for stop() to be seen.
				if (fetch(kFetchBatch, &inqueue) < 0)
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
				continue;
			}
			// This fetch starts after the cut was asked for: what it finds queued holds
			// every record queued before.
			take_queued([this](int size, int *q) { return fetch(size, q); });
			{
				std::lock_guard<std::mutex> g(mu_);
				// The index is taken after the queue was drained, so every record queued before
				// the request lies below it. Records that came in during the draining may lie
				// below it too, so a cut can include a little more than was asked for, but not
				// less.
				cut_index_ = recs_.size();
				cut_done_ = true;
				cut_req_ = false;
			}
			cv_.notify_all();
		}
		std::lock_guard<std::mutex> g(mu_);
		exited_ = true;
		cv_.notify_all();
	}

	Control *ctl_;
	struct process *proc_;
	struct task_struct *task_ = nullptr;
	std::vector<struct change_record_usr_v2> buf_; // used by the fetching task only
	std::mutex mu_;                                  // guards what follows
	std::condition_variable cv_;
	bool stop_ = false, cut_req_ = false, cut_done_ = false, exited_ = false;
	size_t cut_index_ = 0;
	std::vector<struct change_record_usr_v2> recs_;
	std::string error_;
	std::atomic<bool> lost_{false};
};

// One snapshot session as the agent holds it.
struct Session {
	// The request that start() filled in. It is kept for the life of the session because the stop
	// passes the same one back to the driver.
	std::unique_ptr<struct snap_shot_request> ssr;
	int id = 0;
	unsigned int gen = 0;            // the freeze of the file system that is the snapshot
	std::string node;                // /dev/vyk<id>
	std::string backing_path;
	int backing_fd = -1;
	char *iobuf = nullptr;
	struct task_struct *io_task = nullptr;
	SysRet io_ret;
	// An index into the fetcher's records: the end of the incremental's range, and the start of
	// the records counted as copied out during the second session.
	size_t cut_after_start = 0;
	bool stopped = false;
};

class Demo {
public:
	Demo(const DemoOptions &o, const DemoFaults &f, DemoReport *r, std::ostream &out)
		: opts_(o), faults_(f), rep_(*r), out_(out)
	{
	}
	int run();

private:
	bool fail(const std::string &what)
	{
		// Keeps the first error, which is nearest to the cause, and drops those that follow from
		// it. The result is always false, so a step can report and leave in one statement.
		if (rep_.error.empty())
			rep_.error = what;
		return false;
	}
	bool fail_cmd(const char *cmd, const SysRet &r);
	bool setup_machine();
	void agent_main();
	bool agent_steps();
	bool start_session(int k, Session &s);
	bool stop_session(Session &s);
	bool wait_for_writes(uint64_t base);
	bool read_ranges(const std::string &node, const std::string &image, bool truncate,
			 const std::vector<std::pair<uint64_t, uint64_t>> &ranges, const std::string &label,
			 BackupReport &b);
	bool full_backup();
	bool incremental_backup();
	void verify();
	void count_copied_out(const Session &s, size_t from, size_t to, BackupReport &b);
	std::vector<struct change_record_usr_v2> device_records(size_t from, size_t to);
	void finish_files();

	const DemoOptions &opts_;
	const DemoFaults &faults_;
	DemoReport &rep_;
	std::ostream &out_;
	Machine m_;
	struct process *proc_ = nullptr;
	Control ctl_;
	// Declared after ctl_ and so destroyed before it: the fetcher holds a pointer to that handle.
	std::unique_ptr<Fetcher> fetcher_;
	Session s1_, s2_;
	// The lower end of the record range for both backups. The full backup counts its changes from
	// here, and the incremental reads everything changed from here on.
	size_t cut_before_start1_ = 0;
	uint64_t device_bytes_ = 0;
};

bool Demo::fail_cmd(const char *cmd, const SysRet &r)
{
	if (kernel_log_has("ioctl command not found"))
		rep_.unsupported = true;
	std::string what = std::string(cmd) + " answered " + r.text();
	std::vector<std::string> errors = kernel_log(3);
	// Shows at most the last five entries: with 8 the loop starts at 3, with 4 it starts at 0. The
	// test comes before the subtraction because size_t cannot go below zero.
	for (size_t i = errors.size() > 5 ? errors.size() - 5 : 0; i < errors.size(); i++)
		what += "\n    kernel: " + errors[i];
	return fail(what);
}

bool Demo::setup_machine()
{
	m_.boot(opts_.verbose ? 6 : -1);
	kernel_log_clear();
	int err = m_.load_driver();
	if (err)
		return fail("loading " + std::string(kModuleName) + ": " + errno_text(err));
	std::string what;
	err = m_.make_disk(rep_.disk_image, opts_.size, opts_.block_size, &what);
	if (err)
		return fail(what + ": " + errno_text(err));
	const DiskLayout &l = m_.layout();
	rep_.device = m_.partition_node();
	// Sectors are 512 bytes, so the shift by 9 turns them into bytes: 2048 sectors are 1048576
	// bytes.
	device_bytes_ = rep_.device_bytes = l.p1_sectors << 9;
	out_ << "  disk " << rep_.disk_image << ": " << human_bytes((double)opts_.size) << ", "
	     << l.name << "1 " << human_bytes((double)(l.p1_sectors << 9)) << " with the file system ("
	     << opts_.block_size << "-byte blocks), " << l.name << "2 " << human_bytes((double)(l.p2_sectors << 9))
	     << "\n";
	Progress p(&out_, opts_.tty, "filling " + m_.partition_name(), m_.fs_blocks(), opts_.block_size);
	err = m_.fill([&p](uint64_t done, uint64_t) { p.update(done); });
	p.finish();
	if (err)
		return fail("filling the file system: " + errno_text(err));
	return true;
}

// The agent's process: its first task does the work and is the owner of the snapshot
// devices it starts, so it is the one that reads them.
void Demo::agent_main()
{
	// Runs the steps, then cleans up in an order that matters. The fetcher stops while the control
	// handle is still open, because stopping it needs an unblock. The unload ends the sessions
	// that are left, so the lent threads return and can be joined. Only then are their backing
	// files closed and their buffers freed, and the handle goes last.
	agent_steps();
	if (fetcher_) {
		// The fetcher's error is reported only when no step failed, and it is read before the
		// stop, so that nothing the stopping itself causes is taken for a failure.
		if (rep_.error.empty() && !fetcher_->error().empty())
			fail(fetcher_->error());
		fetcher_->stop();
	}
	// Sessions left running by a failure end with the unload; their lent threads return.
	if (ctl_.fd() >= 0) {
		SysRet r = ctl_.unload();
		if (!r.ok())
			fail_cmd("Unload", r);
	}
	for (Session *s : {&s1_, &s2_}) {
		if (s->io_task)
			host_join_task(s->io_task);
		s->io_task = nullptr;
		if (s->backing_fd >= 0)
			::close(s->backing_fd);
		s->backing_fd = -1;
		free(s->iobuf);
		s->iobuf = nullptr;
		if (!s->node.empty())
			m_.remove_node(s->node);
	}
	if (ctl_.fd() >= 0)
		ctl_.close();
}

bool Demo::agent_steps()
{
	SysRet r = ctl_.open(kControlNode);
	if (r.ret < 0)
		return fail("opening " + std::string(kControlNode) + ": " + errno_text(r.err));
	struct version_info v;
	r = ctl_.get_version(&v);
	if (!r.ok())
		return fail_cmd("GetVersion", r);
	rep_.driver_version = version_text(v);
	if (v.major != kVersionMajor || v.minor != kVersionMinor || v.maint != kVersionMaint || v.build != kVersionBuild)
		out_ << "  warning: driver version " << rep_.driver_version << ", this agent expects "
		     << kVersionMajor << "." << kVersionMinor << "." << kVersionMaint << " build " << kVersionBuild << "\n";
	unsigned long fn = kernel_symbol("blk_mq_make_request"), base = kernel_symbol("printk");
	if (!fn || !base)
		return fail("the symbol table lacks blk_mq_make_request or printk");
	// The driver is given a distance and not an address: with printk at 0x2000 and the function at
	// 0x5000 it gets 0x3000. Both symbols must therefore have been found.
	r = ctl_.set_default_request_fn(fn - base);
	if (!r.ok())
		return fail_cmd("SetDefaultRequestFn", r);
	out_ << "  driver " << kModuleName << " " << rep_.driver_version << " loaded; " << opts_.writers
	     << " writers at " << opts_.rate << " blocks/s each\n";

	fetcher_ = std::make_unique<Fetcher>(&ctl_, proc_);
	// Must run before the first backup, whose first step is a cut: without a task, cut() would
	// return at once with nothing fetched.
	fetcher_->start();
	if (!full_backup())
		return false;
	if (!incremental_backup())
		return false;
	// The writers run through both backups so that the device changes under the snapshots. They
	// are stopped before the check, and an error of theirs fails the demo even when both backups
	// were taken.
	m_.writers()->stop();
	if (int err = m_.writers()->error())
		return fail("a writer failed: " + errno_text(err));
	verify();
	return rep_.error.empty();
}

bool Demo::start_session(int k, Session &s)
{
	s.ssr = std::make_unique<struct snap_shot_request>();
	struct snap_shot_request *q = s.ssr.get();
	s.backing_path = rep_.work_dir + "/backing" + std::to_string(k);
	fill_start_request(q, m_.layout().major, 1, m_.partition_name(), m_.partition_node(), s.backing_path,
			   rep_.work_dir);

	// The backing file is created, or emptied, before the start. The descriptor stays open for the
	// whole session: the lent thread is given it, and count_copied_out takes the file's size from
	// it.
	s.backing_fd = ::open(s.backing_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (s.backing_fd < 0)
		return fail("creating " + s.backing_path + ": " + errno_text(errno));

	SysRet r = ctl_.start(q);
	// A call that returned 0 is not enough: the session counts as started only when the driver has
	// also set SESSION_STARTED in the request.
	if (!r.ok() || !(q->mode & SESSION_STARTED))
		return fail_cmd("StartVyk2", r);
	s.id = q->id;
	// Read directly after the start, so that the count still names the freeze this snapshot was
	// made at. verify() uses it to look up what the device held then.
	s.gen = m_.freeze_count();

	// Lend a thread, with the backing file and a buffer of this process's memory.
	size_t bufsize = (size_t)kIoBufferBlocks * opts_.block_size;
	s.iobuf = (char *)aligned_alloc(4096, bufsize);
	if (!s.iobuf)
		return fail("no memory for the I/O buffer");
	memset(s.iobuf, 0, bufsize);
	struct zt_thread_info ti = lent_thread_info(k, s.id, s.backing_fd, s.iobuf, bufsize);
	Session *sp = &s;
	Control *ctl = &ctl_;
	// This task outlives the function, so ti is captured by value. The Session is captured by
	// pointer and must stay in place until the task is joined, which holds for s1_ and s2_ as
	// members of Demo.
	s.io_task = host_create_task(proc_, "vyk-io", [sp, ctl, ti] { sp->io_ret = ctl->run_io_thread(&ti); });
	r = ctl_.thread_wait_timeout(q);
	if (!r.ok()) {
		ctl_.no_thread_shutdown(q);
		return fail_cmd("ThreadWaitTimeout", r);
	}
	// Taken once the session stands, so every write recorded before the snapshot is below this
	// index, along with a few made just after it. The incremental reads the sectors of those few
	// as well, from the snapshot, which does no harm.
	s.cut_after_start = fetcher_->cut();
	s.node = m_.make_snapshot_node(s.id);
	out_ << "  session vyk" << s.id << " started: snapshot at ";
	char when[64];
	time_t t = (time_t)q->time;
	struct tm tm;
	gmtime_r(&t, &tm);
	strftime(when, sizeof(when), "%H:%M:%S UTC", &tm);
	char frozen[32];
	snprintf(frozen, sizeof(frozen), "%.2f", start_frozen_seconds(*q) * 1e3);
	out_ << when << ", file system frozen for " << frozen << " ms\n";
	return true;
}

bool Demo::stop_session(Session &s)
{
	SysRet r = ctl_.stop(s.ssr.get());
	// The stop has to come before the join: the lent thread does not return from RunIOThread until
	// the session ends, so joining first would wait forever. io_ret may be read only after the
	// join, since that task writes it.
	if (!r.ok())
		return fail_cmd("StopVyk", r);
	s.stopped = true;
	host_join_task(s.io_task);
	s.io_task = nullptr;
	if (s.io_ret.ret != 0)
		return fail_cmd("RunIOThread", s.io_ret);
	m_.remove_node(s.node);
	out_ << "  session vyk" << s.id << " stopped\n";
	return true;
}

// Waits until the writers have brought writes to the device since `base`, so the
// snapshot is read while the live device moves away from it (at most 30 seconds; the
// writers sync every 20 ms, so this is a matter of milliseconds unless they fail).
bool Demo::wait_for_writes(uint64_t base)
{
	if (opts_.writers <= 0 || opts_.rate <= 0)
		return true;
	auto until = Clock::now() + std::chrono::seconds(30);
	// Running out of time or a writer's error also ends the wait, and the result is true all the
	// same: agent_steps asks for the writers' error later.
	while (m_.writers()->synced() <= base && !m_.writers()->error() && Clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	return true;
}

bool Demo::read_ranges(const std::string &node, const std::string &image, bool truncate,
		       const std::vector<std::pair<uint64_t, uint64_t>> &ranges, const std::string &label,
		       BackupReport &b)
{
	// Without truncate the file keeps its contents, so the ranges overwrite just their own places
	// in the copied full image. With it, the image is built from nothing.
	int img = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
	if (img < 0)
		return fail("creating " + image + ": " + errno_text(errno));
	uint64_t total = 0;
	for (auto &r : ranges)
		total += r.second << 9;
	Progress p(&out_, opts_.tty, label, total);
	// The callback writes each piece at the position it was handed and answers with an error text.
	// An empty text means success, and a short write counts as a failure.
	CopyResult c = copy_ranges(ctl_.calls(), node, ranges, &p, [&](uint64_t pos, const char *data, size_t n) {
		if (pwrite(img, data, n, (off_t)pos) != (ssize_t)n)
			return "writing " + image + ": " + errno_text(errno);
		return std::string();
	});
	bool ok = c.error.empty() || fail(c.error);
	if (ok && truncate && ftruncate(img, (off_t)device_bytes_))
		ok = fail("sizing " + image + ": " + errno_text(errno));
	p.finish(c.bytes);
	b.read_seconds = c.seconds;
	b.bytes_read = c.bytes;
	::close(img);
	return ok;
}

std::vector<struct change_record_usr_v2> Demo::device_records(size_t from, size_t to)
{
	// Keeps the records of partition 1 of the demo disk, the one being backed up. Records of zero
	// sectors are dropped here, so the last-sector sum in count_copied_out cannot fall below its
	// start sector.
	std::vector<struct change_record_usr_v2> all = fetcher_->records(from, to), mine;
	for (auto &r : all)
		if (r.major == m_.layout().major && r.minor == 1 && r.num_sectors)
			mine.push_back(r);
	return mine;
}

// The blocks written to the device while the snapshot was held, from the records between
// `from` and `to`: each was copied out to the backing file before its first write passed.
void Demo::count_copied_out(const Session &s, size_t from, size_t to, BackupReport &b)
{
	std::set<uint64_t> blocks;
	// A record may touch blocks only in part, and each of them counts. With 4096-byte blocks spb
	// is 8, and 4 sectors from sector 6 end at sector 9, which gives blocks 0 and 1. The set
	// counts a block once however often it was written.
	unsigned int spb = opts_.block_size / 512;
	for (auto &r : device_records(from, to))
		for (uint64_t blk = r.start_sector / spb; blk <= (r.start_sector + r.num_sectors - 1) / spb; blk++)
			blocks.insert(blk);
	b.blocks_copied_out = blocks.size();
	struct stat st;
	if (fstat(s.backing_fd, &st) == 0)
		b.backing_file_bytes = (uint64_t)st.st_size;
}

bool Demo::full_backup()
{
	out_ << "full backup\n";
	BackupReport &b = rep_.backups[0];
	// Drawn before the snapshot is taken, so no write made after it can be missing from the range
	// that the incremental reads.
	cut_before_start1_ = fetcher_->cut();
	if (!start_session(1, s1_))
		return false;
	b.session = s1_.id;
	b.snapshot_time = s1_.ssr->time;
	b.freeze_seconds = start_freeze_seconds(*s1_.ssr);
	b.frozen_seconds = start_frozen_seconds(*s1_.ssr);
	b.backing_file = s1_.backing_path;
	wait_for_writes(m_.writers()->synced());

	// The fault reads the live partition in place of the snapshot while the writers are busy,
	// which gives the check an image that need not match. The label still names the session, its
	// substr(5) dropping "/dev/".
	std::string node = faults_.read_live_device ? m_.partition_node() : s1_.node;
	if (!read_ranges(node, b.image, true, {{0, device_bytes_ >> 9}}, "reading " + s1_.node.substr(5), b))
		return false;
	std::string err;
	// Asked while the session still runs, after the last read, so that a failure during the
	// reading is seen before the image counts as taken. If the query itself fails, the backup goes
	// on.
	SysRet r = ctl_.get_session_error(s1_.id, &err);
	if (r.ok() && !err.empty())
		return fail("session vyk" + std::to_string(s1_.id) + " failed: " + err);
	b.taken = true;
	if (!stop_session(s1_))
		return false;
	// This cut follows the stop, so the records of all writes made while the snapshot was held are
	// in the range.
	size_t cut = fetcher_->cut();
	// Change tracking begins with this session: every record since is of its time.
	count_copied_out(s1_, cut_before_start1_, cut, b);
	auto recs = device_records(cut_before_start1_, cut);
	b.change_records = recs.size();
	// Merged first, so that sectors written several times count once: this is the amount an
	// incremental would have to read, not the amount written.
	for (auto &rg : merge_ranges(recs, device_bytes_ >> 9))
		b.change_sectors += rg.second;
	return true;
}

bool Demo::incremental_backup()
{
	out_ << "incremental backup\n";
	BackupReport &b = rep_.backups[1];
	if (faults_.before_incremental)
		faults_.before_incremental(ctl_);
	fetcher_->cut(); // the tracking answer up to here
	if (!start_session(2, s2_))
		return false;
	b.session = s2_.id;
	b.snapshot_time = s2_.ssr->time;
	b.freeze_seconds = start_freeze_seconds(*s2_.ssr);
	b.frozen_seconds = start_frozen_seconds(*s2_.ssr);
	b.backing_file = s2_.backing_path;
	wait_for_writes(m_.writers()->synced());

	// Every write after the first snapshot and before this one has its record among these.
	auto recs = device_records(cut_before_start1_, s2_.cut_after_start);
	// Read after start_session, whose cut has brought in the replies for every record of this
	// range. Asking earlier could miss a loss reported in one of them.
	b.tracking = fetcher_->tracking();
	if (faults_.edit_records)
		faults_.edit_records(recs);
	b.change_records = recs.size();
	std::string label = "reading " + s2_.node.substr(5);
	// With records lost, the list may lack changed sectors and cannot be relied on, so the whole
	// snapshot is read into a new image.
	if (!b.tracking) {
		out_ << "  change tracking reported records lost (tracking 0): reading the whole device\n";
		b.full_read = true;
		if (!read_ranges(s2_.node, b.image, true, {{0, device_bytes_ >> 9}}, label, b))
			return false;
	} else {
		auto ranges = merge_ranges(recs, device_bytes_ >> 9);
		for (auto &rg : ranges)
			b.change_sectors += rg.second;
		out_ << "  " << recs.size() << " change records since the full backup name " << b.change_sectors
		     << " sectors; applying them to a copy of the full image\n";
		b.full_read = false;
		std::error_code ec;
		// The changes go into a copy, because the full image must stay as it was: verify()
		// compares it with the first snapshot.
		fs::copy_file(rep_.backups[0].image, b.image, fs::copy_options::overwrite_existing, ec);
		if (ec)
			return fail("copying the full image: " + ec.message());
		if (!read_ranges(s2_.node, b.image, false, ranges, label, b))
			return false;
	}
	std::string err;
	SysRet r = ctl_.get_session_error(s2_.id, &err);
	if (r.ok() && !err.empty())
		return fail("session vyk" + std::to_string(s2_.id) + " failed: " + err);
	b.taken = true;
	if (!stop_session(s2_))
		return false;
	count_copied_out(s2_, s2_.cut_after_start, fetcher_->cut(), b);
	return true;
}

void Demo::verify()
{
	out_ << "checking the backups against what the device held at each snapshot\n";
	const Session *ss[2] = {&s1_, &s2_};
	for (int i = 0; i < 2; i++) {
		BackupReport &b = rep_.backups[(size_t)i];
		if (!b.taken)
			continue;
		unsigned int gen = ss[i]->gen;
		if (faults_.before_check)
			faults_.before_check(i, b.image);
		// Each image is compared with the blocks recorded at its own session's freeze, not with
		// the device as it is now, which the writers have changed since.
		Verdict v = compare_image(b.image, m_.fs_blocks(), opts_.block_size,
					  [this, gen](uint64_t blk, void *buf) { return m_.read_frozen(gen, blk, buf); });
		b.mismatched_blocks = v.mismatched;
		b.first_mismatch = v.first;
		// An image that could not be checked has no mismatches counted, so the error text must be
		// empty too before it passes as verified.
		b.verified = v.error.empty() && v.mismatched == 0;
		out_ << "  " << b.kind << ": ";
		if (!v.error.empty())
			out_ << "could not check: " << v.error << "\n";
		else if (v.mismatched)
			out_ << "FAILED, " << v.mismatched << " of " << m_.fs_blocks() << " blocks differ (first: block "
			     << v.first << ")\n";
		else
			out_ << "ok, " << m_.fs_blocks() << " blocks identical\n";
		if (!b.verified)
			fail("the " + b.kind + " backup does not match its snapshot");
	}
}

void Demo::finish_files()
{
	// A failed run keeps its work folder even without the keep option, so that the images can be
	// looked at.
	bool keep_work = opts_.keep || !rep_.ok;
	rep_.work_kept = keep_work;
	bool out_in_work = rep_.out_dir == rep_.work_dir;
	// The summary is left out only when it would lie in the work folder that is about to be
	// removed.
	if (!out_in_work || keep_work) {
		rep_.summary_file = rep_.out_dir + "/summary.json";
		std::ofstream f(rep_.summary_file);
		f << report_json(rep_).dump(2) << "\n";
	}
	if (!keep_work) {
		std::error_code ec;
		fs::remove_all(rep_.work_dir, ec);
		// A disk image at a path the user chose lies outside what remove_all was given to delete,
		// so it is removed by itself.
		if (!opts_.image.empty())
			fs::remove(rep_.disk_image, ec);
	}
}

int Demo::run()
{
	auto t0 = Clock::now();
	rep_ = DemoReport();
	rep_.disk_size = opts_.size;
	rep_.block_size = opts_.block_size;
	rep_.writers = opts_.writers;
	rep_.rate = opts_.rate;

	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vyk-demo.XXXXXX";
	std::vector<char> name(tmpl.begin(), tmpl.end());
	// mkdtemp writes the chosen name over the X characters, so it needs a writable buffer that
	// ends in a zero byte.
	name.push_back(0);
	if (!mkdtemp(name.data())) {
		rep_.error = "creating the work folder " + tmpl + ": " + errno_text(errno);
		return 1;
	}
	rep_.work_dir = name.data();
	rep_.out_dir = opts_.out.empty() ? rep_.work_dir : opts_.out;
	rep_.disk_image = opts_.image.empty() ? rep_.work_dir + "/disk.img" : opts_.image;
	std::error_code ec;
	fs::create_directories(rep_.out_dir, ec);
	if (ec)
		rep_.error = "creating the output folder " + rep_.out_dir + ": " + ec.message();
	rep_.backups.resize(2);
	rep_.backups[0].kind = "full";
	rep_.backups[0].image = rep_.out_dir + "/full.img";
	rep_.backups[1].kind = "incremental";
	rep_.backups[1].image = rep_.out_dir + "/incremental.img";
	out_ << "vyk demo: work folder " << rep_.work_dir << "\n";

	if (rep_.error.empty() && setup_machine()) {
		m_.writers()->start(opts_.writers, opts_.rate);
		proc_ = host_create_process("vyk", nullptr);
		host_run_task(proc_, "vyk", [this] { agent_main(); });
		host_release_process(proc_);
		proc_ = nullptr;
		m_.writers()->stop();
		// Read after the writers have stopped, so the number is final.
		rep_.writes = m_.writers()->written();
	}
	// Reached also when the setup or the agent failed, so the disk and the driver are taken down
	// on every path past the work folder's creation. An unload error is reported only when nothing
	// failed before it.
	m_.teardown_disk();
	int err = m_.unload_driver();
	if (err && rep_.error.empty())
		fail("removing the module: " + errno_text(err));
	// Must be settled before finish_files, which decides from it whether to keep the work folder
	// and writes it into the summary.
	rep_.ok = rep_.error.empty() && rep_.backups[0].verified && rep_.backups[1].verified;
	rep_.seconds = seconds_since(t0);
	finish_files();
	return rep_.ok ? 0 : 1;
}

} // namespace

int run_demo(const DemoOptions &opts, const DemoFaults &faults, DemoReport *report, std::ostream &out)
{
	NullBuf nb;
	std::ostream quiet(&nb);
	Demo d(opts, faults, report, opts.json ? quiet : out);
	return d.run();
}

Verdict compare_image(const std::string &image, uint64_t blocks, unsigned int block_size,
		      const std::function<int(uint64_t block, void *buf)> &expected)
{
	Verdict v;
	int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		v.error = image + ": " + errno_text(errno);
		return v;
	}
	struct stat st;
	// An image of the wrong length fails before any block is compared, so a truncated file is
	// reported as such and not as a number of mismatches.
	if (fstat(fd, &st) || (uint64_t)st.st_size != blocks * block_size) {
		v.error = image + " is not " + std::to_string(blocks * block_size) + " bytes long";
		::close(fd);
		return v;
	}
	// At least one block is read at a time, even when a block is larger than kReadChunk and the
	// division gives 0. The last read is shorter: 10 blocks at 4 per read go as 4, 4 and 2.
	const uint64_t per_read = std::max<uint64_t>(1, kReadChunk / block_size);
	std::vector<char> img(per_read * block_size), want(block_size);
	for (uint64_t b = 0; b < blocks && v.error.empty(); b += per_read) {
		uint64_t n = std::min(per_read, blocks - b);
		if (pread(fd, img.data(), n * block_size, (off_t)(b * block_size)) != (ssize_t)(n * block_size)) {
			v.error = "reading " + image + ": " + errno_text(errno);
			break;
		}
		for (uint64_t i = 0; i < n; i++) {
			int err = expected(b + i, want.data());
			if (err) {
				v.error = "reading the freeze record of block " + std::to_string(b + i) + ": " + errno_text(err);
				break;
			}
			if (memcmp(want.data(), img.data() + i * block_size, block_size)) {
				// first keeps the lowest differing block, as blocks are visited in rising order.
				// The comparison goes on after it, so mismatched is the full count.
				if (v.first < 0)
					v.first = (int64_t)(b + i);
				v.mismatched++;
			}
		}
	}
	::close(fd);
	return v;
}

std::vector<std::pair<uint64_t, uint64_t>> merge_ranges(const std::vector<struct change_record_usr_v2> &records,
						       uint64_t limit)
{
	// Sorted by start, ranges that overlap or touch can be joined in one pass. With limit 31,
	// (10,5), (12,8), (20,4) and (30,2) become (10,14) and (30,1): the first two join to end at
	// 20, the third touches that end, and the last is clipped at the limit.
	std::vector<std::pair<uint64_t, uint64_t>> r, out;
	for (auto &c : records) {
		if (c.start_sector >= limit || !c.num_sectors)
			continue;
		// The length is clipped against limit - start, which cannot wrap because starts at or past
		// the limit were skipped above.
		r.push_back({c.start_sector, std::min<uint64_t>(c.num_sectors, limit - c.start_sector)});
	}
	std::sort(r.begin(), r.end());
	for (auto &x : r) {
		if (!out.empty() && x.first <= out.back().first + out.back().second) {
			// The larger end is taken because a later range may lie wholly inside the one before
			// it, and must not shorten it.
			uint64_t end = std::max(out.back().first + out.back().second, x.first + x.second);
			out.back().second = end - out.back().first;
		} else {
			out.push_back(x);
		}
	}
	return out;
}

} // namespace vyk
