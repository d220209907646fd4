// The lock checker of test builds: lock classes by init site, the held-lock stack of each
// task, the lock-order graph, and the checks for sleeping in atomic context.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "core_internal.h"
#include "platform/host.h"

#ifdef PLATFORM_CHECKS

namespace {

struct lock_class {
	std::string name;
	std::string site; // file:line of the init
	int kind;
	int driver;
};

const char *kind_name(int kind)
{
	switch (kind) {
	case LOCKDEP_SPIN: return "spin lock";
	case LOCKDEP_SEMAPHORE: return "semaphore";
	case LOCKDEP_RWSEM: return "rw semaphore";
	case LOCKDEP_MUTEX: return "mutex";
	default: return "lock";
	}
}

// All checker state, guarded by `mu`. Never freed: tasks may still end during exit.
struct checker {
	std::mutex mu;
	std::vector<lock_class> classes; // class_id - 1
	std::unordered_map<std::string, int> by_key;
	std::map<int, std::map<int, std::string>> after; // A -> B: B was taken while A was held; how
	std::set<std::pair<int, int>> reported_pairs;
	std::set<std::string> reported_sites;
	std::set<struct task_priv *> tasks;
	std::function<void(const std::string &)> handler;
	bool capture = false;
	std::vector<std::string> captured;
};

checker &chk()
{
	static checker *c = new checker();
	return *c;
}

// Caller holds mu.
int class_of(checker &c, struct lockdep_map *map)
{
	if (map->class_id)
		return map->class_id;
	// Built by appending: GCC 12 misreads a chain of string temporaries as overlapping copies.
	std::string key;
	if (map->name || map->file) {
		key = map->file ? map->file : "?";
		key += ':';
		key += std::to_string(map->line);
		key += ':';
		key += map->name ? map->name : "?";
	} else {
		key = "@";
		key += std::to_string((unsigned long)map);
	}
	auto it = c.by_key.find(key);
	if (it == c.by_key.end()) {
		lock_class lc;
		lc.name = map->name ? map->name : "(uninitialised lock)";
		std::string site(map->file ? map->file : "?");
		if (map->file) {
			site += ':';
			site += std::to_string(map->line);
		}
		lc.site = std::move(site);
		lc.kind = map->kind;
		lc.driver = map->driver;
		c.classes.push_back(lc);
		it = c.by_key.emplace(key, (int)c.classes.size()).first;
	}
	map->class_id = it->second;
	return map->class_id;
}

std::string describe(checker &c, int id)
{
	const lock_class &lc = c.classes[id - 1];
	return std::string(kind_name(lc.kind)) + " " + lc.name + " (initialised at " + lc.site + ")";
}

// "function file:line" of an address in a calling function, when the build can tell.
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out, size_t size)
	__attribute__((weak));

std::string call_site(void *ip)
{
	char buf[512];
	if (ip && __sanitizer_symbolize_pc) {
		// A return address: the call itself is the instruction before.
		__sanitizer_symbolize_pc((char *)ip - 1, "%f %S", buf, sizeof(buf));
		return buf;
	}
	snprintf(buf, sizeof(buf), "%p", ip);
	return buf;
}

std::string task_name(struct task_struct *t)
{
	return std::string(t->comm) + "/" + std::to_string(t->pid);
}

// Depth-first search for a path from `from` to `to` in the order graph. Caller holds mu.
bool path_exists(checker &c, int from, int to, std::set<int> &seen, std::vector<int> &path)
{
	if (from == to)
		return true;
	if (!seen.insert(from).second)
		return false;
	auto it = c.after.find(from);
	if (it == c.after.end())
		return false;
	for (auto &edge : it->second) {
		path.push_back(edge.first);
		if (path_exists(c, edge.first, to, seen, path))
			return true;
		path.pop_back();
	}
	return false;
}

// Hands a report to the handler (or keeps it in capture mode). Called without mu held.
void emit(const std::string &report)
{
	checker &c = chk();
	std::function<void(const std::string &)> handler;
	{
		std::lock_guard<std::mutex> g(c.mu);
		if (c.capture) {
			c.captured.push_back(report);
			return;
		}
		handler = c.handler;
	}
	if (handler)
		handler(report);
	else
		fprintf(stderr, "lock checker: %s\n", report.c_str());
}

std::string held_list(checker &c, struct task_priv *tp)
{
	std::string s;
	for (auto &h : tp->held) {
		if (h.class_id <= 0)
			continue;
		s += "\n  held: " + describe(c, h.class_id);
	}
	return s;
}

} // namespace

void lockdep_untrack(struct lockdep_map *map)
{
	map->class_id = -1;
}

void lockdep_acquire(struct lockdep_map *map, int trylock, const char *op_name, void *ip)
{
	checker &c = chk();
	struct task_struct *t = current;
	struct task_priv *tp = task_priv_of(t);
	std::vector<std::string> reports;
	{
		std::lock_guard<std::mutex> g(c.mu);
		if (map->class_id < 0)
			return;
		tp->lock_ops++;
		int id = class_of(c, map);
		std::string op;
		auto call = [&]() -> const std::string & {
			if (op.empty())
				op = std::string(op_name) + " in " + call_site(ip);
			return op;
		};
		bool spin = map->kind == LOCKDEP_SPIN;
		for (auto &h : tp->held) {
			if (h.class_id <= 0)
				continue;
			if (spin && map->driver && h.kind == LOCKDEP_SPIN && h.map->driver &&
			    c.reported_pairs.insert({-h.class_id, -id}).second)
				reports.push_back("two driver spin locks held together: " + call() +
						  " of " + describe(c, id) + " in task " +
						  task_name(t) + " while holding " + describe(c, h.class_id));
			if (trylock || h.class_id == id)
				continue;
			auto &edges = c.after[h.class_id];
			if (edges.count(id))
				continue;
			std::set<int> seen;
			std::vector<int> path;
			if (path_exists(c, id, h.class_id, seen, path) &&
			    c.reported_pairs.insert({std::min(id, h.class_id), std::max(id, h.class_id)}).second) {
				std::string r = "lock order inversion: " + call() + " of " + describe(c, id) +
						" in task " + task_name(t) + " while holding " + describe(c, h.class_id) +
						"; the opposite order was seen before: " + describe(c, id);
				int prev = id;
				for (int step : path) {
					r += "\n  then " + describe(c, step) + " (" + c.after[prev][step] + ")";
					prev = step;
				}
				reports.push_back(r);
			}
			edges.emplace(id, call() + " in task " + task_name(t));
		}
		tp->held.push_back({map, id, map->kind});
	}
	for (auto &r : reports)
		emit(r);
}

void lockdep_release(struct lockdep_map *map)
{
	checker &c = chk();
	std::lock_guard<std::mutex> g(c.mu);
	if (map->class_id < 0)
		return;
	// Usually the releasing task holds it; a semaphore may be given back by another task.
	auto drop = [map](struct task_priv *tp) {
		for (auto it = tp->held.rbegin(); it != tp->held.rend(); ++it) {
			if (it->map == map) {
				tp->held.erase(std::next(it).base());
				return true;
			}
		}
		return false;
	};
	struct task_priv *self = task_priv_of(current);
	self->lock_ops++;
	if (drop(self))
		return;
	for (struct task_priv *tp : c.tasks)
		if (drop(tp))
			return;
}

// One report per offence: the might_sleep() of a wait macro and the schedule() under it,
// or every round of a wait loop, find the same context and are reported once (until the
// task takes or releases a lock or changes its interrupt state); a call site is reported
// once until host_lockdep_clear().
void lockdep_check_sleep(const char *what, const char *file, int line, void *ip)
{
	checker &c = chk();
	struct task_struct *t = current;
	struct task_priv *tp = task_priv_of(t);
	std::string reason;
	std::string report;
	{
		std::lock_guard<std::mutex> g(c.mu);
		bool spin_held = false;
		for (auto &h : tp->held)
			if (h.class_id > 0 && h.kind == LOCKDEP_SPIN)
				spin_held = true;
		if (tp->hardirq)
			reason = "in completion context";
		else if (spin_held)
			reason = "while holding a spin lock";
		else if (tp->irq_off)
			reason = "with interrupts disabled";
		else
			return;
		int ctx = tp->hardirq * 2 + (tp->irq_off ? 1 : 0);
		if (tp->reported_at == tp->lock_ops && tp->reported_ctx == ctx)
			return;
		std::string site = file ? std::string(file) + ":" + std::to_string(line) : call_site(ip);
		if (!c.reported_sites.insert(std::string(what) + " " + site + " " + reason).second)
			return;
		tp->reported_at = tp->lock_ops;
		tp->reported_ctx = ctx;
		report = "sleeping call " + std::string(what) + " in " + site + " in task " + task_name(t) +
			 " " + reason + held_list(c, tp);
	}
	emit(report);
}

// Reported once per call site until host_lockdep_clear(), as the sleep checks are.
void lockdep_report_reclaim_io(const char *what, gfp_t gfp, void *ip)
{
	checker &c = chk();
	struct task_struct *t = current;
	std::string report;
	{
		std::lock_guard<std::mutex> g(c.mu);
		std::string site = call_site(ip);
		if (!c.reported_sites.insert(std::string(what) + " " + site + " reclaim with I/O").second)
			return;
		char flags[32];
		snprintf(flags, sizeof(flags), "0x%x", gfp);
		report = "allocation " + std::string(what) + " in " + site + " in task " + task_name(t) +
			 " with GFP flags " + flags + " that may reclaim with I/O inside a request function"
			 " (current->bio_list set): the bios reclaim issues would wait on this task's"
			 " list; use GFP_NOIO";
	}
	emit(report);
}

void lockdep_task_exit(struct task_struct *t)
{
	checker &c = chk();
	struct task_priv *tp = task_priv_of(t);
	std::string report;
	{
		std::lock_guard<std::mutex> g(c.mu);
		bool any = false;
		for (auto &h : tp->held)
			if (h.class_id > 0 && h.kind != LOCKDEP_SEMAPHORE)
				any = true;
		if (!any)
			return;
		report = "task " + task_name(t) + " ended with locks held" + held_list(c, tp);
		tp->held.clear();
	}
	emit(report);
}

void lockdep_task_register(struct task_priv *tp)
{
	checker &c = chk();
	std::lock_guard<std::mutex> g(c.mu);
	c.tasks.insert(tp);
}

void lockdep_task_unregister(struct task_priv *tp)
{
	checker &c = chk();
	std::lock_guard<std::mutex> g(c.mu);
	c.tasks.erase(tp);
}

void host_lockdep_set_handler(std::function<void(const std::string &report)> handler)
{
	checker &c = chk();
	std::lock_guard<std::mutex> g(c.mu);
	c.handler = std::move(handler);
}

void host_lockdep_capture(bool on)
{
	checker &c = chk();
	std::lock_guard<std::mutex> g(c.mu);
	c.capture = on;
}

std::vector<std::string> host_lockdep_reports(void)
{
	checker &c = chk();
	std::lock_guard<std::mutex> g(c.mu);
	return c.captured;
}

void host_lockdep_clear(void)
{
	checker &c = chk();
	std::lock_guard<std::mutex> g(c.mu);
	c.captured.clear();
	c.reported_sites.clear();
}

void host_lockdep_reset(void)
{
	checker &c = chk();
	std::lock_guard<std::mutex> g(c.mu);
	c.after.clear();
	c.reported_pairs.clear();
	c.reported_sites.clear();
}

bool host_lockdep_enabled(void)
{
	return true;
}

#else // !PLATFORM_CHECKS

void host_lockdep_set_handler(std::function<void(const std::string &report)>) {}
void host_lockdep_capture(bool) {}
std::vector<std::string> host_lockdep_reports(void) { return {}; }
void host_lockdep_clear(void) {}
void host_lockdep_reset(void) {}
bool host_lockdep_enabled(void) { return false; }

#endif
