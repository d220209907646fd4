// The control ABI header as an agent sees it: it compiles alone as C11 and as C++, and the
// layout it declares is the one the driver's build checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string SourceRoot()
{
	std::string here = __FILE__; // <root>/tests/driver/control_abi_test.cpp
	return here.substr(0, here.rfind("/tests/driver/"));
}

// A tiny agent translation unit: its static assertions run in the other language too.
const char *kAgentUnit =
	"#include \"vykdriver.h\"\n"
	"static struct snap_shot_request req;\n"
	"static struct version_info vi;\n"
	"int agent_probe(void);\n"
	"int agent_probe(void)\n"
	"{\n"
	"	req.mode = USER_SPACE_FILE | CHANGE_TRACKING;\n"
	"	static_assert(sizeof(req) == 12616, \"request\");\n"
	"	static_assert(IOCTL_GET_VERSION == 0x40082a20U, \"version code\");\n"
	"	static_assert(IOCTL_GET_VYK_LIST == 0x40482a17U, \"list code\");\n"
	"	return (int)vi.major + req.mode;\n"
	"}\n";

struct CompileCase {
	const char *name;
	const char *command; // %s: include dir, %s: source file
	const char *suffix;
};

TEST(ControlAbi, HeaderCompilesAloneAsCAndCxx)
{
	static const CompileCase cases[] = {
		{"C11", "cc -std=c11 -pedantic-errors -Wall -Wextra -Werror -c -o /dev/null -I%s %s", ".c"},
		{"C++11", "c++ -std=c++11 -pedantic-errors -Wall -Wextra -Werror -c -o /dev/null -I%s %s", ".cpp"},
		{"C++20", "c++ -std=c++20 -pedantic-errors -Wall -Wextra -Werror -c -o /dev/null -I%s %s", ".cpp"},
	};
	if (system("cc --version >/dev/null 2>&1 && c++ --version >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no C or C++ compiler on PATH";

	const std::string include = SourceRoot() + "/backupdriver";
	for (const CompileCase &c : cases) {
		SCOPED_TRACE(c.name);
		char path[] = "/tmp/vyk_agent_XXXXXX";
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
		std::string src = std::string(path) + c.suffix;
		ASSERT_EQ(rename(path, src.c_str()), 0);
		FILE *f = fopen(src.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(kAgentUnit, f);
		fclose(f);

		char cmd[1024];
		snprintf(cmd, sizeof(cmd), c.command, include.c_str(), src.c_str());
		int rc = system(cmd);
		unlink(src.c_str());
		EXPECT_EQ(rc, 0) << cmd;
	}
}

} // namespace
