// Tests of request-function hooking: the bucket index, lookups, hooking and unhooking of real
// platform disks, holder counts, the flush on unhook and the failure paths of the unhook.
#include "mrf_fixture.h"

namespace {

// The index is the top 12 bits of the 64-bit product of the zero-extended device number.
TEST(MrfBucket, GoldenRatioIndexOfZeroExtendedDeviceNumber)
{
	struct Case {
		int major, minor;
		unsigned int bucket;
	} cases[] = {
		{0, 0, 0},         {0, 1, 1564},   {8, 0, 564},
		{8, 16, 1020},     {253, 0, 941},
		{2048, 0, 1029},   // bit 31 set: must not be sign-extended
		{4095, 0xFFFFF, 494},
	};
	for (const Case &c : cases)
		EXPECT_EQ(mrf_bucket(c.major, c.minor), c.bucket) << c.major << ":" << c.minor;
}

TEST_F(MrfTest, DisksSharingABucketEachFindTheirOwnRecord)
{
	int second_minor = -1;
	for (int m = kMinors; m <= (int)MINORMASK - kMinors; m += kMinors) {
		if (mrf_bucket(kMajor, m) == mrf_bucket(kMajor, 0)) {
			second_minor = m;
			break;
		}
	}
	ASSERT_GT(second_minor, 0);
	struct gendisk *other = MakeDisk("mrfb", kMajor, second_minor);
	ASSERT_NE(other, nullptr);

	struct saved_mrf *a = Hook(disk_);
	struct saved_mrf *b = Hook(other);
	ASSERT_NE(a, b);
	EXPECT_EQ(find_smrf(disk_), a);
	EXPECT_EQ(find_smrf(other), b);
	EXPECT_EQ(get_smrf(other), b);
	put_smrf(b);

	// Unhooking the one at the head of the bucket leaves the other findable.
	Release(b);
	EXPECT_EQ(find_smrf(disk_), a);
	EXPECT_EQ(find_smrf(other), nullptr);
	Release(a);
	EXPECT_EQ(find_smrf(disk_), nullptr);
}

TEST_F(MrfTest, SecondHookOnlyCountsAndTheLastUnhookRestoresFlushesAndUnlinks)
{
	struct block_device *bdev = bdget(disk_devt(disk_));
	struct saved_mrf *smrf = get_smrf(disk_);
	ASSERT_NE(smrf, nullptr);
	EXPECT_EQ(atomic_read(&smrf->count), 1);

	ASSERT_EQ(set_mrf(smrf, bdev, test_hook), 0);
	EXPECT_LOG(6, "vyk: INFO: Starting mapping.");
	EXPECT_EQ(disk_->queue->make_request_fn, test_hook);
	EXPECT_EQ(smrf->mrf, own_fn_);
	EXPECT_EQ(smrf->omrf, test_hook);

	LogClear();
	ASSERT_EQ(set_mrf(smrf, bdev, test_hook), 0);
	EXPECT_LOG(6, "vyk: INFO: Mapping unchanged.");
	EXPECT_NO_LOG(-1, "Starting mapping");
	EXPECT_NO_LOG(-1, "Restarting mapping");
	EXPECT_EQ(atomic_read(&smrf->mapped), 2);
	EXPECT_EQ(smrf->mrf, own_fn_); // not overwritten with the hook itself
	EXPECT_EQ(BucketEntries(smrf), 1);

	LogClear();
	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_EQ(atomic_read(&smrf->mapped), 1);
	EXPECT_EQ(disk_->queue->make_request_fn, test_hook);
	EXPECT_EQ(find_smrf(disk_), smrf);
	EXPECT_TRUE(host_log_lines().empty()) << LogDump();

	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_LOG(6, "vyk: INFO: Stopping mapping (240,0).");
	EXPECT_LOG(6, "vyk: INFO: Flushing devices (240,0)->(15)");
	EXPECT_LOG(6, "vyk: INFO: Done flushing devices.");
	EXPECT_EQ(disk_->queue->make_request_fn, own_fn_);
	EXPECT_EQ(find_smrf(disk_), nullptr);
	EXPECT_EQ(BucketEntries(smrf), 0);

	put_smrf(smrf); // freed: the leak checker of the sanitizer build would see it otherwise
	bdput(bdev);
}

TEST_F(MrfTest, RestartMessagesWhenTheQueueNoLongerHasTheFunction)
{
	struct block_device *bdev = bdget(disk_devt(disk_));
	struct saved_mrf *smrf = get_smrf(disk_);
	ASSERT_EQ(set_mrf(smrf, bdev, test_hook), 0);

	// Same function again after someone replaced it: restart, no "differs".
	disk_->queue->make_request_fn = foreign_hook;
	LogClear();
	ASSERT_EQ(set_mrf(smrf, bdev, test_hook), 0);
	EXPECT_LOG(6, "vyk: INFO: Restarting mapping.");
	EXPECT_NO_LOG(4, "New mapping differs from old!");
	EXPECT_EQ(smrf->mrf, foreign_hook);
	EXPECT_EQ(disk_->queue->make_request_fn, test_hook);

	// Another function through the same record: both messages.
	LogClear();
	ASSERT_EQ(set_mrf(smrf, bdev, foreign_hook), 0);
	EXPECT_LOG(4, "vyk: INFO: New mapping differs from old!");
	EXPECT_LOG(6, "vyk: INFO: Restarting mapping.");
	EXPECT_EQ(smrf->omrf, foreign_hook);
	EXPECT_EQ(atomic_read(&smrf->mapped), 3);

	disk_->queue->make_request_fn = own_fn_;
	atomic_set(&smrf->mapped, 1);
	Release(smrf);
	bdput(bdev);
}

TEST_F(MrfTest, PartitionHooksTheWholeDisk)
{
	struct block_device *part = bdget(part_devt_of(disk_, 2));
	ASSERT_NE(part, nullptr);
	struct saved_mrf *smrf = get_smrf(part->bd_disk);

	ASSERT_EQ(set_mrf(smrf, part, test_hook), 0);
	EXPECT_LOG(6, "vyk: INFO: Using parent block device for mapping.");
	EXPECT_NO_LOG(4, "mismatched");
	EXPECT_EQ(disk_->queue->make_request_fn, test_hook);
	EXPECT_EQ(find_smrf(disk_), smrf);
	EXPECT_EQ(smrf->major, kMajor);
	EXPECT_EQ(smrf->minor, 0);

	Release(smrf);
	bdput(part);
}

// Bios of the whole disk and of a partition reach the hook with whole-disk sectors and, passed
// on through the saved function, the disk; after the unhook they no longer pass the hook.
TEST_F(MrfTest, BiosPassTheHookAndReachTheDisk)
{
	struct block_device *part = bdget(part_devt_of(disk_, 1));
	struct block_device *whole = bdget(disk_devt(disk_));
	std::vector<u8> out(PAGE_SIZE, 0x5a), in(PAGE_SIZE);
	struct saved_mrf *smrf = Hook(disk_);

	ASSERT_EQ(SubmitPage(part, REQ_OP_WRITE, 8, out.data()), 0);
	EXPECT_EQ(g_hook_calls, 1);
	EXPECT_EQ(g_hook_last_sector, kPart1Start + 8);
	ASSERT_EQ(host_disk_read(disk_, (kPart1Start + 8) * 512, in.data(), in.size()), 0);
	EXPECT_EQ(in, out);

	std::fill(in.begin(), in.end(), 0);
	ASSERT_EQ(SubmitPage(whole, REQ_OP_READ, kPart1Start + 8, in.data()), 0);
	EXPECT_EQ(g_hook_calls, 2);
	EXPECT_EQ(in, out);
	EXPECT_EQ(atomic_read(&smrf->users), 0);

	Release(smrf);
	ASSERT_EQ(SubmitPage(part, REQ_OP_READ, 8, in.data()), 0);
	EXPECT_EQ(g_hook_calls, 2);
	bdput(part);
	bdput(whole);
}

// The unhook writes back what a file system on a partition still holds in its cache.
TEST_F(MrfTest, UnhookWritesBackTheDisksDevices)
{
	struct super_block *sb = host_mount(part_devt_of(disk_, 2), 4096);
	ASSERT_NE(sb, nullptr);
	std::vector<u8> block(4096, 0xc3), in(4096, 0);
	struct saved_mrf *smrf = Hook(disk_);

	ASSERT_EQ(host_fs_write(sb, 3, block.data()), 0);
	ASSERT_EQ(host_disk_read(disk_, kPart2Start * 512 + 3 * 4096, in.data(), in.size()), 0);
	ASSERT_NE(in, block) << "the stand-in wrote through; this test needs a write-back cache";

	Release(smrf);
	ASSERT_EQ(host_disk_read(disk_, kPart2Start * 512 + 3 * 4096, in.data(), in.size()), 0);
	EXPECT_EQ(in, block);
	EXPECT_EQ(host_umount(sb), 0);
}

TEST_F(MrfTest, ForeignReplacementStaysButTheRecordLeaves)
{
	struct saved_mrf *smrf = Hook(disk_);
	g_foreign_next = test_hook; // the other driver chains to us, as a stacked hook would
	disk_->queue->make_request_fn = foreign_hook;

	LogClear();
	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_LOG(6, "vyk: INFO: Not resetting mapping because mapping has changed on device (240,0)!");
	EXPECT_LOG(6, "vyk: INFO: Flushing devices (240,0)->(15)");
	EXPECT_LOG(6, "vyk: INFO: Done flushing devices.");
	EXPECT_EQ(disk_->queue->make_request_fn, foreign_hook);
	EXPECT_EQ(find_smrf(disk_), nullptr);

	put_smrf(smrf);
	disk_->queue->make_request_fn = own_fn_;
}

TEST_F(MrfTest, GetSmrfMakesNewRecordsUntilHookedThenSharesOne)
{
	struct saved_mrf *a = get_smrf(disk_);
	struct saved_mrf *b = get_smrf(disk_);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(atomic_read(&a->count), 1);
	EXPECT_EQ(atomic_read(&b->count), 1);
	EXPECT_EQ(a->major, kMajor);
	EXPECT_EQ(a->minor, 0);
	EXPECT_EQ(find_smrf(disk_), nullptr); // not listed before set_mrf
	put_smrf(b);

	struct block_device *bdev = bdget(disk_devt(disk_));
	ASSERT_EQ(set_mrf(a, bdev, test_hook), 0);
	EXPECT_EQ(get_smrf(disk_), a);
	EXPECT_EQ(atomic_read(&a->count), 2);
	grab_smrf(a);
	EXPECT_EQ(atomic_read(&a->count), 3);
	put_smrf(a);
	put_smrf(a);
	Release(a);
	bdput(bdev);

	EXPECT_EQ(get_smrf(nullptr), nullptr);
	EXPECT_LOG(3, "vyk: ERROR: get_smrf: no disk!");
}

TEST_F(MrfTest, NoMemoryForARecord)
{
	host_fail_alloc(1, "get_smrf", nullptr);
	EXPECT_EQ(get_smrf(disk_), nullptr);
	EXPECT_TRUE(host_fail_alloc_fired());
	EXPECT_LOG(3, "vyk: ERROR: Failed to allocate saved_mrf, size: " +
			      std::to_string(sizeof(struct saved_mrf)) + ".");
}

TEST_F(MrfTest, LastPutOfAMappedRecordIsRefused)
{
	struct saved_mrf *smrf = Hook(disk_);
	put_smrf(smrf);
	EXPECT_LOG(3, "vyk: ERROR: Freeing of smrf while mapped, will not allow!");
	EXPECT_EQ(atomic_read(&smrf->count), 0);
	EXPECT_EQ(find_smrf(disk_), smrf); // still allocated and hooked

	grab_smrf(smrf);
	Release(smrf);
}

// A block device whose disk was removed has no disk to hook (its open is refused), as has
// the partition of such a device; a disk without a queue has nothing to hook.
TEST_F(MrfTest, RefusedHooksChangeNothing)
{
	struct block_device *bdev = bdget(disk_devt(disk_));
	struct gendisk *gone = MakeDisk("mrfb", kMajor, 32);
	ASSERT_NE(gone, nullptr);
	struct block_device *no_disk = bdget(disk_devt(gone));
	struct block_device *no_disk_part = bdget(part_devt_of(gone, 1));
	ASSERT_NE(no_disk, nullptr);
	ASSERT_NE(no_disk_part, nullptr);
	ForgetDisk(gone);
	ASSERT_EQ(host_disk_remove(gone), 0);
	struct gendisk *queueless = MakeDisk("mrfc", kMajor, 64);
	ASSERT_NE(queueless, nullptr);
	struct block_device *no_queue = bdget(disk_devt(queueless));
	struct request_queue *q = queueless->queue;
	queueless->queue = nullptr;

	struct saved_mrf *smrf = get_smrf(disk_);
	struct Case {
		struct saved_mrf *smrf;
		struct block_device *bdev;
		make_request_fn *fn;
		const char *message;
		int lines;
	} cases[] = {
		{nullptr, bdev, test_hook, "vyk: ERROR: Starting mapping with no smrf!", 1},
		{smrf, bdev, nullptr, "vyk: ERROR: Starting mappig to NULL!.", 1},
		{smrf, nullptr, test_hook, "vyk: ERROR: Can not start mapping: No block device!", 1},
		{smrf, no_disk, test_hook, "vyk: ERROR: Can not start mapping: No disk!", 1},
		{smrf, no_disk_part, test_hook, "vyk: ERROR: Can not start mapping: No disk!", 2},
		{smrf, no_queue, test_hook, "vyk: ERROR: Can not start mapping: No queue!", 1},
	};
	for (const Case &c : cases) {
		LogClear();
		EXPECT_EQ(set_mrf(c.smrf, c.bdev, c.fn), 1) << c.message;
		EXPECT_LOG(3, c.message);
		EXPECT_EQ((int)host_log_lines().size(), c.lines) << LogDump();
		EXPECT_EQ(atomic_read(&smrf->mapped), 0);
		EXPECT_EQ(find_smrf(disk_), nullptr);
		EXPECT_EQ(disk_->queue->make_request_fn, own_fn_);
		if (c.bdev) {
			mutex_lock(&c.bdev->bd_mutex);
			EXPECT_EQ(c.bdev->bd_openers, 0) << "a refused hook left its open behind";
			mutex_unlock(&c.bdev->bd_mutex);
		}
	}
	put_smrf(smrf);
	queueless->queue = q;
	bdput(no_queue);
	bdput(no_disk_part);
	bdput(no_disk);
	bdput(bdev);
}

TEST_F(MrfTest, MismatchedNumbersWarnAndHookAnyway)
{
	struct gendisk *other = MakeDisk("mrfb", kMajor, 32);
	ASSERT_NE(other, nullptr);
	struct block_device *bdev = bdget(disk_devt(other));
	struct saved_mrf *smrf = get_smrf(disk_);

	ASSERT_EQ(set_mrf(smrf, bdev, test_hook), 0);
	EXPECT_LOG(4, "vyk: INFO: Starting mapping MRF with mismatched device numbers (240,32) -> (240,0).");
	EXPECT_EQ(other->queue->make_request_fn, test_hook);
	EXPECT_EQ(find_smrf(disk_), smrf); // listed under its own numbers

	other->queue->make_request_fn = own_fn_;
	Release(smrf);
	bdput(bdev);
}

// An unhook that cannot reach the disk still unlinks the record, so the put that follows
// frees nothing that the table reaches (the sanitizer build reports the use otherwise).
TEST_F(MrfTest, FailedUnhookStillUnlinksTheRecord)
{
	enum How { kRemoved, kOffline, kNoQueue };
	struct Case {
		How how;
		int result;
		int level;
		const char *message;
	} cases[] = {
		{kRemoved, 0, 4, "vyk: INFO: Could not find (240,0) for unmapping!"},
		{kOffline, 1, 4, "vyk: INFO: Device (240,0) is offline."},
		{kNoQueue, 1, 3, "vyk: ERROR: Could not get device queue for (240,0)!"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		struct gendisk *disk = disk_;
		if (!disk) {
			disk = MakeDisk("mrfa", kMajor, 0);
			ASSERT_NE(disk, nullptr);
		}
		struct saved_mrf *smrf = Hook(disk);
		struct block_device *held = nullptr;
		struct request_queue *q = disk->queue;

		switch (c.how) {
		case kOffline:
			held = bdget(disk_devt(disk));
			[[fallthrough]];
		case kRemoved:
			ForgetDisk(disk);
			ASSERT_EQ(host_disk_remove(disk), 0);
			disk = nullptr;
			break;
		case kNoQueue:
			disk->queue = nullptr;
			break;
		}

		LogClear();
		EXPECT_EQ(unset_mrf(smrf), c.result);
		EXPECT_LOG(6, "vyk: INFO: Stopping mapping (240,0).");
		EXPECT_LOG(c.level, c.message);
		EXPECT_NO_LOG(6, "Flushing devices");
		EXPECT_EQ(BucketEntries(smrf), 0);
		EXPECT_TRUE(list_empty(&smrf->list));
		put_smrf(smrf);

		// A lookup of the same numbers walks the bucket the record was in.
		struct gendisk same = {};
		same.major = kMajor;
		EXPECT_EQ(find_smrf(&same), nullptr);

		if (held)
			bdput(held);
		if (c.how == kNoQueue) {
			disk->queue = q;
			q->make_request_fn = own_fn_;
		}
		disk_ = disk;
	}
}

// The module creates the hash at load and frees it at unload; without memory for it the load
// fails and gives back what it had set up.
TEST(MrfModule, HashLivesFromLoadToUnload)
{
	host_boot();
	LogClear();
	long before = host_mem_stats().kmalloc_objects;

	host_fail_alloc(1, "init_mrf_hash", nullptr);
	EXPECT_NE(host_load_module("vykdriver"), 0);
	EXPECT_TRUE(host_fail_alloc_fired());
	EXPECT_LOG(3, "vyk: ERROR: Could not initialize mrf hash!");
	EXPECT_LOG(3, "vyk: ERROR: vyk_init: something failed!");
	EXPECT_EQ(mrf_hash, nullptr);
	EXPECT_EQ(host_mem_stats().kmalloc_objects, before);

	ASSERT_EQ(host_load_module("vykdriver"), 0);
	EXPECT_NE(mrf_hash, nullptr);
	ASSERT_EQ(host_unload_module("vykdriver"), 0);
	EXPECT_EQ(mrf_hash, nullptr);
	EXPECT_EQ(host_mem_stats().kmalloc_objects, before);
}

} // namespace
