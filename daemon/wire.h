/*
 * The daemon's wire protocol: the messages that libvyk and the daemon exchange over the
 * control socket, one fixed-size record per SOCK_SEQPACKET message. Shared by C and C++.
 *
 * A connection serves one thread of the caller: the daemon runs every call of it in a
 * task whose pid is that thread's id. The first message is VYKW_HELLO with the thread id;
 * then every request gets exactly one reply, in order. Buffers and ioctl arguments are
 * never sent: they are addresses in the caller's memory, which the daemon reads and
 * writes there itself, as the kernel would.
 */
#ifndef VYK_DAEMON_WIRE_H
#define VYK_DAEMON_WIRE_H

#include <stdint.h>

#define VYKW_MAGIC 0x56594b31u /* "VYK1" */
#define VYKW_SOCKET "control.sock"
#define VYKW_KALLSYMS "kallsyms"
#define VYKW_TEXT_LEN 256

enum vykw_op {
	VYKW_HELLO = 1, /* a: thread id of the caller */
	VYKW_OPEN,      /* fd: the caller's reserved descriptor; a: flags; b: 'c' or 'b'; c: major; d: minor */
	VYKW_CLOSE,     /* fd */
	VYKW_IOCTL,     /* fd; a: command; b: argument */
	VYKW_READ,      /* fd; a: buffer address; b: count */
	VYKW_PREAD,     /* fd; a: buffer address; b: count; c: position */
	VYKW_WRITE,     /* fd; a: buffer address; b: count */
	VYKW_PWRITE,    /* fd; a: buffer address; b: count; c: position */
	/* The daemon's own commands. Texts are read from and written to the caller's memory:
	 * a, b: address and length of the text given; c, d: address and size of the answer
	 * buffer, which receives a NUL-terminated text (cut to fit). */
	VYKW_DISK_ATTACH, /* a, b: absolute image path; flags: VYKW_DISK_* */
	VYKW_DISK_DETACH, /* a, b: disk name */
	VYKW_DISK_LIST,   /* the disks, one line per device */
	VYKW_STATUS,      /* disks, sessions, callers; flags: VYKW_STATUS_JSON */
	VYKW_FAULT,       /* a, b: the fault's command line (see vyk fault) */
	/* A call on a descriptor again, after the others so that their numbers stay. */
	VYKW_LSEEK,       /* fd; a: offset; b: whence; the new file position */
};

#define VYKW_STATUS_JSON 1u

#define VYKW_DISK_PARTITIONS 1u /* read the image's partition table */
#define VYKW_DISK_MOUNT 2u      /* mount the file system on the first partition (or the disk) */
#define VYKW_DISK_DIRECT 4u     /* the image's I/O bypasses the host's page cache (O_DIRECT) */
#define VYKW_DISK_MAJOR 123u    /* block major of the daemon's disks */
#define VYKW_SNAPSHOT_MAJOR 121u /* block major of the driver's snapshot devices */
#define VYKW_PATH_MAX 4096

struct vykw_request {
	uint32_t magic;
	uint32_t op;
	int32_t fd;
	uint32_t flags;
	uint64_t a, b, c, d;
};

/* ret is the call's result, err its errno when ret is -1. A refused HELLO carries the
 * reason in text; an accepted one carries the daemon's pid in ret. */
struct vykw_reply {
	uint32_t magic;
	int32_t err;
	int64_t ret;
	char text[VYKW_TEXT_LEN];
};

#endif
