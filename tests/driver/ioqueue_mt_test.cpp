// Concurrency tests of a session's I/O queue: many producers (tasks and completions), one
// consumer sleeping on io_wait, producers held back on queue_wait while 256 or more wait.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyktest.h"

#include "cow.h"
#include "platform/block.h"
#include "platform/host.h"
#include "platform/sync.h"

namespace {

class IoQueueMtTest : public PlatformTest {};

// Every bio arrives exactly once, each producer's bios in the order it queued them, the
// consumer is never left asleep with bios queued and the throttled producers are always
// released (a lost wake-up would hang the test).
TEST_F(IoQueueMtTest, ManyProducersOneConsumer)
{
	const int kProducers = 4;
	const int kPerProducer = 4000;
	io_thread_info *ti = alloc_io_thread_info();
	ASSERT_NE(nullptr, ti);
	ASSERT_EQ(1, new_io_threads(ti->io_threads));
	io_thread *iot = ti->io_threads[0];

	std::unique_ptr<bio[]> bios(new bio[kProducers * kPerProducer]());
	for (int p = 0; p < kProducers; p++)
		for (int i = 0; i < kPerProducer; i++)
			bios[p * kPerProducer + i].bi_private = (void *)(long)(p * kPerProducer + i);

	std::vector<int> next(kProducers, 0);
	int received = 0, out_of_order = 0, foreign = 0;
	struct process *agent = NewProcess("agent");
	TaskThread consumer(agent, "vyk_io", [&] {
		while (received < kProducers * kPerProducer) {
			wait_event(iot->io_wait, atomic_read(&iot->bio_list_count) > 0);
			bio *b = take_bio_from_queue(ti);
			if (!b)
				continue;
			long tag = (long)b->bi_private;
			int p = (int)(tag / kPerProducer), i = (int)(tag % kPerProducer);
			if (b < &bios[0] || b >= &bios[kProducers * kPerProducer] || b->bi_next) {
				foreign++;
				continue;
			}
			if (i != next[p])
				out_of_order++;
			next[p] = i + 1;
			received++;
		}
	});

	struct process *writers = NewProcess("writers");
	std::vector<std::unique_ptr<TaskThread>> producers;
	for (int p = 0; p < kProducers; p++) {
		producers.push_back(std::make_unique<TaskThread>(writers, "writer", [&, p] {
			bool completion = p % 2 == 1;
			for (int i = 0; i < kPerProducer; i++) {
				if (completion) {
					irq_enter();
					queue_bio_for_io(ti, &bios[p * kPerProducer + i]);
					irq_exit();
				} else {
					// Tasks hold back while the queue is long, as a throttled writer would.
					wait_event(iot->queue_wait, atomic_read(&iot->bio_list_count) < 256);
					queue_bio_for_io(ti, &bios[p * kPerProducer + i]);
				}
			}
		}));
	}
	for (auto &t : producers)
		t->Join();
	consumer.Join();

	EXPECT_EQ(kProducers * kPerProducer, received);
	EXPECT_EQ(0, out_of_order);
	EXPECT_EQ(0, foreign);
	for (int p = 0; p < kProducers; p++)
		EXPECT_EQ(kPerProducer, next[p]);
	EXPECT_EQ(0, atomic_read(&iot->bio_list_count));
	EXPECT_EQ(nullptr, iot->bio_list.head);
	EXPECT_EQ(nullptr, iot->bio_list.tail);
	free_io_thread_info(ti);
}

} // namespace
