// The daemon's disks: attach and detach of image files, their partition tables, and the
// stand-in file system mounted on them.
#include "disks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host.h"
#ifdef VYK_HAVE_EXPORT
#include "export.h"
#endif

namespace vykd {

namespace {

// LBAs, partition lengths and disk capacities are all counted in this unit, so the GPT header is
// looked for at byte 512.
const unsigned int kSector = 512;
const unsigned int kFsBlock = 4096;

// One slot of the table. The other fields count only while used is true: an attach that fails
// midway leaves its name behind in a free slot.
struct disk_entry {
	bool used = false;
	std::string name, image;
	struct gendisk *disk = nullptr;
	struct super_block *sb = nullptr;
	std::vector<struct host_partition> parts;
	// The text built at attach, which disk_list repeats as it stands.
	std::string lines;
};

std::mutex disks_mu; // the table; attach and detach run one at a time
disk_entry disks[kMaxDisks];
struct vyk_export *disks_export; // (disks_mu)

// The top byte is widened before its shift, since a value of 0x80 or more moved up by 24 would not
// fit an int.
uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const unsigned char *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

// A short read counts as a failure, so a table that runs past the end of the image is refused.
bool read_at(int fd, uint64_t off, void *buf, size_t n)
{
	return pread(fd, buf, n, (off_t)off) == (ssize_t)n;
}

// The partitions of a GPT whose header is at LBA 1; false when there is none.
bool read_gpt(int fd, sector_t capacity, std::vector<struct host_partition> *parts)
{
	unsigned char hdr[kSector];
	if (!read_at(fd, kSector, hdr, sizeof(hdr)) || memcmp(hdr, "EFI PART", 8))
		return false;
	uint64_t lba = le64(hdr + 72);
	uint32_t count = le32(hdr + 80), size = le32(hdr + 84);
	// An entry must hold the fields read below, up to byte 48, and the upper limits bound the
	// buffer and the number of reads.
	if (size < 128 || size > 4096 || count > 1024)
		return false;
	std::vector<unsigned char> e(size);
	// One of the 16 minors is the whole disk, so reading stops at 15 partitions.
	for (uint32_t i = 0; i < count && (int)parts->size() < kDiskMinors - 1; i++) {
		if (!read_at(fd, lba * kSector + (uint64_t)i * size, e.data(), size))
			return false;
		static const unsigned char unused[16] = {};
		if (!memcmp(e.data(), unused, 16))
			continue;
		// The last LBA is inclusive: 2048 to 4095 makes 2048 sectors.
		uint64_t first = le64(e.data() + 32), last = le64(e.data() + 40);
		// Skipped entries leave no gap in the numbering: if entries 1 and 3 are kept, they become
		// partitions 1 and 2.
		if (last < first || last >= capacity)
			continue;
		parts->push_back({(sector_t)first, (sector_t)(last - first + 1)});
	}
	return true;
}

// The partitions of the image's MBR, or of its GPT when the MBR is a protective one.
int read_partitions(int fd, sector_t capacity, std::vector<struct host_partition> *parts)
{
	unsigned char mbr[kSector];
	if (!read_at(fd, 0, mbr, sizeof(mbr)))
		return -EIO;
	if (mbr[510] != 0x55 || mbr[511] != 0xaa)
		return 0; // no table: the whole disk only
	// All four entries are searched for the protective type before one is taken, so the result
	// never mixes MBR and GPT partitions.
	for (int i = 0; i < 4; i++) {
		const unsigned char *e = mbr + 446 + 16 * i;
		if (e[4] == 0xee)
			return read_gpt(fd, capacity, parts) ? 0 : -EINVAL;
	}
	for (int i = 0; i < 4; i++) {
		const unsigned char *e = mbr + 446 + 16 * i;
		uint32_t start = le32(e + 8), len = le32(e + 12);
		// Added in 64 bits: a start of 0xffffffff and a length of 2 would wrap to 1 in 32 bits and
		// pass.
		if (!e[4] || !len || (uint64_t)start + len > capacity)
			continue;
		parts->push_back({start, len});
	}
	return 0;
}

std::string line(const std::string &name, unsigned int minor, sector_t sectors, bool mounted)
{
	return name + " " + std::to_string(kDiskMajor) + ":" + std::to_string(minor) + " " + std::to_string(sectors) +
	       " /dev/" + name + (mounted ? " mounted" : "") + "\n";
}

} // namespace

int disk_attach(const std::string &image, const attach_options &opt, std::string *out)
{
	if (image.empty() || image[0] != '/') {
		*out = "the image must be named by an absolute path";
		return -EINVAL;
	}
	int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) || !S_ISREG(st.st_mode) || st.st_size < (off_t)kSector) {
		int err = fd < 0 ? errno : EINVAL;
		if (fd >= 0)
			close(fd);
		*out = image + ": " + (fd < 0 ? strerror(err) : "not an image file of a sector or more");
		return -err;
	}
	// A partial sector at the end is dropped: 1000 bytes give 1 sector.
	sector_t capacity = (sector_t)st.st_size / kSector;
	std::vector<struct host_partition> parts;
	// Done before the lock is taken, so a slow image does not hold up calls on other disks.
	int ret = opt.partitions ? read_partitions(fd, capacity, &parts) : 0;
	close(fd);
	if (ret) {
		*out = image + ": the partition table cannot be read";
		return ret;
	}

	std::lock_guard<std::mutex> g(disks_mu);
	int slot = -1;
	for (int i = 0; i < kMaxDisks; i++) {
		// Paths are compared as text; vyk_disk_attach sends the result of realpath, so its links
		// to one file match here.
		if (disks[i].used && disks[i].image == image) {
			*out = image + " is attached already as " + disks[i].name;
			return -EBUSY;
		}
		// The loop goes on past the first free slot, because a later one may hold the same image.
		if (!disks[i].used && slot < 0)
			slot = i;
	}
	if (slot < 0) {
		*out = "no disk slot is free";
		return -ENOSPC;
	}
	disk_entry &d = disks[slot];
	d.name = std::string("vd") + (char)('a' + slot);
	struct host_disk_config cfg = {};
	cfg.name = d.name.c_str();
	cfg.major = kDiskMajor;
	// Slot 2 is vdc with minors 32 to 47.
	cfg.first_minor = (unsigned int)slot * kDiskMinors;
	cfg.minors = kDiskMinors;
	cfg.capacity = capacity;
	cfg.partitions = parts.empty() ? nullptr : parts.data();
	cfg.nr_partitions = (int)parts.size();
	cfg.image_path = image.c_str();
	cfg.direct = opt.direct;
	cfg.node_dir = "/dev";
	int err = 0;
	d.disk = host_disk_create(&cfg, &err);
	if (!d.disk) {
		*out = image + ": the disk cannot be made: " + strerror(-err);
		// Without an error code it is still -EIO, so a failure cannot return 0.
		return err ? err : -EIO;
	}
	if (opt.mount) {
		// Minor first_minor + 1 is the first partition; without partitions the whole disk is
		// mounted.
		unsigned int minor = cfg.first_minor + (parts.empty() ? 0 : 1);
		d.sb = host_mount(MKDEV(kDiskMajor, minor), kFsBlock, &err);
		if (!d.sb) {
			// Undoes the creation; used is still false, so the slot stays free.
			host_disk_remove(d.disk);
			d.disk = nullptr;
			*out = image + ": the file system cannot be mounted: " + strerror(-err);
			return err ? err : -EIO;
		}
	}
	d.used = true;
	d.image = image;
	d.parts = parts;
	d.lines = line(d.name, cfg.first_minor, capacity, opt.mount && parts.empty());
	for (size_t i = 0; i < parts.size(); i++)
		d.lines += line(d.name + std::to_string(i + 1), cfg.first_minor + 1 + (unsigned int)i,
				parts[i].nr_sects, opt.mount && i == 0);
	*out = d.lines;
	return 0;
}

int disk_detach(const std::string &name, std::string *out)
{
	std::lock_guard<std::mutex> g(disks_mu);
	for (disk_entry &d : disks) {
		if (!d.used || d.name != name)
			continue;
#ifdef VYK_HAVE_EXPORT
		// Checked before the stand-in is unmounted, so a refusal changes nothing.
		if (disks_export) {
			std::string users = export_users(disks_export, d.name);
			// Asks for the whole disk first, then each partition, and stops at the first one in
			// use.
			for (size_t i = 0; users.empty() && i < d.parts.size(); i++)
				users = export_users(disks_export, d.name + std::to_string(i + 1));
			if (!users.empty()) {
				*out = name + " is in use through the export (" + users +
				       "); unmount and detach the loop devices first";
				return -EBUSY;
			}
		}
#endif
		if (d.sb) {
			int ret = host_umount(d.sb);
			if (ret) {
				*out = name + ": the file system cannot be unmounted: " + strerror(-ret);
				return ret;
			}
			// Cleared at once: if the removal below fails, a second detach must not unmount again.
			d.sb = nullptr;
		}
		int ret = 0;
		std::string why;
#ifdef VYK_HAVE_EXPORT
		// With an export set, the removal goes through it instead of straight to the host, and it
		// may give its own reason in why.
		if (disks_export)
			ret = export_remove_disk(disks_export, d.disk, &why);
		else
#endif
			ret = host_disk_remove(d.disk);
		if (ret) {
			*out = why.empty() ? name + ": the disk cannot be removed: " + strerror(-ret) : why;
			return ret;
		}
		// Frees the slot and its name for the next attach; on the error returns above the entry
		// stays, so the detach can be tried again.
		d = disk_entry();
		*out = name + " detached\n";
		return 0;
	}
	*out = name + ": no such disk";
	return -ENOENT;
}

void disks_use_export(struct vyk_export *ex)
{
	// The lock makes a change of export wait for a detach in progress.
	std::lock_guard<std::mutex> g(disks_mu);
	disks_export = ex;
}

std::string disk_list(void)
{
	std::lock_guard<std::mutex> g(disks_mu);
	std::string all;
	for (const disk_entry &d : disks)
		if (d.used)
			all += d.lines;
	return all;
}

void disks_detach_all(void)
{
	for (int i = 0; i < kMaxDisks; i++) {
		std::string name, out;
		{
			// The name is copied and the lock released before disk_detach, which takes the same
			// mutex and would otherwise deadlock.
			std::lock_guard<std::mutex> g(disks_mu);
			if (!disks[i].used)
				continue;
			name = disks[i].name;
		}
		// A disk that refuses does not stop the loop; the rest are still detached.
		disk_detach(name, &out);
	}
}

} // namespace vykd
