// The kernel log and the symbol table: levels, the prefix-free text, "%ps", the bound.
#include <cstdio>

#include "vyktest.h"

// Checks what printk leaves in the kernel log and how function addresses turn into names. Each
// test logs through printk, then reads the entries back with host_log_lines(), which gives level,
// text and a newline flag separately. The log is shared state, so a test that counts lines has to
// start from an empty one or call LogClear() first.
class LogTest : public PlatformTest {};

TEST_F(LogTest, RecordsLevelAndTextWithoutPrefix)
{
	printk(KERN_ERR "%s: ERROR: Could not allocate %d bytes.\n", "vyk", 42);
	printk(KERN_INFO "%s: INFO: started\n", "vyk");
	printk("no level here");
	auto lines = host_log_lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_EQ(lines[0].text, "vyk: ERROR: Could not allocate 42 bytes.");
	EXPECT_TRUE(lines[0].newline);
	EXPECT_EQ(lines[1].level, 6);
	EXPECT_EQ(lines[2].level, LOGLEVEL_DEFAULT);
	EXPECT_EQ(lines[2].text, "no level here");
	EXPECT_FALSE(lines[2].newline); // some messages have no line end, and tests check that
	EXPECT_TRUE(LogHas(3, "Could not allocate"));
	EXPECT_FALSE(LogHas(6, "Could not allocate"));
	// Level -1 matches any level here: one hit is at level 3 and one at 6, while the third line
	// lacks "vyk:".
	EXPECT_EQ(LogCount(-1, "vyk:"), 2);
	LogClear();
	EXPECT_TRUE(host_log_lines().empty());
}

static void registered_function(void) {}
static void unregistered_function(void) {}

// "%ps" and "%pS" print a registered symbol's name, or the address; the arguments around
// them keep their places.
TEST_F(LogTest, SymbolFormat)
{
	kallsyms_register("registered_function", (const void *)&registered_function);
	EXPECT_EQ(kallsyms_lookup_name("registered_function"), (unsigned long)&registered_function);
	EXPECT_EQ(kallsyms_lookup_name("printk"), (unsigned long)&printk);
	EXPECT_STREQ(kallsyms_name_of((const void *)&printk), "printk");
	EXPECT_EQ(kallsyms_lookup_name("no_such_symbol"), 0u);
	EXPECT_EQ(kallsyms_name_of((const void *)&unregistered_function), nullptr);

	// The address differs between builds and runs, so the expected text for an unregistered
	// function is formatted here, as hex with a 0x prefix.
	char unknown[32];
	snprintf(unknown, sizeof(unknown), "%#lx", (unsigned long)&unregistered_function);
	struct row {
		const char *name;
		std::function<void()> log;
		std::string expect;
	};
	const row rows[] = {
		{"%ps", [] { printk(KERN_INFO "fn %ps.\n", (void *)&registered_function); }, "fn registered_function."},
		{"%pS", [] { printk(KERN_INFO "fn %pS\n", (void *)&printk); }, "fn printk"},
		{"unknown", [] { printk(KERN_INFO "fn %ps\n", (void *)&unregistered_function); }, std::string("fn ") + unknown},
		{"mixed arguments",
		 [] {
			 // "%*d" consumes two arguments, 5 as width and 42 as value, giving "   42". A
			 // miscount there or at "%ps" would shift every later argument.
			 printk(KERN_INFO "%d %ps %s %lu %*d|%-4s|%.2s %llx %c %%\n", -3, (void *)&printk, "str",
				123456789012UL, 5, 42, "ab", "xyz", 0xabcdefULL, 'q');
		 },
		 "-3 printk str 123456789012    42|ab  |xy abcdef q %"},
		{"sizes", [] { printk(KERN_INFO "%zu %ld %hu %u\n", (size_t)7, -8L, (unsigned short)9, 10u); }, "7 -8 9 10"},
		{"null string",
		 [] {
			 const char *volatile nul = NULL; // hidden from the compiler's format check
			 printk(KERN_INFO "%s\n", nul);
		 },
		 "(null)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		LogClear();
		r.log();
		auto lines = host_log_lines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].text, r.expect);
	}
}

// The buffer keeps the newest lines when it overflows.
TEST_F(LogTest, BoundedKeepsNewest)
{
	for (int i = 0; i < 40000; i++)
		printk(KERN_DEBUG "line %d\n", i);
	auto lines = host_log_lines();
	EXPECT_LT(lines.size(), 40000u);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back().text, "line 39999");
	EXPECT_EQ(lines.front().text, "line " + std::to_string(40000 - lines.size()));
}
