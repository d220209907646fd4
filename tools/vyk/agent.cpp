// The steps shared by the demo's agent and vyk backup.
#include "agent.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "progress.h"

namespace vyk {

// Prepares the records an agent sends to start a tracked session and lend it a thread, reads the
// start's timings back, drains queued change records and copies sector ranges. The two loops reach
// the driver only through functions passed in, so they work with whichever route the caller has.
// Both stop at the first failure, and what was already taken or handed to the sink stays with the
// caller.
void fill_start_request(struct snap_shot_request *q, unsigned int major, unsigned int minor,
			const std::string &name, const std::string &path, const std::string &backing_file,
			const std::string &backing_dir)
{
	// Fields not set below go out as 0, including bfree when statvfs fails.
	memset(q, 0, sizeof(*q));
	q->major = (int)major;
	q->minor = (int)minor;
	q->mode = CHANGE_TRACKING | USER_SPACE_FILE;
	snprintf(q->device_name, sizeof(q->device_name), "%s", name.c_str());
	snprintf(q->device_path, sizeof(q->device_path), "%s", path.c_str());
	snprintf(q->backing_file, sizeof(q->backing_file), "%s", backing_file.c_str());
	snprintf(q->backing_dev, sizeof(q->backing_dev), "%s", backing_dir.c_str());
	struct statvfs st;
	if (statvfs(backing_dir.c_str(), &st) == 0)
		q->bfree = (unsigned long long)st.f_bavail * st.f_frsize;
}

double start_freeze_seconds(const struct snap_shot_request &q)
{
	return (double)q.sec_get_freez + (double)q.nsec_get_freez / 1e9;
}

double start_frozen_seconds(const struct snap_shot_request &q)
{
	return (double)q.sec_froze + (double)q.nsec_froze / 1e9;
}

struct zt_thread_info lent_thread_info(int id, int session, int backing_fd, char *buf, size_t size)
{
	struct zt_thread_info ti = {};
	ti.id = id;
	ti.session_id = session;
	ti.file_fd = backing_fd;
	ti.buffer_size = (int)size;
	// Only the address is stored, so the caller must keep the buffer alive as long as the session
	// may use it.
	ti.user_addr = (unsigned long)buf;
	return ti;
}

bool take_queued(const std::function<long(int size, int *inqueue)> &fetch)
{
	int inqueue = 0;
	if (fetch(0, &inqueue) < 0)
		return false;
	// The goal is fixed here and later values of inqueue are ignored, so records arriving
	// meanwhile cannot prolong the loop. With 10000 queued, the batches are 4096, 4096 and 1808.
	long remaining = inqueue;
	while (remaining > 0) {
		long n = fetch((int)std::min<long>(remaining, kFetchBatch), &inqueue);
		if (n < 0)
			return false;
		// An early empty fetch counts as success; without this exit the loop would never end.
		if (n == 0)
			break;
		remaining -= n;
	}
	return true;
}

CopyResult copy_ranges(const SysCalls &calls, const std::string &node,
		       const std::vector<std::pair<uint64_t, uint64_t>> &ranges, Progress *progress,
		       const std::function<std::string(uint64_t pos, const char *data, size_t n)> &sink)
{
	CopyResult res;
	long fd = calls.open(node.c_str(), O_RDONLY);
	if (fd < 0) {
		res.error = "opening " + node + ": " + strerror(errno);
		return res;
	}
	std::vector<char> buf(kReadChunk);
	auto t0 = std::chrono::steady_clock::now();
	for (auto &r : ranges) {
		// Sectors are 512 bytes and the end is exclusive: the range {8, 16} covers bytes 4096 to
		// 12287.
		uint64_t pos = r.first << 9, end = (r.first + r.second) << 9;
		while (pos < end && res.error.empty()) {
			size_t n = (size_t)std::min<uint64_t>(kReadChunk, end - pos);
			long got = calls.pread((int)fd, buf.data(), n, (off_t)pos);
			// A short read is an error and is not continued, so the sink gets complete pieces
			// only.
			if (got != (long)n) {
				res.error = "reading " + node + " at byte " + std::to_string(pos) + ": " +
					    (got < 0 ? strerror(errno) : "short read");
				break;
			}
			res.error = sink(pos, buf.data(), n);
			if (!res.error.empty())
				break;
			// Counted after the sink accepted the piece, so bytes excludes a piece that failed.
			pos += n;
			res.bytes += n;
			if (progress)
				progress->update(res.bytes);
		}
		// The breaks above leave only the inner loop; this one skips the remaining ranges.
		if (!res.error.empty())
			break;
	}
	res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	calls.close((int)fd);
	return res;
}

} // namespace vyk
