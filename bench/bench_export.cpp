// Throughput of the block-device export: sequential 1 MiB writes and reads through a loop
// device on an export file (O_DIRECT, so no page cache of the loop device counts), through
// the export file itself, and through the platform's own block-node path, on one image-file
// disk. A few settings of the export side by side. Skips (exit 0) without root, /dev/fuse
// or loop devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "export.h"

#include "platform/block.h"
#include "platform/host.h"

namespace {

const u64 kBytes = 256ull << 20;
const size_t kIo = 1 << 20;
const unsigned kMajor = 8;

using bench::Clock;

std::string Run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(("timeout 60 " + cmd + " 2>/dev/null").c_str(), "r");
	if (!p)
		return out;
	char buf[256];
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	pclose(p);
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

// MB/s of sequential kIo transfers over kBytes with pwrite / pread-like `io`.
double Measure(const std::function<ssize_t(char *, size_t, off_t)> &io, bool fill)
{
	char *buf = (char *)aligned_alloc(4096, kIo);
	memset(buf, fill ? 0x5a : 0, kIo);
	auto t0 = Clock::now();
	for (u64 off = 0; off < kBytes; off += kIo) {
		if (io(buf, kIo, (off_t)off) != (ssize_t)kIo) {
			free(buf);
			return -1;
		}
	}
	double s = std::chrono::duration<double>(Clock::now() - t0).count();
	free(buf);
	return (double)kBytes / 1e6 / s;
}

void Report(const char *what, double w, double r)
{
	printf("%-44s write %8.1f MB/s   read %8.1f MB/s\n", what, w, r);
	fflush(stdout);
}

// The figures of the chosen setting (the first) and of the platform's own path.
bool g_figures = false;
double g_node_w = 0, g_node_r = 0;

void ThroughFile(const std::string &path, const char *what, bool direct)
{
	int fd = open(path.c_str(), O_RDWR | (direct ? O_DIRECT : 0));
	if (fd < 0) {
		printf("%-44s cannot open %s: %s\n", what, path.c_str(), strerror(errno));
		return;
	}
	double w = Measure([fd](char *b, size_t n, off_t o) { return pwrite(fd, b, n, o); }, true);
	fdatasync(fd);
	double r = Measure([fd](char *b, size_t n, off_t o) { return pread(fd, b, n, o); }, false);
	close(fd);
	Report(what, w, r);
	if (g_figures && direct) {
		bench::FigureInfo("export, loop device, sequential 1 MiB writes", w, " MB/s");
		bench::FigureInfo("export, loop device, sequential 1 MiB reads", r, " MB/s");
		bench::FigureInfo("export, loop device against the block node, writes", w / g_node_w);
		bench::FigureInfo("export, loop device against the block node, reads", r / g_node_r);
	}
}

} // namespace

int main()
{
	if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) || access("/dev/loop-control", R_OK | W_OK)) {
		printf("bench_export: skipped (needs root, /dev/fuse and loop devices)\n");
		return 0;
	}
	host_boot();
	std::string dir = bench::WorkDir();
	std::string image = dir + "/disk.img";
	struct host_disk_config cfg = {};
	cfg.name = "sdb";
	cfg.major = kMajor;
	cfg.minors = 1;
	cfg.capacity = (kBytes + (16 << 20)) >> 9;
	cfg.image_path = image.c_str();
	struct gendisk *disk = host_disk_create(&cfg);
	if (!disk || host_mknod("/dev/sdb", S_IFBLK, MKDEV(kMajor, 0))) {
		printf("bench_export: cannot make the disk\n");
		return 1;
	}
	printf("sequential %zu KiB transfers over %llu MiB, %d cores\n", kIo >> 10,
	       (unsigned long long)(kBytes >> 20), bench::Cores());

	// The platform's own path: a node opened by a task. The first pass fills the image, so
	// that every measured write lands on allocated blocks.
	for (int pass = 0; pass < 2; pass++) {
		double w = 0, r = 0;
		host_run_task(host_first_process(), "bench", [&] {
			int fd = sys_open("/dev/sdb", O_RDWR);
			w = Measure([fd](char *b, size_t n, off_t o) { return sys_pwrite(fd, b, n, o); }, true);
			sys_fsync(fd);
			r = Measure([fd](char *b, size_t n, off_t o) { return sys_pread(fd, b, n, o); }, false);
			sys_close(fd);
		});
		if (pass) {
			Report("platform block node (sys_pwrite/sys_pread)", w, r);
			g_node_w = w;
			g_node_r = r;
		}
	}

	struct Setting {
		const char *name;
		bool direct_io;
		unsigned int max_write;
		int threads;
	} settings[] = {
		{"direct_io, max_write 1 MiB, 8 threads", true, 1u << 20, 8},
		{"direct_io, max_write 128 KiB, 8 threads", true, 128u << 10, 8},
		{"direct_io, max_write 1 MiB, 1 thread", true, 1u << 20, 1},
		{"page cache, max_write 1 MiB, 8 threads", false, 1u << 20, 8},
	};
	for (const Setting &s : settings) {
		g_figures = &s == &settings[0];
		export_config ec;
		ec.dir = dir + "/x";
		ec.direct_io = s.direct_io;
		ec.max_write = s.max_write;
		ec.threads = s.threads;
		struct vyk_export *ex = nullptr;
		std::string why;
		if (export_start(ec, &ex, &why)) {
			printf("bench_export: %s\n", why.c_str());
			return 1;
		}
		printf("-- export: %s\n", s.name);
		std::string file = export_path(ex, "sdb");
		ThroughFile(file, "  export file", false);
		std::string loop = Run("losetup -f --show " + file);
		if (!loop.empty()) {
			ThroughFile(loop, "  loop device on it (O_DIRECT)", true);
			Run("losetup -d " + loop);
		}
		export_wait_released(ex, "", 10000);
		if (export_stop(ex, &why))
			printf("bench_export: %s\n", why.c_str());
	}
	host_unlink("/dev/sdb");
	host_disk_remove(disk);
	Run("rm -rf " + dir);
	return 0;
}
