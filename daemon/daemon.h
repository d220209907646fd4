// The daemon: hosts the platform and the driver for the machine and serves the agents of
// other processes over a Unix socket in its runtime folder. Entry points for the tool's
// subcommands and for the standalone vykd program.
#pragma once

#include <string>

namespace vykd {

struct daemon_options {
	std::string runtime_dir;    // "" : default_runtime_dir()
	int log_level = 7;          // kernel log lines of this level and below go to the log
	bool log_to_stderr = false; // the log on stderr instead of <runtime_dir>/log
	std::string export_dir;     // "" : no export; else every disk, partition and vyk<N> as a file there
};

// $VYK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vyk, else /run/vyk for root and /tmp/vyk-<uid>
// for everyone else.
std::string default_runtime_dir(void);

// Runs the daemon until SIGTERM or SIGINT. 0 after an orderly stop; 1 when it cannot
// start (another daemon serves the folder, the folder is not safe, the driver does not
// load), with the reason on stderr.
int daemon_main(const daemon_options &opt);

} // namespace vykd
