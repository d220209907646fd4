// The progress bar and its plain-line form.
#include "progress.h"

#include <cstdio>

namespace vyk {

// Divides by 1024 until the value fits or TiB is reached; the u < 4 limit keeps the index inside
// units. 1536 becomes "1.5 KiB", while 512 stays whole as "512 B".
std::string human_bytes(double bytes)
{
	const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
	int u = 0;
	while (bytes >= 1024 && u < 4) {
		bytes /= 1024;
		u++;
	}
	char buf[32];
	snprintf(buf, sizeof(buf), u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
	return buf;
}

Progress::Progress(std::ostream *out, bool tty, std::string label, uint64_t total, uint64_t unit)
	: out_(out), tty_(tty), label_(std::move(label)), total_(total), unit_(unit),
	  begin_(std::chrono::steady_clock::now()), last_draw_(begin_)
{
	if (out_ && tty_)
		draw(0, false);
}

void Progress::update(uint64_t done)
{
	if (!out_ || finished_)
		return;
	if (tty_) {
		auto now = std::chrono::steady_clock::now();
		// Skips redraws within 50 ms of the last one, except once done reaches total, so the full
		// bar is not lost to the throttle.
		if (now - last_draw_ < std::chrono::milliseconds(50) && done < total_)
			return;
		last_draw_ = now;
		draw(done, false);
		return;
	}
	// Integer division gives the quarter reached: of 200, 99 gives 1 and 100 gives 2. Quarter 4
	// prints nothing here because finish() writes the closing line, and a zero total counts as 4.
	int quarter = total_ ? (int)(done * 4 / total_) : 4;
	if (quarter > last_quarter_ && quarter < 4) {
		last_quarter_ = quarter;
		draw(done, false);
	}
}

void Progress::finish()
{
	finish(total_);
}

void Progress::finish(uint64_t done)
{
	if (!out_ || finished_)
		return;
	// Turns later update() and finish() calls into no-ops, so the closing line appears once.
	finished_ = true;
	draw(done, true);
}

void Progress::draw(uint64_t done, bool last)
{
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
	double bytes = (double)done * (double)unit_;
	std::string rate = secs > 0 ? human_bytes(bytes / secs) + "/s" : "";
	int pct = total_ ? (int)(done * 100 / total_) : 100;
	char line[256];
	if (tty_) {
		const int width = 30;
		int fill = total_ ? (int)(done * width / total_) : width;
		std::string bar(fill, '#');
		bar.append(width - fill, '.');
		// \r goes back to the line start and \033[K erases what a longer previous line left
		// behind.
		snprintf(line, sizeof(line), "\r  %-20s [%s] %3d%%  %s / %s  %s\033[K", label_.c_str(), bar.c_str(), pct,
			 human_bytes(bytes).c_str(), human_bytes((double)total_ * (double)unit_).c_str(), rate.c_str());
		*out_ << line;
		if (last)
			*out_ << "\n";
	} else {
		snprintf(line, sizeof(line), "  %s: %s of %s (%d%%)%s%s\n", label_.c_str(), human_bytes(bytes).c_str(),
			 human_bytes((double)total_ * (double)unit_).c_str(), pct, last ? ", " : "",
			 last ? rate.c_str() : "");
		*out_ << line;
	}
	out_->flush();
}

} // namespace vyk
