// The daemon's commands on the client's side: through libvyk to the daemon, and the log
// read from the runtime folder.
#include "client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "vyk.h"

namespace vykd {

namespace {

// 256 KiB for an answer. Each command that asks the daemon passes a zero-filled buffer of this
// size, so out[0] can be tested even when the call wrote nothing.
const size_t kAnswer = 1 << 18;

int answer(int ret, const std::vector<char> &out, const char *what)
{
	if (ret) {
		// The text in the buffer is preferred as the reason; errno is used only when the buffer is
		// empty.
		int err = errno;
		fprintf(stderr, "vyk: %s: %s\n", what, out[0] ? out.data() : strerror(err));
		return 1;
	}
	fputs(out.data(), stdout);
	return 0;
}

std::string json_text(const std::string &s)
{
	std::string o = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\')
			o += '\\', o += (char)c;
		else if (c < 0x20) {
			char b[8];
			snprintf(b, sizeof(b), "\\u%04x", c);
			o += b;
		} else
			o += (char)c;
	}
	return o + "\"";
}

// One log line "<L>text" as it is, or as a JSON object with its level.
void print_line(const std::string &line, bool json)
{
	if (!json) {
		printf("%s\n", line.c_str());
		return;
	}
	int level = -1;
	std::string text = line;
	// "<4>disk gone" gives level 4 and "disk gone"; a line without such a prefix keeps its whole
	// text and level -1.
	if (line.size() >= 3 && line[0] == '<' && line[2] == '>' && line[1] >= '0' && line[1] <= '7') {
		level = line[1] - '0';
		text = line.substr(3);
	}
	printf("{\"level\":%d,\"text\":%s}\n", level, json_text(text).c_str());
}

} // namespace

int disk_attach_main(const std::string &image, bool partitions, bool mount, bool direct)
{
	std::vector<char> out(kAnswer, '\0');
	unsigned int flags = (partitions ? VYK_DISK_PARTITIONS : 0) | (mount ? VYK_DISK_MOUNT : 0) |
			     (direct ? VYK_DISK_DIRECT : 0);
	return answer(vyk_disk_attach(image.c_str(), flags, out.data(), out.size()), out, "disk attach");
}

int disk_detach_main(const std::string &name)
{
	std::vector<char> out(kAnswer, '\0');
	return answer(vyk_disk_detach(name.c_str(), out.data(), out.size()), out, "disk detach");
}

int status_main(bool json)
{
	std::vector<char> out(kAnswer, '\0');
	return answer(vyk_status(json, out.data(), out.size()), out, "status");
}

int fault_main(const std::vector<std::string> &words)
{
	std::string line;
	for (const std::string &w : words)
		line += (line.empty() ? "" : " ") + w;
	std::vector<char> out(kAnswer, '\0');
	return answer(vyk_fault(line.c_str(), out.data(), out.size()), out, "fault");
}

int log_main(bool follow, bool json)
{
	std::string path = std::string(vyk_runtime_dir()) + "/log";
	FILE *f = fopen(path.c_str(), "re");
	if (!f) {
		fprintf(stderr, "vyk: log: %s: %s\n", path.c_str(), strerror(errno));
		return 1;
	}
	// An unfinished line is kept here across the waits below and printed once its newline arrives.
	std::string part;
	long at = 0;
	for (;;) {
		int c;
		while ((c = fgetc(f)) != EOF) {
			at++;
			if (c != '\n') {
				part += (char)c;
				continue;
			}
			print_line(part, json);
			part.clear();
		}
		fflush(stdout);
		if (!follow)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		// End of file is sticky on a stream: without this, fgetc could go on returning EOF after
		// the log has grown.
		clearerr(f);
		// A new daemon starts a new log: read it from its start.
		struct stat st;
		// With 500 bytes read and a size of 120, the file was cut and begun again. If reopening
		// fails, the old stream stays and the next round tries again.
		if (stat(path.c_str(), &st) == 0 && st.st_size < at) {
			FILE *g = fopen(path.c_str(), "re");
			if (g) {
				fclose(f);
				f = g;
				at = 0;
				part.clear();
			}
		}
	}
	// Reached only without follow: a last line that has no newline is still printed.
	if (!part.empty())
		print_line(part, json);
	fclose(f);
	return 0;
}

} // namespace vykd
