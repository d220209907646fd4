// vykd: the daemon and its commands as a program of their own, for tests and for machines
// without the vyk tool.
//   vykd [--runtime-dir DIR] [--log-level N] [--stderr] [--export DIR]    run the daemon
//   vykd status [--json] | log [--follow] [--json]
//   vykd disk attach IMAGE [--partitions] [--mount] | disk detach NAME
//   vykd fault WORDS...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "daemon.h"

static int usage(const char *prog)
{
	fprintf(stderr,
		"usage: %s [--runtime-dir DIR] [--log-level N] [--stderr] [--export DIR]\n"
		"       %s status [--json] | log [--follow] [--json]\n"
		"       %s disk attach IMAGE [--partitions] [--mount] [--direct] | disk detach NAME\n"
		"       %s fault alloc N [TIMES] [caller=F] [cache=C] | ioerr DISK START SECTORS [read|write] |\n"
		"                  file-write EIO|ENOSPC [AFTER] | clear\n",
		prog, prog, prog, prog);
	return 2;
}

int main(int argc, char **argv)
{
	std::vector<std::string> a(argv + 1, argv + argc);
	auto has = [&](const char *flag) {
		for (const std::string &s : a)
			if (s == flag)
				return true;
		return false;
	};
	if (!a.empty() && a[0] == "status")
		return vykd::status_main(has("--json"));
	if (!a.empty() && a[0] == "log")
		return vykd::log_main(has("--follow"), has("--json"));
	if (a.size() >= 3 && a[0] == "disk" && a[1] == "attach")
		return vykd::disk_attach_main(a[2], has("--partitions"), has("--mount"), has("--direct"));
	if (a.size() == 3 && a[0] == "disk" && a[1] == "detach")
		return vykd::disk_detach_main(a[2]);
	if (a.size() >= 2 && a[0] == "fault")
		return vykd::fault_main(std::vector<std::string>(a.begin() + 1, a.end()));

	vykd::daemon_options opt;
	for (size_t i = 0; i < a.size(); i++) {
		if (a[i] == "--runtime-dir" && i + 1 < a.size())
			opt.runtime_dir = a[++i];
		else if (a[i] == "--log-level" && i + 1 < a.size())
			opt.log_level = atoi(a[++i].c_str());
		else if (a[i] == "--export" && i + 1 < a.size())
			opt.export_dir = a[++i];
		else if (a[i] == "--stderr")
			opt.log_to_stderr = true;
		else
			return usage(argv[0]);
	}
	return vykd::daemon_main(opt);
}
