// The record queue under concurrency: writers against fetchers, fetches that wait for
// their size, unblocks, signals and flushes, and fetches and ErrorCTS beside the release
// of the ranges at unload.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "ct_fixture.h"
#include "driver_fixture.h"

namespace {

class RecordsMtTest : public ChangeTrackingTest {
protected:
	// Polls until a fetch sleeps on the record queue, or has returned (a fetch that returns
	// too early must fail the test, not hang it). A wake-up takes the sleeper off the queue,
	// so after a wake-up this waits for the fetch to go back to sleep.
	static void WaitForSleepingFetch(const std::atomic<bool> *returned = nullptr)
	{
		while (!waitqueue_active(&record_list_wait_queue) && !(returned && returned->load()))
			std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
};

// Four writers on four ranges, two fetchers: every record is delivered exactly once, and
// each fetcher sees the records of one writer in the order they were written.
TEST_F(RecordsMtTest, WritersAndFetchers)
{
	const int kWriters = 4, kPerWriter = 5000, kTotal = kWriters * kPerWriter;
	gendisk *disk = Disk(8, 0);
	ct_session *ranges[kWriters];
	for (int w = 0; w < kWriters; w++)
		ranges[w] = Range(8, 0, w + 1, (sector_t)w * 100000, 100000);

	std::atomic<int> taken{0};
	std::atomic<int> fetchers_done{0};
	std::vector<Rec> seen[2];
	struct process *agent = NewProcess("agent");
	std::vector<std::unique_ptr<TaskThread>> fetchers;
	for (int f = 0; f < 2; f++) {
		fetchers.push_back(std::make_unique<TaskThread>(agent, "fetcher", [&, f] {
			while (taken.load() < kTotal) {
				std::vector<Rec> got = Fetch(64);
				taken += (int)got.size();
				seen[f].insert(seen[f].end(), got.begin(), got.end());
			}
			fetchers_done++;
		}));
	}
	std::vector<std::unique_ptr<TaskThread>> writers;
	for (int w = 0; w < kWriters; w++) {
		writers.push_back(std::make_unique<TaskThread>(agent, "writer", [&, w] {
			for (int i = 0; i < kPerWriter; i++)
				Record(ranges[w], disk, (sector_t)w * 100000 + i, 512);
		}));
	}
	for (auto &t : writers)
		t->Join();
	// The last records may not fill a fetch: release the fetchers until both are done.
	while (fetchers_done.load() < 2) {
		handle_ioctlUnblockChangeRecords(0);
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	for (auto &t : fetchers)
		t->Join();

	EXPECT_EQ(taken.load(), kTotal);
	std::map<u64, std::vector<int>> count; // minor -> times each sector was seen
	for (int f = 0; f < 2; f++) {
		std::map<u64, u64> last;
		for (const Rec &r : seen[f]) {
			auto it = last.find(r.minor);
			if (it != last.end()) {
				EXPECT_LT(it->second, r.start) << "fetcher " << f << " minor " << r.minor;
			}
			last[r.minor] = r.start;
			count[r.minor].resize(kPerWriter);
			ASSERT_LT(r.start, (u64)kPerWriter);
			count[r.minor][r.start]++;
		}
	}
	ASSERT_EQ(count.size(), (size_t)kWriters);
	for (auto &[minor, c] : count)
		for (int i = 0; i < kPerWriter; i++)
			ASSERT_EQ(c[i], 1) << "minor " << minor << " sector " << i;
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// A fetch of 8 with 3 queued sleeps through further records until an Unblock releases it
// once; a fetch of 4 returns as soon as the fourth record is queued.
TEST_F(RecordsMtTest, FetchWaitsForItsSizeOrAnUnblock)
{
	gendisk *disk = Disk(8, 0);
	ct_session *cts = Range(8, 0, 1, 0, 100000);
	for (int i = 0; i < 3; i++)
		Record(cts, disk, i, 512);

	std::atomic<bool> returned{false};
	std::vector<Rec> got;
	int inqueue = -1;
	struct process *agent = NewProcess("agent");
	{
		TaskThread fetcher(agent, "fetcher", [&] {
			got = Fetch(8, nullptr, &inqueue);
			returned = true;
		});
		WaitForSleepingFetch(&returned);
		for (int i = 3; i < 5; i++) {
			Record(cts, disk, i, 512); // wakes it; it re-tests and sleeps again
			WaitForSleepingFetch(&returned);
			EXPECT_FALSE(returned.load());
		}
		handle_ioctlUnblockChangeRecords(0);
	}
	EXPECT_EQ(got.size(), 5u);
	EXPECT_EQ(inqueue, 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);

	{
		TaskThread fetcher(agent, "fetcher", [&] { got = Fetch(4, nullptr, &inqueue); });
		WaitForSleepingFetch();
		for (int i = 0; i < 4; i++)
			Record(cts, disk, 100 + i, 512);
	}
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[3].start, 103u);
	EXPECT_EQ(inqueue, 0);
}

// A signal ends the wait as if it were satisfied: the queued records are delivered and
// the result is their number.
TEST_F(RecordsMtTest, SignalEndsTheWait)
{
	gendisk *disk = Disk(8, 0);
	ct_session *cts = Range(8, 0, 1, 0, 100000);
	Record(cts, disk, 1, 512);
	Record(cts, disk, 2, 512);
	int n = -1;
	struct process *agent = NewProcess("agent");
	TaskThread fetcher(agent, "fetcher", [&] {
		change_record_usr_v2 cru[10];
		change_recrod_request_v2 crr = {};
		crr.size = 10;
		crr.cru = cru;
		n = handle_ioctlGetChangedRecordsV2((unsigned long)&crr);
		flush_signals(current);
	});
	WaitForSleepingFetch();
	host_send_signal(fetcher.task(), SIGUSR1);
	fetcher.Join();
	EXPECT_EQ(n, 2);
}

// Both flushes release a waiting fetch, which then finds the queue empty.
TEST_F(RecordsMtTest, FlushesReleaseAWaitingFetch)
{
	gendisk *disk = Disk(8, 0);
	ct_session *cts = Range(8, 0, 1, 0, 100000);
	struct process *agent = NewProcess("agent");
	for (void (*flush)(void) : {safe_flush_changed_records, shutdown_flush_changed_recores}) {
		Record(cts, disk, 1, 512);
		std::vector<Rec> got{{1, 1, 1, 1}};
		int inqueue = -1;
		{
			TaskThread fetcher(agent, "fetcher", [&] { got = Fetch(10, nullptr, &inqueue); });
			WaitForSleepingFetch();
			flush();
		}
		EXPECT_TRUE(got.empty());
		EXPECT_EQ(inqueue, 0);
		cts_clear_error(cts);
	}
}

// Fetches, ErrorCTS and writers of a range that stays listed run on while the ranges are
// released: nothing may touch a freed range (the sanitizers watch).
TEST_F(RecordsMtTest, FetchesBesideTheReleaseOfRanges)
{
	gendisk *disk = Disk(8, 0);
	ct_session *ranges[8];
	for (int i = 0; i < 8; i++)
		ranges[i] = Range(8, 0, i + 1, (sector_t)i * 1000, 1000);
	for (int i = 0; i < 200; i++)
		Record(ranges[i % 8], disk, (sector_t)(i % 8) * 1000, 512);

	std::atomic<bool> stop{false};
	struct process *agent = NewProcess("agent");
	TaskThread fetcher(agent, "fetcher", [&] {
		while (!stop.load())
			Fetch(3);
	});
	TaskThread error_cts(agent, "errorcts", [&] {
		while (!stop.load()) {
			handle_ioctlErrorCTS(0);
			any_cts_has_error();
		}
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	stop_all_cts();
	stop = true;
	handle_ioctlUnblockChangeRecords(0);
	fetcher.Join();
	error_cts.Join();
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// Through the control device: an agent's fetch waits in its ioctl until an Unblock from
// another of its threads, and the tear-down releases a waiting fetch with nothing.
class ControlDeviceMtTest : public DriverTest {};

TEST_F(ControlDeviceMtTest, UnblockAndUnloadReleaseAWaitingFetch)
{
	gendisk disk = {};
	disk.major = 8;
	ct_session *cts = MakeRange(8, 0, 1, 0, 100000);
	auto record = [&](sector_t sector) { Record(cts, &disk, sector, 512); };

	Agent agent("tevagent");
	ASSERT_GE(agent.Open().ret, 0);
	change_record_usr_v2 cru[8];
	change_recrod_request_v2 crr = {};
	long n = -2;
	auto fetch = [&] {
		crr = {};
		crr.size = 8;
		crr.cru = cru;
		n = sys_ioctl(agent.fd(), IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&crr);
	};

	for (int i = 0; i < 3; i++)
		record(i);
	struct task_struct *t = agent.Start(fetch, "fetcher");
	while (!waitqueue_active(&record_list_wait_queue))
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	EXPECT_EQ(agent.Ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr), (SysResult{0, 0}));
	agent.Join(t);
	EXPECT_EQ(n, 3);
	EXPECT_EQ(crr.inqueue, 0);

	record(10);
	record(11);
	t = agent.Start(fetch, "fetcher");
	while (!waitqueue_active(&record_list_wait_queue))
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	EXPECT_EQ(vyk_unload(), 0);
	agent.Join(t);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(crr.inqueue, 0);
	EXPECT_TRUE(list_empty(&ct_list_head));
	agent.Close();
}

} // namespace
