// The I/O service a lent agent thread runs: where blocks land in the backing file, the
// zero-fill of new chunks, the sector path, reads that must see the last write, failures of
// the file and of the set-up, arrivals, the stop, and allocation failures.
#include <sys/mount.h>
#include <sys/statfs.h>

#include <linux/magic.h>

#include <map>

#include "ioservice_fixture.h"

#include "platform/uaccess.h"

namespace {

const unsigned int R = REQ_OP_READ;
const unsigned int W = REQ_OP_WRITE;

bool IsTmpfs(const char *dir)
{
	struct statfs st;
	return statfs(dir, &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// Copy-outs of three blocks in the order given land in chunk slots in first-write order;
// they read back equal, and a block of a stored chunk never written reads as zeros. Both on
// a file system with zero-range and on tmpfs, which refuses it (-95) and gets written zeros
// without a message.
TEST_F(IoServiceTest, PlacementInFirstWriteOrder)
{
	struct Case {
		const char *dir;
		unsigned int blk;
		unsigned long long blocks[3];
		off_t offsets[3];
		unsigned long long untouched; // in a stored chunk, never written
	} cases[] = {
		{"/tmp", 4096, {100, 5, 101}, {16384, 151552, 20480}, 6},
		{"/dev/shm", 4096, {100, 5, 101}, {16384, 151552, 20480}, 6},
		{"/tmp", 1024, {400, 5, 401}, {16384, 136192, 17408}, 6},
		// Block numbers past 32 bits (a 16 TiB device) place as their low bits do.
		{"/tmp", 4096, {(1ull << 32) + 100, 5, (1ull << 32) + 101}, {16384, 151552, 20480}, 6},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.dir) + " blk " + std::to_string(c.blk));
		if (std::string(c.dir) == "/dev/shm" && !IsTmpfs(c.dir)) {
			ADD_FAILURE() << "/dev/shm is not tmpfs here";
			continue;
		}
		LogClear();
		BackingFile bf(c.dir);
		ASSERT_GE(bf.fd, 0);
		cow_session *cs = MakeSession(3, c.blk);
		BioLog log;
		Lender lender;
		lender.Start(3, bf.fd, 2 * (int)c.blk);
		ASSERT_TRUE(WaitArrival(cs));

		std::string data[3];
		for (int i = 0; i < 3; i++) {
			data[i] = Bytes(c.blk, (char)('a' + i));
			data[i][0] = (char)i; // not a fill a wrong offset could also show
			Queue(cs, MakeBio(log, W, c.blocks[i] * c.blk / 512, data[i]));
		}
		for (int i = 0; i < 3; i++)
			Queue(cs, MakeBio(log, R, c.blocks[i] * c.blk / 512, Bytes(c.blk, 0)));
		Queue(cs, MakeBio(log, R, c.untouched * c.blk / 512, Bytes(c.blk, 0)));
		ASSERT_TRUE(log.WaitEnded(7));
		for (int i = 0; i < 7; i++)
			EXPECT_EQ(BLK_STS_OK, log.Get(i).status) << i;
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(data[i], log.Get(3 + i).data) << "block " << c.blocks[i];
		EXPECT_EQ(Bytes(c.blk, 0), log.Get(6).data);

		// The file: two slots, zeros but for the three blocks.
		std::string image(262144, '\0');
		for (int i = 0; i < 3; i++)
			image.replace((size_t)c.offsets[i], c.blk, data[i]);
		EXPECT_EQ(262144, bf.Size());
		EXPECT_TRUE(bf.Read(0, 262144) == image);
		EXPECT_FALSE(is_error(cs)) << cs->errorMsg;
		EXPECT_NO_LOG(-1, "zeroBlock");
		EXPECT_LOG(6, "vyk: INFO: vyk_io: Thread(0) with user space address 0x");
		EXPECT_LOG(6, " + " + std::to_string(2 * c.blk));

		StopSession(cs);
		lender.Join();
		EXPECT_EQ(0, lender.ret);
		ReleaseSession(cs);
	}
}

// A 512-byte write at sector 9 goes sector by sector to slot 0, block 1, sector index 1;
// a two-segment read of 2048 + 2048 bytes at the block's start is served sector by sector,
// the second segment from sector 12, and sees the write still waiting in the write window.
TEST_F(IoServiceTest, SectorPath)
{
	BackingFile bf("/tmp");
	cow_session *cs = MakeSession(3, 4096);
	BioLog log;
	Lender lender;
	lender.Start(3, bf.fd, 8192);
	ASSERT_TRUE(WaitArrival(cs));

	std::string piece = Bytes(512, 's');
	Queue(cs, MakeBio(log, W, 9, piece));
	Queue(cs, MakeBio(log, R, 8, Bytes(4096, 0), {2048, 2048}));
	Queue(cs, MakeBio(log, R, 8, Bytes(4096, 0)));
	ASSERT_TRUE(log.WaitEnded(3));
	std::string want = Bytes(512, 0) + piece + Bytes(3072, 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(BLK_STS_OK, log.Get(i).status) << i;
	EXPECT_EQ(want, log.Get(1).data);
	EXPECT_EQ(want, log.Get(2).data);
	EXPECT_EQ(piece, bf.Read(4096 + 512, 512));

	StopSession(cs);
	lender.Join();
	ReleaseSession(cs);
}

// A file whose zero-range answers as told and whose writes are counted.
struct ZeroFile {
	long falloc_result = 0;
	ssize_t write_result = 0;
	std::vector<std::pair<loff_t, size_t>> writes;
	std::vector<std::pair<loff_t, loff_t>> fallocs;
	bool all_zero = true;
	struct file file = {};

	static ZeroFile *Of(struct file *f) { return (ZeroFile *)f->private_data; }
	static ssize_t Write(struct file *f, const char __user *buf, size_t n, loff_t *pos)
	{
		ZeroFile *z = Of(f);
		z->writes.push_back({*pos, n});
		if (z->write_result)
			return z->write_result;
		std::vector<char> got(n);
		copy_from_user(got.data(), buf, n);
		for (char ch : got)
			z->all_zero = z->all_zero && ch == 0;
		*pos += (loff_t)n;
		return (ssize_t)n;
	}
	static ssize_t Read(struct file *, char __user *, size_t, loff_t *) { return 0; }
	static long Fallocate(struct file *f, int mode, loff_t off, loff_t len)
	{
		EXPECT_EQ(FALLOC_FL_ZERO_RANGE, mode);
		Of(f)->fallocs.push_back({off, len});
		return Of(f)->falloc_result;
	}
};
const struct file_operations zero_ops = {
	.read = ZeroFile::Read, .write = ZeroFile::Write, .fallocate = ZeroFile::Fallocate};
const struct file_operations zero_ops_no_falloc = {.read = ZeroFile::Read, .write = ZeroFile::Write};

// Zero-filling one 128 KiB slot through a one-block window: the zero-range when it works,
// else 32 block writes of zeros, with a message only for a refusal other than -95.
TEST_F(IoServiceTest, ZeroFill)
{
	struct Case {
		const char *what;
		const struct file_operations *ops;
		long falloc_result;
		bool fail_page;
		ssize_t write_result;
		int want_ret;
		size_t want_writes;
		const char *message; // nullptr: no message at all
	} cases[] = {
		{"zero-range", &zero_ops, 0, false, 0, 1, 0, nullptr},
		{"not supported", &zero_ops, -EOPNOTSUPP, false, 0, 1, 32, nullptr},
		{"refused", &zero_ops, -EIO, false, 0, 1, 32, "vyk: ERROR: zeroBlock: fallocate failed: -5"},
		{"no zero-range", &zero_ops_no_falloc, 0, false, 0, 1, 32, nullptr},
		{"no page", &zero_ops, -EOPNOTSUPP, true, 0, 0, 0, "vyk: ERROR: zeroBlock: Failed to allocate page!"},
		{"full", &zero_ops, -EOPNOTSUPP, false, -ENOSPC, 0, 1, "vyk: ERROR: Out of space on file: offset 131072, length 4096"},
	};
	std::vector<char> buffer(4096);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		LogClear();
		ZeroFile z;
		z.file.f_op = c.ops;
		z.file.private_data = &z;
		z.falloc_result = c.falloc_result;
		z.write_result = c.write_result;
		struct user_buffer ub = {};
		ub.addr = (unsigned long)buffer.data();
		ub.size = 4096;
		memset(buffer.data(), 0x77, buffer.size());
		if (c.fail_page)
			host_fail_alloc_times(1, 2, "alloc_one_page", nullptr);
		struct host_mem_stats before = MemSnapshot();
		EXPECT_EQ(c.want_ret, zeroBlocks(&z.file, &ub, 131072, 4096, 32));
		EXPECT_NO_LEAK(before);
		host_fail_alloc_disarm();
		ASSERT_EQ(c.want_writes, z.writes.size());
		for (size_t i = 0; i < z.writes.size(); i++) {
			EXPECT_EQ(131072 + (loff_t)i * 4096, z.writes[i].first);
			EXPECT_EQ(4096u, z.writes[i].second);
		}
		EXPECT_TRUE(z.all_zero);
		if (c.ops == &zero_ops) {
			ASSERT_EQ(1u, z.fallocs.size());
			EXPECT_EQ(131072, z.fallocs[0].first);
			EXPECT_EQ(131072, z.fallocs[0].second);
		}
		if (c.message) {
			EXPECT_LOG(3, c.message);
		} else {
			EXPECT_TRUE(host_log_lines().empty()) << LogDump();
		}
	}
}

// A backing file on a full file system: the zero-fill of the first chunk runs out of space,
// the session fails with "FILE IO ERROR", every bio ends with the I/O-error status and the
// thread leaves by itself.
TEST_F(IoServiceTest, FullFileSystem)
{
	char dir[] = "/tmp/vyk_full_XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	if (mount("tmpfs", dir, "tmpfs", 0, "size=64k") != 0) {
		rmdir(dir);
		GTEST_SKIP() << "mounting a small tmpfs needs root: " << strerror(errno);
	}
	{
		BackingFile bf(dir);
		ASSERT_GE(bf.fd, 0);
		cow_session *cs = MakeSession(3, 4096);
		BioLog log;
		Lender lender;
		lender.Start(3, bf.fd, 8192);
		ASSERT_TRUE(WaitArrival(cs));
		Queue(cs, MakeBio(log, W, 0, Bytes(4096, 'd')));
		Queue(cs, MakeBio(log, W, 40 * 8, Bytes(4096, 'e')));
		ASSERT_TRUE(log.WaitEnded(2));
		lender.Join(); // leaves without a stop
		EXPECT_EQ(0, lender.ret);
		EXPECT_EQ(2, log.Count(BLK_STS_IOERR));
		EXPECT_STREQ("FILE IO ERROR", cs->errorMsg);
		EXPECT_LOG(3, "vyk: ERROR: Out of space on file: offset ");
		EXPECT_LOG(3, "vyk: ERROR: processBlocks: Failed to zero out extent 0 -> 0");
		EXPECT_LOG(3, "vyk: ERROR: Failed to do IO on block, return value -1 expected 4096");
		EXPECT_LOG(3, "vyk: ERROR: Failed to do file io!");
		// What reached the file is what the zero-fill wrote: zeros only.
		EXPECT_EQ(Bytes((size_t)bf.Size(), 0), bf.Read(0, (size_t)bf.Size()));
		StopSession(cs);
		ReleaseSession(cs);
	}
	EXPECT_EQ(0, umount(dir));
	rmdir(dir);
}

// A read of a chunk never written fails the session ("READ BEFORE WRITE"), on the block
// and on the sector path, as does a write of a new chunk that cannot be placed (no extent
// node) or zero-filled (no page for the zeros, on tmpfs where fallocate cannot zero a
// range), each with the message of its path; the thread then leaves, and a bio queued after
// it has left still ends, with the I/O-error status.
TEST_F(IoServiceTest, ReadBeforeWrite)
{
	struct Case {
		unsigned int op;
		sector_t sector;
		unsigned int len;
		const char *message;
		const char *path_message;
		const char *fail; // allocations of this function fail
	} cases[] = {
		{R, 56, 4096, "vyk: ERROR: READ BEFORE WRITE: blk: 7, RW: 0, POS: 0",
		 "vyk: ERROR: Failed to do IO on block, return value -1 expected 4096", nullptr},
		{R, 3, 512, "vyk: ERROR: READ BEFORE WRITE: blk: 0, RW: 0, POS: 0", nullptr, nullptr},
		{W, 40 * 8, 4096, "vyk: ERROR: processBlocks: Failed to add extent 1 -> 0 ",
		 "vyk: ERROR: Failed to do IO on block, return value -1 expected 4096", "extent_add"},
		{W, 40 * 8 + 1, 512, "vyk: ERROR: processSectors: Failed to add extent 1 -> 0", nullptr,
		 "extent_add"},
		{W, 40 * 8, 4096, "vyk: ERROR: processBlocks: Failed to zero out extent 1 -> 0",
		 "vyk: ERROR: zeroBlock: Failed to allocate page!", "alloc_one_page"},
		{W, 40 * 8 + 1, 512, "vyk: ERROR: processSectors: Failed to zero out extent 1 -> 0",
		 "vyk: ERROR: zeroBlock: Failed to allocate page!", "alloc_one_page"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		LogClear();
		BackingFile bf("/dev/shm");
		cow_session *cs = MakeSession(3, 4096);
		BioLog log;
		Lender lender;
		lender.Start(3, bf.fd, 8192);
		ASSERT_TRUE(WaitArrival(cs));
		if (c.fail)
			host_fail_alloc_times(1, 2, c.fail, nullptr); // the page is asked for twice
		Queue(cs, MakeBio(log, c.op, c.sector, op_is_write(c.op) ? Bytes(c.len, 'p') : Bytes(c.len, 0)));
		ASSERT_TRUE(log.WaitEnded(1));
		host_fail_alloc_disarm();
		EXPECT_EQ(BLK_STS_IOERR, log.Get(0).status);
		EXPECT_LOG(3, c.message);
		if (c.path_message) {
			EXPECT_LOG(3, c.path_message);
		}
		EXPECT_LOG(3, "vyk: ERROR: Failed to do file io!");
		EXPECT_STREQ("FILE IO ERROR", cs->errorMsg);
		lender.Join();

		Queue(cs, MakeBio(log, W, 0, Bytes(4096, 'z')));
		EXPECT_EQ(BLK_STS_IOERR, log.Get(1).status) << "ended at once";
		EXPECT_TRUE(log.Get(1).ended);
		StopSession(cs);
		ReleaseSession(cs);
	}
}

// Reads always return the bytes last written, whichever window holds them: a write drops
// what the read window holds of its range, and a refill first writes out a write window
// that holds newer bytes of the range it reads. A discard ends without transfer.
TEST_F(IoServiceTest, ReadsSeeTheLastWrite)
{
	const unsigned int B = 4096;
	struct Op {
		const char *what;
		unsigned int op;
		sector_t sector;
		unsigned int len;
		char fill; // writes
	} ops[] = {
		{"block 0", W, 0, B, 'a'},
		{"block 2", W, 16, B, 'c'},
		{"block 0 into the read window", R, 0, B, 0},
		{"block 0 rewritten", W, 0, B, 'A'},
		{"block 2 rewritten, block 0 flushed", W, 16, B, 'C'},
		{"block 0 after its rewrite", R, 0, B, 0},
		{"last sector of block 3: the refill reaches into block 4", R, 31, 512, 0},
		{"block 4 written", W, 32, B, 'e'},
		{"block 5 fills the write window", W, 40, B, 'f'},
		{"block 7 moves the write window away", W, 56, B, 'g'},
		{"first sector of block 4", R, 32, 512, 0},
		{"a sector of block 2 waits in the write window", W, 17, 512, 'x'},
		{"block 2 refilled around it", R, 16, B, 0},
		{"discard of block 3", REQ_OP_DISCARD, 24, B, 0},
		{"block 3", R, 24, B, 0},
		{"block 7", R, 56, B, 0},
	};
	BackingFile bf("/tmp");
	cow_session *cs = MakeSession(3, B);
	BioLog log;
	Lender lender;
	lender.Start(3, bf.fd, (int)(B + 2 * B));
	ASSERT_TRUE(WaitArrival(cs));

	std::string model(8 * B, '\0');
	int n = 0;
	for (const Op &o : ops) {
		SCOPED_TRACE(o.what);
		struct bio *bio;
		if (o.op == REQ_OP_DISCARD) {
			bio = MakeBio(log, o.op, o.sector, "");
			bio->bi_iter.bi_size = o.len;
		} else {
			bio = MakeBio(log, o.op, o.sector, Bytes(o.len, o.fill));
		}
		Queue(cs, bio);
		ASSERT_TRUE(log.WaitEnded(++n));
		BioLog::Result r = log.Get(n - 1);
		ASSERT_EQ(BLK_STS_OK, r.status) << LogDump();
		if (o.op == W)
			model.replace(o.sector * 512, o.len, Bytes(o.len, o.fill));
		else if (o.op == R) {
			EXPECT_TRUE(model.substr(o.sector * 512, o.len) == r.data);
		}
	}
	EXPECT_FALSE(is_error(cs));
	StopSession(cs);
	lender.Join();
	ReleaseSession(cs);
}

// Two threads lent to one session: the first serves, the second returns at once; both
// arrivals are signalled. The serving task is named vyk_io/<session>/<thread>, runs at nice
// -19, is not frozen, and its process ignores every signal.
TEST_F(IoServiceTest, TwoThreadsAndTheServingTask)
{
	BackingFile bf("/tmp");
	cow_session *cs = MakeSession(3, 4096);
	BioLog log;
	Lender first("agent"), second("agent2");
	first.Start(3, bf.fd, 8192);
	ASSERT_TRUE(WaitArrival(cs));
	second.Start(3, bf.fd, 8192, 8);
	ASSERT_TRUE(WaitArrival(cs));
	second.Join();
	EXPECT_EQ(0, second.ret);
	EXPECT_FALSE(first.returned);
	EXPECT_EQ(2, atomic_read(&cs->thread_info->io_threads_started));
	EXPECT_EQ(1, atomic_read(&cs->thread_info->io_threads[0]->started));

	Queue(cs, MakeBio(log, W, 0, Bytes(4096, 'n')));
	ASSERT_TRUE(log.WaitEnded(1));
	BioLog::Result r = log.Get(0);
	EXPECT_EQ(BLK_STS_OK, r.status);
	EXPECT_STREQ("vyk_io/3/0", r.comm);
	EXPECT_EQ(-19, r.nice);
	EXPECT_TRUE(r.flags & PF_NOFREEZE);
	for (int sig = 1; sig <= KERNEL_NSIG; sig++) {
		EXPECT_EQ(SIG_IGN, first.agent.proc()->sighand->action[sig - 1].sa.sa_handler) << sig;
		EXPECT_EQ(SIG_DFL, second.agent.proc()->sighand->action[sig - 1].sa.sa_handler) << sig;
	}

	StopSession(cs);
	first.Join();
	EXPECT_EQ(0, first.ret);
	ReleaseSession(cs);
}

// A bio queued without a wake-up is still served: the sleep ends after its time-out (5 s,
// 5 ms here with the clock 1000 times faster) and the conditions are tested again.
TEST_F(IoServiceTest, MissedWakeUp)
{
	host_set_clock_speed(1000);
	BackingFile bf("/tmp");
	cow_session *cs = MakeSession(3, 4096);
	BioLog log;
	Lender lender;
	lender.Start(3, bf.fd, 8192);
	ASSERT_TRUE(WaitArrival(cs));
	struct bio *bio = MakeBio(log, W, 0, Bytes(4096, 'm'));
	unsigned long flags;
	spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
	bio_list_add(&cs->thread_info->io_threads[0]->bio_list, bio);
	atomic_inc(&cs->thread_info->io_threads[0]->bio_list_count);
	spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
	ASSERT_TRUE(log.WaitEnded(1));
	EXPECT_EQ(BLK_STS_OK, log.Get(0).status);
	StopSession(cs);
	lender.Join();
	ReleaseSession(cs);
}

// What the agent lends must be usable; otherwise the session fails with "FILE ERROR", the
// arrival is still signalled, what is queued ends with the I/O-error status and the call
// returns by itself.
TEST_F(IoServiceTest, UnusableLoans)
{
	int pipefd[2];
	ASSERT_EQ(0, pipe(pipefd));
	struct Case {
		const char *what;
		int flags; // of the backing file, handed over when fd is -1
		int fd;
		int buffer;
		const char *message;
	} cases[] = {
		{"descriptor not open", O_RDWR, 987654, 8192, "vyk: ERROR: COW Thread (7) could not get file handle."},
		{"pipe", O_RDWR, pipefd[0], 8192,
		 "vyk: ERROR: COW Thread (7) backing file is not a regular file open for reading and writing without append."},
		{"appending", O_RDWR | O_APPEND, -1, 8192,
		 "vyk: ERROR: COW Thread (7) backing file is not a regular file open for reading and writing without append."},
		{"read only", O_RDONLY, -1, 8192,
		 "vyk: ERROR: COW Thread (7) backing file is not a regular file open for reading and writing without append."},
		{"buffer under two blocks", O_RDWR, -1, 8191,
		 "vyk: ERROR: COW Thread (7) buffer of 8191 bytes is smaller than two blocks of 4096 bytes."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		LogClear();
		BackingFile bf("/tmp", c.flags);
		cow_session *cs = MakeSession(3, 4096);
		BioLog log;
		Queue(cs, MakeBio(log, W, 0, Bytes(4096, 'q')));
		Lender lender;
		lender.Start(3, c.fd == -1 ? bf.fd : c.fd, c.buffer);
		ASSERT_TRUE(WaitArrival(cs));
		lender.Join();
		EXPECT_EQ(0, lender.ret);
		EXPECT_TRUE(log.Get(0).ended);
		EXPECT_EQ(BLK_STS_IOERR, log.Get(0).status);
		EXPECT_STREQ("FILE ERROR", cs->errorMsg);
		EXPECT_LOG(3, c.message);
		EXPECT_LOG(3, "vyk: ERROR: Disabling VYK session (3) due to file error.");
		EXPECT_LOG(6, "vyk: INFO: vyk_io: Thread(0) with user space address");
		StopSession(cs);
		ReleaseSession(cs);
	}
	close(pipefd[0]);
	close(pipefd[1]);
}

// RunIOThread for an id without a session, and with a record that cannot be read.
TEST_F(IoServiceTest, NoSessionOrNoRecord)
{
	Lender lender;
	lender.Start(42, 0, 8192);
	lender.Join();
	EXPECT_EQ(0, lender.ret);
	EXPECT_LOG(3, "vyk: ERROR: started new thread without a session, thread exiting.");

	SysResult r = lender.agent.Ioctl(lender.agent.fd(), IOCTL_RUN_IO_THREAD, 8);
	EXPECT_EQ((SysResult{1, 0}), r);
	EXPECT_LOG(3, "vyk: ERROR: Could not get session ID from user space.");
}

// Holds the serving thread inside a bio's completion until the test opens it.
struct Gate {
	std::mutex mu;
	std::condition_variable cv;
	bool entered = false, open = false;
};
Gate *g_gate;

void gated_endio(struct bio *bio)
{
	{
		std::unique_lock<std::mutex> l(g_gate->mu);
		g_gate->entered = true;
		g_gate->cv.notify_all();
		g_gate->cv.wait(l, [] { return g_gate->open; });
	}
	test_bio_endio(bio);
}

// Ten bios waiting when the session stops all end with the I/O-error status, exactly
// once, whether a thread serves the queue, none ever came, or the session is released
// without a stop; nothing is left behind, and a thread lent after the stop returns.
TEST_F(IoServiceTest, StopWithQueuedBios)
{
	enum How { SERVED, NEVER_SERVED, RELEASED_ONLY };
	for (How how : {SERVED, NEVER_SERVED, RELEASED_ONLY}) {
		SCOPED_TRACE(how);
		struct host_mem_stats before = MemSnapshot();
		{
			BackingFile bf("/tmp");
			cow_session *cs = MakeSession(3, 4096);
			BioLog log;
			Lender lender;
			Gate gate;
			g_gate = &gate;
			if (how == SERVED) {
				lender.Start(3, bf.fd, 8192);
				ASSERT_TRUE(WaitArrival(cs));
				struct bio *held = MakeBio(log, W, 0, Bytes(4096, 'h'));
				held->bi_end_io = gated_endio;
				Queue(cs, held);
				std::unique_lock<std::mutex> l(gate.mu);
				ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(60), [&] { return gate.entered; }));
			}
			int first = (int)log.results.size();
			for (int i = 0; i < 10; i++)
				Queue(cs, MakeBio(log, W, (sector_t)(i + 1) * 8, Bytes(4096, 'w')));
			EXPECT_EQ(10, atomic_read(&cs->thread_info->io_threads[0]->bio_list_count));
			if (how == SERVED) {
				down(&workLock);
				atomic_inc(&cs->sd);
				stop_io_threads(cs);
				up(&workLock);
				{
					std::lock_guard<std::mutex> l(gate.mu);
					gate.open = true;
				}
				gate.cv.notify_all();
				StopSession(cs);
				lender.Join();
				EXPECT_EQ(0, lender.ret);
			} else if (how == NEVER_SERVED) {
				StopSession(cs);
				lender.Start(3, bf.fd, 8192); // arrives after the stop
				lender.Join();
				EXPECT_EQ(0, lender.ret);
			}
			ReleaseSession(cs);
			ASSERT_TRUE(log.WaitEnded(first + 10));
			for (int i = first; i < first + 10; i++)
				EXPECT_EQ(BLK_STS_IOERR, log.Get(i).status) << i;
			EXPECT_EQ(0, log.twice);
		}
		EXPECT_NO_LEAK(before);
	}
}

// Every allocation of the service may fail: each bio still ends exactly once, the call
// returns after the stop, and nothing is left behind. On tmpfs, so that the zero-fill
// takes its page.
TEST_F(IoServiceTest, AllocationFailures)
{
	const char *callers[] = {"init_extent_map", "add_cow_thread", "extent_add", "alloc_one_page"};
	for (const char *caller : callers) {
		SCOPED_TRACE(caller);
		struct host_mem_stats before = MemSnapshot();
		int ok = 0;
		auto op = [&] {
			BackingFile bf("/dev/shm");
			cow_session *cs = MakeSession(3, 4096);
			BioLog log;
			Lender lender;
			for (unsigned long long blk : {100ull, 5ull, 101ull})
				Queue(cs, MakeBio(log, W, blk * 8, Bytes(4096, (char)blk)));
			Queue(cs, MakeBio(log, R, 5 * 8, Bytes(4096, 0)));
			lender.Start(3, bf.fd, 8192);
			for (int t = 0; t < 60000 && log.Ended() < 4 && !lender.returned; t++)
				msleep(1);
			StopSession(cs);
			lender.Join();
			EXPECT_EQ(0, lender.ret);
			ReleaseSession(cs);
			ASSERT_TRUE(log.WaitEnded(4));
			EXPECT_EQ(0, log.twice);
			if (log.Count(BLK_STS_OK) == 4 && log.Get(3).data == Bytes(4096, 5))
				ok++;
		};
		int runs = SweepAllocFailures(op, [&](int n) {
			EXPECT_NO_LEAK(before) << "failure " << n;
			LogClear();
		}, caller);
		EXPECT_GE(runs, 1);
		EXPECT_GE(ok, 1);
		EXPECT_NO_LEAK(before);
	}
}

} // namespace
