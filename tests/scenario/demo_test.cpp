// The demo end to end at a small size: both backups verified, the summary it reports, and
// the faults its checks must catch (a corrupt image, a read of the live device in place
// of the snapshot, a lost change record) and the fall-back to a full read when change
// tracking reports records lost. Also the tool's command line.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "control.h"
#include "demo.h"
#include "vyktest.h"

namespace {

namespace fs = std::filesystem;

class DemoTest : public PlatformTest {
protected:
	void SetUp() override
	{
		PlatformTest::SetUp();
		char tmpl[] = "/tmp/vyk-demo-test-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir_ = tmpl;
		opts_.size = 32ull << 20;
		opts_.writers = 2;
		opts_.rate = 2000;
		opts_.json = true; // quiet
		opts_.out = dir_ + "/out";
	}
	void TearDown() override
	{
		std::error_code ec;
		fs::remove_all(dir_, ec);
		PlatformTest::TearDown();
	}

	// Runs the demo; false (the test skipped) while the driver lacks a command it needs.
	bool Run(const vyk::DemoFaults &faults = vyk::DemoFaults())
	{
		rc_ = vyk::run_demo(opts_, faults, &rep_, std::cout);
		if (!rep_.unsupported)
			return true;
		std::error_code ec;
		fs::remove_all(rep_.work_dir, ec);
		return false;
	}

	std::string dir_;
	vyk::DemoOptions opts_;
	vyk::DemoReport rep_;
	int rc_ = -1;
};

#define RUN_OR_SKIP(...)                                                                      \
	do {                                                                                  \
		if (!Run(__VA_ARGS__))                                                        \
			GTEST_SKIP() << "the driver does not serve the session commands yet: " \
				     << rep_.error;                                           \
	} while (0)

TEST_F(DemoTest, BothBackupsVerified)
{
	RUN_OR_SKIP();
	EXPECT_EQ(0, rc_) << rep_.error;
	ASSERT_TRUE(rep_.ok) << rep_.error;
	const vyk::BackupReport &full = rep_.backups[0], &incr = rep_.backups[1];
	EXPECT_TRUE(full.verified);
	EXPECT_TRUE(incr.verified);
	EXPECT_EQ(rep_.device_bytes, full.bytes_read);
	EXPECT_TRUE(full.full_read);
	// The incremental reads only what the records name, and they name something: the
	// writers wrote while the first snapshot was held.
	EXPECT_TRUE(incr.tracking);
	EXPECT_FALSE(incr.full_read);
	EXPECT_GT(incr.change_records, 0u);
	EXPECT_EQ(incr.change_sectors * 512, incr.bytes_read);
	EXPECT_LT(incr.bytes_read, rep_.device_bytes);
	EXPECT_GT(full.blocks_copied_out, 0u);
	EXPECT_GT(full.backing_file_bytes, 0u);
	EXPECT_LE(full.snapshot_time, incr.snapshot_time);

	// The summary file is the JSON summary, and it is kept with the images (--out).
	ASSERT_FALSE(rep_.summary_file.empty());
	std::ifstream f(rep_.summary_file);
	nlohmann::json j = nlohmann::json::parse(f);
	EXPECT_EQ(vyk::report_json(rep_), j);
	EXPECT_EQ("verified", j["verdict"]);
	ASSERT_EQ(2u, j["backups"].size());
	EXPECT_EQ("full", j["backups"][0]["kind"]);
	EXPECT_EQ(true, j["backups"][1]["verified"]);
	EXPECT_TRUE(fs::exists(full.image));
	EXPECT_TRUE(fs::exists(incr.image));
	EXPECT_FALSE(fs::exists(rep_.work_dir)) << "the work folder is removed without --keep";
}

void FlipByte(const std::string &image, uint64_t offset)
{
	std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
	f.seekg((std::streamoff)offset);
	char c = 0;
	f.read(&c, 1);
	c = (char)~c;
	f.seekp((std::streamoff)offset);
	f.write(&c, 1);
}

// Drops the first record that names a sector no other record names.
bool DropUncoveredRecord(std::vector<struct change_record_usr_v2> &recs)
{
	std::map<uint64_t, int> cover;
	for (auto &r : recs)
		for (uint64_t s = r.start_sector; s < r.start_sector + r.num_sectors; s++)
			cover[s]++;
	for (size_t i = 0; i < recs.size(); i++)
		for (uint64_t s = recs[i].start_sector; s < recs[i].start_sector + recs[i].num_sectors; s++)
			if (cover[s] == 1) {
				recs.erase(recs.begin() + (long)i);
				return true;
			}
	return false;
}

// Each fault must fail the check of the backup it spoils, and the run.
TEST_F(DemoTest, ChecksCatchFaults)
{
	struct Case {
		const char *name;
		std::function<void(vyk::DemoFaults &, bool *applied)> inject;
		bool full_ok, check_incremental, incr_ok;
	} cases[] = {
		{"one block of the full image corrupt",
		 [](vyk::DemoFaults &f, bool *applied) {
			 f.before_check = [applied](int backup, const std::string &image) {
				 if (backup == 0) {
					 FlipByte(image, 5 * 4096 + 17);
					 *applied = true;
				 }
			 };
		 },
		 false, true, true},
		{"one block of the incremental image corrupt",
		 [](vyk::DemoFaults &f, bool *applied) {
			 f.before_check = [applied](int backup, const std::string &image) {
				 if (backup == 1) {
					 FlipByte(image, 4096 * 1000);
					 *applied = true;
				 }
			 };
		 },
		 true, true, false},
		{"the live device read in place of the snapshot",
		 [](vyk::DemoFaults &f, bool *applied) {
			 f.read_live_device = true;
			 *applied = true;
		 },
		 false, false, false},
		{"one change record lost",
		 [](vyk::DemoFaults &f, bool *applied) {
			 f.edit_records = [applied](std::vector<struct change_record_usr_v2> &recs) {
				 *applied = DropUncoveredRecord(recs);
			 };
		 },
		 true, true, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		vyk::DemoFaults faults;
		bool applied = false;
		c.inject(faults, &applied);
		RUN_OR_SKIP(faults);
		ASSERT_TRUE(applied);
		EXPECT_EQ(1, rc_);
		EXPECT_FALSE(rep_.ok);
		EXPECT_EQ(c.full_ok, rep_.backups[0].verified);
		if (c.check_incremental) {
			EXPECT_EQ(c.incr_ok, rep_.backups[1].verified);
		}
		EXPECT_TRUE(rep_.work_kept) << "a failed check keeps the work folder";
		std::error_code ec;
		fs::remove_all(rep_.work_dir, ec);
	}
}

// Change tracking declared failed between the backups: the demo says so and reads the
// whole device for the incremental backup, which still matches its snapshot.
TEST_F(DemoTest, TrackingLostFallsBackToFullRead)
{
	vyk::DemoFaults faults;
	vyk::SysRet r;
	faults.before_incremental = [&r](vyk::Control &c) { r = c.error_cts(); };
	RUN_OR_SKIP(faults);
	EXPECT_EQ(0, r.ret);
	EXPECT_EQ(0, rc_) << rep_.error;
	const vyk::BackupReport &incr = rep_.backups[1];
	EXPECT_FALSE(incr.tracking);
	EXPECT_TRUE(incr.full_read);
	EXPECT_EQ(rep_.device_bytes, incr.bytes_read);
	EXPECT_TRUE(incr.verified);
}

TEST(MergeRanges, SortsMergesAndClips)
{
	std::vector<struct change_record_usr_v2> recs = {
		{8, 1, 100, 8}, {8, 1, 0, 8}, {8, 1, 104, 8}, {8, 1, 8, 8}, {8, 1, 40, 0}, {8, 1, 990, 20}, {8, 1, 2000, 8},
	};
	std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 16}, {100, 12}, {990, 10}};
	EXPECT_EQ(want, vyk::merge_ranges(recs, 1000));
}

/* ---- the tool's command line ---- */

struct ToolRun {
	int status;
	std::string out;
};

ToolRun RunTool(const std::string &args)
{
	std::string cmd = std::string(VYK_TOOL) + " " + args + " 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	ToolRun r{-1, ""};
	if (!p)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		r.out.append(buf, n);
	int st = pclose(p);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

TEST(ToolCommandLine, BadOptionsExitTwo)
{
	for (const char *args : {"", "demo --size 3x", "demo --block-size 512", "demo --writers -1", "demo --nope",
				 "demo --image /",
				 "frobnicate", "codes extra"}) {
		SCOPED_TRACE(args);
		EXPECT_EQ(2, RunTool(args).status);
	}
	for (const char *args : {"--help", "demo --help", "codes --help"}) {
		SCOPED_TRACE(args);
		ToolRun r = RunTool(args);
		EXPECT_EQ(0, r.status);
		EXPECT_NE(std::string::npos, r.out.find("Usage"));
	}
	ToolRun help = RunTool("demo --help");
	for (const char *opt : {"--image", "--size", "--block-size", "--writers", "--rate", "--out", "--json", "-v",
				"--keep"})
		EXPECT_NE(std::string::npos, help.out.find(opt)) << opt;
}

TEST(ToolCommandLine, CodesAndVersion)
{
	ToolRun codes = RunTool("codes");
	EXPECT_EQ(0, codes.status);
	EXPECT_NE(std::string::npos, codes.out.find("StartVyk2              0x71482a26 0x26 12616 write"));
	ToolRun js = RunTool("codes --json");
	ASSERT_EQ(0, js.status);
	nlohmann::json j = nlohmann::json::parse(js.out);
	EXPECT_EQ(22u, j.size());
	ToolRun v = RunTool("version");
	EXPECT_EQ(0, v.status);
	EXPECT_EQ("vykdriver 4.18.414 build 432\n", v.out);
}

// The tool itself at a small size: exit code and JSON summary on stdout.
TEST(ToolCommandLine, DemoJson)
{
	char tmpl[] = "/tmp/vyk-demo-test-XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(tmpl));
	std::string dir = tmpl;
	ToolRun r = RunTool("demo --size 32M --writers 2 --rate 1000 --json --out " + dir);
	nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
	std::error_code ec;
	fs::remove_all(dir, ec);
	ASSERT_FALSE(j.is_discarded()) << r.out;
	if (j["unsupported_command"] == true) {
		fs::remove_all(j["work_dir"].get<std::string>(), ec);
		GTEST_SKIP() << "the driver does not serve the session commands yet";
	}
	EXPECT_EQ(0, r.status) << r.out;
	EXPECT_EQ("verified", j["verdict"]);
	EXPECT_EQ(33554432u, j["disk_bytes"]);
	EXPECT_EQ(true, j["backups"][0]["verified"]);
	EXPECT_EQ(true, j["backups"][1]["verified"]);
}

} // namespace
