// The demo: what a backup agent does, end to end, on a machine of its own: a full backup
// and an incremental one of a live, busy file system, each checked byte for byte against
// what the device held at the moment of its snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vykdriver.h"

namespace vyk {

class Control;

struct DemoOptions {
	std::string image;             // disk image; empty: disk.img in the work folder
	uint64_t size = 256ull << 20;  // disk size in bytes
	unsigned int block_size = 4096;
	int writers = 4;
	double rate = 500;             // blocks per second per writer
	std::string out;               // folder of the backup images; empty: the work folder
	bool keep = false;             // keep the work folder
	bool json = false;             // print the summary as JSON instead of the table
	bool verbose = false;          // echo the kernel log
	bool tty = false;              // draw progress bars (else plain lines)
};

// Faults a test injects to see that the checks catch them.
struct DemoFaults {
	// The full backup reads the live partition instead of the snapshot device.
	bool read_live_device = false;
	// Called with the change records (of the tracked device, in order) before the
	// incremental backup applies them.
	std::function<void(std::vector<struct change_record_usr_v2> &)> edit_records;
	// Called with each backup image just before it is checked (0 full, 1 incremental).
	std::function<void(int backup, const std::string &image)> before_check;
	// Called in the agent's main task, with its control handle, after the full backup.
	std::function<void(Control &)> before_incremental;
};

struct BackupReport {
	std::string kind;              // "full" or "incremental"
	bool taken = false;            // the backup image was written
	int session = 0;               // session id, N of vyk<N>
	unsigned long snapshot_time = 0;
	double freeze_seconds = 0;     // time to freeze the file system
	double frozen_seconds = 0;     // time from the freeze request to the thaw
	uint64_t blocks_copied_out = 0;
	uint64_t backing_file_bytes = 0;
	uint64_t bytes_read = 0;
	double read_seconds = 0;
	uint64_t change_records = 0;
	uint64_t change_sectors = 0;
	bool tracking = true;          // every fetch reported complete change tracking
	bool full_read = true;         // the whole device was read (an incremental that fell back)
	std::string image;
	std::string backing_file;
	bool verified = false;
	uint64_t mismatched_blocks = 0;
	int64_t first_mismatch = -1;   // first block that differs, -1 if none
};

struct DemoReport {
	bool ok = false;
	bool unsupported = false;      // the driver does not know a command the demo needs
	std::string error;             // what went wrong, empty if nothing
	std::string driver_version;
	std::string work_dir;
	bool work_kept = false;
	std::string out_dir;
	std::string disk_image;
	uint64_t disk_size = 0;
	std::string device;            // the snapshotted partition, e.g. "/dev/sda1"
	uint64_t device_bytes = 0;
	unsigned int block_size = 0;
	int writers = 0;
	double rate = 0;
	uint64_t writes = 0;           // blocks the writers wrote during the run
	std::vector<BackupReport> backups;
	std::string summary_file;
	double seconds = 0;
};

// Runs the demo; messages and progress go to `out` (nothing when opts.json). The exit
// code: 0 both backups verified, 1 otherwise.
int run_demo(const DemoOptions &opts, const DemoFaults &faults, DemoReport *report, std::ostream &out);

nlohmann::json report_json(const DemoReport &r);
void print_report(const DemoReport &r, std::ostream &out);

// Blocks of `image` (block_size bytes each, from its start) that differ from `expected(b)`.
struct Verdict {
	uint64_t mismatched = 0;
	int64_t first = -1;
	std::string error; // the image or the record could not be read
};
Verdict compare_image(const std::string &image, uint64_t blocks, unsigned int block_size,
		      const std::function<int(uint64_t block, void *buf)> &expected);

// Sorted, merged sector ranges [start, start + count) of the records.
std::vector<std::pair<uint64_t, uint64_t>> merge_ranges(const std::vector<struct change_record_usr_v2> &records,
						       uint64_t limit);

} // namespace vyk
