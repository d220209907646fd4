// User copies: exact byte counts at unmapped and protected pages, zero fill of the part not
// copied, get_user/put_user, and copies of a task in a simulated process.
#include <sys/mman.h>

#include "vyktest.h"
#include "platform/uaccess.h"

class UaccessTest : public PlatformTest {
protected:
	// Three pages: [0] read-write, [1] as chosen, [2] read-write.
	void SetUp() override
	{
		PlatformTest::SetUp();
		map_ = (char *)mmap(NULL, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(map_, MAP_FAILED);
	}
	void TearDown() override
	{
		munmap(map_, 3 * PAGE_SIZE);
		PlatformTest::TearDown();
	}
	void MakeBad(bool unmapped)
	{
		if (unmapped)
			ASSERT_EQ(munmap(map_ + PAGE_SIZE, PAGE_SIZE), 0);
		else
			ASSERT_EQ(mprotect(map_ + PAGE_SIZE, PAGE_SIZE, PROT_NONE), 0);
	}
	char *map_;
};

// Copies that run into the bad middle page stop exactly at its start.
TEST_F(UaccessTest, StopsAtBadPageWithExactCount)
{
	for (bool unmapped : {true, false}) {
		SCOPED_TRACE(unmapped ? "unmapped" : "PROT_NONE");
		if (unmapped)
			MakeBad(true);
		else {
			ASSERT_EQ(mmap(map_ + PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE,
				       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), map_ + PAGE_SIZE);
			MakeBad(false);
		}
		char kbuf[300];
		struct row {
			unsigned long offset; // from the start of the mapping
			unsigned long n;
			unsigned long left;
		};
		const row rows[] = {
			{PAGE_SIZE - 100, 300, 200},     // runs into the bad page
			{PAGE_SIZE - 100, 100, 0},       // ends right at its start
			{PAGE_SIZE + 10, 50, 50},        // starts inside it
			{2 * PAGE_SIZE - 10, 100, 100},  // starts in it, ends in the good page after it
		};
		for (const row &r : rows) {
			SCOPED_TRACE("offset " + std::to_string(r.offset) + " n " + std::to_string(r.n));
			memset(map_, 'u', PAGE_SIZE);
			memset(map_ + 2 * PAGE_SIZE, 'u', PAGE_SIZE);
			memset(kbuf, 'k', sizeof(kbuf));
			EXPECT_EQ(copy_from_user(kbuf, map_ + r.offset, r.n), r.left);
			// The bytes copied are the user's; the rest are zeroed.
			for (unsigned long i = 0; i < r.n - r.left; i++)
				ASSERT_EQ(kbuf[i], 'u');
			for (unsigned long i = r.n - r.left; i < r.n; i++)
				ASSERT_EQ(kbuf[i], 0);
			memset(kbuf, 'w', sizeof(kbuf));
			EXPECT_EQ(copy_to_user(map_ + r.offset, kbuf, r.n), r.left);
			if (r.offset < PAGE_SIZE) {
				EXPECT_EQ(map_[r.offset], 'w');
			}
			EXPECT_EQ(clear_user(map_ + r.offset, r.n), r.left);
			if (r.offset < PAGE_SIZE) {
				EXPECT_EQ(map_[r.offset], 0);
			}
		}
	}
}

TEST_F(UaccessTest, CopiesAcrossPagesAndScalars)
{
	std::vector<unsigned char> src(3 * PAGE_SIZE - 7), back(src.size());
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (unsigned char)(i * 7);
	EXPECT_EQ(copy_to_user(map_ + 3, src.data(), src.size()), 0u);
	EXPECT_EQ(memcmp(map_ + 3, src.data(), src.size()), 0);
	EXPECT_EQ(copy_from_user(back.data(), map_ + 3, back.size()), 0u);
	EXPECT_EQ(back, src);
	EXPECT_EQ(clear_user(map_ + 3, 10), 0u);
	EXPECT_EQ(map_[3 + 9], 0);
	EXPECT_EQ((unsigned char)map_[3 + 10], src[10]);

	u64 v = 0;
	EXPECT_EQ(put_user((u64)0x1122334455667788ULL, (u64 *)(map_ + 8)), 0);
	EXPECT_EQ(get_user(v, (u64 *)(map_ + 8)), 0);
	EXPECT_EQ(v, 0x1122334455667788ULL);
	MakeBad(false);
	v = 5;
	EXPECT_EQ(get_user(v, (u64 *)(map_ + PAGE_SIZE)), -EFAULT);
	EXPECT_EQ(v, 5u); // unchanged on a fault
	EXPECT_EQ(put_user((u32)1, (u32 *)(map_ + PAGE_SIZE - 2)), -EFAULT);
	EXPECT_EQ(copy_from_user(&v, NULL, sizeof(v)), sizeof(v));
}

// A task of a simulated process reaches the memory that its process names.
TEST_F(UaccessTest, TaskOfSimulatedProcess)
{
	struct process *p = NewProcess("agent");
	EXPECT_EQ(p->os_pid, getpid());
	unsigned long left = 1;
	RunInProcess(p, "agent", [&] { left = copy_to_user(map_, "abc", 4); });
	EXPECT_EQ(left, 0u);
	EXPECT_STREQ(map_, "abc");
}
