// The agent's handle on the control device: each command of the control interface as one
// call, through the platform's system calls only (sys_open, sys_ioctl, sys_close), so the
// same code serves an agent in any process that can make those calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "vykdriver.h"

namespace vyk {

// The result of one system call: its value, and errno when it is -1.
struct SysRet {
	long ret = 0;
	int err = 0;
	bool ok() const { return ret == 0; }
	std::string text() const; // "0", "-1 (errno 22: Invalid argument)"
};

// The version this agent is written against.
constexpr unsigned long kVersionMajor = 4, kVersionMinor = 18, kVersionMaint = 414, kVersionBuild = 432;
std::string version_text(const struct version_info &v); // "4.18.414 build 432"

// The system calls an agent makes on the driver's nodes: the platform's own (an agent in
// the platform's process) or another path to them, such as libvyk's (an agent of its own
// process served by the daemon). Each answers as the real call would: -1 with errno.
struct SysCalls {
	long (*open)(const char *path, int flags);
	long (*close)(int fd);
	long (*ioctl)(int fd, unsigned int cmd, unsigned long arg);
	long (*pread)(int fd, void *buf, size_t count, off_t pos);
};
const SysCalls &platform_calls();

// One open handle on the control device. Every call must come from a task of the agent's
// process; the handle may be shared by the agent's tasks.
class Control {
public:
	explicit Control(const SysCalls &calls = platform_calls()) : calls_(calls) {}
	~Control();
	Control(const Control &) = delete;
	Control &operator=(const Control &) = delete;

	SysRet open(const char *node);
	SysRet close();
	int fd() const { return fd_; }
	const SysCalls &calls() const { return calls_; }

	SysRet get_version(struct version_info *v);
	// The distance in bytes from the kernel's printk to the fallback request function.
	SysRet set_default_request_fn(unsigned long distance);
	SysRet start(struct snap_shot_request *ssr);
	SysRet stop(struct snap_shot_request *ssr);
	// Does not return until the session ends; run it in a thread lent to the session.
	SysRet run_io_thread(const struct zt_thread_info *ti);
	SysRet thread_wait_timeout(struct snap_shot_request *ssr);
	SysRet no_thread_shutdown(struct snap_shot_request *ssr);
	// Waits until req->size records are queued (or an unblock); ret is the number delivered.
	SysRet get_changed_records_v2(struct change_recrod_request_v2 *req);
	SysRet unblock_change_records();
	// Declares all change tracking failed.
	SysRet error_cts();
	SysRet get_session_error(int id, std::string *text);
	SysRet get_backing_file(int id, std::string *name);
	SysRet get_list_count(int *count);
	SysRet unload();

private:
	SysRet ioctl(unsigned int cmd, const void *arg);
	const SysCalls &calls_;
	int fd_ = -1;
};

} // namespace vyk
