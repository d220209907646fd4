// Concurrency of the write hook: many writers on overlapping blocks against a serving
// thread, and writers while the disk is unhooked under them.
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "cow_fixture.h"

namespace {

class CowReqMtTest : public CowTest {
protected:
	bool UseImageFile() override { return true; }

	// Serves the queue of cs until told to stop and the queue is empty, keeping the copies.
	struct Server {
		struct cow_session *cs;
		std::atomic<bool> stop{false};
		std::mutex m;
		std::map<u64, std::vector<QueuedBio>> copies; // by device-relative sector
		std::unique_ptr<TaskThread> task;

		void Run()
		{
			struct io_thread *iot = cs->thread_info->io_threads[0];
			for (;;) {
				wait_event(iot->io_wait, atomic_read(&iot->bio_list_count) > 0 || stop.load());
				struct bio *bio;
				bool any = false;
				while ((bio = take_bio_from_queue(cs->thread_info)) != nullptr) {
					QueuedBio q = ServeOne(bio);
					std::lock_guard<std::mutex> g(m);
					copies[q.sector].push_back(std::move(q));
					any = true;
				}
				if (!any && stop.load())
					return;
			}
		}
		void Stop()
		{
			stop = true;
			wake_up(&cs->thread_info->io_threads[0]->io_wait);
			task->Join();
		}
	};

	std::unique_ptr<Server> StartServer(struct process *proc, struct cow_session *cs)
	{
		auto s = std::make_unique<Server>();
		s->cs = cs;
		Server *sp = s.get();
		s->task = std::make_unique<TaskThread>(proc, "vyk_io", [sp] { sp->Run(); });
		return s;
	}
};

// Writers of random lengths and offsets on a few overlapping blocks, two sessions on the
// disk, a serving thread each: every touched block is copied exactly once per session and
// every copy holds the contents from before the sessions; every write passes and lands.
TEST_F(CowReqMtTest, OverlappingWritersCopyEachBlockOnceWithOldContents)
{
	constexpr int kWriters = 6, kWrites = 40;
	constexpr sector_t kSpan = 128; // 16 blocks of 4 KiB in partition 1
	struct cow_session *part = StartSession(1, 4096);
	struct cow_session *whole = StartSession(0, 1024);
	struct process *proc = NewProcess("agent");
	auto sp = StartServer(proc, part), sw = StartServer(proc, whole);

	struct Write {
		sector_t sector;
		unsigned int nsect;
		u8 gen;
	};
	std::vector<std::vector<Write>> plan(kWriters);
	std::mt19937 rng(7);
	for (int w = 0; w < kWriters; w++)
		for (int i = 0; i < kWrites; i++) {
			unsigned int nsect = 1 + rng() % 16;
			sector_t off = rng() % (kSpan - nsect);
			int idx = w * kWrites + i; // a generation of its own, never the old one
			plan[w].push_back({kCowPart1Start + off, nsect, (u8)(1 + idx + (idx + 1 >= kOldGen))});
		}

	std::atomic<int> failed{0};
	{
		std::vector<std::unique_ptr<TaskThread>> writers;
		for (int w = 0; w < kWriters; w++)
			writers.push_back(std::make_unique<TaskThread>(proc, "writer", [&, w] {
				for (const Write &x : plan[w])
					if (WriteSectors(x.sector, x.nsect, x.gen))
						failed++;
			}));
	}
	sp->Stop();
	sw->Stop();
	EXPECT_EQ(failed.load(), 0);

	// The blocks the plan touches, per session, and each copy's contents.
	std::set<u64> touched_p, touched_w;
	std::map<sector_t, std::set<u8>> gens; // whole-disk sector -> generations written there
	for (auto &ws : plan)
		for (const Write &x : ws)
			for (unsigned int i = 0; i < x.nsect; i++) {
				sector_t s = x.sector + i;
				touched_p.insert((s - kCowPart1Start) / 8);
				touched_w.insert(s / 2);
				gens[s].insert(x.gen);
			}
	for (auto [srv, touched] : {std::pair{sp.get(), &touched_p}, std::pair{sw.get(), &touched_w}}) {
		struct cow_session *cs = srv->cs;
		unsigned int spb = cs->blk_size / 512;
		std::set<u64> copied;
		for (auto &[sector, qs] : srv->copies) {
			EXPECT_EQ(qs.size(), 1u) << "device sector " << sector << " copied " << qs.size() << " times";
			EXPECT_EQ(sector % spb, 0u);
			copied.insert(sector / spb);
			for (const QueuedBio &q : qs)
				EXPECT_TRUE(q.data == Pattern(cs->part.start_sect + sector, spb, kOldGen))
					<< "copy of device sector " << sector << " is not the old contents";
		}
		EXPECT_EQ(copied, *touched);
		EXPECT_TRUE(is_valid_session(cs));
		EXPECT_EQ(get_users(cs), 0u);
	}

	// Every sector written holds one of the generations written to it.
	std::vector<u8> now = DiskBytes(kCowPart1Start, kSpan);
	for (auto &[s, g] : gens) {
		u64 word;
		memcpy(&word, &now[(s - kCowPart1Start) * 512], sizeof(word));
		EXPECT_EQ(word >> 8, s);
		EXPECT_TRUE(g.count((u8)word)) << "sector " << s << " holds generation " << (word & 0xFF);
	}
}

// Writers go on while the session is stopped and its mapping, the last of the disk,
// released under them: a write inside the hook keeps the record until it has handed its
// bio on, one arriving after the unhook is submitted anew; all complete.
TEST_F(CowReqMtTest, WritesWhileTheDiskIsUnhookedAllComplete)
{
	constexpr int kWriters = 3;
	struct cow_session *cs = StartSession(1, 4096);
	struct process *proc = NewProcess("agent");
	auto srv = StartServer(proc, cs);
	std::atomic<bool> stop{false};
	std::atomic<int> done{0}, failed{0};
	std::vector<std::unique_ptr<TaskThread>> writers;
	for (int w = 0; w < kWriters; w++)
		writers.push_back(std::make_unique<TaskThread>(proc, "writer", [&, w] {
			std::mt19937 rng(w);
			while (!stop.load()) {
				sector_t off = rng() % (kCowPart1Len - 16);
				if (WriteSectors(kCowPart1Start + off, 1 + rng() % 16, (u8)(1 + w)))
					failed++;
				done++;
			}
		}));
	while (done.load() < 50)
		msleep(1);
	srv->Stop(); // StopSession drains what is left
	StopSession(cs);
	int at_stop = done.load();
	while (done.load() < at_stop + 50)
		msleep(1);
	stop = true;
	for (auto &w : writers)
		w->Join();
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(disk_->queue->make_request_fn, blk_mq_make_request);
}

} // namespace
