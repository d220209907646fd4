// Exports of the platform's block devices to the host's kernel: every disk, partition and
// snapshot device appears as a file of its size under a FUSE mount, so that real tools put
// a loop device on it, make and mount a real file system. The platform's sync, freeze and
// thaw of such a device then act on that real mount (syncfs, FIFREEZE, FITHAW).
//
// Data move through the platform's block-device node path (the queue's limits, partial
// sectors read first), so writes to a live disk pass whatever hooks its queue and reads of
// a snapshot device take its own request path. An open of an export file is made by a
// platform task that stands for the opening OS process, a child of the task that stands
// for its OS parent (see export_config::caller_task): a snapshot device admits it as it
// admits a platform opener.
//
// Where a snapshot's backing file may live: never on the file system being snapshotted.
// The copies the snapshot makes are written to the backing file; if that file sat on the
// snapshotted file system, the host kernel's write-back of it would go through the export
// to the snapshotted device and be copied out in turn, without end, and the file system
// could not be frozen while the I/O thread is blocked in it. The lent I/O thread refuses
// such a file (the platform's file_on_bdev tells it: the file's device is a loop device on
// the export of the snapshotted device), and export_check_backing_file lets an agent ask
// before it starts.
//
// REQUIRES: root, /dev/fuse; loop devices for the real file systems.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

struct task_struct;
struct gendisk;
struct vyk_export;

struct export_config {
	std::string dir;        // the mount point, made when missing
	int threads = 8;        // FUSE worker threads (all kept while the export lives)
	bool direct_io = true;  // no page cache of the export files in the host's kernel
	unsigned int max_write = 1u << 20; // bytes of one write request
	// Bounds the real file system's freeze: a freeze still running then fails the platform's
	// freeze, and the file system is thawed as soon as the freeze returns.
	unsigned int freeze_timeout_ms = 30000;
	// The platform task standing for an OS thread or process, or NULL when none does. An
	// opener's pid, then its process, then each OS parent is asked in turn; the first task
	// found becomes the creator (the parent) of the task that opens. Nobody found (or no
	// function): the opening task is a child of processes standing for the opener's OS
	// process and each of its OS ancestors, with their OS pids, as the daemon stands for
	// its callers; so a snapshot device made from an agent's main thread admits the tools
	// the agent runs. Called in FUSE worker threads; the task comes with a reference on its
	// record (host_task_get), which the export gives back once the opening task exists.
	std::function<struct task_struct *(pid_t os_pid)> caller_task;
	// Devices served read-only, or none when empty: their files have mode 0400 and an open
	// for writing fails with EROFS (a snapshot device's point-in-time view, say). Called
	// in FUSE worker threads.
	std::function<bool(u32 dev)> read_only;
};

// Mounts the export at cfg.dir and starts serving it: 0, or a negative errno with a message
// in *why. The first export also installs the platform's hook for real file systems
// (host_set_outer_fs); it stays installed.
int export_start(const export_config &cfg, struct vyk_export **out, std::string *why);

// Unmounts and frees the export: 0; -EBUSY, with the users in *why, while an export file is
// open or a loop device is backed by one (the export stays as it was). A worker that does
// not end within the timeout is cut off by aborting the FUSE connection.
int export_stop(struct vyk_export *ex, std::string *why);

// The export's directory as the kernel names it (the real path of cfg.dir).
std::string export_dir(const struct vyk_export *ex);
// The file of device `name` ("sda1", "vyk1") under the export.
std::string export_path(const struct vyk_export *ex, const std::string &name);
// Opens of device `name` through the export that are not released yet ("" : of all).
int export_open_count(struct vyk_export *ex, const std::string &name);
// Waits until the opens of `name` are released, at most timeout_ms: true when they are.
// (The host's kernel releases a FUSE file after its last close has returned.)
bool export_wait_released(struct vyk_export *ex, const std::string &name, unsigned int timeout_ms);

// What uses device `name` through the export: the loop devices backed by its file and the
// mount points of each ("/dev/loop3 (mounted on /mnt/a)"), and the opens held.
// Empty when nothing does.
std::string export_users(struct vyk_export *ex, const std::string &name);

// Removes a disk of the platform's disk driver (host_disk_remove) unless the export of the
// disk or of one of its partitions is in use: 0, -EBUSY with the users in *why, or
// host_disk_remove's error.
int export_remove_disk(struct vyk_export *ex, struct gendisk *disk, std::string *why);

// 0 when the open host file `fd` may serve as the backing file of a snapshot of device
// `dev`; -EINVAL, with the reason in *why, when it lies on the real file system mounted on
// that device's export.
int export_check_backing_file(int fd, u32 dev, std::string *why);

// The real mount on device `dev`'s export ("" when none): the first mount of a loop device
// backed by the export file of dev.
std::string export_mount_of(u32 dev);
