// Reliability under load: writers of 512 bytes to 64 KiB on both partitions of one disk, a
// snapshot session with change tracking on each partition, a serving thread and a reader
// per session, sessions stopped and started again at random, and a fetcher that drains the
// change records through the control device; then the same load with faults injected.
//
// What must hold: every copy a session's serving thread receives is the block as it was
// when the session started, and so is every block of the session's view (the copy once the
// block is copied, the live block before); the live device holds exactly what was written
// to it; every record delivered belongs to a write, and a write without a record is one
// that a fetch reported lost (tracking 0); every bio completes; nothing leaks.
//
// VYK_STRESS_SECONDS sets the length of the fault-free run (the faults take a third of it
// each); a run also goes on until it has done a minimum of work, however slow the machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clone_fixture.h"
#include "cow_fixture.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double StressSeconds()
{
	const char *e = getenv("VYK_STRESS_SECONDS");
	double s = e ? atof(e) : 0;
	return s > 0 ? s : 3.0;
}

// The data of write `id`: every 8-byte word of whole-disk sector s holds s << 32 | id. The
// disk's contents before any write hold s << 8 | kOldGen, which is below 1 << 32.
constexpr u32 kOriginal = 0xFFFFFFFFu;
inline u64 WriteWord(sector_t s, u32 id) { return (u64)s << 32 | id; }

// The writer of a sector's contents: the write id, kOriginal, or -1 for anything else.
long long SectorWriter(const u8 *data, sector_t s)
{
	const u64 *w = (const u64 *)data;
	for (int i = 1; i < 512 / 8; i++)
		if (w[i] != w[0])
			return -1;
	if (w[0] == ((u64)s << 8 | kOldGen))
		return kOriginal;
	if (w[0] >> 32 != s)
		return -1;
	return (u32)w[0];
}

// One write of the load: whole-disk sectors, and the ticks of its submission and its end.
struct WriteLog {
	u32 id;
	int part; // index into the partitions
	sector_t sector;
	unsigned int nsect;
	u64 t_sub, t_done;
	unsigned int rec_nsect; // the length its record carries; 0: it gets none (a part it ran into)
};

// One fetch: its ticks, its tracking answer and what it delivered.
struct FetchLog {
	u64 t_start, t_end;
	int tracking;
};

struct Delivered {
	u64 major, minor, start, num;
};

// The faults the load runs under.
enum FaultKind {
	NO_FAULT, ALLOC_FAULT, READ_ERROR, BACKING_FULL, BACKING_IO_ERROR, KILL_LENDER, CLOSE_HANDLE, CROSSING
};

struct FaultCase {
	const char *name;
	FaultKind kind;
	const char *caller; // allocating function of the driver
	const char *cache;
	std::vector<const char *> reasons; // the session failures it may cause
	bool loses_records;                // may disable change tracking instead
	bool read_errors = false;          // snapshot reads may fail (never return wrong data)
};

// Writers pass it while it is open; a freeze closes it and waits until no write is in
// flight, and new writes wait until the thaw (as a file system's freeze holds them).
class Gate {
public:
	void Enter()
	{
		std::unique_lock<std::mutex> g(m_);
		cv_.wait(g, [&] { return !frozen_; });
		active_++;
	}
	void Leave()
	{
		std::lock_guard<std::mutex> g(m_);
		if (--active_ == 0)
			cv_.notify_all();
	}
	void Freeze()
	{
		std::unique_lock<std::mutex> g(m_);
		cv_.wait(g, [&] { return !frozen_; });
		frozen_ = true;
		cv_.wait(g, [&] { return active_ == 0; });
	}
	void Thaw()
	{
		std::lock_guard<std::mutex> g(m_);
		frozen_ = false;
		cv_.notify_all();
	}

private:
	std::mutex m_;
	std::condition_variable cv_;
	bool frozen_ = false;
	int active_ = 0;
};

class StressMtTest : public CowTest {
protected:
	bool UseImageFile() override { return true; }

	static constexpr int kWriters = 4;
	static constexpr int kMinWrites = 400;
	static constexpr int kMinRestarts = 4;

	// The per-sector candidates for the live contents: the writes to it that no later write
	// certainly overwrote (one submitted after they had ended).
	struct Cand {
		u32 id;
		u64 t_sub, t_done;
	};

	// One partition with its change-tracking range and the session now running on it.
	struct Part;

	// The serving thread of one session: takes every queued bio, checks each copy-out
	// against the session's start image and keeps it by block.
	struct Server {
		Part *p;
		struct cow_session *cs;
		std::atomic<bool> stop{false};
		std::mutex m;
		std::map<u64, std::vector<u8>> copies; // block -> copy
		std::atomic<long> served{0}, bad{0}, twice{0};
		std::unique_ptr<TaskThread> task;

		void Run();
		void Stop()
		{
			stop = true;
			wake_up(&cs->thread_info->io_threads[0]->io_wait);
			task->Join();
		}
		bool Has(u64 blk)
		{
			std::lock_guard<std::mutex> g(m);
			return copies.count(blk) != 0;
		}
	};

	struct Part {
		int partno;
		sector_t start, len;
		unsigned int blk_size;
		struct ct_session *cts = nullptr; // from the first start on
		std::mutex m;                      // the reader's pass against stop and start
		std::atomic<int> wanted{0};        // the controller waits for m: the reader yields it
		struct cow_session *cs = nullptr;
		std::vector<u8> image;             // the partition at the session's start
		std::unique_ptr<Server> server;
		std::vector<u64> starts;           // ticks of the range's (re-)enabling starts
		std::mutex model_m;
		std::vector<std::vector<Cand>> model; // per sector of the partition
		long reader_passes = 0, reader_blocks = 0, reader_bad = 0, reader_errors = 0;
		long copies = 0;
		std::vector<std::string> failures; // reasons of the failed sessions

		// The real path: the snapshot device, made and read by its owner (a task of the
		// agent), and the agent's thread lent through RunIOThread with a backing file.
		std::unique_ptr<Actor> owner;
		int clone_id = 0;
		std::string node;
		std::string backing;
		int backing_fd = -1;
		std::vector<char> buffer;
		struct zt_thread_info ti = {};
		struct task_struct *lender = nullptr;
		std::atomic<long> lender_ret{0};
		bool killed = false;
	};

	// Everything one run of the load counts and logs.
	struct Run {
		FaultCase fault{"none", NO_FAULT, nullptr, nullptr, {}, false};
		double seconds = 0;
		std::atomic<u64> tick{0};
		Gate gate;
		std::atomic<bool> stop_writers{false}, stop_readers{false}, drain{false}, fetcher_done{false};
		std::atomic<long> writes{0}, bytes{0}, write_errors{0}, crossings{0};
		std::vector<std::vector<WriteLog>> logs;
		std::mutex fetch_m;
		std::vector<FetchLog> fetches;
		std::vector<Delivered> delivered;
		std::atomic<long> fetch_errors{0};
		int restarts = 0;
		long faults_fired = 0;
		double elapsed = 0;
	};

	Part parts_[2];
	Run *run_ = nullptr;
	struct process *proc_ = nullptr;
	Agent *agent_ = nullptr;       // the agent of the run: fetcher, device owners, lent threads
	std::atomic<int> ctl_fd_{-1};  // its control handle (a fault case replaces it)
	std::string backing_dir_ = "/tmp";
	struct super_block *sb_[2] = {};

	// The real path: snapshot devices read by their owners and a lent thread serving each
	// session through RunIOThread, in place of the test's own server and view check.
	virtual bool RealPath() { return AgentPath(); }
	// The agent's path: sessions started and stopped by StartVyk2 and StopVyk on the
	// control device, the devices' file systems frozen by the start.
	virtual bool AgentPath() { return false; }

	void TearDown() override
	{
		for (struct super_block *&sb : sb_) {
			if (sb) {
				EXPECT_EQ(host_umount(sb), 0);
			}
			sb = nullptr;
		}
		CowTest::TearDown();
	}

	u64 Tick() { return ++run_->tick; }

	void SetUp() override
	{
		CowTest::SetUp();
		parts_[0].partno = 1;
		parts_[0].start = kCowPart1Start;
		parts_[0].len = kCowPart1Len;
		parts_[0].blk_size = 4096;
		parts_[1].partno = 2;
		parts_[1].start = kCowPart2Start;
		parts_[1].len = kCowPart2Len;
		parts_[1].blk_size = 1024;
		for (Part &p : parts_) {
			p.model.assign(p.len, std::vector<Cand>{{kOriginal, 0, 0}});
		}
		proc_ = NewProcess("vykstress");
		if (AgentPath()) {
			// The file systems whose block sizes the sessions take; nothing is written
			// through them, so the freeze of a start holds no write of theirs.
			for (int i = 0; i < 2; i++) {
				int err = 0;
				sb_[i] = host_mount(MKDEV(kCowMajor, parts_[i].partno), parts_[i].blk_size, &err);
				ASSERT_NE(sb_[i], nullptr) << err;
			}
		}
	}

	/* ---- writers ---- */

	// A write of `nsect` sectors of write `id` at whole-disk `sector`, waited for.
	int Write(sector_t sector, unsigned int nsect, u32 id)
	{
		unsigned int bytes = nsect * 512;
		unsigned int npages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
		struct bio *bio = bio_alloc(GFP_KERNEL, npages);
		bio->bi_disk = disk_;
		bio->bi_opf = REQ_OP_WRITE;
		bio->bi_iter.bi_sector = sector;
		for (unsigned int done = 0; done < bytes; done += PAGE_SIZE) {
			unsigned int len = std::min(bytes - done, (unsigned int)PAGE_SIZE);
			struct page *page = alloc_page(GFP_KERNEL);
			u64 *w = (u64 *)page_address(page);
			for (unsigned int i = 0; i < len / 8; i++)
				w[i] = WriteWord(sector + (done + i * 8) / 512, id);
			EXPECT_EQ(bio_add_page(bio, page, len, 0), (int)len);
		}
		int ret = submit_bio_wait(bio);
		FreeBio(bio);
		return ret;
	}

	void AddToModel(Part &p, const WriteLog &w)
	{
		std::lock_guard<std::mutex> g(p.model_m);
		for (unsigned int i = 0; i < w.nsect; i++) {
			std::vector<Cand> &c = p.model[w.sector + i - p.start];
			bool superseded = false;
			for (const Cand &x : c)
				superseded |= x.t_sub > w.t_done;
			if (superseded)
				continue;
			std::erase_if(c, [&](const Cand &x) { return x.t_done < w.t_sub; });
			c.push_back({w.id, w.t_sub, w.t_done});
		}
	}

	void Writer(int n)
	{
		std::mt19937 rng(1000 + n);
		std::vector<WriteLog> &log = run_->logs[n];
		for (u32 i = 0; !run_->stop_writers.load(); i++) {
			int pi = rng() % 2;
			Part &p = parts_[pi];
			unsigned int nsect = 1 + rng() % 128;
			if (rng() % 4 == 0) // a good share of small writes
				nsect = 1 + rng() % 8;
			sector_t sector = p.start + rng() % (p.len - nsect + 1);
			if (run_->fault.kind == CROSSING && nsect > 1 && rng() % 8 == 0) {
				sector = parts_[1].start - 1 - rng() % (nsect - 1); // across the edge
				run_->crossings++;
			}
			// One log entry per partition the write touches. The one it starts in gets the
			// record, of the whole write; a partition it runs into gets none.
			std::vector<WriteLog> parts;
			for (int k = 0; k < 2; k++) {
				Part &q = parts_[k];
				sector_t from = std::max(sector, q.start), to = std::min(sector + nsect, q.start + q.len);
				if (from < to)
					parts.push_back({(u32)(n << 24 | i), k, from, (unsigned int)(to - from), 0, 0,
							 from == sector ? nsect : 0});
			}
			run_->gate.Enter();
			u64 t_sub = Tick();
			if (Write(sector, nsect, (u32)(n << 24 | i)))
				run_->write_errors++;
			u64 t_done = Tick();
			for (WriteLog &w : parts) {
				w.t_sub = t_sub;
				w.t_done = t_done;
				AddToModel(parts_[w.part], w);
			}
			run_->gate.Leave();
			log.insert(log.end(), parts.begin(), parts.end());
			run_->writes++;
			run_->bytes += nsect * 512;
		}
	}

	/* ---- the live contents ---- */

	// Every sector of both partitions holds one of its candidates. Writers are quiet.
	void CheckLive(const char *when)
	{
		for (Part &p : parts_) {
			std::vector<u8> now = DiskBytes(p.start, (unsigned int)p.len);
			std::lock_guard<std::mutex> g(p.model_m);
			int bad = 0;
			for (sector_t i = 0; i < p.len && bad < 5; i++) {
				long long id = SectorWriter(&now[i * 512], p.start + i);
				bool ok = false;
				for (const Cand &c : p.model[i])
					ok |= id == c.id;
				if (!ok) {
					bad++;
					ADD_FAILURE() << when << ": live sector " << p.start + i << " holds "
						      << (id < 0 ? std::string("foreign data") : "write " + std::to_string(id))
						      << ", not one of its " << p.model[i].size() << " last writes";
				}
			}
		}
	}

	/* ---- sessions ---- */

	// Starts a session on p as a start does: writers held (the freeze), the image of the
	// partition taken, the session registered and hooked, its change tracking (re)enabled.
	// Caller holds p.m.
	void StartPart(Part &p)
	{
		run_->gate.Freeze();
		CheckLive("at a start");
		p.image = DiskBytes(p.start, (unsigned int)p.len);
		if (AgentPath()) {
			StartByCommand(p);
			return;
		}
		p.cs = StartSession(p.partno, p.blk_size, CHANGE_TRACKING | (RealPath() ? USER_SPACE_FILE : 0), p.cts);
		p.cts = p.cs->cts;
		p.starts.push_back(Tick());
		run_->gate.Thaw();
		if (RealPath()) {
			StartReal(p);
			return;
		}
		p.server = std::make_unique<Server>();
		p.server->p = &p;
		p.server->cs = p.cs;
		Server *s = p.server.get();
		p.server->task = std::make_unique<TaskThread>(proc_, "vyk_io", [s] { s->Run(); });
	}

	// The start as the agent issues it, in the task that will own the snapshot device and
	// read it: StartVyk2 with change tracking and a backing file written by a lent thread.
	// The writers are held meanwhile (the gate is frozen). Caller holds p.m.
	void StartByCommand(Part &p)
	{
		NewBackingFile(p);
		auto ssr = std::make_unique<snap_shot_request>();
		memset(ssr.get(), 0, sizeof(*ssr));
		ssr->major = kCowMajor;
		ssr->minor = p.partno;
		ssr->mode = CHANGE_TRACKING | USER_SPACE_FILE;
		snprintf(ssr->device_name, sizeof(ssr->device_name), "cowa%d", p.partno);
		snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/cowa%d", p.partno);
		snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", p.backing.c_str());
		long ret = -1;
		int fd = ctl_fd_.load();
		p.owner->Do([&] { ret = sys_ioctl(fd, IOCTL_START_VYK2, (unsigned long)ssr.get()); });
		p.starts.push_back(Tick());
		run_->gate.Thaw();
		ASSERT_EQ(ret, 0) << LogDump();
		down(&session_list_lock);
		p.cs = get_cow_session_by_id(ssr->id); // freed only by this thread's stop
		up(&session_list_lock);
		ASSERT_NE(p.cs, nullptr);
		p.cts = p.cs->cts;
		StartDevice(p, ssr->id);
		StartLender(p);
	}

	void NewBackingFile(Part &p)
	{
		p.backing = backing_dir_ + "/vyk_stress_XXXXXX";
		p.backing_fd = mkstemp(&p.backing[0]);
		ASSERT_GE(p.backing_fd, 0);
	}
	void StartDevice(Part &p, int id)
	{
		p.clone_id = id;
		p.node = "/dev/vyk" + std::to_string(id);
		host_unlink(p.node.c_str());
		ASSERT_EQ(host_mknod(p.node.c_str(), S_IFBLK, MKDEV(CLONE_MAJOR, id)), 0);
	}

	// The snapshot device (numbered as the session), a fresh backing file and the lent
	// thread. Caller holds p.m.
	void StartReal(Part &p)
	{
		struct cow_session *cs = p.cs;
		int id = 0;
		p.owner->Do([&] { id = blkdev_clone(cs->dev, cs, virt_request); });
		ASSERT_GT(id, 0);
		down(&workLock);
		down(&session_list_lock);
		cs->clone_id = id;
		up(&session_list_lock);
		up(&workLock);
		StartDevice(p, id);
		NewBackingFile(p);
		StartLender(p);
	}

	// The agent lends a thread to p's session: RunIOThread with the backing file and a
	// buffer of its own.
	void StartLender(Part &p)
	{
		p.buffer.assign(p.blk_size + 65536, 0);
		p.ti = {};
		p.ti.id = p.partno;
		p.ti.session_id = p.clone_id;
		p.ti.file_fd = p.backing_fd;
		p.ti.buffer_size = (int)p.buffer.size();
		p.ti.user_addr = (unsigned long)p.buffer.data();
		int fd = ctl_fd_.load();
		Part *pp = &p;
		p.lender = agent_->Start([pp, fd] {
			pp->lender_ret = sys_ioctl(fd, IOCTL_RUN_IO_THREAD, (unsigned long)&pp->ti);
		}, "agent_io");
		p.killed = false;
	}

	// The stop as the stop command does it: the device removed (its reader has closed it),
	// the mapping released, the session unregistered, the lent thread told to drain and
	// leave, no user left, then the session freed. Caller holds p.m.
	void StopReal(Part &p)
	{
		if (AgentPath()) {
			StopByCommand(p);
			return;
		}
		struct cow_session *cs = p.cs;
		blkdev_unclone(p.clone_id);
		host_unlink(p.node.c_str());
		std::erase(sessions_, cs);
		atomic_set(&cs->sd, 1);
		down(&workLock);
		EXPECT_EQ(unset_mrf(cs->smrf), 0);
		cs->set_mrf = 0;
		down(&session_list_lock);
		list_del_init(&cs->list);
		session_count--;
		up(&session_list_lock);
		stop_io_threads(cs);
		up(&workLock);
		while (get_users(cs))
			msleep(1);
		agent_->Join(p.lender);
		p.lender = nullptr;
		EXPECT_EQ(p.lender_ret.load(), 0);
		if (is_error(cs))
			NoteFailure(p, cs);
		close(p.backing_fd);
		unlink(p.backing.c_str());
		p.backing_fd = -1;
		down(&workLock);
		put_cow_session(cs);
		up(&workLock);
		p.cs = nullptr;
	}

	// A failed session's reason. For the faults that act through the disk or the backing
	// file, a session failed by them is what counts as the fault having fired.
	void NoteFailure(Part &p, struct cow_session *cs)
	{
		p.failures.push_back(cs->errorMsg);
		if (run_->fault.kind == BACKING_FULL || run_->fault.kind == BACKING_IO_ERROR ||
		    run_->fault.kind == READ_ERROR)
			run_->faults_fired++;
	}

	// StopVyk as the agent issues it; the lent thread leaves with the stop.
	void StopByCommand(Part &p)
	{
		if (is_error(p.cs))
			NoteFailure(p, p.cs);
		auto ssr = std::make_unique<snap_shot_request>();
		memset(ssr.get(), 0, sizeof(*ssr));
		ssr->id = p.clone_id;
		long ret = -1;
		int fd = ctl_fd_.load();
		agent_->Run([&] { ret = sys_ioctl(fd, IOCTL_STOP_VYK, (unsigned long)ssr.get()); });
		EXPECT_EQ(ret, 0) << LogDump();
		agent_->Join(p.lender);
		p.lender = nullptr;
		EXPECT_EQ(p.lender_ret.load(), 0);
		host_unlink(p.node.c_str());
		close(p.backing_fd);
		unlink(p.backing.c_str());
		p.backing_fd = -1;
		p.cs = nullptr;
	}

	// Stops p's session: its serving thread first (it serves what is queued), then the
	// stop drains what arrives later. Caller holds p.m.
	void StopPart(Part &p)
	{
		if (RealPath()) {
			StopReal(p);
			return;
		}
		p.server->Stop();
		p.copies += p.server->served.load();
		EXPECT_EQ(p.server->bad.load(), 0) << "copies unlike the session's start";
		EXPECT_EQ(p.server->twice.load(), 0) << "blocks copied twice";
		if (is_error(p.cs))
			NoteFailure(p, p.cs);
		StopSession(p.cs);
		p.server.reset();
		p.cs = nullptr;
	}

	void Restart(Part &p)
	{
		p.wanted++;
		std::lock_guard<std::mutex> g(p.m);
		p.wanted--;
		StopPart(p);
		StartPart(p);
		run_->restarts++;
	}

	/* ---- readers ---- */

	// Passes over the session's view of its device, block by block: a block not yet copied
	// is read from the live device and must be unchanged, as long as it is still not copied
	// after the read (a write lands only after its blocks are copied); a copied block must
	// have its copy with the serving thread, which checked it. A failed session's view is
	// not kept and is not checked.
	void Reader(Part &p)
	{
		std::vector<u8> live;
		while (!run_->stop_readers.load()) {
			if (p.wanted.load()) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				continue;
			}
			std::unique_lock<std::mutex> g(p.m);
			struct cow_session *cs = p.cs;
			if (!cs || is_error(cs)) {
				g.unlock();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				continue;
			}
			if (RealPath()) {
				p.owner->Do([&] { ReadSnapshot(p, cs); });
				continue;
			}
			u64 nblocks = (u64)p.len * 512 / p.blk_size;
			unsigned int spb = p.blk_size / 512;
			u64 blk;
			for (blk = 0; blk < nblocks && !is_error(cs) && !p.wanted.load(); blk++) {
				if (spbm_check_bit(cs->cowed, blk) == 0) {
					live = DiskBytes(p.start + blk * spb, spb);
					if (spbm_check_bit(cs->cowed, blk) == 0) {
						if (memcmp(live.data(), &p.image[blk * p.blk_size], p.blk_size) != 0 &&
						    !is_error(cs) && p.reader_bad++ < 5)
							ADD_FAILURE() << "partition " << p.partno << " block " << blk
								      << " changed before it was copied";
						p.reader_blocks++;
						continue;
					}
				}
				// Queued before the bit was set: the serving thread has it soon.
				while (!p.server->Has(blk) && !is_error(cs))
					std::this_thread::sleep_for(std::chrono::microseconds(50));
				p.reader_blocks++;
			}
			if (blk == nblocks)
				p.reader_passes++;
		}
	}

	// One pass over the snapshot device in reads of up to 64 KiB, in the owner's task: what
	// a read returns is the partition as the session's start found it. A read may fail only
	// when the session has failed or the fault case allows it. Caller holds p.m.
	void ReadSnapshot(Part &p, struct cow_session *cs)
	{
		int fd = sys_open(p.node.c_str(), O_RDONLY);
		if (fd < 0) {
			EXPECT_TRUE(is_error(cs)) << p.node << " does not open: errno " << errno;
			return;
		}
		std::vector<u8> buf(65536);
		u64 size = (u64)p.len * 512, off;
		for (off = 0; off < size && !p.wanted.load(); off += buf.size()) {
			size_t len = std::min<u64>(buf.size(), size - off);
			ssize_t n = sys_pread(fd, buf.data(), len, (off_t)off);
			if (n != (ssize_t)len) {
				p.reader_errors++;
				if (!is_error(cs) && !run_->fault.read_errors && p.reader_bad++ < 5)
					ADD_FAILURE() << p.node << ": read at " << off << " failed: " << n << " errno " << errno;
				continue;
			}
			p.reader_blocks += len / p.blk_size;
			if (memcmp(buf.data(), &p.image[off], len) != 0 && !is_error(cs) && p.reader_bad++ < 5) {
				size_t at = 0;
				while (buf[at] == p.image[off + at])
					at++;
				ADD_FAILURE() << p.node << ": byte " << off + at << " differs from the session's start";
			}
		}
		if (off >= size)
			p.reader_passes++;
		EXPECT_EQ(sys_close(fd), 0);
	}

	/* ---- the fetcher ---- */

	void Fetcher()
	{
		std::vector<change_record_usr_v2> cru(64);
		for (;;) {
			int fd = ctl_fd_.load();
			change_recrod_request_v2 crr = {};
			crr.size = (int)cru.size();
			crr.cru = cru.data();
			u64 t0 = Tick();
			long n = sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&crr);
			u64 t1 = Tick();
			std::lock_guard<std::mutex> g(run_->fetch_m);
			if (n < 0) {
				// A handle closed under the fetch: the next one uses the new handle.
				if (!(run_->fault.kind == CLOSE_HANDLE && errno == EBADF))
					run_->fetch_errors++;
				continue;
			}
			run_->fetches.push_back({t0, t1, crr.tracking});
			for (long i = 0; i < n; i++)
				run_->delivered.push_back({cru[i].major, cru[i].minor, cru[i].start_sector,
							   cru[i].num_sectors});
			if (run_->drain.load() && crr.inqueue == 0 && n < crr.size) {
				run_->fetcher_done = true;
				return;
			}
		}
	}

	/* ---- faults ---- */

	int error_id_ = -1;

	// Arms the fault anew once it has fired (or right after a start, when `fresh`).
	void ArmFault(std::mt19937 &rng, bool fresh)
	{
		const FaultCase &f = run_->fault;
		if (f.kind == ALLOC_FAULT) {
			bool fired = host_fail_alloc_fired();
			if (fired)
				run_->faults_fired++;
			if (fired || fresh || !host_fail_alloc_armed())
				host_fail_alloc_times(1 + rng() % 4, 1 + rng() % 2, f.caller, f.cache);
		} else if (f.kind == READ_ERROR && (fresh || error_id_ < 0)) {
			// Reads of a stretch of the disk fail: only copy-outs read it.
			if (error_id_ >= 0)
				host_disk_clear_error(disk_, error_id_);
			Part &p = parts_[rng() % 2];
			sector_t at = p.start + rng() % (p.len - 64);
			error_id_ = host_disk_inject_error(disk_, at, 64, BLK_STS_IOERR, 1u << REQ_OP_READ);
		} else if (f.kind == BACKING_IO_ERROR && fresh) {
			// Writes to the backing files fail after a few more have passed.
			host_fail_file_writes(-EIO, rng() % 64);
		} else if (f.kind == CROSSING) {
			run_->faults_fired = run_->crossings.load();
		} else if (f.kind == CLOSE_HANDLE && !fresh && rng() % 4 == 0) {
			// The agent closes its control handle while its lent threads serve and its
			// fetch waits on it, and opens a new one.
			int old = ctl_fd_.load(), now = -1;
			agent_->Run([&] {
				EXPECT_EQ(sys_close(old), 0);
				now = sys_open(kControlNode, O_RDWR);
			});
			ASSERT_GE(now, 0);
			ctl_fd_ = now;
			run_->faults_fired++;
		} else if (f.kind == KILL_LENDER && !fresh && rng() % 4 == 0) {
			// A fatal signal to a lent thread while bios are queued for it.
			Part &p = parts_[rng() % 2];
			if (p.lender && !p.killed) {
				EXPECT_EQ(host_send_signal(p.lender, SIGKILL), 0);
				p.killed = true;
				run_->faults_fired++;
			}
		}
	}

	void DisarmFault()
	{
		if (run_->fault.kind == ALLOC_FAULT) {
			if (host_fail_alloc_fired())
				run_->faults_fired++;
			host_fail_alloc_disarm();
		} else if (run_->fault.kind == BACKING_IO_ERROR) {
			host_fail_file_writes(0);
		} else if (error_id_ >= 0) {
			host_disk_clear_error(disk_, error_id_);
			error_id_ = -1;
		}
	}

	/* ---- one run ---- */

	void RunLoad(Run &run)
	{
		run_ = &run;
		run.logs.resize(kWriters);
		struct host_mem_stats before = MemSnapshot();
		std::mt19937 rng(42);
		{
			Agent agent("agent");
			agent_ = &agent;
			agent.Run([&] { ctl_fd_ = sys_open(kControlNode, O_RDWR); });
			ASSERT_GE(ctl_fd_.load(), 0);
			for (Part &p : parts_)
				p.owner = std::make_unique<Actor>(agent.proc(), "agent");
			for (Part &p : parts_) {
				std::lock_guard<std::mutex> g(p.m);
				StartPart(p);
			}
			struct task_struct *fetcher = agent.Start([this] { Fetcher(); }, "fetcher");
			std::vector<std::unique_ptr<TaskThread>> readers, writers;
			for (Part &p : parts_)
				readers.push_back(std::make_unique<TaskThread>(proc_, "reader", [this, &p] { Reader(p); }));
			for (int w = 0; w < kWriters; w++)
				writers.push_back(std::make_unique<TaskThread>(proc_, "writer", [this, w] { Writer(w); }));

			auto t0 = SteadyClock::now();
			auto elapsed = [&] { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); };
			ArmFault(rng, true);
			// A fault case goes on until its fault has fired a few times, within reason.
			auto fault_wanted = [&] {
				return run.fault.kind != NO_FAULT && run.faults_fired < 3 && run.restarts < 200;
			};
			while (elapsed() < run.seconds || run.writes.load() < kMinWrites ||
			       run.restarts < kMinRestarts || fault_wanted()) {
				std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 40));
				ArmFault(rng, false);
				for (Part &p : parts_) {
					// p.cs changes only here, in this thread.
					if (is_error(p.cs) || rng() % 8 == 0) {
						DisarmFault(); // the start's own allocations are not the case
						Restart(p);
						ArmFault(rng, true);
					}
				}
			}
			DisarmFault();
			run.stop_writers = true;
			for (auto &w : writers)
				w->Join();
			run.elapsed = elapsed();
			run.stop_readers = true;
			for (auto &r : readers)
				r->Join();
			CheckLive("at the end"); // the writers are gone
			for (Part &p : parts_) {
				std::lock_guard<std::mutex> g(p.m);
				StopPart(p);
			}
			// Everything written is recorded by now: drain the queue.
			run.drain = true;
			while (!run.fetcher_done.load()) {
				agent.Ioctl(ctl_fd_.load(), IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			agent.Join(fetcher);
			for (Part &p : parts_)
				p.owner.reset();
			agent.Run([&] { EXPECT_EQ(sys_close(ctl_fd_.load()), 0); });
			agent_ = nullptr;
		}
		CheckRecords(run);
		EXPECT_EQ(run.write_errors.load(), 0) << "writes to the live device failed";
		EXPECT_EQ(run.fetch_errors.load(), 0);
		down(&workLock);
		stop_all_cts();
		up(&workLock);
		for (Part &p : parts_)
			p.cts = nullptr;
		EXPECT_NO_LEAK(before);
		Report(run);
		run_ = nullptr;
	}

	/* ---- records against writes ---- */

	// Every delivered record is one write's (device, device-relative start, length); every
	// write left without a record was reported: a fetch answered tracking 0 after the start
	// that last (re-)enabled its range before the write. The agent that learns of a loss
	// takes a full copy from its next snapshot, which holds every write before that start;
	// a start that re-enabled the range meanwhile does not excuse an unreported loss.
	void CheckRecords(Run &run)
	{
		std::map<std::tuple<u64, u64, u64>, std::vector<const WriteLog *>> by_key;
		for (auto &log : run.logs)
			for (const WriteLog &w : log) {
				const Part &p = parts_[w.part];
				if (w.rec_nsect)
					by_key[{(u64)(disk_->first_minor + p.partno), w.sector - p.start, w.rec_nsect}].push_back(&w);
			}
		std::map<const WriteLog *, bool> recorded;
		int phantoms = 0;
		for (const Delivered &d : run.delivered) {
			if (d.num == 0)
				continue; // a flush (the start's cache flush) changes no sector
			auto it = by_key.find({d.minor, d.start, d.num});
			if (d.major != (u64)kCowMajor || it == by_key.end() || it->second.empty()) {
				if (phantoms++ < 5)
					ADD_FAILURE() << "record (" << d.major << "," << d.minor << ")[" << d.start << "+"
						      << d.num << "] matches no write";
				continue;
			}
			recorded[it->second.back()] = true;
			it->second.pop_back();
		}
		u64 last_zero = 0; // latest end of a fetch that answered tracking 0
		for (const FetchLog &f : run.fetches)
			if (f.tracking == 0)
				last_zero = std::max(last_zero, f.t_end);
		// The start that enabled w's range last before w.
		auto epoch = [&](const WriteLog &w) {
			u64 t = 0;
			for (u64 s : parts_[w.part].starts)
				if (s < w.t_sub)
					t = std::max(t, s);
			return t;
		};
		long unrecorded = 0, reported = 0;
		for (auto &log : run.logs)
			for (const WriteLog &w : log) {
				if (recorded.count(&w))
					continue;
				unrecorded++;
				if (last_zero > epoch(w)) {
					reported++;
					continue;
				}
				if (unrecorded - reported <= 5)
					ADD_FAILURE() << "write " << w.id << " of sectors " << w.sector << "+" << w.nsect
						      << " has no record and no fetch reported a loss";
			}
		run_unrecorded_ = unrecorded;
		if (!run.fault.loses_records) {
			EXPECT_EQ(unrecorded, 0) << "writes without a record";
			for (const FetchLog &f : run.fetches)
				EXPECT_EQ(f.tracking, 1) << "tracking reported incomplete without a fault";
		}
	}
	long run_unrecorded_ = 0;

	void Report(Run &run)
	{
		long passes = 0, blocks = 0, copies = 0, read_errors = 0;
		std::map<std::string, int> reasons;
		for (Part &p : parts_) {
			passes += p.reader_passes;
			blocks += p.reader_blocks;
			copies += p.copies;
			read_errors += p.reader_errors;
			for (auto &r : p.failures)
				reasons[r]++;
		}
		long zero = std::count_if(run.fetches.begin(), run.fetches.end(),
					  [](const FetchLog &f) { return f.tracking == 0; });
		std::string why;
		for (auto &[r, n] : reasons)
			why += " " + r + " x" + std::to_string(n);
		printf("[stress%s %s] %.1f s: %ld writes (%.0f/s, %.1f MiB/s) by %d writers; 2 sessions, "
		       "%d restarts; %s copies; 2 readers: %ld passes, %ld blocks, %ld failed reads; %zu records in %zu "
		       "fetches (%ld tracking 0), %ld writes unrecorded, each reported; "
		       "faults %ld; failed sessions:%s\n",
		       AgentPath() ? " agent path" : RealPath() ? " real path" : "", run.fault.name, run.elapsed, run.writes.load(), run.writes.load() / run.elapsed,
		       run.bytes.load() / run.elapsed / 1048576.0, kWriters, run.restarts,
		       RealPath() ? "unseen" : std::to_string(copies).c_str(), passes,
		       blocks, read_errors, run.delivered.size(), run.fetches.size(), zero, run_unrecorded_,
		       run.faults_fired, why.empty() ? " none" : why.c_str());
		fflush(stdout);
	}

	/* ---- the runs the tests make ---- */

	// The load with no fault for the whole time: every write recorded, no session failed,
	// and on the real path every pass of the readers read the device.
	void RunClean()
	{
		Run run;
		run.seconds = StressSeconds();
		RunLoad(run);
		EXPECT_EQ(run_unrecorded_, 0);
		for (Part &p : parts_) {
			EXPECT_TRUE(p.failures.empty()) << "a session failed without a fault: " << p.failures[0];
			if (RealPath()) {
				EXPECT_EQ(p.reader_errors, 0);
				EXPECT_GT(p.reader_passes, 0);
			}
		}
	}

	// The load with `fault` armed for a third of the time: the fault fired, and what
	// failed, failed with a reason of its fault (a retried allocation may succeed).
	void RunFault(const FaultCase &fault)
	{
		Run run;
		run.fault = fault;
		run.seconds = std::max(0.5, StressSeconds() / 3);
		RunLoad(run);
		EXPECT_GT(run.faults_fired, 0) << "the fault never fired";
		for (Part &p : parts_)
			for (const std::string &r : p.failures)
				EXPECT_NE(std::find(run.fault.reasons.begin(), run.fault.reasons.end(), r),
					  run.fault.reasons.end())
					<< "session failed with \"" << r << "\"";
	}
};

void StressMtTest::Server::Run()
{
	struct io_thread *iot = cs->thread_info->io_threads[0];
	unsigned int spb = p->blk_size / 512;
	for (;;) {
		wait_event(iot->io_wait, atomic_read(&iot->bio_list_count) > 0 || stop.load());
		struct bio *bio;
		bool any = false;
		while ((bio = take_bio_from_queue(cs->thread_info)) != nullptr) {
			QueuedBio q = ServeOne(bio);
			any = true;
			// A failed session lets held writes pass over its copy-outs in flight: what
			// it queues is not kept.
			if (!q.copy_out || is_error(cs))
				continue;
			u64 blk = q.sector / spb;
			served++;
			if (q.sector + spb > p->len) {
				if (bad++ < 5)
					ADD_FAILURE() << "partition " << p->partno << ": copy of block " << blk
						      << ", outside the device";
				continue;
			}
			if (q.size != p->blk_size || q.sector % spb ||
			    memcmp(q.data.data(), &p->image[blk * p->blk_size], p->blk_size) != 0) {
				if (bad++ < 5)
					ADD_FAILURE() << "partition " << p->partno << ": copy of block " << blk
						      << " is not its contents at the start";
			}
			std::lock_guard<std::mutex> g(m);
			if (copies.count(blk) && twice++ < 5)
				ADD_FAILURE() << "partition " << p->partno << ": block " << blk << " copied twice";
			copies[blk] = std::move(q.data);
		}
		if (!any && stop.load())
			return;
	}
}

TEST_F(StressMtTest, TwoSessionsUnderLoad)
{
	RunClean();
}

// The fault matrix: each case runs the load with its fault armed again and again.
class StressFaultMtTest : public StressMtTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StressFaultMtTest, LoadSurvivesFault)
{
	RunFault(GetParam());
}

const FaultCase kFaults[] = {
	{"session_node", ALLOC_FAULT, "get_session_node", nullptr, {"COW_REQ SESSION NODE"}, false},
	{"copy_bio", ALLOC_FAULT, "alloc_bio", nullptr, {"COW_REQ COWED SET BIT"}, false},
	{"copy_info", ALLOC_FAULT, "cow_block", nullptr, {"COW_REQ COWED SET BIT"}, false},
	{"copy_page", ALLOC_FAULT, "alloc_one_page", nullptr, {"COW_REQ COWED SET BIT"}, false},
	{"bitmap_page", ALLOC_FAULT, "_spbm_set_bit", nullptr,
	 {"COW_REQ COPYING SET BIT", "COPY BLOCK ENDIO COWED SET BIT"}, false},
	{"change_record", ALLOC_FAULT, nullptr, "tev_record_cache", {}, true},
	{"copy_read_error", READ_ERROR, nullptr, nullptr, {"COPY BLOCK ENDIO READ ERROR"}, false},
	// Whole-disk writes across the edge of the two partitions: each partition's blocks are
	// copied, the partition a write runs into cannot be given its record and reports a loss.
	{"writes_across_partitions", CROSSING, nullptr, nullptr, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, StressFaultMtTest, ::testing::ValuesIn(kFaults),
			 [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// The same load on the real path: each session's snapshot device read in full, again and
// again, by its owner, and its queue served by a thread the agent lends through
// RunIOThread, with a backing file and a buffer of the agent's.
class StressRealMtTest : public StressMtTest {
protected:
	bool RealPath() override { return true; }
};

TEST_F(StressRealMtTest, TwoSessionsUnderLoad)
{
	RunClean();
}

class StressRealFaultMtTest : public StressRealMtTest, public ::testing::WithParamInterface<FaultCase> {
protected:
	void TearDown() override
	{
		if (!mounted_.empty()) {
			umount(mounted_.c_str());
			rmdir(mounted_.c_str());
		}
		StressRealMtTest::TearDown();
	}
	std::string mounted_;
};

TEST_P(StressRealFaultMtTest, LoadSurvivesFault)
{
	if (GetParam().kind == BACKING_FULL) {
		// Backing files on a file system of 1 MiB: room for a few chunks of both sessions.
		std::string dir = "/tmp/vyk_stress_full_" + std::to_string(getpid());
		mkdir(dir.c_str(), 0700);
		if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
			rmdir(dir.c_str());
			GTEST_SKIP() << "no small file system for the backing files: mount: " << strerror(errno);
		}
		mounted_ = backing_dir_ = dir;
	}
	RunFault(GetParam());
}

const FaultCase kRealFaults[] = {
	{"backing_full", BACKING_FULL, nullptr, nullptr, {"FILE IO ERROR"}, false},
	{"backing_io_error", BACKING_IO_ERROR, nullptr, nullptr, {"FILE IO ERROR"}, false},
	{"extent_node", ALLOC_FAULT, nullptr, "zt_extent_node", {"FILE IO ERROR"}, false},
	{"forward_info", ALLOC_FAULT, "_virt_request_forward", nullptr, {}, false, true},
	{"snapshot_split", ALLOC_FAULT, "virt_request", nullptr, {"VIRT FILE SPLIT"}, false, true},
	{"bitmap_page", ALLOC_FAULT, "_spbm_set_bit", nullptr,
	 {"COW_REQ COPYING SET BIT", "COPY BLOCK ENDIO COWED SET BIT", "VIRT READ BIT"}, false, true},
	{"copy_page", ALLOC_FAULT, "alloc_one_page", nullptr, {"COW_REQ COWED SET BIT", "FILE IO ERROR"}, false},
	{"copy_read_error", READ_ERROR, nullptr, nullptr, {"COPY BLOCK ENDIO READ ERROR"}, false, true},
	{"lender_killed", KILL_LENDER, nullptr, nullptr, {"THREAD KILLED"}, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, StressRealFaultMtTest, ::testing::ValuesIn(kRealFaults),
			 [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// The agent's whole path: sessions started by StartVyk2 (which freezes the file system
// mounted on the partition) and stopped by StopVyk on the control device.
class StressAgentMtTest : public StressMtTest {
protected:
	bool AgentPath() override { return true; }
};

TEST_F(StressAgentMtTest, TwoSessionsUnderLoad)
{
	RunClean();
}

class StressAgentFaultMtTest : public StressAgentMtTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StressAgentFaultMtTest, LoadSurvivesFault)
{
	RunFault(GetParam());
}

const FaultCase kAgentFaults[] = {
	{"control_handle_closed", CLOSE_HANDLE, nullptr, nullptr, {}, false},
	{"lender_killed", KILL_LENDER, nullptr, nullptr, {"THREAD KILLED"}, false},
	{"copy_page", ALLOC_FAULT, "alloc_one_page", nullptr, {"COW_REQ COWED SET BIT", "FILE IO ERROR"}, false},
	{"change_record", ALLOC_FAULT, nullptr, "tev_record_cache", {}, true},
	{"forward_info", ALLOC_FAULT, "_virt_request_forward", nullptr, {}, false, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, StressAgentFaultMtTest, ::testing::ValuesIn(kAgentFaults),
			 [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

} // namespace
