// The I/O service under concurrency: producers queueing from tasks and from completion
// context while the lent thread serves, and the stop arriving meanwhile or racing the
// thread's arrival. Every bio ends exactly once; nothing served returns wrong bytes.
#include <signal.h>

#include <chrono>
#include <memory>

#include "ioservice_fixture.h"

namespace {

const int kProducers = 4;

class IoServiceMtTest : public IoServiceTest {};

// Queues bio as producer p does: odd producers from completion context.
void QueueAs(int p, cow_session *cs, struct bio *bio)
{
	if (p % 2) {
		irq_enter();
		Queue(cs, bio);
		irq_exit();
	} else {
		Queue(cs, bio);
	}
}

// Producers store blocks, then read them back while the session stops under them.
TEST_F(IoServiceMtTest, ProducersWhileServingAndAStop)
{
	const int kPer = 150;
	BackingFile bf("/tmp");
	cow_session *cs = MakeSession(3, 4096);
	BioLog log;
	Lender lender;
	lender.Start(3, bf.fd, 4096 + 65536);
	ASSERT_TRUE(WaitArrival(cs));
	struct process *writers = NewProcess("writers");

	auto block = [](int p, int i) { return (unsigned long long)(p * 1000 + i * 3); };
	auto content = [](unsigned long long blk) {
		std::string s(4096, (char)(blk % 251));
		memcpy(&s[0], &blk, sizeof(blk));
		return s;
	};

	// Phase 1: every write is served.
	{
		std::vector<std::unique_ptr<TaskThread>> producers;
		for (int p = 0; p < kProducers; p++)
			producers.push_back(std::make_unique<TaskThread>(writers, "writer", [&, p] {
				for (int i = 0; i < kPer; i++) {
					unsigned long long blk = block(p, i);
					QueueAs(p, cs, MakeBio(log, REQ_OP_WRITE, blk * 8, content(blk)));
				}
			}));
		for (auto &t : producers)
			t->Join();
	}
	ASSERT_TRUE(log.WaitEnded(kProducers * kPer));
	ASSERT_EQ(kProducers * kPer, log.Count(BLK_STS_OK)) << LogDump();

	// Phase 2: reads, and the stop once some have been served. Each reader holds a user
	// of the session, as a request in flight does, so the stop waits for it.
	std::vector<int> index(kProducers * kPer);
	{
		std::vector<std::unique_ptr<TaskThread>> producers;
		for (int p = 0; p < kProducers; p++)
			inc_users(cs);
		for (int p = 0; p < kProducers; p++)
			producers.push_back(std::make_unique<TaskThread>(writers, "reader", [&, p] {
				for (int i = 0; i < kPer; i++) {
					unsigned long long blk = block(p, i);
					struct bio *bio = MakeBio(log, REQ_OP_READ, blk * 8, std::string(4096, '\0'), {},
								  &index[(size_t)(p * kPer + i)]);
					QueueAs(p, cs, bio);
				}
				dec_users(cs);
			}));
		ASSERT_TRUE(log.WaitEnded(kProducers * kPer + 50));
		StopAndRelease(cs);
		for (auto &t : producers)
			t->Join();
	}
	lender.Join();
	EXPECT_EQ(0, lender.ret);
	ASSERT_TRUE(log.WaitEnded(2 * kProducers * kPer));
	EXPECT_EQ(0, log.twice);
	int served = 0;
	for (int p = 0; p < kProducers; p++)
		for (int i = 0; i < kPer; i++) {
			BioLog::Result r = log.Get(index[(size_t)(p * kPer + i)]);
			ASSERT_TRUE(r.ended);
			if (r.status == BLK_STS_OK) {
				served++;
				EXPECT_TRUE(r.data == content(block(p, i))) << "block " << block(p, i);
			} else {
				EXPECT_EQ(BLK_STS_IOERR, r.status);
			}
		}
	EXPECT_GE(served, 50);
}

// The stop races the thread's arrival and the producers: whichever comes first, every bio
// ends once, the call returns and nothing is left behind.
TEST_F(IoServiceMtTest, StopRacesArrival)
{
	struct process *writers = NewProcess("writers");
	struct host_mem_stats before = MemSnapshot();
	for (int round = 0; round < 30; round++) {
		SCOPED_TRACE(round);
		BackingFile bf("/tmp");
		cow_session *cs = MakeSession(3, 4096);
		BioLog log;
		{
			Lender lender;
			std::vector<std::unique_ptr<TaskThread>> producers;
			// Copy-outs in flight: each producer holds a user until it is done.
			for (int p = 0; p < 2; p++)
				inc_users(cs);
			for (int p = 0; p < 2; p++)
				producers.push_back(std::make_unique<TaskThread>(writers, "writer", [&, p] {
					for (int i = 0; i < 20; i++)
						QueueAs(p, cs, MakeBio(log, REQ_OP_WRITE, (sector_t)(p * 20 + i) * 8,
								       std::string(4096, 'r')));
					dec_users(cs);
				}));
			lender.Start(3, bf.fd, 8192);
			StopAndRelease(cs);
			for (auto &t : producers)
				t->Join();
			lender.Join();
			EXPECT_EQ(0, lender.ret);
		}
		ASSERT_TRUE(log.WaitEnded(40));
		EXPECT_EQ(0, log.twice);
		EXPECT_EQ(40, log.Count(BLK_STS_OK) + log.Count(BLK_STS_IOERR));
	}
	EXPECT_NO_LEAK(before);
}

// The agent killed: a fatal signal to its lent thread while bios are queued. Nobody is left
// to stop the session, and an interruptible sleep would return at once from now on, so the
// session fails with its reason, everything queued ends, and the thread leaves the driver
// without a stop; bios queued later end at once.
TEST_F(IoServiceMtTest, KilledLentThreadFailsTheSessionAndLeaves)
{
	BackingFile bf("/tmp");
	cow_session *cs = MakeSession(3, 4096);
	BioLog log;
	{
		Lender lender;
		lender.Start(3, bf.fd, 8192);
		ASSERT_TRUE(WaitArrival(cs));
		for (int i = 0; i < 50; i++)
			Queue(cs, MakeBio(log, REQ_OP_WRITE, (sector_t)i * 8, std::string(4096, 'k')));
		EXPECT_EQ(host_send_signal(lender.task, SIGKILL), 0);
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (!lender.returned.load() && std::chrono::steady_clock::now() < until)
			msleep(1);
		if (!lender.returned.load()) {
			StopAndRelease(cs); // lets it out
			FAIL() << "the killed thread stayed inside the driver";
		}
		EXPECT_EQ(lender.ret, 0);
		EXPECT_TRUE(is_error(cs));
		EXPECT_STREQ(cs->errorMsg, "THREAD KILLED");
		EXPECT_LOG(3, "vyk: ERROR: vyk_io: Thread(0) of session vyk3 was killed, failing the session.");
		ASSERT_TRUE(log.WaitEnded(50));
		Queue(cs, MakeBio(log, REQ_OP_WRITE, 0, std::string(4096, 'l')));
		ASSERT_TRUE(log.WaitEnded(51));
		EXPECT_EQ(log.Get(50).status, BLK_STS_IOERR);
		EXPECT_EQ(log.twice, 0);
		StopAndRelease(cs);
	}
}

} // namespace
