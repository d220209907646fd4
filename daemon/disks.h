// The daemon's disks: image files attached as disks of the platform's disk driver, with
// their partitions read from the image's MBR or GPT and, on request, the file-system
// stand-in mounted on the first partition (or the whole disk). Their block major is one
// of the local-use range, so their device numbers are never those of the machine's disks.
#pragma once

#include <string>

#include "wire.h"

struct vyk_export;

namespace vykd {

constexpr unsigned int kDiskMajor = VYKW_DISK_MAJOR; // block major of the daemon's disks
constexpr int kDiskMinors = 16;          // per disk: the whole disk and 15 partitions
constexpr int kMaxDisks = 16;

struct attach_options {
	bool partitions = false; // read the partition table
	bool mount = false;      // mount the stand-in (block size 4096)
	bool direct = false;     // the image's I/O bypasses the host's page cache
};

// Attaches the image at the absolute path `image`. 0 and, in *out, one line per device:
// "<name> <major>:<minor> <sectors> <platform node>[ mounted]"; or a negative errno and
// the reason in *out.
int disk_attach(const std::string &image, const attach_options &opt, std::string *out);
// Unmounts and removes the disk `name` (e.g. "vda"). 0, -ENOENT, or the unmount's error.
int disk_detach(const std::string &name, std::string *out);
// Detaches through the export `ex` from now on (NULL: none): a disk whose export file a
// loop device, a mount or an open still uses is not detached.
void disks_use_export(struct vyk_export *ex);
// One line per disk as disk_attach prints them.
std::string disk_list(void);
// Detaches every disk (at the daemon's stop).
void disks_detach_all(void);

} // namespace vykd
