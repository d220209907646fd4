// The callers of the daemon: each OS process that connects is stood for by a platform
// process (its memory, its descriptors, its parent chain from /proc), and each connection
// by a task whose pid is the calling thread's id. A caller that dies or hangs up counts as
// its tasks' fatal signal; its platform process ends, and with it its open handles, once
// the OS process has exited and its last connection is gone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

struct task_struct;
struct vykw_request;
struct vykw_reply;

namespace vykd {

// Daemon log lines "<level>vyk daemon: ..." on stderr (the daemon's log).
void dlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Starts the monitor that watches callers' exits and hang-ups. Call once, after boot.
int callers_start(void);
// Serves one accepted connection to its end: admission, the handshake, then every request
// in a task standing for the caller's thread. Blocks; runs in a thread of its own.
void serve_connection(int sock);
// Ends every connection (their calls see a fatal signal), runs end_sessions (which must
// stop the driver's sessions, so lent threads leave), waits for the connections and for
// the release of every caller's process. After it, serve_connection refuses.
void callers_stop(const std::function<void()> &end_sessions);

// The task standing for OS process pid while it is a live caller of the daemon (its
// process's record task), with a reference the caller gives back (host_task_put), else
// NULL: the admission of opens through the export.
struct task_struct *caller_task_of(pid_t pid);

// The text of /proc/<pid>/... file `what` up to its first newline; "" when unreadable.
std::string proc_read_line(pid_t pid, const char *what);

} // namespace vykd
