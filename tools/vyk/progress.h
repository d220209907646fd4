// Progress of a long step: a bar redrawn in place on a terminal, plain lines elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace vyk {

class Progress {
public:
	// `out` null: silent. `unit` is the size of one step of `total` in bytes.
	Progress(std::ostream *out, bool tty, std::string label, uint64_t total, uint64_t unit = 1);
	void update(uint64_t done);
	// Draws the last state: all done, or `done` of the total when the step stopped early.
	void finish();
	void finish(uint64_t done);

private:
	void draw(uint64_t done, bool last);
	std::ostream *out_;
	bool tty_;
	std::string label_;
	uint64_t total_, unit_;
	int last_quarter_ = 0;
	bool finished_ = false;
	std::chrono::steady_clock::time_point begin_, last_draw_;
};

std::string human_bytes(double bytes); // "12.3 MiB"

} // namespace vyk
