// vyk backup: the backup agent users run, a client of the vyk daemon in a process of its
// own. Full backups read a snapshot whole; incremental ones read only the sectors that the
// change records name since the previous backup, into a delta file.
//
// Where the change-record position lives between runs. The driver keeps one queue of
// change records for every tracked device, and a fetch takes them out of it for good; a last
// close of the control device discards the queue and disables tracking. So that records
// outlive the agent:
// - every run of vyk backup takes, under one lock (<runtime>/backup/lock), every record
//   queued before and after its session start and after its stop, and appends each to the
//   spool file of its device (<runtime>/backup/records-MAJOR-MINOR), whatever device the
//   run backs up: records that one run takes for another device are kept for that device's
//   next incremental;
// - a reply with tracking 0 raises the loss count in <runtime>/backup/state.json, which also
//   names the daemon (its pid and start time) the spool belongs to; another daemon starts a
//   fresh spool;
// - a backup's position is its device's spool length and the loss count as they stood at
//   the take before its session start (a few records of before the snapshot may follow it:
//   an incremental then reads those sectors again, which costs time, never data);
// - between runs a holder process (`vyk backup hold`, started by a backup when none runs)
//   keeps a control handle open, so no last close discards the queue. It fetches nothing.
//   When it dies, the last close disables tracking and the driver reports the loss, which
//   the next take counts.
// An incremental uses the records from its base's position to the take after its own
// session start only when the daemon is the same and no loss was counted since the base;
// otherwise it says why and takes a full backup. Agents other than vyk backup that fetch
// records take them from the queue unseen: run no other fetching agent of the same daemon
// alongside.
//
// Beside each backup OUT goes OUT.json: what was backed up, when, how long the file system
// was frozen, the blocks copied out and the records, the base of an incremental and the
// position for the next one.
#pragma once

#include <string>
#include <vector>

namespace vyk {

struct BackupOptions {
	std::string device; // a node of a daemon disk (block major 123) or its name ("vda1")
	std::string out;
	std::string base;   // the previous backup (its image, delta or metadata)
	bool json = false;
	bool tty = false;
};

// Exit codes: 0 done, 1 failed.
int backup_full(const BackupOptions &o);
int backup_incremental(const BackupOptions &o);
// Folds the delta into a copy of its base (base empty: the one its metadata names) as OUT;
// a full backup (an incremental that fell back) is copied.
int backup_apply(const std::string &delta, const std::string &out, const std::string &base, bool json);
// The backups whose metadata lies in dir.
int backup_list(const std::string &dir, bool json);
struct SnapshotOptions {
	std::string device;  // a node of a daemon disk or its name
	std::string backing; // the backing file to make (default: in a temporary folder)
	bool json = false;
	std::vector<std::string> command; // run while held; empty: hold until signalled
};

// Takes a snapshot of the device (no change tracking) and holds it, its I/O thread lent,
// while `command` runs (a child of this process, which the snapshot device admits), or
// until SIGINT, SIGTERM or SIGHUP; then stops it. One line once the snapshot stands (its
// device vyk<N>, the frozen window) and one at the stop. The command's exit code; 1 when
// the start failed or the session failed while held.
int snapshot_hold(const SnapshotOptions &o);

// The record holder: keeps a control handle open while the daemon serves; says
// "ready PID" on ready_fd (when not -1) once it holds it.
int backup_hold(int ready_fd);

} // namespace vyk
