// The world of the I/O service suites: a session built by hand and registered, bios queued
// as the copy-out completion and the snapshot device would, their completions recorded,
// a backing file, and an agent lending a thread through RunIOThread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cow_fixture.h"
#include "driver_fixture.h"
#include "vyktest.h"

#include "chunk.h"
#include "cow.h"
#include "kfc.h"
#include "platform/block.h"
#include "platform/memory.h"
#include "platform/task.h"
#include "platform/time.h"
#include "session.h"

// What became of each queued bio: its status, the bytes a read returned, and the task that
// completed it (the serving thread, for bios it served).
struct BioLog {
	struct Result {
		bool ended = false;
		blk_status_t status = 0;
		std::string data;
		char comm[TASK_COMM_LEN] = {};
		int nice = 0;
		unsigned int flags = 0;
	};
	std::mutex mu;
	std::condition_variable cv;
	std::vector<Result> results;
	int ended = 0;
	int twice = 0; // completions of a bio that had already ended

	// Waits until n bios have ended; false after a minute (a hang, not a timing).
	bool WaitEnded(int n)
	{
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, std::chrono::seconds(60), [&] { return ended >= n; });
	}
	int Ended()
	{
		std::lock_guard<std::mutex> l(mu);
		return ended;
	}
	Result Get(int i)
	{
		std::lock_guard<std::mutex> l(mu);
		return results[(size_t)i];
	}
	int Count(blk_status_t status)
	{
		std::lock_guard<std::mutex> l(mu);
		int n = 0;
		for (auto &r : results)
			n += r.ended && r.status == status;
		return n;
	}
};

struct BioTicket {
	BioLog *log;
	int index;
};

// Records the end of a test bio, then frees its pages and the bio, as the copy-out
// write's own completion does. Any context.
inline void test_bio_endio(struct bio *bio)
{
	BioTicket *t = (BioTicket *)bio->bi_private;
	std::string data;
	struct bio_vec *bv;
	int i;

	bio_for_each_segment_all(bv, bio, i)
		data.append((char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
	{
		std::lock_guard<std::mutex> l(t->log->mu);
		BioLog::Result &r = t->log->results[(size_t)t->index];
		if (r.ended)
			t->log->twice++;
		r.ended = true;
		r.status = bio->bi_status;
		r.data = data;
		memcpy(r.comm, current->comm, TASK_COMM_LEN);
		r.nice = task_nice(current);
		r.flags = current->flags;
		t->log->ended++;
	}
	t->log->cv.notify_all();
	bio_for_each_segment_all(bv, bio, i)
		__free_page(bv->bv_page);
	bio_put(bio);
	delete t;
}

// A bio of operation op at sector: one page per segment (lens, default one segment of the
// whole data), a write carrying `data`. Its index in log is *index when given.
inline struct bio *MakeBio(BioLog &log, unsigned int op, sector_t sector, const std::string &data,
			   std::vector<unsigned int> lens = {}, int *index = nullptr)
{
	if (lens.empty() && !data.empty())
		lens.push_back((unsigned int)data.size());
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)std::max<size_t>(lens.size(), 1));
	size_t at = 0;
	for (unsigned int len : lens) {
		struct page *page = alloc_page(GFP_KERNEL);
		memset(page_address(page), 0x5A, PAGE_SIZE);
		if (op_is_write(op))
			memcpy(page_address(page), data.data() + at, len);
		bio_add_page(bio, page, len, 0);
		at += len;
	}
	bio->bi_opf = op;
	bio->bi_iter.bi_sector = sector;
	bio->bi_end_io = test_bio_endio;
	{
		std::lock_guard<std::mutex> l(log.mu);
		log.results.emplace_back();
		bio->bi_private = new BioTicket{&log, (int)log.results.size() - 1};
	}
	if (index)
		*index = ((BioTicket *)bio->bi_private)->index;
	return bio;
}

// A session as creation and start would leave it for the I/O side, registered.
inline struct cow_session *MakeSession(int id, unsigned int blk_size)
{
	struct cow_session *cs = BuildSession(id, blk_size);
	down(&workLock);
	RegisterSession(cs);
	up(&workLock);
	return cs;
}

// What the session stop does to the I/O side, then its wait for the users; with release,
// also the unlink and release, under the same hold of workLock (a thread that looks the
// session up afterwards finds none).
inline void StopSession(struct cow_session *cs, bool release = false)
{
	down(&workLock);
	atomic_inc(&cs->sd);
	stop_io_threads(cs);
	while (get_users(cs))
		msleep(1);
	if (release) {
		UnregisterSession(cs);
		put_cow_session(cs);
	}
	up(&workLock);
}
inline void StopAndRelease(struct cow_session *cs) { StopSession(cs, true); }

// Unlinks and releases the session, as the stop command does after the stop.
inline void ReleaseSession(struct cow_session *cs)
{
	down(&workLock);
	UnregisterSession(cs);
	put_cow_session(cs);
	up(&workLock);
}

inline void Queue(struct cow_session *cs, struct bio *bio)
{
	queue_bio_for_io(cs->thread_info, bio);
}

// A backing file in dir, created empty; flags for the descriptor handed to the driver.
struct BackingFile {
	std::string path;
	int fd = -1;
	explicit BackingFile(const char *dir, int flags = O_RDWR)
	{
		path = std::string(dir) + "/vyk_backing_XXXXXX";
		int tmp = mkstemp(&path[0]);
		if (tmp >= 0 && flags != O_RDWR) {
			close(tmp);
			tmp = open(path.c_str(), flags);
		}
		fd = tmp;
	}
	~BackingFile()
	{
		if (fd >= 0)
			close(fd);
		unlink(path.c_str());
	}
	std::string Read(off_t off, size_t len)
	{
		std::string s(len, '\0');
		ssize_t n = pread(fd, &s[0], len, off);
		s.resize(n > 0 ? (size_t)n : 0);
		return s;
	}
	off_t Size()
	{
		struct stat st;
		return fstat(fd, &st) ? -1 : st.st_size;
	}
};

// An agent lending one thread: RunIOThread on its own control handle, in its own task.
struct Lender {
	Agent agent;
	std::vector<char> buffer;
	struct zt_thread_info ti = {};
	struct task_struct *task = nullptr;
	std::atomic<long> ret{-100};
	std::atomic<bool> returned{false};

	explicit Lender(const char *name = "agent") : agent(name) { agent.Open(); }
	~Lender() { Join(); }
	void Start(int session, int fd, int buffer_size, int id = 7)
	{
		buffer.assign((size_t)buffer_size > 0 ? (size_t)buffer_size : 1, 0);
		ti.id = id;
		ti.session_id = session;
		ti.file_fd = fd;
		ti.buffer_size = buffer_size;
		ti.user_addr = (unsigned long)buffer.data();
		task = agent.Start([this] {
			ret = sys_ioctl(agent.fd(), IOCTL_RUN_IO_THREAD, (unsigned long)&ti);
			returned = true;
		}, "agent_io");
	}
	void Join()
	{
		if (task)
			agent.Join(task);
		task = nullptr;
	}
};

// Waits for one arrival on the session's queue set; false after a minute.
inline bool WaitArrival(struct cow_session *cs)
{
	return wait_for_completion_timeout(&cs->thread_info->io_thread_done, 60000) != 0;
}

inline std::string Bytes(size_t n, char c) { return std::string(n, c); }

class IoServiceTest : public DriverTest {};
