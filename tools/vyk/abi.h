// The command table of the control interface, as agent developers look it up.
#pragma once

#include <string>
#include <vector>

namespace vyk {

struct AbiCommand {
	const char *name;    // the command's name
	unsigned int code;   // the whole ioctl code
	const char *record;  // what travels with it
	const char *moves;   // what the driver reads and writes of it
};

const std::vector<AbiCommand> &abi_commands();

// The fields of a code.
inline unsigned int code_nr(unsigned int c) { return c & 0xff; }
inline unsigned int code_type(unsigned int c) { return (c >> 8) & 0xff; }
inline unsigned int code_size(unsigned int c) { return (c >> 16) & 0x3fff; }
inline unsigned int code_dir(unsigned int c) { return c >> 30; }
std::string dir_name(unsigned int dir); // "none", "write", "read", "read/write"

} // namespace vyk
