// The machine the agent runs on: the platform booted with the driver loaded, an image-file
// disk with two partitions, the file-system stand-in mounted on the first and writer
// processes that keep writing to it. Everything here is what the system around an agent
// provides (boot, module load, udev's device nodes, /proc/kallsyms, dmesg, the mounted
// file system and its users); the agent itself only talks to the control device and
// reads the snapshot devices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct super_block;
struct gendisk;
struct process;
struct task_struct;

namespace vyk {

// The control device's node and the module's name.
extern const char *const kControlNode;
extern const char *const kModuleName;
// The snapshot devices' block major.
constexpr unsigned int kSnapshotMajor = 121;

struct DiskLayout {
	std::string name = "sda";      // disk name; partitions "sda1", "sda2"
	unsigned int major = 8;
	uint64_t size = 256ull << 20;  // bytes
	uint64_t p1_start = 0, p1_sectors = 0, p2_start = 0, p2_sectors = 0;
};

// The layout of a disk of `size` bytes: a 1 MiB gap, the first partition (the file
// system's) over three quarters, the second over the rest up to a 1 MiB tail.
DiskLayout disk_layout(uint64_t size);

// Writer processes of the file system: each writes whole blocks at random places at
// `rate` blocks per second and syncs the file system every 20 ms.
class Writers {
public:
	Writers(struct super_block *sb, const std::string &node, uint64_t blocks, unsigned int block_size);
	~Writers();
	// 0 or a negative errno of the first writer that failed to start.
	int start(int count, double rate);
	void stop();
	// Writes that a completed sync has brought to the device so far.
	uint64_t synced() const { return synced_.load(); }
	uint64_t written() const { return written_.load(); }
	int error() const { return error_.load(); } // first write or sync error, 0 if none

private:
	void run(int id, double rate);
	struct super_block *sb_;
	std::string node_;
	uint64_t blocks_;
	unsigned int block_size_;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> synced_{0}, written_{0};
	std::atomic<int> error_{0};
	std::vector<struct process *> procs_;
	std::vector<struct task_struct *> tasks_;
};

class Machine {
public:
	Machine() = default;
	~Machine(); // unmounts, removes the disk and the driver if still there
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	// Boots the platform; echo_level >= 0 echoes kernel log lines of that level and below.
	void boot(int echo_level);
	// Loads the module and makes the control device's node. 0 or a negative errno.
	int load_driver();
	int unload_driver();

	// Makes the image-file disk (nodes under /dev) and mounts the stand-in on its first
	// partition. 0 or a negative errno; `what` names the step that failed.
	int make_disk(const std::string &image, uint64_t size, unsigned int block_size, std::string *what);
	// Writes every block of the file system once and syncs; `progress(done, total)` in blocks.
	int fill(const std::function<void(uint64_t, uint64_t)> &progress);
	void teardown_disk();

	const DiskLayout &layout() const { return layout_; }
	std::string partition_node() const { return "/dev/" + layout_.name + "1"; }
	std::string partition_name() const { return layout_.name + "1"; }
	unsigned int block_size() const { return block_size_; }
	uint64_t fs_blocks() const { return fs_blocks_; }
	struct super_block *sb() const { return sb_; }

	// udev's part: a node for snapshot device `id`, and its removal.
	std::string make_snapshot_node(int id);
	void remove_node(const std::string &path);

	// The freeze record of the mounted file system.
	unsigned int freeze_count() const;
	// What `block` held at the end of freeze `gen`; 0 or a negative errno.
	int read_frozen(unsigned int gen, uint64_t block, void *buf) const;

	Writers *writers() { return writers_.get(); }

private:
	bool booted_ = false, loaded_ = false;
	DiskLayout layout_;
	unsigned int block_size_ = 4096;
	uint64_t fs_blocks_ = 0;
	struct gendisk *disk_ = nullptr;
	struct super_block *sb_ = nullptr;
	std::unique_ptr<Writers> writers_;
};

// The kernel's symbol table, as /proc/kallsyms shows it: a symbol's address, 0 if unknown.
unsigned long kernel_symbol(const char *name);
// The kernel log, as dmesg shows it: whether a line holds `text`, and the lines of
// level <= `level` since the log was last cleared.
bool kernel_log_has(const std::string &text);
std::vector<std::string> kernel_log(int level);
void kernel_log_clear();

// The contents the demo gives block `block` when it fills the file system, and those of a
// writer's write; neither is ever all zeros.
void fill_pattern(uint64_t block, unsigned int block_size, void *buf);
void writer_pattern(int writer, uint64_t seq, uint64_t block, unsigned int block_size, void *buf);

} // namespace vyk
