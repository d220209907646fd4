// The snapshot-device request path under test: a session whose queue is served by the
// test (QueueServer keeps the backing store in memory), bios made by hand, and helpers to
// read and write the live disk and the snapshot device.
#pragma once

#include <sched.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "clone_fixture.h"

// One bio the server handled.
struct Served {
	bool write;
	sector_t sector;
	unsigned int size;
	bool operator==(const Served &o) const { return write == o.write && sector == o.sector && size == o.size; }
};
inline std::ostream &operator<<(std::ostream &os, const Served &s)
{
	return os << (s.write ? "W" : "R") << s.sector << "+" << s.size;
}

// Serves a session's I/O queue from a store in memory, as the lent thread would from the
// backing file: writes store their data at the device-relative offset, reads copy it out;
// each bio is ended once. Runs in its own task until destroyed.
class QueueServer {
public:
	QueueServer(cow_session *cs, size_t bytes) : cs_(cs), store_(bytes, 0)
	{
		task_ = std::make_unique<TaskThread>(nullptr, "vyk_io", [this] { Loop(); });
	}
	~QueueServer()
	{
		stop_ = true;
		task_->Join();
	}
	// The store's copy of block blk, marked cowed as a finished copy-out would leave it.
	void PutBlock(unsigned long long blk, const std::vector<char> &data)
	{
		{
			std::lock_guard<std::mutex> g(mu_);
			memcpy(&store_[blk * cs_->blk_size], data.data(), cs_->blk_size);
		}
		spbm_set_bit(cs_->cowed, blk);
	}
	std::vector<char> Stored(u64 offset, size_t len)
	{
		std::lock_guard<std::mutex> g(mu_);
		return std::vector<char>(store_.begin() + (long)offset, store_.begin() + (long)(offset + len));
	}
	std::vector<Served> Log()
	{
		std::lock_guard<std::mutex> g(mu_);
		return log_;
	}
	void ClearLog()
	{
		std::lock_guard<std::mutex> g(mu_);
		log_.clear();
	}
	// Holds bios in the queue (unserved) while paused.
	void Pause(bool on) { paused_ = on; }
	int served() const { return served_.load(); }

private:
	void Loop()
	{
		for (;;) {
			struct bio *b = paused_ ? nullptr : take_bio_from_queue(cs_->thread_info);
			if (!b) {
				if (stop_ && !paused_ && atomic_read(&cs_->thread_info->io_threads[0]->bio_list_count) == 0)
					return;
				sched_yield();
				continue;
			}
			Serve(b);
		}
	}
	void Serve(struct bio *b)
	{
		bool write = op_is_write(bio_op(b));
		{
			std::lock_guard<std::mutex> g(mu_);
			log_.push_back({write, b->bi_iter.bi_sector, b->bi_iter.bi_size});
			u64 pos = (u64)b->bi_iter.bi_sector * 512;
			struct bio_vec bv;
			struct bvec_iter it;
			bio_for_each_segment(bv, b, it)
			{
				char *p = (char *)page_address(bv.bv_page) + bv.bv_offset;
				if (write)
					memcpy(&store_[pos], p, bv.bv_len);
				else
					memcpy(p, &store_[pos], bv.bv_len);
				pos += bv.bv_len;
			}
		}
		served_++;
		bio_endio(b);
	}

	cow_session *cs_;
	std::mutex mu_;
	std::vector<char> store_;
	std::vector<Served> log_;
	std::atomic<bool> stop_{false}, paused_{false};
	std::atomic<int> served_{0};
	std::unique_ptr<TaskThread> task_;
};

// The live disk's own request function with a gate in front: reads of one armed sector
// are parked until released, so a read stays in flight as long as a test needs.
class ReadGate {
public:
	static void Install(struct request_queue *q)
	{
		own_ = q->make_request_fn;
		q->make_request_fn = Request;
	}
	static void Uninstall(struct request_queue *q) { q->make_request_fn = own_; }
	static void Arm(sector_t sector)
	{
		std::lock_guard<std::mutex> g(mu_);
		armed_ = true;
		sector_ = sector;
	}
	static int Parked()
	{
		std::lock_guard<std::mutex> g(mu_);
		return (int)parked_.size();
	}
	// Disarms the gate and lets the parked reads go on to the disk.
	static void Release()
	{
		std::vector<std::pair<struct request_queue *, struct bio *>> go;
		{
			std::lock_guard<std::mutex> g(mu_);
			armed_ = false;
			go.swap(parked_);
		}
		for (auto &p : go)
			own_(p.first, p.second);
	}

private:
	static blk_qc_t Request(struct request_queue *q, struct bio *bio)
	{
		{
			std::lock_guard<std::mutex> g(mu_);
			if (armed_ && !op_is_write(bio_op(bio)) && bio->bi_iter.bi_sector == sector_) {
				parked_.push_back({q, bio});
				return BLK_QC_T_NONE;
			}
		}
		return own_(q, bio);
	}
	static inline make_request_fn *own_ = nullptr;
	static inline std::mutex mu_;
	static inline bool armed_ = false;
	static inline sector_t sector_ = 0;
	static inline std::vector<std::pair<struct request_queue *, struct bio *>> parked_;
};

// A block's worth of bytes, all `c`.
inline std::vector<char> Fill(size_t n, char c) { return std::vector<char>(n, c); }

class VirtTest : public CloneTest {
protected:
	// A session on the partition, its device made by owner (a task of a new agent) and a
	// server for its queue. Block b of the partition holds 'a' + b on the live disk.
	void Start(ct_session *cts = nullptr)
	{
		ReadGate::Install(live_->queue);
		gated_ = true;
		cs_ = Session(PartDev(), 4096, cts, true);
		for (unsigned long long b = 0; b < LIVE_PART_SECTS / 8; b++)
			LiveWrite(b, Fill(4096, (char)('a' + b % 26)));
		ASSERT_NO_FATAL_FAILURE(MakeOwnedDevice(virt_request));
		server_ = std::make_unique<QueueServer>(cs_, (size_t)LIVE_PART_SECTS * 512);
	}
	void TearDown() override
	{
		if (owner_ && fd_ >= 0)
			owner_->Do([&] { sys_close(fd_); });
		server_.reset();
		owner_.reset();
		for (int id = 1; id < CLONE_MAX; id++)
			if (get_blkdev_replica(id))
				blkdev_unclone(id);
		for (cow_session *cs : sessions_)
			DropSession(cs);
		sessions_.clear();
		if (gated_)
			ReadGate::Uninstall(live_->queue);
		CloneTest::TearDown();
	}

	// The live partition's block blk, read and written past the block layer.
	std::vector<char> LiveRead(unsigned long long blk, size_t len = 4096, size_t off = 0)
	{
		std::vector<char> v(len);
		EXPECT_EQ(host_disk_read(live_, (LIVE_PART_START * 512ull) + blk * 4096 + off, v.data(), len), 0);
		return v;
	}
	void LiveWrite(unsigned long long blk, const std::vector<char> &data, size_t off = 0)
	{
		EXPECT_EQ(host_disk_write(live_, (LIVE_PART_START * 512ull) + blk * 4096 + off, data.data(), data.size()), 0);
	}

	// The owner's descriptor of the snapshot device, opened on first use.
	int Fd()
	{
		if (fd_ < 0)
			owner_->Do([&] { fd_ = OpenNode(id_, O_RDWR); });
		EXPECT_GE(fd_, 0);
		return fd_;
	}
	// pread / pwrite of the snapshot device by the owner: the data, or empty on failure.
	std::vector<char> SnapRead(u64 offset, size_t len)
	{
		int fd = Fd();
		std::vector<char> v(len);
		ssize_t n = -1;
		owner_->Do([&] { n = sys_pread(fd, v.data(), len, (off_t)offset); });
		if (n != (ssize_t)len)
			return {};
		return v;
	}
	ssize_t SnapWrite(u64 offset, const std::vector<char> &data)
	{
		int fd = Fd();
		ssize_t n = -1;
		owner_->Do([&] { n = sys_pwrite(fd, data.data(), data.size(), (off_t)offset); });
		return n;
	}

	// A bio of the snapshot device (or of disk) with `bytes` of fresh pages at `sector`,
	// submitted and waited for: its status; the data read land in *out.
	int SubmitWait(unsigned int op, sector_t sector, unsigned int bytes, std::vector<char> *out = nullptr,
		       const std::vector<char> *in = nullptr, struct gendisk *disk = nullptr)
	{
		unsigned int npages = (bytes + 4095) / 4096;
		struct bio *b = bio_alloc(GFP_KERNEL, npages);
		std::vector<struct page *> pages;
		for (unsigned int i = 0; i < npages; i++) {
			struct page *p = alloc_page(GFP_KERNEL);
			unsigned int len = bytes - i * 4096 < 4096 ? bytes - i * 4096 : 4096;
			if (in)
				memcpy(page_address(p), in->data() + i * 4096, len);
			bio_add_page(b, p, len, 0);
			pages.push_back(p);
		}
		b->bi_disk = disk ? disk : get_blkdev_replica(id_)->disk;
		b->bi_opf = op;
		b->bi_iter.bi_sector = sector;
		int ret = submit_bio_wait(b);
		if (out) {
			out->resize(bytes);
			for (unsigned int i = 0; i < npages; i++) {
				unsigned int len = bytes - i * 4096 < 4096 ? bytes - i * 4096 : 4096;
				memcpy(out->data() + i * 4096, page_address(pages[i]), len);
			}
		}
		bio_put(b);
		for (struct page *p : pages)
			__free_page(p);
		return ret;
	}

	int Bit(struct sp_bitmap *bm, unsigned long long blk) { return spbm_check_bit(bm, blk); }

	std::unique_ptr<QueueServer> server_;
	int fd_ = -1;
	bool gated_ = false;
};
