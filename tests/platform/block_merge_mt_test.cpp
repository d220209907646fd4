// Contiguous bios from several tasks at once on an image-file disk, where the disk serves
// runs of them as one request: every bio must still get its own data and its own status,
// also with errors injected in the middle of a run.
#include <atomic>
#include <thread>
#include <vector>

#include "block_fixture.h"

#include "platform/sync.h"

namespace {

const int kThreads = 4;
const sector_t kSlicePages = 160; // pages of the region each task writes
const sector_t kRegionPages = kSlicePages * kThreads;
const sector_t kPageSectors = PAGE_SIZE / SECTOR_SIZE;

// The byte at offset `i` of sector `s` in data generation `gen`.
unsigned char Pattern(int gen, sector_t s, size_t i)
{
	return (unsigned char)(gen * 31 + s * 7 + i * 13 + (i >> 8));
}

// One bio of a run: `pages` pages at `sector`, or (halves) one page's worth in two half
// pages of different pages.
struct Piece {
	sector_t sector;
	unsigned int pages;
	bool halves;
	std::vector<struct page *> mem;
	struct bio *bio = nullptr;
	int status = -1;
	sector_t sectors() const { return (sector_t)pages * kPageSectors; }
};

struct Submitter {
	std::vector<Piece> pieces;
	std::atomic<int> remaining{0};
	struct completion done;
};

void PieceEnd(struct bio *bio)
{
	Submitter *s = (Submitter *)bio->bi_private;
	for (Piece &p : s->pieces)
		if (p.bio == bio)
			p.status = bio->bi_status;
	if (--s->remaining == 0)
		complete(&s->done);
}

// Pieces covering pages [first, first + n) with sizes cycling from `shift` on.
std::vector<Piece> Cover(sector_t first, sector_t n, int shift)
{
	static const unsigned int sizes[] = {1, 1, 2, 1, 3, 1, 4};
	std::vector<Piece> v;
	for (sector_t pg = first, i = (sector_t)shift; pg < first + n; i++) {
		unsigned int len = sizes[i % 7];
		if (pg + len > first + n)
			len = (unsigned int)(first + n - pg);
		bool halves = len == 1 && i % 3 == 0;
		v.push_back({pg * kPageSectors, len, halves, {}, nullptr, -1});
		pg += len;
	}
	return v;
}

// Submits every piece (in a plug when `plugged`) and waits for all.
void RunPieces(Submitter &s, struct gendisk *disk, unsigned int op, int gen, bool plugged)
{
	init_completion(&s.done);
	s.remaining = (int)s.pieces.size();
	for (Piece &p : s.pieces) {
		unsigned int npages = p.halves ? 2 : p.pages;
		for (unsigned int i = 0; i < npages; i++)
			p.mem.push_back(alloc_page(GFP_KERNEL));
		if (op == REQ_OP_WRITE)
			for (sector_t k = 0; k < p.sectors(); k++) {
				// Sector k lives in page k / 8 (halves: first half page, then the other's
				// second half).
				char *dst = p.halves ? (char *)page_address(p.mem[k / 4]) + (k / 4) * 2048 + (k % 4) * 512
						     : (char *)page_address(p.mem[k / kPageSectors]) + (k % kPageSectors) * 512;
				for (size_t b = 0; b < SECTOR_SIZE; b++)
					dst[b] = (char)Pattern(gen, p.sector + k, b);
			}
		p.bio = bio_alloc(GFP_KERNEL, npages);
		p.bio->bi_disk = disk;
		p.bio->bi_opf = op;
		p.bio->bi_iter.bi_sector = p.sector;
		p.bio->bi_private = &s;
		p.bio->bi_end_io = PieceEnd;
		if (p.halves) {
			bio_add_page(p.bio, p.mem[0], 2048, 0);
			bio_add_page(p.bio, p.mem[1], 2048, 2048);
		} else {
			for (struct page *pg : p.mem)
				bio_add_page(p.bio, pg, PAGE_SIZE, 0);
		}
	}
	struct blk_plug plug;
	if (plugged)
		blk_start_plug(&plug);
	for (Piece &p : s.pieces)
		submit_bio(p.bio);
	if (plugged)
		blk_finish_plug(&plug);
	wait_for_completion(&s.done);
}

// The piece's data matches generation `gen`.
bool PieceHolds(const Piece &p, int gen)
{
	for (sector_t k = 0; k < p.sectors(); k++) {
		const char *src = p.halves ? (const char *)page_address(p.mem[k / 4]) + (k / 4) * 2048 + (k % 4) * 512
					   : (const char *)page_address(p.mem[k / kPageSectors]) + (k % kPageSectors) * 512;
		for (size_t b = 0; b < SECTOR_SIZE; b++)
			if ((unsigned char)src[b] != Pattern(gen, p.sector + k, b))
				return false;
	}
	return true;
}

void FreePieces(Submitter &s)
{
	for (Piece &p : s.pieces) {
		bio_put(p.bio);
		for (struct page *pg : p.mem)
			__free_page(pg);
	}
}

struct Range {
	sector_t start, n;
};

bool Overlaps(const Piece &p, const std::vector<Range> &errs)
{
	for (const Range &r : errs)
		if (p.sector < r.start + r.n && r.start < p.sector + p.sectors())
			return true;
	return false;
}

} // namespace

class MergeMtTest : public BlockTest {};

// Several tasks submit contiguous bios of mixed sizes and memory layouts at once, plugged
// and not; writes each cover one task's slice, reads the whole region, overlapping the
// other tasks' reads. With errors injected inside a bio and across two bios of a run,
// exactly the bios touching an error range fail, the others carry their data; a failed
// write leaves its sectors as they were.
TEST_F(MergeMtTest, EveryBioOfAMergedRunGetsItsOwnDataAndStatus)
{
	const sector_t base = 64; // sector of the region's first page
	const struct {
		unsigned int op;
		bool errors;
		bool plugged;
	} cases[] = {
		{REQ_OP_WRITE, false, true}, {REQ_OP_WRITE, true, true}, {REQ_OP_WRITE, true, false},
		{REQ_OP_READ, false, true},  {REQ_OP_READ, true, true},  {REQ_OP_READ, true, false},
	};
	struct gendisk *d = MakeDisk(base + kRegionPages * kPageSectors + 64, {}, true);
	ASSERT_NE(nullptr, d);
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "op " << c.op << " errors " << c.errors << " plugged " << c.plugged);
		// The region holds generation 1.
		std::vector<char> img(kRegionPages * PAGE_SIZE);
		for (sector_t s = 0; s < kRegionPages * kPageSectors; s++)
			for (size_t b = 0; b < SECTOR_SIZE; b++)
				img[s * SECTOR_SIZE + b] = (char)Pattern(1, base + s, b);
		ASSERT_EQ(0, host_disk_write(d, base * SECTOR_SIZE, img.data(), img.size()));

		// One range inside a page of task 1's slice, one across a page boundary of task 2's.
		std::vector<Range> errs;
		if (c.errors) {
			errs.push_back({base + (kSlicePages + 37) * kPageSectors + 3, 3});
			errs.push_back({base + (2 * kSlicePages + 81) * kPageSectors - 1, 2});
			for (const Range &r : errs)
				host_disk_inject_error(d, r.start, r.n, BLK_STS_IOERR, 0);
		}
		std::vector<Submitter> subs(kThreads);
		for (int t = 0; t < kThreads; t++) {
			subs[t].pieces = c.op == REQ_OP_WRITE ? Cover(t * kSlicePages, kSlicePages, t) : Cover(0, kRegionPages, t);
			for (Piece &p : subs[t].pieces)
				p.sector += base;
		}
		std::vector<std::thread> threads;
		for (int t = 0; t < kThreads; t++)
			threads.emplace_back([&, t] { RunPieces(subs[t], d, c.op, 2, c.plugged); });
		for (std::thread &th : threads)
			th.join();
		host_disk_clear_error(d, -1);

		for (int t = 0; t < kThreads; t++)
			for (const Piece &p : subs[t].pieces) {
				bool bad = Overlaps(p, errs);
				EXPECT_EQ(bad ? BLK_STS_IOERR : BLK_STS_OK, p.status) << "task " << t << " sector " << p.sector;
				if (c.op == REQ_OP_READ && !bad) {
					EXPECT_TRUE(PieceHolds(p, 1)) << "task " << t << " sector " << p.sector;
				}
			}
		if (c.op == REQ_OP_WRITE) {
			ASSERT_EQ(0, host_disk_read(d, base * SECTOR_SIZE, img.data(), img.size()));
			for (int t = 0; t < kThreads; t++)
				for (const Piece &p : subs[t].pieces) {
					int gen = Overlaps(p, errs) ? 1 : 2;
					bool ok = true;
					for (sector_t k = 0; k < p.sectors() && ok; k++)
						for (size_t b = 0; b < SECTOR_SIZE && ok; b++)
							ok = (unsigned char)img[(p.sector - base + k) * SECTOR_SIZE + b] ==
							     Pattern(gen, p.sector + k, b);
					EXPECT_TRUE(ok) << "sector " << p.sector << " should hold generation " << gen;
				}
		}
		for (Submitter &s : subs)
			FreePieces(s);
	}
}
