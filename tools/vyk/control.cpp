// The control-device commands as system calls of the calling task.
#include "control.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/host.h"

namespace vyk {

namespace {

// errno means something only right after a call that gave -1, so it is read here before anything
// else can change it. For other results err stays 0.
SysRet result_of(long ret)
{
	SysRet r;
	r.ret = ret;
	r.err = ret == -1 ? errno : 0;
	return r;
}

long p_open(const char *path, int flags) { return sys_open(path, flags); }
long p_close(int fd) { return sys_close(fd); }
long p_ioctl(int fd, unsigned int cmd, unsigned long arg) { return sys_ioctl(fd, cmd, arg); }
long p_pread(int fd, void *buf, size_t count, off_t pos) { return sys_pread(fd, buf, count, pos); }

} // namespace

const SysCalls &platform_calls()
{
	static const SysCalls calls = {p_open, p_close, p_ioctl, p_pread};
	return calls;
}

std::string SysRet::text() const
{
	std::string s = std::to_string(ret);
	if (ret == -1)
		s += " (errno " + std::to_string(err) + ": " + strerror(err) + ")";
	return s;
}

std::string version_text(const struct version_info &v)
{
	return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.maint) +
	       " build " + std::to_string(v.build);
}

Control::~Control()
{
	if (fd_ >= 0)
		close();
}

SysRet Control::open(const char *node)
{
	SysRet r = result_of(calls_.open(node, O_RDWR));
	// ok() tests for 0, so a good descriptor moves into fd_ and ret becomes 0: an open that gives
	// 7 leaves fd_ 7 and returns 0. A failed open leaves fd_ as it was.
	if (r.ret >= 0) {
		fd_ = (int)r.ret;
		r.ret = 0;
	}
	return r;
}

SysRet Control::close()
{
	int fd = fd_;
	// fd_ is cleared before the call, whatever its answer, so the destructor finds -1 after an
	// explicit close and does not close the descriptor a second time.
	fd_ = -1;
	return result_of(calls_.close(fd));
}

SysRet Control::ioctl(unsigned int cmd, const void *arg)
{
	return result_of(calls_.ioctl(fd_, cmd, (unsigned long)arg));
}

SysRet Control::get_version(struct version_info *v)
{
	memset(v, 0, sizeof(*v));
	return ioctl(IOCTL_GET_VERSION, v);
}

SysRet Control::set_default_request_fn(unsigned long distance)
{
	// The driver gets the address of the by-value parameter, which lives only until this call
	// returns.
	return ioctl(IOCTL_SET_DEFAULT_REQUEST_FN, &distance);
}

SysRet Control::start(struct snap_shot_request *ssr)
{
	return ioctl(IOCTL_START_VYK2, ssr);
}

SysRet Control::stop(struct snap_shot_request *ssr)
{
	return ioctl(IOCTL_STOP_VYK, ssr);
}

SysRet Control::run_io_thread(const struct zt_thread_info *ti)
{
	return ioctl(IOCTL_RUN_IO_THREAD, ti);
}

SysRet Control::thread_wait_timeout(struct snap_shot_request *ssr)
{
	return ioctl(IOCTL_THREAD_WAIT_TIMEOUT, ssr);
}

SysRet Control::no_thread_shutdown(struct snap_shot_request *ssr)
{
	return ioctl(IOCTL_NO_THREAD_SHUTDOWN, ssr);
}

SysRet Control::get_changed_records_v2(struct change_recrod_request_v2 *req)
{
	// A good answer is a count of records, so callers test ret < 0 and not ok(): a reply of 3
	// records is a success for which ok() is false.
	return ioctl(IOCTL_GET_CHANGED_RECORDS_V2, req);
}

SysRet Control::unblock_change_records()
{
	return ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
}


SysRet Control::error_cts()
{
	return ioctl(IOCTL_ERROR_CTS, nullptr);
}

SysRet Control::get_session_error(int id, std::string *text)
{
	auto gs = std::make_unique<struct get_string>();
	memset(gs.get(), 0, sizeof(*gs));
	gs->id = id;
	SysRet r = ioctl(IOCTL_GET_SESSION_ERROR, gs.get());
	// The last byte is forced to zero so that the text ends inside the buffer even when the driver
	// filled all of it. When the call fails the caller gets an empty string.
	gs->string[sizeof(gs->string) - 1] = 0;
	*text = r.ok() ? gs->string : "";
	return r;
}

SysRet Control::get_backing_file(int id, std::string *name)
{
	auto gs = std::make_unique<struct get_string>();
	memset(gs.get(), 0, sizeof(*gs));
	gs->id = id;
	// Ends the name and clears it on failure in the same way as get_session_error.
	SysRet r = ioctl(IOCTL_GET_BACKING_FILE, gs.get());
	gs->string[sizeof(gs->string) - 1] = 0;
	*name = r.ok() ? gs->string : "";
	return r;
}

SysRet Control::get_list_count(int *count)
{
	*count = 0;
	return ioctl(IOCTL_GET_VYK_LIST_COUNT, count);
}

SysRet Control::unload()
{
	return ioctl(IOCTL_UNLOAD, nullptr);
}

} // namespace vyk
