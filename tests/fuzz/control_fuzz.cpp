// Fuzz target for the control device: each input is a short program of ioctls an agent
// process issues on /dev/vykdriver — known and arbitrary codes, record bytes as given, the
// record itself valid, NULL, unmapped or running into an unmapped page, and the pointers
// inside records (fetch arrays, listing arrays, I/O buffers) chosen the same way. The
// module is loaded once. After every input the live object counts must be back at their
// baseline, no lock-checker report may have been made, the bytes around each record must
// be untouched, and every call must have returned: one that waits is released by an
// unblock from a second task, then by a fatal signal, then by stopping every session, and
// one that outlives them all is a hang. A disk with the file-system stand-in lets starts
// succeed; every session an input starts is stopped after it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/host.h"
#include "platform/task.h"
#include "mrf.h"
#include "session.h"
#include "vykdriver.h"

namespace {

const char *const kControlNode = "/dev/vykdriver";
const int kMaxOps = 16;
// A call still running after this long is released by an unblock from a second task, then
// by SIGKILL to its task, then by stopping every session; one that outlives the hang limit
// fails the run.
const auto kUnblockAfter = std::chrono::milliseconds(1);
const auto kKillAfter = std::chrono::milliseconds(5);
const auto kStopAfter = std::chrono::milliseconds(10);
const auto kHangAfter = std::chrono::seconds(20);

enum PtrKind { PTR_RAW, PTR_VALID, PTR_NULL, PTR_UNMAPPED, PTR_HALF, PTR_KINDS };

// An arbitrary address as an agent could pass one. The driver's memory and the agent's share
// this process, and the fuzzer learns real heap addresses from the comparisons it watches:
// such a "user" pointer would let the user copies write into the driver's own objects, which
// no agent can reach on a kernel (its addresses are never kernel ones). The kernel half of the
// address space is never mapped for a process: the copies fail there, as they would.
unsigned long RawAddress(unsigned long v)
{
	return v == 0 ? 0 : v | (1UL << 63);
}

// A command the fuzzer knows: its code, the bytes its record moves, and where in the record
// a user pointer lies (-1: none).
struct Command {
	unsigned int code;
	size_t record;
	int ptr_off;
	size_t elem; // bytes of one element the pointer addresses
};

const Command kCommands[] = {
	{IOCTL_START_VYK, sizeof(struct snap_shot_request), -1, 0},
	{IOCTL_STOP_VYK, sizeof(struct snap_shot_request), -1, 0},
	{IOCTL_GET_VYK_LIST, VYK_LIST_ENTRIES * sizeof(struct session_list), -1, 0},
	{IOCTL_GET_VYK_DEV, sizeof(struct snap_shot_request), -1, 0},
	{IOCTL_GET_DEV_PATH, sizeof(struct get_string), -1, 0},
	{IOCTL_GET_BACKING_FILE, sizeof(struct get_string), -1, 0},
	{IOCTL_GET_SESSION_ERROR, sizeof(struct get_string), -1, 0},
	{IOCTL_GET_CHANGED_RECORDS, sizeof(struct change_recrod_request),
	 (int)offsetof(struct change_recrod_request, cru), sizeof(struct change_record_usr)},
	{IOCTL_UNBLOCK_CHANGE_RECORDS, sizeof(int), -1, 0},
	{IOCTL_LIST_LOKCS, sizeof(int), -1, 0},
	{IOCTL_GET_VERSION, sizeof(struct version_info), -1, 0},
	{IOCTL_GET_VYK_LIST2, sizeof(struct session_list_request), (int)offsetof(struct session_list_request, sl),
	 sizeof(struct session_list)},
	{IOCTL_GET_VYK_LIST_COUNT, sizeof(int), -1, 0},
	{IOCTL_ERROR_CTS, sizeof(int), -1, 0},
	{IOCTL_SET_COW_FILE, sizeof(struct set_cow_file), -1, 0},
	{IOCTL_START_VYK2, sizeof(struct snap_shot_request), -1, 0},
	{IOCTL_RUN_IO_THREAD, sizeof(struct zt_thread_info), (int)offsetof(struct zt_thread_info, user_addr), 16},
	{IOCTL_THREAD_WAIT_TIMEOUT, sizeof(struct snap_shot_request), -1, 0},
	{IOCTL_NO_THREAD_SHUTDOWN, sizeof(struct snap_shot_request), -1, 0},
	{IOCTL_GET_CHANGED_RECORDS_V2, sizeof(struct change_recrod_request_v2),
	 (int)offsetof(struct change_recrod_request_v2, cru), sizeof(struct change_record_usr_v2)},
	{IOCTL_SET_DEFAULT_REQUEST_FN, sizeof(unsigned long), -1, 0},
	// Unload is left out: it would end the module the run depends on.
};
const size_t kNumCommands = sizeof(kCommands) / sizeof(kCommands[0]);

const size_t kMaxRecord = sizeof(struct snap_shot_request) + 64; // the largest record, and some
const size_t kCanary = 64;

// User memory for records and the buffers they point to: each area is mapped memory that
// ends at an inaccessible page, so a valid buffer sits at the end of its area (a driver
// running past it faults, as it would in a real process) and a half-mapped one straddles
// the boundary.
struct Area {
	unsigned char *base = nullptr; // `mapped` bytes, then one PROT_NONE page
	size_t mapped = 0;
	void Init(size_t bytes)
	{
		mapped = (bytes + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
		void *m = mmap(nullptr, mapped + PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			abort();
		base = (unsigned char *)m;
		mprotect(base + mapped, PAGE_SIZE, PROT_NONE);
	}
	unsigned char *end() const { return base + mapped; }
	unsigned char *Address(PtrKind kind, size_t len)
	{
		switch (kind) {
		case PTR_NULL:
			return nullptr;
		case PTR_UNMAPPED:
			return end();
		case PTR_HALF:
			return end() - (len > 1 ? len / 2 : 1);
		default:
			return end() - (len < mapped ? len : mapped);
		}
	}
};

Area record_area; // records, with canaries before and after a valid one
Area buffer_area; // what pointers inside records address

// The input, read front to back; reads past the end give zeros.
struct Reader {
	const uint8_t *p;
	size_t n;
	uint8_t Byte()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
	uint16_t U16() { return (uint16_t)(Byte() | (Byte() << 8)); }
	uint32_t U32() { return (uint32_t)U16() | ((uint32_t)U16() << 16); }
	uint64_t U64() { return (uint64_t)U32() | ((uint64_t)U32() << 32); }
	size_t Bytes(void *dst, size_t len)
	{
		size_t k = len < n ? len : n;
		memcpy(dst, p, k);
		p += k;
		n -= k;
		return k;
	}
};

// The run's own directory on the host, and the backing file the lent I/O threads get.
std::string work_dir;
int backing_fd = -1;

// Path fields of session requests name files the driver may create or open on the host.
// Device nodes ("/dev/...", the platform's own) stay as given; any other path becomes a
// plain name in the run's directory.
void ConfinePath(char *s, size_t len)
{
	size_t n = strnlen(s, len);
	if (!n || (n < len && !strncmp(s, "/dev/", 5) && !strstr(s, "..")))
		return;
	std::string name(s, n);
	for (char &c : name)
		if (c == '/' || c == '.')
			c = '_';
	std::string path = work_dir + "/" + name;
	snprintf(s, len, "%s", path.c_str());
}

void ConfineRecord(unsigned int code, unsigned char *rec)
{
	switch (code) {
	case IOCTL_START_VYK:
	case IOCTL_STOP_VYK:
	case IOCTL_GET_VYK_DEV:
	case IOCTL_START_VYK2:
	case IOCTL_THREAD_WAIT_TIMEOUT:
	case IOCTL_NO_THREAD_SHUTDOWN: {
		struct snap_shot_request *r = (struct snap_shot_request *)rec;
		ConfinePath(r->device_path, sizeof(r->device_path));
		ConfinePath(r->backing_file, sizeof(r->backing_file));
		ConfinePath(r->backing_dev, sizeof(r->backing_dev));
		ConfinePath(r->device_name, sizeof(r->device_name));
		break;
	}
	case IOCTL_RUN_IO_THREAD: {
		// Any descriptor the record names is the run's own backing file: a number chosen
		// by the input could name a file of the fuzzer itself.
		struct zt_thread_info *ti = (struct zt_thread_info *)rec;
		if (ti->file_fd >= 0)
			ti->file_fd = backing_fd;
		break;
	}
	case IOCTL_SET_COW_FILE: {
		struct set_cow_file *r = (struct set_cow_file *)rec;
		ConfinePath(r->backing_file, sizeof(r->backing_file));
		break;
	}
	default:
		break;
	}
}

// One call of the program, ready to issue.
struct Op {
	unsigned int code;
	unsigned long arg;
	unsigned char *canary_before; // NULL when the record is not wholly mapped
	unsigned char *canary_after;
};

// Builds the next call from the input into the record area; false when the input is used up.
bool NextOp(Reader &in, Op *op)
{
	if (!in.n)
		return false;
	uint8_t sel = in.Byte();
	Command cmd = kCommands[sel % kNumCommands];
	if (sel & 0x80) {
		// An arbitrary code: its size field says how large a record to provide.
		cmd.code = in.U32();
		cmd.record = (cmd.code >> 16) & 0x3fff;
		if (cmd.record > kMaxRecord)
			cmd.record = kMaxRecord;
		cmd.ptr_off = -1;
		for (const Command &c : kCommands)
			if (c.code == cmd.code)
				cmd = c;
	}
	op->code = cmd.code;
	op->canary_before = op->canary_after = nullptr;

	uint8_t mode = in.Byte();
	PtrKind kind = (PtrKind)(mode % PTR_KINDS);
	if (kind == PTR_RAW) {
		op->arg = RawAddress((unsigned long)in.U64()); // also a value, for the commands that ignore it
		return true;
	}
	size_t rec_len = cmd.record ? cmd.record : 1;
	unsigned char rec[kMaxRecord];
	memset(rec, 0, sizeof(rec));
	size_t given = in.U16() % (rec_len + 1);
	in.Bytes(rec, given);
	if (cmd.ptr_off >= 0) {
		PtrKind pk = (PtrKind)(in.Byte() % PTR_KINDS);
		unsigned long p;
		if (pk != PTR_RAW) {
			size_t elems = in.U16() % 4097;
			p = (unsigned long)buffer_area.Address(pk, elems * cmd.elem);
		} else {
			memcpy(&p, rec + cmd.ptr_off, sizeof(p));
			p = RawAddress(p);
		}
		memcpy(rec + cmd.ptr_off, &p, sizeof(p));
	}
	ConfineRecord(cmd.code, rec);

	unsigned char *at;
	if (kind == PTR_VALID) {
		// Canaries on both sides; the record ends one canary short of the inaccessible page.
		at = record_area.end() - kCanary - rec_len;
		op->canary_before = at - kCanary;
		op->canary_after = at + rec_len;
		memset(op->canary_before, 0xa5, kCanary);
		memset(op->canary_after, 0xa5, kCanary);
	} else {
		at = record_area.Address(kind, rec_len);
	}
	if (at && kind != PTR_UNMAPPED) {
		size_t room = (size_t)(record_area.end() - at);
		memcpy(at, rec, rec_len < room ? rec_len : room);
	}
	op->arg = (unsigned long)at;
	return true;
}

bool CanaryIntact(const unsigned char *c)
{
	for (size_t i = 0; i < kCanary; i++)
		if (c[i] != 0xa5)
			return false;
	return true;
}

// The state the module keeps from one session to the next: change tracking of a device
// outlives its session (and keeps the disk hooked) until the module is removed. The live
// object counts are compared with those seen after an earlier input that left the same
// state.
struct KeptState {
	int ranges;
	bool hooked;
	bool operator<(const KeptState &o) const { return ranges != o.ranges ? ranges < o.ranges : hooked < o.hooked; }
};
std::map<KeptState, struct host_mem_stats> baselines;
struct gendisk *fuzz_disk;

KeptState CurrentKeptState()
{
	KeptState k = {0, false};
	down(&session_list_lock);
	struct ct_session *cts;
	list_for_each_entry(cts, &ct_list_head, list) k.ranges++;
	up(&session_list_lock);
	k.hooked = find_smrf(fuzz_disk) != nullptr;
	return k;
}

bool SameCounts(const struct host_mem_stats &a, const struct host_mem_stats &b)
{
	return a.kmalloc_objects == b.kmalloc_objects && a.kvmalloc_blocks == b.kvmalloc_blocks &&
	       a.pages == b.pages && a.cache_objects == b.cache_objects && a.caches == b.caches;
}

void PrintCounts(const char *what, const struct host_mem_stats &s)
{
	fprintf(stderr, "%s: kmalloc %ld, kvmalloc %ld, pages %ld, cache objects %ld, caches %ld\n", what,
		s.kmalloc_objects, s.kvmalloc_blocks, s.pages, s.cache_objects, s.caches);
}

void Setup()
{
	host_boot();
	host_lockdep_set_handler([](const std::string &report) {
		fprintf(stderr, "lock checker report:\n%s\n", report.c_str());
		abort();
	});
	// Time-outs inside the driver pass quickly, so a call that waits on one returns soon.
	host_set_clock_speed(1000.0);
	char dir[] = "/tmp/vyk-fuzz-XXXXXX";
	if (!mkdtemp(dir))
		abort();
	work_dir = dir;
	if (host_mknod(kControlNode, S_IFCHR, MKDEV(120, 0)) != 0 || host_load_module("vykdriver") != 0) {
		fprintf(stderr, "could not load the driver\n");
		abort();
	}
	// The module goes before the program's own teardown, so none of its work outlives it.
	atexit([] { host_unload_module("vykdriver"); });
	// A disk with two partitions in memory, the file-system stand-in on the first: a start
	// of (8, 1) can succeed, one of (8, 2) fails at the freeze.
	static const struct host_partition parts[] = {{2048, 8192}, {10240, 8192}};
	struct host_disk_config cfg = {};
	cfg.name = "sda";
	cfg.major = 8;
	cfg.minors = 16;
	cfg.capacity = 18432;
	cfg.partitions = parts;
	cfg.nr_partitions = 2;
	cfg.node_dir = "/dev";
	fuzz_disk = host_disk_create(&cfg);
	if (!fuzz_disk || !host_mount(MKDEV(8, 1), 4096)) {
		fprintf(stderr, "could not make the disk\n");
		abort();
	}
	backing_fd = open((work_dir + "/backing").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (backing_fd < 0)
		abort();
	record_area.Init(2 * kMaxRecord + 4 * kCanary);
	buffer_area.Init(4096 * sizeof(struct change_record_usr_v2) + PAGE_SIZE);
}

// Stops every session, as an agent's second task would: the list, then a stop of each.
// Runs in a task of `agent` on its control handle `fd`.
void StopAllSessions(struct process *agent, int fd)
{
	host_run_task(agent, "tevagent", [fd] {
		struct session_list *sl = (struct session_list *)calloc(VYK_LIST_ENTRIES, sizeof(*sl));
		struct session_list_request req = {VYK_LIST_ENTRIES, sl};
		bool listed = sys_ioctl(fd, IOCTL_GET_VYK_LIST2, (unsigned long)&req) == 0;
		struct snap_shot_request *ssr = (struct snap_shot_request *)calloc(1, sizeof(*ssr));
		// The listing fills an entry per session and zeroes the rest; without it, every
		// id a snapshot device can have.
		for (int i = 0; i < (listed ? VYK_LIST_ENTRIES : 255); i++) {
			ssr->id = listed ? sl[i].id : i + 1;
			if (ssr->id > 0)
				(void)sys_ioctl(fd, IOCTL_STOP_VYK, (unsigned long)ssr);
		}
		free(ssr);
		free(sl);
	});
}

// Runs the input's program in a new agent process, watching every call.
void RunProgram(const uint8_t *data, size_t size)
{
	struct process *agent = host_create_process("tevagent", nullptr);
	std::atomic<int> fd{-1};
	std::atomic<int> seq{0};      // calls started
	std::atomic<bool> busy{false}; // a call is running
	std::atomic<bool> killed{false};
	std::atomic<bool> done{false};
	std::atomic<int> bad_canary{0};

	struct task_struct *runner = host_create_task(agent, "tevagent", [&] {
		fd = sys_open(kControlNode, O_RDWR);
		Reader in{data, size};
		Op op;
		for (int i = 0; fd >= 0 && i < kMaxOps && !killed && NextOp(in, &op); i++) {
			seq++;
			busy = true;
			(void)sys_ioctl(fd, op.code, op.arg);
			busy = false;
			if (op.canary_before && (!CanaryIntact(op.canary_before) || !CanaryIntact(op.canary_after)))
				bad_canary = (int)op.code ? (int)op.code : -1;
		}
		done = true;
	});

	// The watchdog: release a call that waits, first gently, then with a fatal signal.
	int watched = -1;
	bool unblocked = false, signalled = false, stopped = false;
	auto since = std::chrono::steady_clock::now();
	while (!done) {
		std::this_thread::sleep_for(std::chrono::microseconds(100));
		int s = seq;
		if (s != watched || !busy) {
			watched = s;
			unblocked = signalled = stopped = false;
			since = std::chrono::steady_clock::now();
			continue;
		}
		auto waited = std::chrono::steady_clock::now() - since;
		if (!unblocked && waited > kUnblockAfter) {
			unblocked = true;
			int cfd = fd;
			host_run_task(agent, "unblocker",
				      [cfd] { (void)sys_ioctl(cfd, IOCTL_UNBLOCK_CHANGE_RECORDS, 0); });
		} else if (!signalled && waited > kKillAfter) {
			signalled = true;
			killed = true;
			host_send_signal(runner, SIGKILL);
		} else if (!stopped && waited > kStopAfter) {
			// A lent I/O thread serves until its session stops.
			stopped = true;
			StopAllSessions(agent, fd);
		} else if (waited > kHangAfter) {
			fprintf(stderr, "a call did not return after an unblock and a fatal signal\n");
			abort();
		}
	}
	host_join_task(runner);
	if (fd >= 0) {
		// What the input started ends with it, so the next input starts from the baseline.
		StopAllSessions(agent, fd);
		int cfd = fd;
		host_run_task(agent, "tevagent", [cfd] { (void)sys_close(cfd); });
	}
	host_release_process(agent);
	if (bad_canary) {
		fprintf(stderr, "code %#x wrote outside its record\n", (unsigned int)bad_canary);
		abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	Setup();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	RunProgram(data, size);
	// The first input that leaves a state sets its baseline: objects the module creates on
	// first use stay.
	struct host_mem_stats now = host_mem_stats();
	KeptState kept = CurrentKeptState();
	auto it = baselines.find(kept);
	if (it == baselines.end()) {
		baselines[kept] = now;
	} else if (!SameCounts(it->second, now)) {
		const struct host_mem_stats &baseline = it->second;
		fprintf(stderr, "tracked ranges %d, disk hooked %d\n", kept.ranges, kept.hooked);
		PrintCounts("baseline", baseline);
		PrintCounts("after input", now);
		fprintf(stderr, "live objects did not return to their baseline\n");
		abort();
	}
	host_log_clear();
	return 0;
}
