// vyk: the agent-side tool. `vyk demo` runs a full and an incremental backup of a busy file
// system on a machine of its own and checks both; `vyk codes` and `vyk version` are for
// agent developers.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "abi.h"
#include "backup.h"
#include "control.h"
#include "demo.h"
#include "machine.h"

#include "platform/host.h"

#include "client.h"
#include "daemon.h"

namespace {

// Exit codes: 0 done, 1 the command failed, 2 the command line was wrong.
constexpr int kExitUsage = 2;

int cmd_codes(bool json)
{
	const auto &table = vyk::abi_commands();
	if (json) {
		nlohmann::json j = nlohmann::json::array();
		for (const auto &c : table) {
			char code[16];
			snprintf(code, sizeof(code), "0x%08x", c.code);
			j.push_back({{"name", c.name},
				     {"code", code},
				     {"nr", vyk::code_nr(c.code)},
				     {"type", vyk::code_type(c.code)},
				     {"size", vyk::code_size(c.code)},
				     {"direction", vyk::dir_name(vyk::code_dir(c.code))},
				     {"record", c.record},
				     {"moves", c.moves}});
		}
		std::cout << j.dump(2) << "\n";
		return 0;
	}
	printf("%-22s %-10s %-4s %-5s %-9s %-26s %s\n", "command", "code", "nr", "size", "direction", "record",
	       "what moves");
	for (const auto &c : table)
		printf("%-22s 0x%08x 0x%02x %-5u %-9s %-26s %s\n", c.name, c.code, vyk::code_nr(c.code),
		       vyk::code_size(c.code), vyk::dir_name(vyk::code_dir(c.code)).c_str(), c.record, c.moves);
	printf("\nioctl type 0x%02x; the size field names the declared size, not always what moves.\n",
	       vyk::code_type(table.front().code));
	return 0;
}

int cmd_version(bool verbose)
{
	vyk::Machine m;
	m.boot(verbose ? 6 : -1);
	int err = m.load_driver();
	if (err) {
		fprintf(stderr, "vyk: loading %s failed: errno %d\n", vyk::kModuleName, -err);
		return 1;
	}
	struct version_info v = {};
	vyk::SysRet r;
	struct process *p = host_create_process("vyk", nullptr);
	host_run_task(p, "vyk", [&] {
		vyk::Control c;
		r = c.open(vyk::kControlNode);
		if (r.ret == 0)
			r = c.get_version(&v);
	});
	host_release_process(p);
	m.unload_driver();
	if (!r.ok()) {
		fprintf(stderr, "vyk: GetVersion answered %s\n", r.text().c_str());
		return 1;
	}
	printf("%s %s\n", vyk::kModuleName, vyk::version_text(v).c_str());
	return 0;
}

int cmd_demo(vyk::DemoOptions opts)
{
	opts.tty = !opts.json && isatty(STDOUT_FILENO);
	vyk::DemoReport rep;
	int rc = vyk::run_demo(opts, vyk::DemoFaults(), &rep, std::cout);
	if (opts.json)
		std::cout << vyk::report_json(rep).dump(2) << "\n";
	else
		vyk::print_report(rep, std::cout);
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{"vyk: the agent side of the vyk snapshot and change-tracking driver.\n"
		     "Runs the driver on the platform in this process and drives it as a backup agent does,\n"
		     "through the control device and the snapshot devices."};
	app.require_subcommand(1);

	vyk::DemoOptions opts;
	CLI::App *demo = app.add_subcommand("demo", "Full and incremental backup of a busy file system, both checked");
	demo->footer("Boots the platform, loads the driver, makes an image-file disk with two partitions,\n"
		     "mounts the file-system stand-in on the first, fills it and keeps writers writing;\n"
		     "then backs it up twice through snapshot sessions and change records and compares\n"
		     "each backup byte for byte with what the device held at its snapshot.\n"
		     "Exit code: 0 both backups verified, 1 a step or a check failed, 2 bad options.");
	demo->add_option("--image", opts.image, "disk image file to create, not an existing one\n"
					       "(default: disk.img in the work folder)")
		->check(CLI::NonexistentPath);
	demo->add_option("--size", opts.size, "disk size, e.g. 256M or 1G (at least 16M)")
		->transform(CLI::AsSizeValue(false))
		->check(CLI::Range(uint64_t(16) << 20, uint64_t(64) << 30))
		->default_str("256M");
	demo->add_option("--block-size", opts.block_size, "file-system block size in bytes")
		->check(CLI::IsMember({1024u, 2048u, 4096u}))
		->capture_default_str();
	demo->add_option("--writers", opts.writers, "number of writer processes")
		->check(CLI::Range(0, 64))
		->capture_default_str();
	demo->add_option("--rate", opts.rate, "blocks each writer writes per second")
		->check(CLI::Range(0.0, 100000.0))
		->capture_default_str();
	demo->add_option("--out", opts.out, "folder for the backup images and summary.json (kept)\n"
					    "(default: the work folder)");
	demo->add_flag("--json", opts.json, "print only a machine-readable summary (JSON) on stdout");
	demo->add_flag("-v,--verbose", opts.verbose, "echo the driver's kernel log to stderr");
	demo->add_flag("--keep", opts.keep, "keep the work folder (disk image, backing files, backups);\n"
					     "it is always kept when a check fails");

	bool codes_json = false;
	CLI::App *codes = app.add_subcommand("codes", "Print the command table of the control interface");
	codes->footer("Per command: name, code, number, size field, direction, record, what moves.");
	codes->add_flag("--json", codes_json, "print the table as JSON");

	bool version_verbose = false;
	CLI::App *version = app.add_subcommand("version", "Load the driver and print its version as GetVersion reports it");
	version->add_flag("-v,--verbose", version_verbose, "echo the driver's kernel log to stderr");

	// The daemon that serves agents of other processes, and its commands.
	vykd::daemon_options dopts;
	CLI::App *daemon = app.add_subcommand("daemon", "Serve the driver to agents of other processes");
	daemon->footer("Boots the platform with the driver and serves agents over a Unix socket in the runtime\n"
		       "folder ($VYK_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vyk, /run/vyk for root, /tmp/vyk-UID).\n"
		       "Agents reach it through libvyk or LD_PRELOAD=libvyk-preload.so. Stops on SIGTERM or SIGINT.");
	daemon->add_option("--runtime-dir", dopts.runtime_dir, "runtime folder (socket, lock, log, kallsyms)");
	daemon->add_option("--log-level", dopts.log_level, "kernel log lines of this level and below go to the log")
		->check(CLI::Range(0, 7))
		->capture_default_str();
	daemon->add_option("--export", dopts.export_dir,
			   "show every disk, partition and snapshot device as a file under this folder (FUSE)");
	daemon->add_flag("--stderr", dopts.log_to_stderr, "write the log to stderr instead of the runtime folder");
	bool status_json = false, log_json = false, log_follow = false;
	CLI::App *status = app.add_subcommand("status", "List the daemon's disks, sessions and callers");
	status->add_flag("--json", status_json, "print one JSON object");
	CLI::App *log = app.add_subcommand("log", "Print the daemon's log: the kernel log lines with their levels");
	log->add_flag("-f,--follow", log_follow, "go on printing what is added");
	log->add_flag("--json", log_json, "one JSON object per line");
	CLI::App *disk = app.add_subcommand("disk", "Attach or detach an image-file disk of the daemon");
	disk->require_subcommand(1);
	std::string disk_image, disk_name;
	bool disk_parts = false, disk_mount = false, disk_direct = false;
	CLI::App *attach = disk->add_subcommand("attach", "Attach IMAGE; prints its device numbers and nodes");
	attach->add_option("image", disk_image, "image file")->required()->check(CLI::ExistingFile);
	attach->add_flag("--partitions", disk_parts, "read its partitions from the MBR or GPT");
	attach->add_flag("--mount", disk_mount, "mount the file system on the first partition (or the disk)");
	attach->add_flag("--direct", disk_direct, "its I/O bypasses the host's page cache (O_DIRECT), as a VM disk without cache");
	CLI::App *detach = disk->add_subcommand("detach", "Detach the disk NAME (e.g. vda)");
	detach->add_option("name", disk_name, "disk name")->required();
	std::vector<std::string> fault_words;
	CLI::App *fault = app.add_subcommand("fault", "Arm a fault of the daemon's platform for agent testing");
	fault->footer("  alloc N [TIMES] [caller=FUNCTION] [cache=NAME]  the N-th matching allocation fails\n"
		      "  ioerr DISK START SECTORS [read|write]           I/O errors on a disk range\n"
		      "  file-write EIO|ENOSPC [AFTER]                   backing-file writes fail\n"
		      "  clear                                           disarm every fault");
	fault->add_option("words", fault_words, "the fault")->required();

	// Backups of the daemon's disks, by an agent of this process.
	vyk::BackupOptions bopts;
	CLI::App *backup = app.add_subcommand("backup", "Back up a disk of the daemon: full, incremental, apply, list");
	backup->require_subcommand(1);
	backup->footer("Runs as an agent of the daemon (vyk daemon), in this process; needs root for mknod.\n"
		       "Beside each backup OUT goes OUT.json: device, snapshot time, freeze duration, blocks\n"
		       "copied out, change records, and the position for the next incremental.");
	CLI::App *bfull = backup->add_subcommand("full", "Read a snapshot of DEVICE whole into OUT");
	bfull->add_option("device", bopts.device, "node of a daemon disk (block major 123) or its name")->required();
	bfull->add_option("out", bopts.out, "the image to write")->required();
	bfull->add_flag("--json", bopts.json, "print the backup's metadata as JSON");
	CLI::App *bincr = backup->add_subcommand("incremental", "Read only what changed since --base into the delta OUT");
	bincr->footer("Takes a full backup instead, and says why, when it cannot show that it has every\n"
		      "change record since the base (tracking 0, another daemon, another device).");
	bincr->add_option("device", bopts.device, "node of a daemon disk (block major 123) or its name")->required();
	bincr->add_option("out", bopts.out, "the delta file to write")->required();
	bincr->add_option("--base", bopts.base, "the previous backup of DEVICE (or its .json)")->required();
	bincr->add_flag("--json", bopts.json, "print the backup's metadata as JSON");
	std::string apply_delta, apply_out, apply_base;
	bool apply_json = false;
	CLI::App *bapply = backup->add_subcommand("apply", "Fold DELTA into a copy of its base, as the image OUT");
	bapply->add_option("delta", apply_delta, "an incremental backup")->required()->check(CLI::ExistingFile);
	bapply->add_option("out", apply_out, "the image to write")->required();
	bapply->add_option("--base", apply_base, "the base image (default: the one the delta's metadata names)");
	bapply->add_flag("--json", apply_json, "print the result as JSON");
	std::string list_dir = ".";
	bool list_json = false;
	CLI::App *blist = backup->add_subcommand("list", "List the backups in DIR (default: here)");
	blist->add_option("dir", list_dir, "folder of backups")->check(CLI::ExistingDirectory);
	blist->add_flag("--json", list_json, "print a JSON array of their metadata");
	int hold_fd = -1;
	CLI::App *bhold = backup->add_subcommand("hold", "Keep the change records queued between backups (started by them)");
	bhold->add_option("--ready-fd", hold_fd, "descriptor that gets \"ready PID\" once held");

	vyk::SnapshotOptions sopts;
	CLI::App *snapshot = app.add_subcommand("snapshot", "Take a snapshot of DEVICE and hold it while COMMAND runs or until signalled");
	snapshot->footer("Prints vyk<N> (JSON with --json) once the snapshot stands; read it through its node\n"
			 "(block 121:N) or the daemon's export. Held while COMMAND runs (vyk snapshot vda --\n"
			 "md5sum /export/vyk1), else until SIGINT, SIGTERM or SIGHUP. The snapshot device admits\n"
			 "this process and its children only. No change tracking: vyk backup does that.");
	snapshot->add_option("device", sopts.device, "node of a daemon disk (block major 123) or its name")->required();
	snapshot->add_option("--backing", sopts.backing, "backing file to create (not on DEVICE; default: a temporary one)");
	snapshot->add_flag("--json", sopts.json, "one JSON object per line");
	snapshot->add_option("command", sopts.command, "a command to run while the snapshot is held (after --)");
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		app.exit(e);
		return kExitUsage;
	}

	if (*demo)
		return cmd_demo(opts);
	bopts.tty = !bopts.json && isatty(STDOUT_FILENO);
	if (*bfull)
		return vyk::backup_full(bopts);
	if (*bincr)
		return vyk::backup_incremental(bopts);
	if (*bapply)
		return vyk::backup_apply(apply_delta, apply_out, apply_base, apply_json);
	if (*blist)
		return vyk::backup_list(list_dir, list_json);
	if (*bhold)
		return vyk::backup_hold(hold_fd);
	if (*snapshot)
		return vyk::snapshot_hold(sopts);
	if (*codes)
		return cmd_codes(codes_json);
	if (*version)
		return cmd_version(version_verbose);
	if (*daemon)
		return vykd::daemon_main(dopts);
	if (*status)
		return vykd::status_main(status_json);
	if (*log)
		return vykd::log_main(log_follow, log_json);
	if (*attach)
		return vykd::disk_attach_main(disk_image, disk_parts, disk_mount, disk_direct);
	if (*detach)
		return vykd::disk_detach_main(disk_name);
	if (*fault)
		return vykd::fault_main(fault_words);
	return kExitUsage;
}
