// vykd: the daemon as a program of its own, for tests and for machines without the tool.
//   vykd [--runtime-dir DIR] [--log-level N] [--stderr]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon.h"

int main(int argc, char **argv)
{
	vykd::daemon_options opt;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--runtime-dir") && i + 1 < argc) {
			opt.runtime_dir = argv[++i];
		} else if (!strcmp(argv[i], "--log-level") && i + 1 < argc) {
			opt.log_level = atoi(argv[++i]);
		} else if (!strcmp(argv[i], "--stderr")) {
			opt.log_to_stderr = true;
		} else {
			fprintf(stderr, "usage: %s [--runtime-dir DIR] [--log-level N] [--stderr]\n", argv[0]);
			return 2;
		}
	}
	return vykd::daemon_main(opt);
}
