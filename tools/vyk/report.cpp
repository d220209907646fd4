// The demo's summary: the table a person reads and the JSON a program reads.
#include <cstdio>
#include <ctime>
#include <ostream>

#include "demo.h"
#include "progress.h"

namespace vyk {

namespace {

// Formats in UTC, so the text does not depend on the machine's time zone. An epoch of zero means
// no time and gives "-".
std::string clock_text(unsigned long epoch)
{
	if (!epoch)
		return "-";
	time_t t = (time_t)epoch;
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[64];
	strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &tm);
	return buf;
}

std::string ms_text(double seconds)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%.2f ms", seconds * 1e3);
	return buf;
}

// Average read rate for both the JSON and the table; a read time of zero yields 0 instead of a
// division by zero.
double throughput(const BackupReport &b)
{
	return b.read_seconds > 0 ? (double)b.bytes_read / b.read_seconds : 0;
}

} // namespace

nlohmann::json report_json(const DemoReport &r)
{
	nlohmann::json j;
	j["verdict"] = r.ok ? "verified" : "failed";
	j["ok"] = r.ok;
	// The key exists only when there is an error text, so a reader has to test for it;
	// summary_file below works the same way.
	if (!r.error.empty())
		j["error"] = r.error;
	j["unsupported_command"] = r.unsupported;
	j["driver_version"] = r.driver_version;
	j["work_dir"] = r.work_dir;
	j["work_dir_kept"] = r.work_kept;
	j["out_dir"] = r.out_dir;
	j["disk_image"] = r.disk_image;
	j["disk_bytes"] = r.disk_size;
	j["device"] = r.device;
	j["device_bytes"] = r.device_bytes;
	j["block_size"] = r.block_size;
	j["writers"] = r.writers;
	j["rate_blocks_per_second"] = r.rate;
	j["blocks_written"] = r.writes;
	j["seconds"] = r.seconds;
	// Created as an array up front, so a run without backups still yields [] under this key.
	j["backups"] = nlohmann::json::array();
	// Backups that were not taken are included too, with "taken" telling them apart; the printed
	// table shows "-" for them instead.
	for (const BackupReport &b : r.backups) {
		nlohmann::json e;
		e["kind"] = b.kind;
		e["taken"] = b.taken;
		e["session"] = b.session;
		e["snapshot_time"] = b.snapshot_time;
		e["freeze_seconds"] = b.freeze_seconds;
		e["frozen_seconds"] = b.frozen_seconds;
		e["blocks_copied_out"] = b.blocks_copied_out;
		e["backing_file_bytes"] = b.backing_file_bytes;
		e["bytes_read"] = b.bytes_read;
		e["read_seconds"] = b.read_seconds;
		e["read_bytes_per_second"] = throughput(b);
		e["change_records"] = b.change_records;
		e["change_sectors"] = b.change_sectors;
		e["tracking"] = b.tracking;
		e["full_read"] = b.full_read;
		e["image"] = b.image;
		e["verified"] = b.verified;
		e["mismatched_blocks"] = b.mismatched_blocks;
		e["first_mismatch"] = b.first_mismatch;
		j["backups"].push_back(e);
	}
	if (!r.summary_file.empty())
		j["summary_file"] = r.summary_file;
	return j;
}

void print_report(const DemoReport &r, std::ostream &out)
{
	out << "\n";
	if (r.ok)
		out << "vyk demo: both backups verified\n";
	else
		out << "vyk demo: FAILED" << (r.error.empty() ? "" : ": " + r.error) << "\n";
	// A run that ended before its first backup prints only the headline: no table, no file list
	// and no word on the work folder.
	if (r.backups.empty())
		return;

	auto row = [&out](const char *name, const std::string &a, const std::string &b) {
		char line[256];
		snprintf(line, sizeof(line), "  %-20s %-26s %s\n", name, a.c_str(), b.c_str());
		out << line;
	};
	// Applies f to the first two backups by position, so entry 0 has to be the full one and entry
	// 1 the incremental one to match the fixed headings. f runs only on a backup that was taken;
	// otherwise the cell is "-". With a single entry in the list, the second cell stays empty.
	auto both = [&r](auto f) {
		std::string v[2];
		for (size_t i = 0; i < 2 && i < r.backups.size(); i++)
			v[i] = r.backups[i].taken ? f(r.backups[i]) : "-";
		return std::make_pair(v[0], v[1]);
	};
	// Fills one table row from a formatter that turns a single backup into text, so a new row
	// needs just a name and a lambda returning std::string.
	auto put = [&](const char *name, auto f) {
		auto v = both(f);
		row(name, v.first, v.second);
	};
	out << "\n";
	row("", "full", "incremental");
	put("session", [](const BackupReport &b) { return "vyk" + std::to_string(b.session); });
	put("snapshot time", [](const BackupReport &b) { return clock_text(b.snapshot_time); });
	put("fs frozen for", [](const BackupReport &b) { return ms_text(b.frozen_seconds); });
	put("blocks copied out", [](const BackupReport &b) { return std::to_string(b.blocks_copied_out); });
	put("backing-file size", [](const BackupReport &b) { return human_bytes((double)b.backing_file_bytes); });
	put("bytes read", [](const BackupReport &b) {
		return human_bytes((double)b.bytes_read) + (b.full_read ? " (whole device)" : "");
	});
	put("read throughput", [](const BackupReport &b) { return human_bytes(throughput(b)) + "/s"; });
	put("change records", [](const BackupReport &b) {
		return std::to_string(b.change_records) + (b.tracking ? "" : " (tracking lost)");
	});
	put("sectors", [](const BackupReport &b) { return std::to_string(b.change_sectors); });
	put("verified", [](const BackupReport &b) {
		return b.verified ? std::string("yes") : "NO, " + std::to_string(b.mismatched_blocks) + " blocks differ";
	});

	char took[64];
	// Formatting into a buffer gives one decimal, 12.34 as "12.3 s", without changing the
	// precision settings of the caller's stream.
	snprintf(took, sizeof(took), "%.1f s", r.seconds);
	out << "\n  " << r.device << " (" << human_bytes((double)r.device_bytes) << "), " << r.writers
	    << " writers wrote " << r.writes << " blocks during the run; " << took << " in all\n";
	out << "\noutput files:\n";
	// The images go away with the work folder only if they were written into it and it was not
	// kept; with a separate out_dir they outlast it. The paths are listed either way, and the
	// closing note says which case applies.
	bool gone = !r.work_kept && r.out_dir == r.work_dir;
	for (const BackupReport &b : r.backups)
		if (b.taken)
			out << "  " << b.kind << " backup: " << b.image << "\n";
	if (!r.summary_file.empty())
		out << "  summary: " << r.summary_file << "\n";
	if (r.work_kept) {
		out << "  work folder (disk image, backing files): " << r.work_dir << "\n";
		// rfind with position 0 can match only at the start, which makes this a prefix test. The
		// added slash stops a work folder /tmp/w1 from claiming /tmp/w10/disk.img. An image inside
		// the folder is already covered by the line above, so only one elsewhere gets its own
		// line.
		if (r.disk_image.rfind(r.work_dir + "/", 0) != 0)
			out << "  disk image: " << r.disk_image << "\n";
	}
	else if (gone)
		out << "  (removed with the work folder " << r.work_dir << "; --keep or --out DIR keeps them)\n";
	else
		out << "  work folder " << r.work_dir << " removed (--keep keeps it)\n";
}

} // namespace vyk
