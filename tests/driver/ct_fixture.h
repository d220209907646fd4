// The world of the change-tracking suites: the registry and record-queue globals as the
// module's load gives them, hand-made ranges on hand-made disks, bios, and fetch helpers.
#pragma once

#include <memory>
#include <vector>

#include "vyktest.h"

#include "platform/block.h"
#include "platform/memory.h"

#include "cow.h"
#include "mrf.h"
#include "session.h"

// A fetched record in the second form, comparable in expectations.
struct Rec {
	u64 major, minor, start, num;
	bool operator==(const Rec &o) const
	{
		return major == o.major && minor == o.minor && start == o.start && num == o.num;
	}
};

inline std::ostream &operator<<(std::ostream &os, const Rec &r)
{
	return os << "(" << r.major << "," << r.minor << ")[" << r.start << "+" << r.num << "]";
}

// A range of device (major, minor) on disk (major, first_minor): sectors [start, start + nr];
// started (listed) unless told otherwise.
inline ct_session *MakeRange(int major, int first_minor, int minor, sector_t start, sector_t nr,
			    bool started = true)
{
	ct_session *cts = alloc_cts_session();
	cts->dev = MKDEV(major, minor);
	cts->major = major;
	cts->first_minor = first_minor;
	cts->start_sect = start;
	cts->nr_sects = nr;
	if (started) {
		down(&session_list_lock);
		start_cts(cts);
		up(&session_list_lock);
	}
	return cts;
}

// A write bio for record_change only (not submitted).
inline bio WriteBio(gendisk *disk, sector_t sector, unsigned int bytes)
{
	bio b = {};
	b.bi_disk = disk;
	b.bi_opf = REQ_OP_WRITE;
	b.bi_iter.bi_sector = sector;
	b.bi_iter.bi_size = bytes;
	return b;
}

inline void Record(ct_session *cts, gendisk *disk, sector_t sector, unsigned int bytes, int virt = 0)
{
	bio b = WriteBio(disk, sector, bytes);
	record_change(cts, &b, virt);
}

// A hook that passes every bio on to the disk's own function through its saved record.
// A bio that entered the hook just before the disk was unhooked finds no record: the
// queue holds the disk's own function again, so it is submitted anew, never dropped.
inline blk_qc_t PassOnHook(request_queue *q, bio *b)
{
	saved_mrf *smrf = find_smrf_user(b->bi_disk);
	if (!smrf)
		return generic_make_request(b);
	blk_qc_t ret = smrf_mrf(smrf)(q, b);
	dec_smrf_users(smrf);
	return ret;
}

class ChangeTrackingTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		sema_init(&session_list_lock, 1);
		INIT_LIST_HEAD(&session_list_head);
		INIT_LIST_HEAD(&ct_list_head);
		INIT_LIST_HEAD(&record_list);
		spin_lock_init(&record_list_lock);
		atomic_set(&record_list_lenght, 0);
		atomic_set(&record_list_unblock, 0);
		atomic_set(&records_dropped, 0);
		atomic_set(&cts_losses, 0);
		atomic_set(&cts_losses_reported, 0);
		init_waitqueue_head(&record_list_wait_queue);
		record_cache = UseRecordCache() ? kmem_cache_create_zt("tev_record_cache", sizeof(change_record)) : nullptr;
		ASSERT_EQ(init_mrf_hash(), 1);
	}
	void TearDown() override
	{
		down(&session_list_lock);
		while (!list_empty(&session_list_head))
			list_del_init(session_list_head.next);
		up(&session_list_lock);
		for (cow_session *cs : sessions_)
			put_cow_session(cs);
		stop_all_cts();
		shutdown_flush_changed_recores();
		for (ct_session *cts : unlisted_)
			free_cts_session(cts);
		kmem_cache_destroy(record_cache);
		record_cache = nullptr;
		free_mrf_hash();
		PlatformTest::TearDown();
	}
	virtual bool UseRecordCache() { return true; }

	// A disk record for bios only (not published, no queue).
	gendisk *Disk(int major, int first_minor)
	{
		disks_.push_back(std::make_unique<gendisk>());
		gendisk *d = disks_.back().get();
		*d = gendisk{};
		d->major = major;
		d->first_minor = first_minor;
		return d;
	}
	// A range as MakeRange makes it; an unstarted one is freed at tear-down.
	ct_session *Range(int major, int first_minor, int minor, sector_t start, sector_t nr, bool started = true)
	{
		ct_session *cts = MakeRange(major, first_minor, minor, start, nr, started);
		if (!started)
			unlisted_.push_back(cts);
		return cts;
	}
	// A registered session whose range is that of cts.
	cow_session *Session(int id, ct_session *cts)
	{
		cow_session *cs = alloc_cow_session();
		cs->dev = cts ? cts->dev : 0;
		cs->clone_id = id;
		cs->cts = cts;
		down(&session_list_lock);
		list_add_tail(&cs->list, &session_list_head);
		up(&session_list_lock);
		sessions_.push_back(cs);
		return cs;
	}
	// A fetch of the second form through the kernel-side worker.
	static std::vector<Rec> Fetch(int size, int *tracking = nullptr, int *inqueue = nullptr)
	{
		std::vector<change_record_usr_v2> cru(size > 0 ? size : 0);
		change_recrod_request_v2 crr = {};
		crr.size = size;
		crr.tracking = -1;
		crr.inqueue = -1;
		int n = ioctl_get_changed_records_v2(&crr, cru.data());
		std::vector<Rec> out;
		for (int i = 0; i < n; i++)
			out.push_back({cru[i].major, cru[i].minor, cru[i].start_sector, cru[i].num_sectors});
		if (tracking)
			*tracking = crr.tracking;
		if (inqueue)
			*inqueue = crr.inqueue;
		return out;
	}

	std::vector<std::unique_ptr<gendisk>> disks_;
	std::vector<cow_session *> sessions_;
	std::vector<ct_session *> unlisted_;
};
