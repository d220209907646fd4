// The daemon's commands as a program runs them: each entry prints its answer and returns
// the exit code (0 done, 1 failed). Used by vykd and by the vyk tool's subcommands.
#pragma once

#include <string>
#include <vector>

namespace vykd {

int disk_attach_main(const std::string &image, bool partitions, bool mount, bool direct);
int disk_detach_main(const std::string &name);
int status_main(bool json);
// Prints the daemon's log (kernel lines with their levels, and the daemon's own); with
// follow, goes on printing what is added until interrupted.
int log_main(bool follow, bool json);
int fault_main(const std::vector<std::string> &words);

} // namespace vykd
