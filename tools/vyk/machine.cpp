// The machine around the agent: boot, module, disk, mount, writers, symbol table, log.
#include "machine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/host.h"
#include "platform/log.h"

namespace vyk {

const char *const kControlNode = "/dev/vykdriver";
const char *const kModuleName = "vykdriver";

namespace {

constexpr unsigned int kControlMajor = 120;

// xorshift64*: cheap, and never yields a zero word from a non-zero state.
struct Rng {
	uint64_t s;
	explicit Rng(uint64_t seed) : s(seed ? seed : 0x9e3779b97f4a7c15ull) {}
	uint64_t next()
	{
		s ^= s >> 12;
		s ^= s << 25;
		s ^= s >> 27;
		return s * 0x2545f4914f6cdd1dull;
	}
};

void fill_words(Rng &rng, void *buf, unsigned int bytes, unsigned int from)
{
	auto *w = (uint64_t *)buf;
	for (unsigned int i = from / 8; i < bytes / 8; i++)
		w[i] = rng.next() | 1; // never zero
}

} // namespace

void fill_pattern(uint64_t block, unsigned int block_size, void *buf)
{
	Rng rng((block + 1) * 0x9e3779b97f4a7c15ull);
	fill_words(rng, buf, block_size, 0);
}

void writer_pattern(int writer, uint64_t seq, uint64_t block, unsigned int block_size, void *buf)
{
	auto *w = (uint64_t *)buf;
	w[0] = 0x5752495445523a00ull | (uint64_t)(writer & 0xff); // "WRITER:" and the writer
	w[1] = seq;
	w[2] = block;
	Rng rng(((uint64_t)writer << 48) ^ (seq * 0xbf58476d1ce4e5b9ull) ^ block);
	fill_words(rng, buf, block_size, 24);
}

DiskLayout disk_layout(uint64_t size)
{
	DiskLayout l;
	l.size = size;
	uint64_t sectors = size >> 9;
	const uint64_t gap = 2048; // 1 MiB
	l.p1_start = gap;
	l.p1_sectors = (sectors * 3 / 4 - gap) & ~7ull;
	l.p2_start = l.p1_start + l.p1_sectors;
	l.p2_sectors = (sectors - gap - l.p2_start) & ~7ull;
	return l;
}

/* ---- writers ---- */

Writers::Writers(struct super_block *sb, const std::string &node, uint64_t blocks, unsigned int block_size)
	: sb_(sb), node_(node), blocks_(blocks), block_size_(block_size)
{
}

Writers::~Writers()
{
	stop();
}

int Writers::start(int count, double rate)
{
	stop_ = false;
	for (int i = 0; i < count; i++) {
		std::string name = "writer" + std::to_string(i + 1);
		struct process *p = host_create_process(name.c_str(), nullptr);
		procs_.push_back(p);
		tasks_.push_back(host_create_task(p, name.c_str(), [this, i, rate] { run(i + 1, rate); }));
	}
	return 0;
}

void Writers::stop()
{
	stop_ = true;
	for (struct task_struct *t : tasks_)
		host_join_task(t);
	tasks_.clear();
	for (struct process *p : procs_)
		host_release_process(p);
	procs_.clear();
}

void Writers::run(int id, double rate)
{
	using clock = std::chrono::steady_clock;
	const auto tick = std::chrono::milliseconds(20);
	int fd = sys_open(node_.c_str(), O_RDONLY);
	if (fd < 0) {
		int expected = 0;
		error_.compare_exchange_strong(expected, -errno);
		return;
	}
	std::vector<char> buf(block_size_);
	Rng rng(0x1234567ull * (uint64_t)id + 77);
	uint64_t seq = 0, unsynced = 0;
	double due = 0;
	auto next = clock::now();
	while (!stop_) {
		due += rate * 0.020;
		while (due >= 1 && !stop_) {
			due -= 1;
			uint64_t block = rng.next() % blocks_;
			writer_pattern(id, ++seq, block, block_size_, buf.data());
			int err = host_fs_write(sb_, block, buf.data());
			if (err) {
				int expected = 0;
				error_.compare_exchange_strong(expected, err);
				break;
			}
			written_++;
			unsynced++;
		}
		if (unsynced) {
			if (sys_fsync(fd) == 0) {
				synced_ += unsynced;
				unsynced = 0;
			} else {
				int expected = 0;
				error_.compare_exchange_strong(expected, -errno);
			}
		}
		next += tick;
		std::this_thread::sleep_until(next);
	}
	if (unsynced && sys_fsync(fd) == 0)
		synced_ += unsynced;
	sys_close(fd);
}

/* ---- machine ---- */

Machine::~Machine()
{
	if (writers_)
		writers_->stop();
	teardown_disk();
	if (loaded_)
		unload_driver();
}

void Machine::boot(int echo_level)
{
	host_boot();
	host_log_echo(echo_level);
	booted_ = true;
}

int Machine::load_driver()
{
	int err = host_load_module(kModuleName);
	if (err)
		return err;
	loaded_ = true;
	err = host_mknod(kControlNode, S_IFCHR, MKDEV(kControlMajor, 0));
	return err == -EEXIST ? 0 : err;
}

int Machine::unload_driver()
{
	host_unlink(kControlNode);
	int err = host_unload_module(kModuleName);
	if (!err)
		loaded_ = false;
	return err;
}

int Machine::make_disk(const std::string &image, uint64_t size, unsigned int block_size, std::string *what)
{
	layout_ = disk_layout(size);
	block_size_ = block_size;
	struct host_partition parts[2] = {{layout_.p1_start, layout_.p1_sectors}, {layout_.p2_start, layout_.p2_sectors}};
	struct host_disk_config cfg = {};
	cfg.name = layout_.name.c_str();
	cfg.major = layout_.major;
	cfg.first_minor = 0;
	cfg.minors = 16;
	cfg.capacity = size >> 9;
	cfg.partitions = parts;
	cfg.nr_partitions = 2;
	cfg.image_path = image.c_str();
	cfg.node_dir = "/dev";
	int err = 0;
	disk_ = host_disk_create(&cfg, &err);
	if (!disk_) {
		*what = "making the disk on " + image;
		return err ? err : -EIO;
	}
	sb_ = host_mount_node(partition_node().c_str(), block_size, &err);
	if (!sb_) {
		*what = "mounting " + partition_node();
		return err ? err : -EIO;
	}
	fs_blocks_ = (layout_.p1_sectors << 9) / block_size;
	writers_ = std::make_unique<Writers>(sb_, partition_node(), fs_blocks_, block_size);
	return 0;
}

int Machine::fill(const std::function<void(uint64_t, uint64_t)> &progress)
{
	std::vector<char> buf(block_size_);
	const uint64_t batch = (16u << 20) / block_size_;
	int fd = sys_open(partition_node().c_str(), O_RDONLY);
	if (fd < 0)
		return -errno;
	int err = 0;
	for (uint64_t b = 0; b < fs_blocks_ && !err; b++) {
		fill_pattern(b, block_size_, buf.data());
		err = host_fs_write(sb_, b, buf.data());
		if (!err && ((b + 1) % batch == 0 || b + 1 == fs_blocks_)) {
			if (sys_fsync(fd))
				err = -errno;
			progress(b + 1, fs_blocks_);
		}
	}
	sys_close(fd);
	return err;
}

void Machine::teardown_disk()
{
	if (writers_)
		writers_->stop();
	writers_.reset();
	if (sb_)
		host_umount(sb_);
	sb_ = nullptr;
	if (disk_)
		host_disk_remove(disk_);
	disk_ = nullptr;
}

std::string Machine::make_snapshot_node(int id)
{
	std::string path = "/dev/vyk" + std::to_string(id);
	host_unlink(path.c_str());
	host_mknod(path.c_str(), S_IFBLK, MKDEV(kSnapshotMajor, (unsigned int)id));
	return path;
}

void Machine::remove_node(const std::string &path)
{
	host_unlink(path.c_str());
}

unsigned int Machine::freeze_count() const
{
	return host_fs_freeze_count(sb_);
}

int Machine::read_frozen(unsigned int gen, uint64_t block, void *buf) const
{
	return host_fs_read_frozen(sb_, gen, block, buf);
}

unsigned long kernel_symbol(const char *name)
{
	return kallsyms_lookup_name(name);
}

bool kernel_log_has(const std::string &text)
{
	for (auto &l : host_log_lines())
		if (l.text.find(text) != std::string::npos)
			return true;
	return false;
}

std::vector<std::string> kernel_log(int level)
{
	std::vector<std::string> out;
	for (auto &l : host_log_lines())
		if (l.level <= level) {
			char lv[16];
			snprintf(lv, sizeof(lv), "<%d>", l.level);
			out.push_back(lv);
			out.back().append(l.text);
		}
	return out;
}

void kernel_log_clear()
{
	host_log_clear();
}

} // namespace vyk
