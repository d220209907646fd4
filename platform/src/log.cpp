// printk: formats with the "%ps"/"%pS" symbol extension, keeps lines with their level in a
// bounded ring buffer under a raw spin lock, and echoes them to stderr from a chosen level.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "core_internal.h"
#include "platform/host.h"
#include "platform/log.h"

namespace {

// Turns printk calls into stored lines. printk passes its arguments to vprintk, which strips a
// level prefix, has kformat expand the text one directive at a time through format_one, echoes it
// if its level is low enough, then appends it to the buffer. log_lock guards only the buffer;
// echo_level is atomic and read without it. Past max_log_lines the oldest lines are dropped.
const size_t max_log_lines = 16384;

raw_spinlock_t log_lock;
std::deque<host_log_line> &log_buffer()
{
	// Never destroyed, so a printk that runs during static destruction still finds the buffer.
	static auto *d = new std::deque<host_log_line>();
	return *d;
}
std::atomic<int> echo_level{-1};

// Formats one conversion `directive` (e.g. "%-08lx") with the next argument of its type.
void format_one(std::string &out, const std::string &directive, char conv, int length, va_list *ap)
{
	char buf[512];
	int n = 0;
	switch (conv) {
	case 'd':
	case 'i':
	case 'u':
	case 'x':
	case 'X':
	case 'o':
	case 'c':
		if (length >= 2)
			n = snprintf(buf, sizeof(buf), directive.c_str(), va_arg(*ap, long long));
		else if (length == 1 || length == 3)
			n = snprintf(buf, sizeof(buf), directive.c_str(), va_arg(*ap, long));
		else
			n = snprintf(buf, sizeof(buf), directive.c_str(), va_arg(*ap, int));
		break;
	case 'e':
	case 'E':
	case 'f':
	case 'F':
	case 'g':
	case 'G':
	case 'a':
	case 'A':
		n = snprintf(buf, sizeof(buf), directive.c_str(), va_arg(*ap, double));
		break;
	case 's': {
		const char *s = va_arg(*ap, const char *);
		n = snprintf(buf, sizeof(buf), directive.c_str(), s ? s : "(null)");
		break;
	}
	case 'p':
		n = snprintf(buf, sizeof(buf), directive.c_str(), va_arg(*ap, void *));
		break;
	default:
		out += directive;
		return;
	}
	if (n < 0)
		return;
	// snprintf returns the length it wanted, not what it wrote: a 600-character string gives n =
	// 600, but only 511 bytes are in buf.
	out.append(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
}

// A printf subset with the kernel's "%ps"/"%pS": the symbol name of a pointer.
std::string kformat(const char *fmt, va_list ap_in)
{
	std::string out;
	va_list ap;
	// format_one gets this copy by pointer, so each argument it reads moves the list on for the
	// next directive.
	va_copy(ap, ap_in);
	for (const char *p = fmt; *p;) {
		if (*p != '%') {
			out += *p++;
			continue;
		}
		if (p[1] == '%') {
			out += '%';
			p += 2;
			continue;
		}
		std::string directive = "%";
		const char *q = p + 1;
		while (*q && strchr("-+ #0'", *q))
			directive += *q++;
		if (*q == '*') {
			// The argument is written in as digits, so "%*d" with -8 becomes "%-8d", which
			// left-justifies as printf would.
			directive += std::to_string(va_arg(ap, int));
			q++;
		} else {
			while (*q >= '0' && *q <= '9')
				directive += *q++;
		}
		if (*q == '.') {
			directive += *q++;
			if (*q == '*') {
				directive += std::to_string(va_arg(ap, int));
				q++;
			} else {
				while (*q >= '0' && *q <= '9')
					directive += *q++;
			}
		}
		// length: 0 none/h/hh, 1 l, 2 ll/j/q, 3 z/t
		int length = 0;
		while (*q && strchr("hlLqjzt", *q)) {
			if (*q == 'l')
				length = length == 1 ? 2 : 1;
			else if (*q == 'q' || *q == 'j' || *q == 'L')
				length = 2;
			else if (*q == 'z' || *q == 't')
				length = 3;
			directive += *q++;
		}
		char conv = *q;
		if (!conv) {
			out += directive;
			break;
		}
		directive += conv;
		q++;
		// The suffix letter is consumed as well. Flags and width are ignored here, and an address
		// without a symbol prints as hex.
		if (conv == 'p' && (*q == 's' || *q == 'S' || *q == 'f' || *q == 'F')) {
			const void *addr = va_arg(ap, const void *);
			const char *name = kallsyms_name_of(addr);
			char buf[64];
			if (!name) {
				snprintf(buf, sizeof(buf), "%#lx", (unsigned long)addr);
				name = buf;
			}
			out += name;
			q++;
		} else {
			format_one(out, directive, conv, length, &ap);
		}
		p = q;
	}
	va_end(ap);
	return out;
}

} // namespace

void core_log_init(void)
{
	const char *e = getenv("VYK_LOG_ECHO");
	// Unset or empty keeps the current level; text that is not a number becomes 0, which echoes
	// level 0.
	if (e && *e)
		echo_level.store(atoi(e));
}

static int vprintk(const char *fmt, va_list ap)
{
	int level = LOGLEVEL_DEFAULT;
	if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
		level = fmt[1] - '0';
		fmt += 2;
	}
	std::string text = kformat(fmt, ap);
	// Taken before the newline is dropped, so printk's return value counts it.
	int len = (int)text.size();
	bool newline = !text.empty() && text.back() == '\n';
	if (newline)
		text.pop_back();
	// Must come before std::move takes the text. It runs outside the lock, so threads may echo in
	// a different order than they are stored.
	if (level <= echo_level.load(std::memory_order_relaxed))
		fprintf(stderr, "<%d>%s\n", level, text.c_str());
	raw_spin_lock(&log_lock);
	auto &buf = log_buffer();
	buf.push_back({level, std::move(text), newline});
	while (buf.size() > max_log_lines)
		buf.pop_front();
	raw_spin_unlock(&log_lock);
	return len;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

std::vector<host_log_line> host_log_lines(void)
{
	raw_spin_lock(&log_lock);
	std::vector<host_log_line> v(log_buffer().begin(), log_buffer().end());
	raw_spin_unlock(&log_lock);
	return v;
}

void host_log_clear(void)
{
	raw_spin_lock(&log_lock);
	log_buffer().clear();
	raw_spin_unlock(&log_lock);
}

void host_log_echo(int level)
{
	echo_level.store(level);
}
