// The kernel log and the symbol table: levels, the prefix-free text, "%ps", the bound.
#include <cstdio>

#include "vyktest.h"

class LogTest : public PlatformTest {};

TEST_F(LogTest, RecordsLevelAndTextWithoutPrefix)
{
	printk(KERN_ERR "%s: ERROR: Could not allocate %d bytes.\n", "vyk", 42);
	printk(KERN_INFO "%s: INFO: started\n", "vyk");
	printk("no level here\n");
	auto lines = host_log_lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_EQ(lines[0].text, "vyk: ERROR: Could not allocate 42 bytes.");
	EXPECT_EQ(lines[1].level, 6);
	EXPECT_EQ(lines[2].level, LOGLEVEL_DEFAULT);
	EXPECT_TRUE(LogHas(3, "Could not allocate"));
	EXPECT_FALSE(LogHas(6, "Could not allocate"));
	EXPECT_EQ(LogCount(-1, "vyk:"), 2);
	LogClear();
	EXPECT_TRUE(host_log_lines().empty());
}
