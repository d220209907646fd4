// Steps every backup agent of this tool takes, whichever way it reaches the driver: the
// start request of a tracked session, the lent thread's record, taking the queued change
// records up to a point, and reading sector ranges of a snapshot device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "vykdriver.h"

namespace vyk {

class Progress;

constexpr int kFetchBatch = 4096;        // records per fetch
constexpr size_t kReadChunk = 1u << 20;  // bytes per read of a snapshot device
constexpr int kIoBufferBlocks = 64;      // the lent thread's buffer, in blocks

// A start request for change tracking and a snapshot of the device major:minor, with the
// agent's backing file (made by the agent) in backing_dir; bfree is that folder's free space.
void fill_start_request(struct snap_shot_request *q, unsigned int major, unsigned int minor,
			const std::string &name, const std::string &path, const std::string &backing_file,
			const std::string &backing_dir);

// The start's timings as the session reports them, in seconds: the freeze call until it
// returned, and freeze to thaw (the frozen window).
double start_freeze_seconds(const struct snap_shot_request &q);
double start_frozen_seconds(const struct snap_shot_request &q);

// The record that lends a thread to session `session`: the backing file's descriptor and
// a buffer of `size` bytes of the agent's memory.
struct zt_thread_info lent_thread_info(int id, int session, int backing_fd, char *buf, size_t size);

// Takes every record queued when it is called, oldest first: a fetch of none says how many
// are queued, then exactly that many are taken in batches. fetch(size, &inqueue) returns
// the number taken or -1. False when a fetch failed.
bool take_queued(const std::function<long(int size, int *inqueue)> &fetch);

// Reads the sector ranges [start, start + count) of the snapshot device `node` through
// `calls`, in pieces of at most kReadChunk bytes within one range, and hands each piece to
// `sink` with its byte offset; sink returns an error text or "". Progress counts bytes.
struct CopyResult {
	uint64_t bytes = 0;
	double seconds = 0;
	std::string error; // empty: every range was read and taken
};
CopyResult copy_ranges(const SysCalls &calls, const std::string &node,
		       const std::vector<std::pair<uint64_t, uint64_t>> &ranges, Progress *progress,
		       const std::function<std::string(uint64_t pos, const char *data, size_t n)> &sink);

} // namespace vyk
