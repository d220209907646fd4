// vyk backup against a daemon: full, incremental and apply on a disk with the file-system
// stand-in mounted while a writer writes, and on a real ext4 mounted on the daemon's export
// of its disk; the fall-back to a full backup whenever the change
// records since the base cannot be shown complete; the list and the delta's checks.
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "daemon_fixture.h"
#include "host_fs.h"
#include "vykdriver.h"

namespace {

using nlohmann::json;

constexpr uint64_t kWriterMagic = 0x7772697465720000ull;
constexpr uint64_t kBlocks = kPartBytes / kBlock;

// The block the writer's i-th write goes to, and what it writes there.
uint64_t WriterBlock(uint64_t i) { return (i * 37) % kBlocks; }
void WriterData(uint64_t i, char *buf)
{
	uint64_t *w = (uint64_t *)buf;
	w[0] = kWriterMagic;
	w[1] = i;
	for (size_t j = 2; j < kBlock / 8; j++)
		w[j] = i * 0x9e3779b97f4a7c15ull + j;
}

// One writer, one write at a time to the partition's node through the daemon, so any
// snapshot holds exactly its first k writes for some k.
class Writer {
public:
	explicit Writer(const std::string &node) : node_(node) {}
	~Writer() { Stop(); }
	void Start()
	{
		thread_ = std::thread([this] {
			int fd = vyk_open(node_.c_str(), O_RDWR);
			if (fd < 0) {
				error_ = errno;
				return;
			}
			std::vector<char> buf(kBlock);
			for (uint64_t i = 1; !stop_; i++) {
				WriterData(i, buf.data());
				if (vyk_pwrite(fd, buf.data(), kBlock, (off_t)(WriterBlock(i) * kBlock)) != (ssize_t)kBlock) {
					error_ = errno;
					break;
				}
				done_ = i;
				std::this_thread::sleep_for(std::chrono::microseconds(500));
			}
			vyk_close(fd);
		});
	}
	void Stop()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}
	// Waits until n more writes than now are done.
	void WaitFor(uint64_t n)
	{
		uint64_t until = done_ + n;
		while (done_ < until && !error_)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	int error() const { return error_; }

private:
	std::string node_;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> done_{0};
	std::atomic<int> error_{0};
};

// The writes a snapshot image holds: the highest write number in it.
uint64_t WritesIn(const std::string &image)
{
	uint64_t k = 0;
	for (uint64_t b = 0; b + 1 <= image.size() / kBlock; b++) {
		const uint64_t *w = (const uint64_t *)&image[b * kBlock];
		if (w[0] == kWriterMagic)
			k = std::max(k, w[1]);
	}
	return k;
}

// The partition after the writer's first k writes.
std::string AfterWrites(std::string part, uint64_t k)
{
	std::vector<char> buf(kBlock);
	for (uint64_t i = 1; i <= k; i++) {
		WriterData(i, buf.data());
		part.replace(WriterBlock(i) * kBlock, kBlock, buf.data(), kBlock);
	}
	return part;
}

class BackupTest : public DaemonTest {
protected:
	void TearDown() override
	{
		// The record holder leaves when the daemon goes; end it first all the same.
		long pid = 0;
		std::ifstream(run_ + "/backup/holder.pid") >> pid;
		if (pid > 0)
			kill((pid_t)pid, SIGTERM);
		DaemonTest::TearDown();
	}

	Outcome Tool(const std::vector<std::string> &args) const
	{
		std::vector<std::string> argv = {VYK_TOOL_PATH};
		argv.insert(argv.end(), args.begin(), args.end());
		return RunProgram(argv, {"VYK_RUNTIME_DIR=" + run_});
	}

	// Runs a --json command and parses its answer.
	json ToolJson(const std::vector<std::string> &args, int want_status = 0) const
	{
		std::vector<std::string> a = args;
		a.push_back("--json");
		Outcome o = Tool(a);
		EXPECT_EQ(o.status, want_status) << o.out;
		try {
			return json::parse(o.out);
		} catch (const std::exception &e) {
			ADD_FAILURE() << "not JSON: " << o.out;
			return json();
		}
	}

	void Write(const std::string &node, const std::vector<uint64_t> &blocks, char pattern, std::string *part)
	{
		int fd = vyk_open(node.c_str(), O_RDWR);
		ASSERT_GE(fd, 0) << strerror(errno);
		std::string data(kBlock, pattern);
		for (uint64_t b : blocks)
			ASSERT_EQ(vyk_pwrite(fd, data.data(), kBlock, (off_t)(b * kBlock)), (ssize_t)kBlock);
		vyk_close(fd);
		Overwrite(part, blocks, pattern);
	}
};

TEST_F(BackupTest, IncrementalAppliedToTheFullEqualsItsSnapshotWhileAWriterWrites)
{
	std::string node, part = AttachDisk(dir_, &node);
	Writer w(node);
	w.Start();
	w.WaitFor(20);
	const std::string full = dir_ + "/full.img", delta = dir_ + "/inc.delta", applied = dir_ + "/inc.img";
	json f = ToolJson({"backup", "full", node, full});
	EXPECT_EQ(f.value("kind", ""), "full");
	EXPECT_EQ(f["device"].value("name", ""), "vda1");
	EXPECT_EQ(f["device"].value("bytes", 0ull), kPartBytes);
	w.WaitFor(50);
	// The device by its name this time.
	json d = ToolJson({"backup", "incremental", "vda1", delta, "--base", full});
	w.WaitFor(20);
	w.Stop();
	ASSERT_EQ(w.error(), 0) << strerror(w.error());
	EXPECT_EQ(d.value("kind", ""), "incremental") << d.dump(2);
	EXPECT_FALSE(d.contains("fell_back")) << d.dump(2);
	EXPECT_EQ(d["base"].value("id", ""), f.value("id", ""));
	EXPECT_GT(d.value("records", 0u), 0u);
	EXPECT_LT(d.value("bytes_read", kPartBytes), kPartBytes) << "an incremental reads only what changed";
	for (const char *key : {"time", "freeze_seconds", "frozen_seconds", "blocks_copied_out", "records"})
		EXPECT_TRUE(d.contains(key)) << key;
	json a = ToolJson({"backup", "apply", delta, applied});
	EXPECT_EQ(a.value("kind", ""), "full");

	std::string full_img = ReadFile(full), applied_img = ReadFile(applied);
	uint64_t k1 = WritesIn(full_img), k2 = WritesIn(applied_img);
	EXPECT_GE(k1, 20u);
	EXPECT_GE(k2, k1 + 50);
	EXPECT_TRUE(full_img == AfterWrites(part, k1)) << "the full backup is not the device after write " << k1;
	EXPECT_TRUE(applied_img == AfterWrites(part, k2)) << "the applied incremental is not the device after write "
							   << k2;

	// The list: every backup with its kind and base, as a table and as JSON.
	json l = ToolJson({"backup", "list", dir_});
	std::map<std::string, std::string> kinds;
	for (auto &m : l)
		kinds[m.value("file", "")] = m.value("kind", "");
	EXPECT_EQ(kinds, (std::map<std::string, std::string>{
				 {"full.img", "full"}, {"inc.delta", "incremental"}, {"inc.img", "full"}}));
	Outcome t = Tool({"backup", "list", dir_});
	EXPECT_EQ(t.status, 0);
	size_t at = t.out.find("inc.delta ");
	ASSERT_NE(at, std::string::npos) << t.out;
	std::string line = t.out.substr(at, t.out.find('\n', at) - at);
	EXPECT_NE(line.find(" incremental "), std::string::npos) << line;
	EXPECT_EQ(line.substr(line.size() - 9), " full.img") << line;
}

// Whenever the records since the base cannot be shown complete, the incremental says why
// and takes a full backup; the backup after it is incremental again.
TEST_F(BackupTest, IncrementalThatCannotShowEveryRecordTakesAFullBackup)
{
	std::string node, part = AttachDisk(dir_, &node);
	const std::string full = dir_ + "/full.img";
	ToolJson({"backup", "full", node, full});
	json base;
	std::ifstream(full + ".json") >> base;

	// Edited bases, then a loss reported by the driver (ErrorCTS).
	struct Case {
		const char *name;
		std::function<void(json &)> edit; // of a copy of the base's metadata; null: ErrorCTS
		const char *says;
	};
	const Case cases[] = {
		{"another daemon of the same pid", [](json &m) { m["position"]["daemon_start"] = 1; },
		 "taken under another daemon, whose change records are gone"},
		{"another daemon", [](json &m) { m["position"]["daemon_pid"] = 1; }, "taken under another daemon, whose change records are gone"},
		{"records not in the spool", [](json &m) { m["position"]["records"] = 1u << 30; },
		 "the record spool lacks records since the base"},
		{"another device", [](json &m) { m["device"]["minor"] = 2; }, "a backup of another device"},
		{"a reported loss", nullptr, "change tracking reported records lost (tracking 0) since the base"},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string b = full;
		if (c.edit) {
			b = dir_ + "/edited" + std::to_string(n) + ".img";
			json m = base;
			c.edit(m);
			std::ofstream(b + ".json") << m.dump();
			std::ofstream(b) << ReadFile(full);
		} else {
			int fd = vyk_open(node_.c_str(), O_RDWR);
			ASSERT_GE(fd, 0) << strerror(errno);
			ASSERT_EQ(vyk_ioctl(fd, IOCTL_ERROR_CTS, 0), 0) << strerror(errno);
			vyk_close(fd);
		}
		Write(node, {(uint64_t)(3 + n)}, (char)(0x40 + n), &part);
		std::string out = dir_ + "/fallback" + std::to_string(n++);
		Outcome o = Tool({"backup", "incremental", node, out, "--base", b});
		EXPECT_EQ(o.status, 0) << o.out;
		EXPECT_NE(o.out.find(std::string(c.says) + ": taking a full backup"), std::string::npos) << o.out;
		json m;
		std::ifstream(out + ".json") >> m;
		EXPECT_EQ(m.value("kind", ""), "full");
		EXPECT_EQ(m.value("bytes_read", 0ull), kPartBytes);
		EXPECT_NE(m.value("fell_back", "").find(c.says), std::string::npos);
		EXPECT_TRUE(ReadFile(out) == part) << "the full backup taken instead differs from the device";
	}

	// After the loss the fall-back's position holds again: the next one is incremental.
	std::string last = dir_ + "/fallback" + std::to_string(n - 1);
	Write(node, {9, 10}, (char)0x77, &part);
	json d = ToolJson({"backup", "incremental", node, dir_ + "/again.delta", "--base", last});
	EXPECT_EQ(d.value("kind", ""), "incremental") << d.dump(2);
	ToolJson({"backup", "apply", dir_ + "/again.delta", dir_ + "/again.img"});
	std::string img = ReadFile(dir_ + "/again.img");
	EXPECT_TRUE(img == part) << "the applied incremental differs from the device";
}

// A delta is applied only to its own base and only when it is whole.
TEST_F(BackupTest, ApplyRefusesAWrongBaseAndADamagedDelta)
{
	std::string node, part = AttachDisk(dir_, &node);
	const std::string full = dir_ + "/full.img", delta = dir_ + "/d.delta";
	ToolJson({"backup", "full", node, full});
	Write(node, {1, 2, 700}, (char)0x5a, &part);
	json d = ToolJson({"backup", "incremental", node, delta, "--base", full});
	ASSERT_EQ(d.value("kind", ""), "incremental");
	std::string bytes = ReadFile(delta);
	json other;
	std::ifstream(full + ".json") >> other;
	other["id"] = "another";

	struct Case {
		const char *name;
		std::string delta_bytes;
		bool other_base;
		const char *says;
	};
	std::string bad_magic = bytes;
	bad_magic[0] = 'X';
	std::string outside = bytes;
	uint64_t far = 1ull << 40;
	memcpy(&outside[32], &far, 8);
	const Case cases[] = {
		{"another base", bytes, true, "is not the backup that"},
		{"no magic", bad_magic, false, "is not a delta file"},
		{"cut short", bytes.substr(0, bytes.size() - 100), false, "outside the device or the file"},
		{"an extent outside the device", outside, false, "outside the device or the file"},
		{"bytes after the last extent", bytes + "x", false, "bytes after its last extent"},
	};
	int n = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string dd = dir_ + "/case" + std::to_string(n) + ".delta", base = full;
		std::ofstream(dd) << c.delta_bytes;
		std::ofstream(dd + ".json") << ReadFile(delta + ".json");
		if (c.other_base) {
			base = dir_ + "/other" + std::to_string(n) + ".img";
			std::ofstream(base) << ReadFile(full);
			std::ofstream(base + ".json") << other.dump();
		}
		std::string out = dir_ + "/case" + std::to_string(n++) + ".img";
		Outcome o = Tool({"backup", "apply", dd, out, "--base", base});
		EXPECT_EQ(o.status, 1) << o.out;
		EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
		EXPECT_NE(access(out.c_str(), F_OK), 0) << "a refused apply left an image";
	}
	Outcome o = Tool({"backup", "apply", delta, dir_ + "/ok.img"});
	EXPECT_EQ(o.status, 0) << o.out;
	EXPECT_TRUE(ReadFile(dir_ + "/ok.img") == part);
}

// Makes and deletes files on a real file system until stopped, each change one step a
// freeze cannot split: a file is written under .tmp and renamed into place, or unlinked.
// The steps are kept, so the files after any k of them are known: a frozen copy holds the
// files after some k.
class StepWriter {
public:
	explicit StepWriter(const std::string &dir) : dir_(dir)
	{
		mkdir((dir_ + "/.tmp").c_str(), 0755);
		mkdir((dir_ + "/w").c_str(), 0755);
		// Files that stay as they are throughout, in a tree of their own.
		mkdir((dir_ + "/still").c_str(), 0755);
		for (int i = 0; i < 20; i++)
			Put("/still/s" + std::to_string(i), std::string(4096 * (i + 1), (char)('A' + i)));
		thread_ = std::thread([this] { Run(); });
	}
	~StepWriter() { Stop(); }
	// Thaws first: a test that failed while the file system was frozen must not wait for
	// the writer for ever (a thaw of a thawed one is refused).
	void Stop()
	{
		stop_ = true;
		if (!thread_.joinable())
			return;
		HostIoctl(dir_, FITHAW);
		thread_.join();
	}
	size_t steps()
	{
		std::lock_guard<std::mutex> g(mu_);
		return steps_.size();
	}
	// The least k in [from, now] whose files are `files` (the .tmp tree left out), or -1.
	long Matching(std::map<std::string, std::string> files, size_t from)
	{
		for (auto it = files.begin(); it != files.end();)
			it = it->first.rfind("/.tmp/", 0) == 0 ? files.erase(it) : std::next(it);
		std::lock_guard<std::mutex> g(mu_);
		std::map<std::string, std::string> model;
		for (size_t k = 0; k <= steps_.size(); k++) {
			if (k >= from && model == files)
				return (long)k;
			if (k == steps_.size())
				break;
			const auto &st = steps_[k];
			if (st.second.empty())
				model.erase(st.first);
			else
				model[st.first] = st.second;
		}
		return -1;
	}
	int error() const { return error_; }

private:
	void Put(const std::string &rel, const std::string &data)
	{
		// Written and synced before the rename, as an atomic replace is made: the file it
		// replaces then has nothing under write-back, and its inode is freed within the
		// rename, not by the flusher after a freeze (which a copy would hold as an orphan).
		std::string tmp = dir_ + "/.tmp/t";
		int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size() || fsync(fd))
			error_ = fd < 0 ? errno : EIO;
		if (fd >= 0)
			close(fd);
		if (rename(tmp.c_str(), (dir_ + rel).c_str()))
			error_ = errno;
		std::lock_guard<std::mutex> g(mu_);
		steps_.emplace_back(rel, Digest(data));
	}
	void Run()
	{
		std::mt19937 rng(42);
		for (long i = 0; !stop_ && !error_; i++) {
			std::string data = "file " + std::to_string(i) + "\n" +
					   std::string(1024 + rng() % (63 * 1024), (char)('a' + i % 26));
			Put("/w/f" + std::to_string(i % 16), data);
			if (i % 7 == 3) {
				std::string rel = "/w/f" + std::to_string((i + 5) % 16);
				if (unlink((dir_ + rel).c_str()) == 0) {
					std::lock_guard<std::mutex> g(mu_);
					steps_.emplace_back(rel, "");
				}
			}
		}
	}
	std::string dir_;
	std::mutex mu_;
	std::vector<std::pair<std::string, std::string>> steps_; // (file, digest; "" : unlinked) (mu_)
	std::atomic<bool> stop_{false};
	std::atomic<int> error_{0};
	std::thread thread_;
};

// Waits (at most 60 s) until the writer has taken `more` further steps.
bool StepsOn(StepWriter &w, size_t more)
{
	size_t until = w.steps() + more;
	for (int i = 0; i < 6000 && !w.error(); i++) {
		if (w.steps() >= until)
			return true;
		usleep(10000);
	}
	return false;
}

// The daemon with its devices exported, and a real ext4 on its disk.
class Ext4BackupTest : public BackupTest {
protected:
	void SetUp() override
	{
#ifndef DAEMON_EXPORTS
		GTEST_SKIP() << "skipped: the daemon is built without libfuse3, so it has no export";
#endif
		SKIP_UNLESS_EXPORT(true);
		export_ = true;
		BackupTest::SetUp();
	}
	// Detaches `name`, waiting (at most 20 s) for the kernel to release the loop device's
	// open of the export: the tool's last answer.
	Outcome Detach(const std::string &name)
	{
		Outcome o;
		for (int i = 0; i < 200; i++) {
			o = Tool({"disk", "detach", name});
			if (o.status == 0 || o.out.find("in use") == std::string::npos)
				break;
			usleep(100000);
		}
		return o;
	}
	// The image at `path` is a clean ext4 whose files are the writer's after some step k
	// not before `from`: k, or -1 with a failure.
	long CheckImage(const std::string &path, StepWriter &w, size_t from)
	{
		std::string out;
		EXPECT_EQ(Shell("fsck.ext4 -n -f " + path, &out), 0) << path << ":\n" << out;
		LoopGuard loop(path);
		EXPECT_FALSE(loop.dev.empty()) << "losetup failed on " << path;
		if (loop.dev.empty())
			return -1;
		MountGuard m(loop.dev, path + ".mnt", "ro");
		EXPECT_TRUE(m.mounted) << path << " does not mount read-only";
		if (!m.mounted)
			return -1;
		auto files = Checksums(m.dir);
		long k = w.Matching(files, from);
		EXPECT_GE(k, 0) << path << ": its " << files.size()
				<< " files are not the writer's after any step since " << from;
		return k;
	}
};

// A 256 MiB disk of the daemon, a loop device on its export file, mkfs.ext4 and a mount; a
// writer makes and deletes files the whole time. The full backup, and the incremental
// applied to it, are each a clean file system holding exactly the files of their freeze.
// The disk is not detached while the loop device and the mount use it.
TEST_F(Ext4BackupTest, BackupsOfARealExt4UnderAWriterHoldTheFilesOfTheirFreeze)
{
	const std::string image = dir_ + "/disk.img";
	std::ofstream(image, std::ios::binary).close();
	ASSERT_EQ(truncate(image.c_str(), 256 << 20), 0) << strerror(errno);
	Outcome o = Tool({"disk", "attach", image});
	ASSERT_EQ(o.status, 0) << o.out;
	const std::string file = dir_ + "/export/vda";
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0) << file << ": " << strerror(errno) << "\n" << Log();
	EXPECT_EQ(st.st_size, 256 << 20);

	LoopGuard loop(file);
	ASSERT_FALSE(loop.dev.empty()) << "losetup failed on " << file;
	ASSERT_EQ(Shell("mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 " + loop.dev, &o.out),
		  0)
		<< o.out;
	MountGuard mnt(loop.dev, dir_ + "/mnt", "noatime");
	ASSERT_TRUE(mnt.mounted);
	StepWriter w(mnt.dir);
	ASSERT_TRUE(StepsOn(w, 50)) << "the writer does not move: " << strerror(w.error());

	o = Tool({"disk", "detach", "vda"});
	EXPECT_NE(o.status, 0) << o.out;
	EXPECT_NE(o.out.find("in use through the export"), std::string::npos) << o.out;
	EXPECT_NE(o.out.find(loop.dev), std::string::npos) << "the refusal names the loop device: " << o.out;

	const std::string full = dir_ + "/full.img", delta = dir_ + "/inc.delta", applied = dir_ + "/inc.img";
	size_t before = w.steps();
	json f = ToolJson({"backup", "full", "vda", full});
	EXPECT_EQ(f.value("kind", ""), "full") << f.dump(2);
	ASSERT_TRUE(StepsOn(w, 50)) << "the writer does not move after the backup: " << strerror(w.error());
	size_t between = w.steps();
	json d = ToolJson({"backup", "incremental", "vda", delta, "--base", full});
	EXPECT_EQ(d.value("kind", ""), "incremental") << d.dump(2);
	EXPECT_FALSE(d.contains("fell_back")) << d.dump(2);
	EXPECT_LT(d.value("bytes_read", 0ull), 256ull << 20) << "an incremental reads only what changed";
	ASSERT_TRUE(StepsOn(w, 20));
	json a = ToolJson({"backup", "apply", delta, applied});
	EXPECT_EQ(a.value("kind", ""), "full") << a.dump(2);

	long k1 = CheckImage(full, w, before);
	long k2 = CheckImage(applied, w, between);
	EXPECT_GE(k1, (long)before);
	EXPECT_LE(k1, (long)between) << "the full backup holds steps taken after it ended";
	EXPECT_GE(k2, (long)between);
	w.Stop();
	EXPECT_EQ(w.error(), 0) << strerror(w.error());

	// Unmounted and the loop device gone, the disk detaches, and nothing of the file system
	// once seen on it is left (the daemon's stop finds nothing allocated).
	mnt.Unmount();
	loop.Detach();
	o = Detach("vda");
	EXPECT_EQ(o.status, 0) << o.out;
}

} // namespace

namespace {

// vyk snapshot with the daemon's export: the held snapshot is read through its export file
// by the command the tool runs (a child of the tool, which the snapshot device admits).
class SnapshotToolTest : public BackupTest {
protected:
	void SetUp() override
	{
#ifndef DAEMON_EXPORTS
		GTEST_SKIP() << "skipped: the daemon is built without libfuse3, so it has no export";
#endif
		SKIP_UNLESS_EXPORT(false);
		export_ = true;
		BackupTest::SetUp();
	}

	// The JSON lines of an output, skipping anything else.
	static std::vector<json> Lines(const std::string &out)
	{
		std::vector<json> v;
		std::istringstream in(out);
		std::string line;
		while (std::getline(in, line))
			if (!line.empty() && line[0] == '{')
				v.push_back(json::parse(line));
		return v;
	}
};

TEST_F(SnapshotToolTest, CommandReadsThePreImageWhileTheLiveDeviceChanges)
{
	std::string node, part = AttachDisk(dir_, &node);
	const std::string x = dir_ + "/export", backing = dir_ + "/backing";
	// The command reads the snapshot, overwrites blocks 0-2 of the live partition, reads the
	// snapshot again, tries to write the snapshot and exits with a code of its own.
	const std::string script = "cat " + x + "/vyk1 > " + dir_ + "/s1.img && "
				   "dd if=/dev/zero of=" + x + "/vda1 bs=4096 count=3 conv=notrunc status=none && "
				   "cat " + x + "/vyk1 > " + dir_ + "/s2.img && "
				   "{ dd if=/dev/zero of=" + x + "/vyk1 bs=4096 count=1 conv=notrunc status=none 2>/dev/null && "
				   "echo WROTE-THE-SNAPSHOT; }; exit 7";
	Outcome o = Tool({"snapshot", "vda1", "--json", "--backing", backing, "--", "/bin/sh", "-c", script});
	EXPECT_EQ(o.status, 7) << o.out;
	EXPECT_EQ(o.out.find("WROTE-THE-SNAPSHOT"), std::string::npos) << "the snapshot's file took a write";
	std::vector<json> lines = Lines(o.out);
	ASSERT_EQ(lines.size(), 2u) << o.out;
	EXPECT_TRUE(lines[0].value("ok", false)) << o.out;
	EXPECT_EQ(lines[0]["snapshot"].value("name", ""), "vyk1");
	EXPECT_EQ(lines[0]["device"].value("name", ""), "vda1");
	EXPECT_GT(lines[0].value("start_seconds", 0.0), 0.0);
	EXPECT_TRUE(lines[0].contains("frozen_seconds"));
	EXPECT_EQ(lines[1].value("stopped", ""), "vyk1");
	EXPECT_EQ(lines[1].value("command_status", -1), 7);
	EXPECT_GE(lines[1].value("backing_file_bytes", 0ull), 3ull * kBlock) << "three blocks were copied out";

	EXPECT_TRUE(ReadFile(dir_ + "/s1.img") == part) << "the snapshot is not the partition at its start";
	EXPECT_TRUE(ReadFile(dir_ + "/s2.img") == part) << "the snapshot shows writes made after its start";
	Overwrite(&part, {0, 1, 2}, '\0');
	EXPECT_TRUE(ReadFile(x + "/vda1") == part) << "the live partition lacks the command's writes";
	EXPECT_NE(access(backing.c_str(), F_OK), 0) << "the backing file outlived the snapshot";
	EXPECT_EQ(Tool({"status"}).out.find("vyk1"), std::string::npos) << "the session outlived the tool";

	// A backing file that exists is never overwritten.
	std::ofstream(backing) << "keep";
	o = Tool({"snapshot", "vda1", "--backing", backing, "--", "/bin/true"});
	EXPECT_EQ(o.status, 1) << o.out;
	EXPECT_NE(o.out.find("File exists"), std::string::npos) << o.out;
	EXPECT_EQ(ReadFile(backing), "keep");
}

// A reader that outlives the command holds the stop off: the tool says so and stops the
// session once the reader has closed, rather than leaving it or hanging.
TEST_F(SnapshotToolTest, StopWaitsForAReaderThatOutlivesTheCommand)
{
	std::string node, part = AttachDisk(dir_, &node);
	// The driver itself tries a stop five times a second apart; the reader outlasts that.
	const std::string script = "exec 5< " + dir_ + "/export/vyk1; (sleep 7 <&5 &); exit 0";
	Outcome o = Tool({"snapshot", "vda1", "--", "/bin/sh", "-c", script});
	EXPECT_EQ(o.status, 0) << o.out;
	EXPECT_NE(o.out.find("the snapshot is in use; trying again"), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("vyk1 stopped"), std::string::npos) << o.out;
	EXPECT_EQ(Tool({"status"}).out.find("vyk1"), std::string::npos) << "the session outlived the tool";
}

// Without a command the snapshot is held until a signal; an opener outside the tool's
// descendants is refused meanwhile.
TEST_F(SnapshotToolTest, HeldUntilSignalledAndRefusedToOthers)
{
	std::string node, part = AttachDisk(dir_, &node);
	int fd;
	pid_t pid = Spawn({VYK_TOOL_PATH, "snapshot", node, "--json"}, {"VYK_RUNTIME_DIR=" + run_}, &fd);
	ASSERT_GT(pid, 0);
	ReadUntil(fd, {"\"snapshot\":{\"major\":121,\"minor\":1,\"name\":\"vyk1\"}"});
	EXPECT_NE(Tool({"status"}).out.find("vyk1"), std::string::npos);
	errno = 0;
	EXPECT_EQ(open((dir_ + "/export/vyk1").c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, EPERM);
	kill(pid, SIGTERM);
	std::string rest = Drain(fd);
	EXPECT_EQ(WaitStatus(pid), 0) << rest;
	EXPECT_NE(rest.find("\"stopped\":\"vyk1\""), std::string::npos) << rest;
	EXPECT_EQ(Tool({"status"}).out.find("vyk1"), std::string::npos);
}

} // namespace
