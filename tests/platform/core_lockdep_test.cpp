// The lock checker: order inversions between classes (also across tasks and through a
// chain), sleeping in atomic contexts, and two driver spin locks held together.
#include <sys/mman.h>

#include <gtest/gtest-spi.h>

#include "vyktest.h"
#include "platform/block.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "platform/uaccess.h"

namespace {

// One lock of any kind; `which` picks one of two init sites, i.e. one of two classes.
struct anylock {
	int kind;
	spinlock_t spin;
	struct semaphore sem;
	struct mutex mtx;
	struct rw_semaphore rw;
};

void init_lock(anylock *l, int kind, int which)
{
	l->kind = kind;
	switch (kind * 2 + which) {
	case LOCKDEP_SPIN * 2: spin_lock_init(&l->spin); break;
	case LOCKDEP_SPIN * 2 + 1: spin_lock_init(&l->spin); break;
	case LOCKDEP_SEMAPHORE * 2: sema_init(&l->sem, 1); break;
	case LOCKDEP_SEMAPHORE * 2 + 1: sema_init(&l->sem, 1); break;
	case LOCKDEP_MUTEX * 2: mutex_init(&l->mtx); break;
	case LOCKDEP_MUTEX * 2 + 1: mutex_init(&l->mtx); break;
	case LOCKDEP_RWSEM * 2: init_rwsem(&l->rw); break;
	case LOCKDEP_RWSEM * 2 + 1: init_rwsem(&l->rw); break;
	}
}

void lock(anylock *l)
{
	switch (l->kind) {
	case LOCKDEP_SPIN: spin_lock(&l->spin); break;
	case LOCKDEP_SEMAPHORE: down(&l->sem); break;
	case LOCKDEP_MUTEX: mutex_lock(&l->mtx); break;
	case LOCKDEP_RWSEM: down_read(&l->rw); break;
	}
}

void unlock(anylock *l)
{
	switch (l->kind) {
	case LOCKDEP_SPIN: spin_unlock(&l->spin); break;
	case LOCKDEP_SEMAPHORE: up(&l->sem); break;
	case LOCKDEP_MUTEX: mutex_unlock(&l->mtx); break;
	case LOCKDEP_RWSEM: up_read(&l->rw); break;
	}
}

void nest(anylock *outer, anylock *inner)
{
	lock(outer);
	lock(inner);
	unlock(inner);
	unlock(outer);
}

bool contains(const std::string &s, const std::string &part)
{
	return s.find(part) != std::string::npos;
}

} // namespace

class LockdepTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		if (!host_lockdep_enabled())
			GTEST_SKIP() << "built without the lock checker";
		host_lockdep_reset();
		CaptureLockReports();
	}
};

// A then B in one task, B then A later in another: one report naming both locks and
// their init sites. The same order in both tasks, or a trylock, is no inversion.
TEST_F(LockdepTest, InversionAcrossTasks)
{
	struct row {
		const char *name;
		int outer_kind, inner_kind;
	};
	const row rows[] = {
		{"spin, spin", LOCKDEP_SPIN, LOCKDEP_SPIN},
		{"semaphore, semaphore", LOCKDEP_SEMAPHORE, LOCKDEP_SEMAPHORE},
		{"mutex, semaphore", LOCKDEP_MUTEX, LOCKDEP_SEMAPHORE},
		{"rwsem, mutex", LOCKDEP_RWSEM, LOCKDEP_MUTEX},
	};
	struct process *p = NewProcess("agent");
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		host_lockdep_reset();
		anylock a, b;
		init_lock(&a, r.outer_kind, 0);
		init_lock(&b, r.inner_kind, 1);
		RunInProcess(p, "first", [&] { nest(&a, &b); });
		RunInProcess(p, "second", [&] { nest(&a, &b); });
		EXPECT_TRUE(TakeLockReports().empty()) << "same order twice";
		RunInProcess(p, "third", [&] {
			lock(&b);
			if (r.outer_kind == LOCKDEP_SPIN)
				EXPECT_TRUE(spin_trylock(&a.spin));
			else if (r.outer_kind == LOCKDEP_MUTEX)
				EXPECT_TRUE(mutex_trylock(&a.mtx));
			else if (r.outer_kind == LOCKDEP_SEMAPHORE)
				EXPECT_EQ(down_trylock(&a.sem), 0);
			else
				EXPECT_TRUE(down_read_trylock(&a.rw));
			unlock(&a);
			unlock(&b);
		});
		EXPECT_TRUE(TakeLockReports().empty()) << "a trylock cannot deadlock";
		RunInProcess(p, "fourth", [&] { nest(&b, &a); });
		auto reports = TakeLockReports();
		ASSERT_EQ(reports.size(), 1u);
		const std::string &rep = reports[0];
		EXPECT_TRUE(contains(rep, "lock order inversion")) << rep;
		EXPECT_TRUE(contains(rep, "&l->") && contains(rep, "core_lockdep_test.cpp:")) << rep;
		EXPECT_TRUE(contains(rep, "fourth")) << rep;
		// Taking them in the wrong order again is not reported again.
		RunInProcess(p, "fifth", [&] { nest(&b, &a); });
		EXPECT_TRUE(TakeLockReports().empty());
	}
}

// b -> a and c -> b make a -> c an inversion though a and c were never nested before;
// the report shows the chain. A trylock adds no order.
TEST_F(LockdepTest, InversionThroughAChain)
{
	static DEFINE_MUTEX(chain_a);
	static DEFINE_MUTEX(chain_b);
	struct semaphore chain_c;
	sema_init(&chain_c, 1);
	mutex_lock(&chain_b);
	mutex_lock(&chain_a);
	mutex_unlock(&chain_a);
	mutex_unlock(&chain_b);
	down(&chain_c);
	mutex_lock(&chain_b);
	mutex_unlock(&chain_b);
	up(&chain_c);
	mutex_lock(&chain_a);
	EXPECT_EQ(down_trylock(&chain_c), 0);
	up(&chain_c);
	mutex_unlock(&chain_a);
	EXPECT_TRUE(TakeLockReports().empty());

	mutex_lock(&chain_a);
	down(&chain_c);
	up(&chain_c);
	mutex_unlock(&chain_a);
	auto reports = TakeLockReports();
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_TRUE(contains(reports[0], "of semaphore &chain_c") && contains(reports[0], "holding mutex chain_a"))
		<< reports[0];
	EXPECT_TRUE(contains(reports[0], "then mutex chain_b") && contains(reports[0], "then mutex chain_a"))
		<< reports[0];
}

// Every sleeping call is reported under a spin lock, in completion context and with
// interrupts disabled; the report names the call, the context and the held lock.
TEST_F(LockdepTest, SleepingInAtomicContext)
{
	char *user = (char *)mmap(NULL, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(user, MAP_FAILED);
	struct mutex m;
	mutex_init(&m);
	struct semaphore s;
	sema_init(&s, 1);
	struct completion done;
	init_completion(&done);
	complete(&done);
	struct row {
		const char *name;
		std::function<void()> call;
		const char *reported_as;
	};
	const row rows[] = {
		{"msleep", [] { msleep(1); }, "msleep"},
		{"kmalloc GFP_KERNEL", [] { kfree(kmalloc(8, GFP_KERNEL)); }, "kmalloc"},
		{"kmalloc GFP_NOIO", [] { kfree(kmalloc(8, GFP_NOIO)); }, "kmalloc"},
		{"alloc_page", [] { __free_page(alloc_page(GFP_KERNEL)); }, "alloc_pages"},
		{"mutex_lock", [&] { mutex_lock(&m); mutex_unlock(&m); }, "mutex_lock"},
		{"down", [&] { down(&s); up(&s); }, "down"},
		{"copy_to_user", [&] { EXPECT_EQ(copy_to_user(user, "x", 1), 0u); }, "copy_to_user"},
		{"copy_from_user", [&] { char c; EXPECT_EQ(copy_from_user(&c, user, 1), 0u); }, "copy_from_user"},
		{"wait_for_completion", [&] { wait_for_completion(&done); complete(&done); }, "wait_for_completion"},
		{"might_sleep", [] { might_sleep(); }, "core_lockdep_test.cpp"},
		{"cond_resched", [] { cond_resched(); }, "cond_resched"},
		// A submission may sleep (queue entry, allocations below it) even when it ends at
		// the checks: a bio without a disk is ended there.
		{"generic_make_request", [] {
			 struct bio *bio = bio_alloc(GFP_ATOMIC, 0);
			 ASSERT_NE(bio, nullptr);
			 bio->bi_end_io = [](struct bio *b) { bio_put(b); };
			 generic_make_request(bio);
		 }, "generic_make_request"},
	};
	spinlock_t held;
	spin_lock_init(&held);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Under a spin lock.
		spin_lock(&held);
		r.call();
		spin_unlock(&held);
		auto reports = TakeLockReports();
		ASSERT_EQ(reports.size(), 1u);
		EXPECT_TRUE(contains(reports[0], r.reported_as)) << reports[0];
		EXPECT_TRUE(contains(reports[0], "while holding a spin lock")) << reports[0];
		EXPECT_TRUE(contains(reports[0], "&held")) << reports[0];
		// In completion context.
		irq_enter();
		r.call();
		irq_exit();
		reports = TakeLockReports();
		ASSERT_EQ(reports.size(), 1u);
		EXPECT_TRUE(contains(reports[0], "in completion context")) << reports[0];
		// With interrupts disabled.
		unsigned long flags;
		local_irq_save(flags);
		r.call();
		local_irq_restore(flags);
		reports = TakeLockReports();
		ASSERT_EQ(reports.size(), 1u);
		EXPECT_TRUE(contains(reports[0], "with interrupts disabled")) << reports[0];
		// Nowhere else.
		r.call();
		EXPECT_TRUE(TakeLockReports().empty());
	}
	// What does not sleep is fine in every context.
	unsigned long flags;
	spin_lock_irqsave(&held, flags);
	irq_enter();
	kfree(kmalloc(8, GFP_ATOMIC));
	kfree(kmalloc(8, GFP_NOWAIT));
	EXPECT_EQ(down_trylock(&s), 0);
	up(&s);
	complete(&done);
	printk(KERN_INFO "from completion context\n");
	irq_exit();
	spin_unlock_irqrestore(&held, flags);
	EXPECT_TRUE(TakeLockReports().empty());
	munmap(user, PAGE_SIZE);
}

// Inside a request function (current->bio_list set) an allocation that may reclaim with
// I/O can deadlock: the bios reclaim issues wait on this task's list. Every allocator
// reports it; GFP_NOIO, GFP_ATOMIC, GFP_NOWAIT and a PF_MEMALLOC_NOIO scope do not.
TEST_F(LockdepTest, ReclaimWithIoInsideARequestFunction)
{
	struct kmem_cache *cache = kmem_cache_create("test_reclaim_cache", 64, 0, 0, NULL);
	ASSERT_NE(cache, nullptr);
	struct allocator {
		const char *name;
		std::function<void(gfp_t)> alloc;
		const char *reported_as;
	};
	const allocator allocators[] = {
		{"kmalloc", [](gfp_t g) { kfree(kmalloc(8, g)); }, "kmalloc"},
		{"kvmalloc", [](gfp_t g) { kvfree(kvmalloc(8, g)); }, "kvmalloc"},
		{"alloc_pages", [](gfp_t g) { struct page *p = alloc_page(g); if (p) __free_page(p); }, "alloc_pages"},
		{"__get_free_page", [](gfp_t g) { free_page(__get_free_page(g)); }, "__get_free_page"},
		{"kmem_cache_alloc", [&](gfp_t g) { kmem_cache_free(cache, kmem_cache_alloc(cache, g)); }, "kmem_cache_alloc"},
		{"bio_alloc", [](gfp_t g) { struct bio *b = bio_alloc(g, 1); if (b) bio_put(b); }, "kmalloc"},
	};
	struct flags_row {
		const char *name;
		gfp_t gfp;
		bool noio_scope;
		bool reported;
	};
	const flags_row rows[] = {
		{"GFP_KERNEL", GFP_KERNEL, false, true},
		{"GFP_NOFS", GFP_NOFS, false, true},
		{"GFP_NOIO", GFP_NOIO, false, false},
		{"GFP_ATOMIC", GFP_ATOMIC, false, false},
		{"GFP_NOWAIT", GFP_NOWAIT, false, false},
		{"GFP_KERNEL in a PF_MEMALLOC_NOIO scope", GFP_KERNEL, true, false},
	};
	struct task_struct *t = current;
	for (const allocator &a : allocators) {
		for (const flags_row &r : rows) {
			SCOPED_TRACE(std::string(a.name) + ", " + r.name);
			host_lockdep_clear();
			struct bio_list list;
			bio_list_init(&list);
			unsigned int saved_flags = t->flags;
			if (r.noio_scope)
				t->flags |= PF_MEMALLOC_NOIO;
			t->bio_list = &list;
			a.alloc(r.gfp);
			t->bio_list = NULL;
			t->flags = saved_flags;
			auto reports = TakeLockReports();
			if (!r.reported) {
				EXPECT_TRUE(reports.empty()) << reports[0];
				continue;
			}
			ASSERT_EQ(reports.size(), 1u);
			EXPECT_TRUE(contains(reports[0], "inside a request function")) << reports[0];
			EXPECT_TRUE(contains(reports[0], a.reported_as)) << reports[0];
			// The same allocation outside a request function is fine.
			host_lockdep_clear();
			a.alloc(r.gfp);
			EXPECT_TRUE(TakeLockReports().empty());
		}
	}
	kmem_cache_destroy(cache);
}

// A wait under a spin lock is one offence, reported once.
TEST_F(LockdepTest, OneReportPerOffence)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	spinlock_t held;
	spin_lock_init(&held);
	spin_lock(&held);
	long left = wait_event_timeout(wq, false, 2);
	spin_unlock(&held);
	EXPECT_EQ(left, 0);
	EXPECT_EQ(TakeLockReports().size(), 1u);
}

// Two of the driver's spin locks may never be held together; a driver spin lock inside
// a platform spin lock (or the other way round) is fine.
TEST_F(LockdepTest, TwoDriverSpinLocks)
{
	spinlock_t d1, d2, plat;
	__spin_lock_init(&d1, "users_lock", "backupdriver/session.cpp", 10, 1);
	__spin_lock_init(&d2, "record_list_lock", "backupdriver/cow_records.cpp", 20, 1);
	spin_lock_init(&plat);
	unsigned long flags;
	spin_lock_irqsave(&plat, flags);
	spin_lock(&d1);
	spin_unlock(&d1);
	spin_unlock_irqrestore(&plat, flags);
	EXPECT_TRUE(TakeLockReports().empty());

	spin_lock_irqsave(&d1, flags);
	spin_lock(&d2);
	spin_unlock(&d2);
	spin_unlock_irqrestore(&d1, flags);
	auto reports = TakeLockReports();
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_TRUE(contains(reports[0], "two driver spin locks held together")) << reports[0];
	EXPECT_TRUE(contains(reports[0], "users_lock (initialised at backupdriver/session.cpp:10)")) << reports[0];
	EXPECT_TRUE(contains(reports[0], "record_list_lock (initialised at backupdriver/cow_records.cpp:20)"))
		<< reports[0];
}

// A task that ends holding a lock is reported.
TEST_F(LockdepTest, TaskEndsHoldingALock)
{
	struct mutex m;
	mutex_init(&m);
	RunAsTask("agent", "forgetful", [&] { mutex_lock(&m); });
	auto reports = TakeLockReports();
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_TRUE(contains(reports[0], "forgetful")) << reports[0];
	EXPECT_TRUE(contains(reports[0], "&m")) << reports[0];
}

namespace {

// Offences made with locks of their own, outside capture mode.
DEFINE_MUTEX(fail_a);
DEFINE_MUTEX(fail_b);
spinlock_t fail_spin, fail_d1, fail_d2;

void take_in_both_orders()
{
	mutex_lock(&fail_a);
	mutex_lock(&fail_b);
	mutex_unlock(&fail_b);
	mutex_unlock(&fail_a);
	mutex_lock(&fail_b);
	mutex_lock(&fail_a);
	mutex_unlock(&fail_a);
	mutex_unlock(&fail_b);
}

void sleep_under_spin_lock()
{
	spin_lock(&fail_spin);
	msleep(1);
	spin_unlock(&fail_spin);
}

void sleep_in_completion_context()
{
	irq_enter();
	mutex_lock(&fail_a);
	mutex_unlock(&fail_a);
	irq_exit();
}

void nest_driver_spin_locks()
{
	spin_lock(&fail_d1);
	spin_lock(&fail_d2);
	spin_unlock(&fail_d2);
	spin_unlock(&fail_d1);
}

} // namespace

// Outside capture mode a report fails the running test, with the locks named.
TEST_F(PlatformTest, LockCheckerReportFailsTheTest)
{
	if (!host_lockdep_enabled())
		GTEST_SKIP() << "built without the lock checker";
	host_lockdep_reset();
	spin_lock_init(&fail_spin);
	__spin_lock_init(&fail_d1, "session_lock", "backupdriver/a.cpp", 1, 1);
	__spin_lock_init(&fail_d2, "queue_lock", "backupdriver/b.cpp", 2, 1);
	EXPECT_NONFATAL_FAILURE(take_in_both_orders(), "lock order inversion: mutex_lock");
	EXPECT_NONFATAL_FAILURE(sleep_under_spin_lock(), "msleep");
	EXPECT_NONFATAL_FAILURE(sleep_in_completion_context(), "in completion context");
	EXPECT_NONFATAL_FAILURE(nest_driver_spin_locks(), "spin lock queue_lock (initialised at backupdriver/b.cpp:2)");
}
