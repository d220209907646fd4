// The daemon's status (its disks, the driver's sessions, its callers) and the faults it
// arms on request.
#include "status.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "cow.h"
#include "disks.h"
#include "platform/block.h"
#include "platform/host.h"
#include "vykdriver.h"

namespace vykd {

namespace {

std::string json_text(const std::string &s)
{
	std::string out = "\"";
	// Unsigned matters: as a signed char, a byte of 0x80 or more would be negative and fall into
	// the control-character branch.
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += (char)c;
		} else if (c < 0x20) {
			char buf[8];
			snprintf(buf, sizeof(buf), "\\u%04x", c);
			out += buf;
		} else {
			out += (char)c;
		}
	}
	return out + "\"";
}

// One session's list record with the three texts fetched for it by id. A text whose query fails
// stays empty, and the session is still listed.
struct session_info {
	struct session_list entry;
	std::string device, backing, error;
};

// The driver's sessions, asked through its command entry with no control handle, so a
// status query is never an open or a last close of the control device. Runs in a task of
// the daemon's own process: the records are in this process's memory.
std::vector<session_info> driver_sessions(void)
{
	std::vector<session_info> out;
	// The lambda fills out by reference and its returns leave only the lambda, so an early exit
	// yields whatever was gathered so far, possibly nothing.
	host_run_task(nullptr, "vykd-status", [&] {
		int count = 0;
		if (cow_ioctl_unlocked(NULL, IOCTL_GET_VYK_LIST_COUNT, (unsigned long)&count) || count <= 0)
			return;
		// The elements start zeroed, so a slot the driver leaves unfilled keeps id 0 and is
		// skipped below.
		std::vector<struct session_list> sl((size_t)count);
		struct session_list_request req = {count, sl.data()};
		if (cow_ioctl_unlocked(NULL, IOCTL_GET_VYK_LIST2, (unsigned long)&req))
			return;
		auto *gs = (struct get_string *)calloc(1, sizeof(struct get_string));
		if (!gs)
			return;
		for (const struct session_list &e : sl) {
			if (!e.id)
				continue;
			session_info si;
			si.entry = e;
			const struct {
				unsigned int cmd;
				std::string *into;
			} texts[] = {{IOCTL_GET_DEV_PATH, &si.device},
				     {IOCTL_GET_BACKING_FILE, &si.backing},
				     {IOCTL_GET_SESSION_ERROR, &si.error}};
			for (const auto &t : texts) {
				// The buffer is shared by all queries, so it is cleared each time to keep one
				// answer's text out of the next.
				memset(gs, 0, sizeof(*gs));
				gs->id = e.id;
				if (cow_ioctl_unlocked(NULL, t.cmd, (unsigned long)gs) == 0)
					t.into->assign(gs->string, strnlen(gs->string, sizeof(gs->string)));
			}
			out.push_back(si);
		}
		free(gs);
	});
	return out;
}

std::vector<std::string> words_of(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> w;
	std::string s;
	while (in >> s)
		w.push_back(s);
	return w;
}

// Accepts a whole word only, in base 0: "16", "0x10" and "020" all give 16. A minus sign is
// refused because strtoull would wrap "-1" to the largest value. *v is written even when the
// result is false.
bool number(const std::string &s, unsigned long long *v)
{
	char *end;
	// strtoull reports overflow only through errno and never resets it, so a stale value would
	// reject a good number.
	errno = 0;
	*v = strtoull(s.c_str(), &end, 0);
	return !s.empty() && !*end && !errno && s[0] != '-';
}

// Disk errors armed, for clear.
std::mutex faults_mu;
// Names rather than pointers, guarded by faults_mu: a disk that has gone by the time of clear is
// simply not found.
std::vector<std::string> faulted_disks;

} // namespace

// The disks, sessions and callers are gathered one after another, not under a common lock, so the
// three parts can reflect slightly different moments.
std::string daemon_status(bool json)
{
	std::string disks = disk_list();
	std::vector<session_info> sessions = driver_sessions();
	std::vector<caller_info> callers = callers_snapshot();
	std::ostringstream o;
	if (json) {
		o << "{\"pid\":" << getpid() << ",\"disks\":[";
		std::istringstream in(disks);
		std::string line;
		bool first = true;
		while (std::getline(in, line)) {
			// sscanf leaves mounted untouched when a line has only five fields, so it must start
			// empty. Each width is one less than its array, leaving room for the NUL.
			char name[64], node[128], mounted[16] = "";
			unsigned int maj, min;
			unsigned long long sectors;
			if (sscanf(line.c_str(), "%63s %u:%u %llu %127s %15s", name, &maj, &min, &sectors, node, mounted) < 5)
				continue;
			o << (first ? "" : ",") << "{\"name\":" << json_text(name) << ",\"major\":" << maj
			  << ",\"minor\":" << min << ",\"sectors\":" << sectors << ",\"node\":" << json_text(node)
			  << ",\"mounted\":" << (mounted[0] ? "true" : "false") << "}";
			// Cleared only after an object is written, so a skipped line leaves no stray comma.
			first = false;
		}
		o << "],\"sessions\":[";
		for (size_t i = 0; i < sessions.size(); i++) {
			const session_info &s = sessions[i];
			o << (i ? "," : "") << "{\"id\":" << s.entry.id << ",\"mode\":" << s.entry.mode
			  << ",\"change_tracking\":" << ((s.entry.mode & CHANGE_TRACKING) ? "true" : "false")
			  << ",\"block_size\":" << s.entry.block_size << ",\"time\":" << s.entry.time
			  << ",\"failed\":" << (s.entry.error ? "true" : "false") << ",\"device\":" << json_text(s.device)
			  << ",\"backing_file\":" << json_text(s.backing) << ",\"error\":" << json_text(s.error) << "}";
		}
		o << "],\"callers\":[";
		for (size_t i = 0; i < callers.size(); i++) {
			const caller_info &c = callers[i];
			o << (i ? "," : "") << "{\"pid\":" << c.pid << ",\"comm\":" << json_text(c.comm)
			  << ",\"connections\":" << c.connections << ",\"exited\":" << (c.exited ? "true" : "false") << "}";
		}
		o << "]}\n";
		return o.str();
	}
	o << "daemon pid " << getpid() << "\n";
	o << "disks:" << (disks.empty() ? " none\n" : "\n");
	std::istringstream in(disks);
	std::string line;
	while (std::getline(in, line))
		o << "  " << line << "\n";
	o << "sessions:" << (sessions.empty() ? " none\n" : "\n");
	for (const session_info &s : sessions)
		o << "  vyk" << s.entry.id << " " << s.device << " backing " << s.backing << " block " << s.entry.block_size
		  << ((s.entry.mode & CHANGE_TRACKING) ? " tracking" : "")
		  << (s.entry.error ? " failed: " + s.error : std::string(" healthy")) << "\n";
	o << "callers:" << (callers.empty() ? " none\n" : "\n");
	for (const caller_info &c : callers)
		o << "  pid " << c.pid << " " << c.comm << ", " << c.connections << " connection"
		  << (c.connections == 1 ? "" : "s") << (c.exited ? ", exited" : "") << "\n";
	return o.str();
}

void driver_stop_sessions(void)
{
	host_run_task(nullptr, "vykd-stop", [] {
		// The command's argument is the address of a real int, though nothing reads it afterwards.
		int unused = 0;
		cow_ioctl_unlocked(NULL, IOCTL_UNLOAD, (unsigned long)&unused);
	});
}

// Each form is tried in turn, and whatever matches none, or fails a check inside its form, ends at
// the usage text with -EINVAL. Arguments are checked before a fault is armed, so a refused command
// changes nothing.
int daemon_fault(const std::string &command, std::string *out)
{
	std::vector<std::string> w = words_of(command);
	unsigned long long a, b, c;
	if (w.size() >= 2 && w[0] == "alloc" && number(w[1], &a) && a >= 1) {
		// A bare number sets this, and the last one wins. "alloc 3 2" gives a = 3 and times = 2,
		// reported as allocation 3 and the 1 after it.
		unsigned long long times = 1;
		std::string caller, cache;
		for (size_t i = 2; i < w.size(); i++) {
			if (w[i].rfind("caller=", 0) == 0)
				caller = w[i].substr(7);
			else if (w[i].rfind("cache=", 0) == 0)
				cache = w[i].substr(6);
			else if (!number(w[i], &times) || !times)
				goto usage;
		}
		// An absent filter is passed as null, not as an empty string.
		host_fail_alloc_times(a, times, caller.empty() ? nullptr : caller.c_str(),
				      cache.empty() ? nullptr : cache.c_str());
		*out = "allocation " + std::to_string(a) + " from now" + (caller.empty() ? "" : " in " + caller) +
		       (cache.empty() ? "" : " of cache " + cache) + " fails" +
		       (times > 1 ? ", and the " + std::to_string(times - 1) + " after it" : "") + "\n";
		return 0;
	}
	if (w.size() >= 4 && w[0] == "ioerr" && number(w[2], &a) && number(w[3], &b) && b) {
		struct gendisk *disk = host_disk_find(w[1].c_str());
		// Zero means no direction was given. A direction sets the bit of its request type, and ~0u
		// marks an unknown word, refused below together with an unknown disk or extra words.
		unsigned int ops = 0;
		if (w.size() > 4)
			ops = w[4] == "read" ? 1u << REQ_OP_READ : w[4] == "write" ? 1u << REQ_OP_WRITE : ~0u;
		if (!disk || ops == ~0u || w.size() > 5)
			goto usage;
		host_disk_inject_error(disk, (sector_t)a, (sector_t)b, BLK_STS_IOERR, ops);
		{
			std::lock_guard<std::mutex> g(faults_mu);
			// Arming the same disk twice records its name twice; clear then just visits it again.
			faulted_disks.push_back(w[1]);
		}
		*out = "I/O errors on " + w[1] + " sectors " + std::to_string(a) + "+" + std::to_string(b) +
		       (ops ? " for " + w[4] : std::string()) + "\n";
		return 0;
	}
	if (w.size() >= 2 && w.size() <= 3 && w[0] == "file-write" && (w[1] == "EIO" || w[1] == "ENOSPC")) {
		// Without AFTER the count is 0, so no further write is let through first.
		c = 0;
		if (w.size() == 3 && !number(w[2], &c))
			goto usage;
		host_fail_file_writes(w[1] == "EIO" ? -EIO : -ENOSPC, (unsigned long)c);
		*out = "backing-file writes fail with " + w[1] + " after " + std::to_string(c) + " more\n";
		return 0;
	}
	if (w.size() == 1 && w[0] == "clear") {
		host_fail_alloc_disarm();
		// An error of 0 takes the place of -EIO or -ENOSPC and turns the write fault off.
		host_fail_file_writes(0);
		std::lock_guard<std::mutex> g(faults_mu);
		for (const std::string &name : faulted_disks)
			if (struct gendisk *disk = host_disk_find(name.c_str()))
				host_disk_clear_error(disk, -1);
		// Emptied under the same lock as the walk above, so a name added by a concurrent ioerr is
		// not dropped unvisited.
		faulted_disks.clear();
		*out = "no fault armed\n";
		return 0;
	}
usage:
	*out = "usage: alloc N [TIMES] [caller=FUNCTION] [cache=NAME] | ioerr DISK START SECTORS [read|write] | "
	       "file-write EIO|ENOSPC [AFTER] | clear";
	return -EINVAL;
}

} // namespace vykd
