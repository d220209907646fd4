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
};

struct vykw_request {
	uint32_t magic;
	uint32_t op;
	int32_t fd;
	uint32_t pad;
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
