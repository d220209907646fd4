// Benchmark of change recording: writer threads queue records with record_change while one
// agent thread drains them through the GetChangedRecordsV2 command on the control device.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/host.h"

#include "cow.h"
#include "session.h"

namespace {

using bench::Clock;

const int kWriters = 4;
const long kRecords = 1000000;
const int kFetchSize = 4096;

struct Result {
	double seconds;
	long fetched;
	long fetches;
	bool ordered;
};

// One run: kRecords records from kWriters writers, drained by one fetcher.
Result RunOnce()
{
	// The descriptor belongs to this process, so the fetcher is created in it and the close also
	// runs as one of its tasks.
	struct process *agent = host_create_process("tevagent", nullptr);
	int fd = -1;
	host_run_task(agent, "tevagent", [&] { fd = sys_open("/dev/vykdriver", O_RDWR); });

	// One range per writer, started as a session start would.
	ct_session *ranges[kWriters];
	down(&session_list_lock);
	for (int w = 0; w < kWriters; w++) {
		ranges[w] = alloc_cts_session();
		// Minors run from 1 to kWriters, so the minor in a fetched record tells which writer
		// queued it.
		ranges[w]->dev = MKDEV(8, w + 1);
		ranges[w]->major = 8;
		ranges[w]->first_minor = 0;
		// The ranges lie end to end without overlap: writer 1 has the sectors from 1 << 32 up to 2
		// << 32.
		ranges[w]->start_sect = (sector_t)w << 32;
		ranges[w]->nr_sects = 1ULL << 32;
		start_cts(ranges[w]);
	}
	up(&session_list_lock);
	gendisk disk = {};
	disk.major = 8;

	std::atomic<long> fetched{0};
	std::atomic<bool> ordered{true};
	long fetches = 0;
	std::vector<change_record_usr_v2> cru(kFetchSize);
	auto start = Clock::now();
	Clock::time_point end;

	struct task_struct *fetcher = host_create_task(agent, "tevagent", [&] {
		// Indexed by minor, hence one slot more than there are writers; slot 0 stays unused.
		std::vector<u64> last(kWriters + 1, 0);
		while (fetched.load() < kRecords) {
			change_recrod_request_v2 crr = {};
			crr.size = kFetchSize;
			crr.cru = cru.data();
			long n = sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&crr);
			if (n < 0)
				break;
			fetches++;
			for (long i = 0; i < n; i++) {
				u64 minor = cru[i].minor;
				// Each writer's sectors only rise, so a lower start than the last one seen for
				// that minor means records came out of order. Order between writers is not
				// checked.
				if (minor == 0 || minor > (u64)kWriters || cru[i].start_sector < last[minor])
					ordered = false;
				else
					last[minor] = cru[i].start_sector;
			}
			fetched += n;
		}
		// Taken by the fetcher itself, so the pause of the release loop and the joins stay out of
		// the time.
		end = Clock::now();
	});

	std::vector<struct task_struct *> writers;
	for (int w = 0; w < kWriters; w++) {
		writers.push_back(host_create_task(agent, "writer", [&, w] {
			bio b = {};
			b.bi_disk = &disk;
			b.bi_opf = 1; // a write
			b.bi_iter.bi_size = 4096;
			// Writers share the indices by stride: writer 1 takes 1, 5, 9 and so on, giving sector
			// offsets 8, 40 and 72. The highest offset is just under 8 million sectors, well
			// inside the range.
			for (long i = w; i < kRecords; i += kWriters) {
				b.bi_iter.bi_sector = ranges[w]->start_sect + (sector_t)i * 8;
				record_change(ranges[w], &b, 0);
			}
		}));
	}
	for (struct task_struct *t : writers)
		host_join_task(t);
	// The tail of the stream is smaller than one fetch: release the fetcher until done.
	while (fetched.load() < kRecords) {
		// Repeated until the count is reached, as one release may come while the fetcher is not
		// waiting.
		handle_ioctlUnblockChangeRecords(0);
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	// After this join, end and fetches, which are plain variables written by the fetcher, can be
	// read.
	host_join_task(fetcher);

	host_run_task(agent, "tevagent", [&] { sys_close(fd); });
	host_release_process(agent);
	double seconds = bench::Seconds(start, end);
	return {seconds, fetched.load(), fetches, ordered.load()};
}

} // namespace

int main()
{
	if (!bench::LoadDriver())
		return 1;
	const int kRuns = bench::Runs(3);
	double best = 0;
	std::vector<double> rates;
	for (int r = 0; r < kRuns; r++) {
		Result res = RunOnce();
		// A lost, surplus or misordered record fails the whole benchmark before a figure is
		// reported.
		if (res.fetched != kRecords || !res.ordered) {
			fprintf(stderr, "records: fetched %ld of %ld, ordered %d\n", res.fetched, kRecords, res.ordered);
			return 1;
		}
		double rate = kRecords / res.seconds;
		if (rate > best)
			best = rate;
		rates.push_back(rate / 1e6);
		printf("records: run %d: %ld records from %d writers, %ld fetches of up to %d through "
		       "GetChangedRecordsV2: %.3f s, %.2f M records/s\n",
		       r + 1, kRecords, kWriters, res.fetches, kFetchSize, res.seconds, rate / 1e6);
		// Removal releases the ranges; each run starts from a fresh load.
		host_unload_module("vykdriver");
		// The last pass reloads too, which leaves a loaded module for the final unload.
		host_load_module("vykdriver");
	}
	printf("records: best %.2f M records/s end to end\n", best / 1e6);
	char what[200];
	snprintf(what, sizeof(what),
		 "change records end to end (record_change by %d writers, fetched with GetChangedRecordsV2), median of %d",
		 kWriters, kRuns);
	bench::FigureInfo(what, bench::Median(rates), " M records/s");
	host_unload_module("vykdriver");
	return 0;
}
