// The control interface shared by the driver and its agents: the records that travel with
// the ioctl commands of the control device, their command codes and the session mode bits.
#ifndef VYKDRIVER_H
#define VYKDRIVER_H

/*
 * Agents include this header alone, from C or C++: it needs no other header of the driver
 * or the platform. The records are a wire format in the native x86-64 layout (int 32 bits,
 * long and pointers 64 bits, natural alignment); every size and offset is checked below.
 * Alignment gaps carry no data and are left to the compiler's natural alignment.
 */

#include <stddef.h>
#ifndef __cplusplus
#include <assert.h> /* static_assert in C11 */
#endif

/* ---- mode bits of snap_shot_request.mode and session_list.mode ---- */

#define CHANGE_TRACKING 1 /* the session also tracks changes of the live device */
#define SESSION_STARTED 2 /* set by the driver in the reply of a successful start */
#define USER_SPACE_FILE 4 /* the backing file is written by threads lent by the agent */

/* ---- records ---- */

/* A snapshot session: start request and reply, and the session named by id elsewhere. */
struct snap_shot_request {
	int id;                        /* session id, also N of the snapshot device vyk<N> */
	int major;                     /* live device to snapshot or to look up */
	int minor;
	int mode;                      /* CHANGE_TRACKING | SESSION_STARTED | USER_SPACE_FILE */
	int active_sessions;           /* reply: running sessions after the command */
	char device_name[256];
	char device_path[4096];
	char backing_file[4096];       /* as chosen by the agent; stop writes back the stored name */
	char backing_dev[4096];
	/* 4-byte alignment gap */
	unsigned long time;            /* reply: the snapshot time, seconds since the epoch */
	unsigned long long bfree;
	unsigned long sec_get_freez;   /* reply: time taken to freeze the file system */
	unsigned long nsec_get_freez;
	unsigned long sec_froze;       /* reply: time from the freeze request to the thaw */
	unsigned long nsec_froze;
};

/* One entry of a session listing. */
struct session_list {
	int id;
	/* 4-byte alignment gap */
	unsigned long time;
	unsigned long long changed_blocks; /* not filled by the driver */
	unsigned long block_size;
	unsigned long sec_get_freez;
	unsigned long nsec_get_freez;
	unsigned long sec_froze;
	unsigned long nsec_froze;
	int mode;
	int error;                     /* 0 while healthy, non-zero once the session failed */
};

/* A session listing into the caller's array of `size` entries. */
struct session_list_request {
	int size;
	/* 4-byte alignment gap */
	struct session_list *sl;
};

/* A text of one session: device path, backing file or error text. */
struct get_string {
	int id;
	char string[4096];
};

/* The driver's version: 4.18.414 build 432. */
struct version_info {
	unsigned long major;
	unsigned long minor;
	unsigned long maint;
	unsigned long build;
};

/* Accepted by the driver; its fields are not used. */
struct set_cow_file {
	int id;
	int fd;
	char backing_file[4096];
};

/* A thread lent to a session, with the backing file and the agent's buffer. */
struct zt_thread_info {
	int id;                        /* the agent's number for the thread, used in messages */
	int session_id;
	int file_fd;                   /* descriptor of the open backing file in the caller */
	int buffer_size;
	unsigned long user_addr;       /* the agent's buffer of buffer_size bytes */
};

/* One change record, device numbers cut to 16 bits. */
struct change_record_usr {
	unsigned short major;
	unsigned short minor;
	/* 4-byte alignment gap */
	unsigned long long start_sector;
	unsigned long long num_sectors;
};

/* One change record with whole device numbers. */
struct change_record_usr_v2 {
	unsigned long long major;
	unsigned long long minor;
	unsigned long long start_sector;
	unsigned long long num_sectors;
};

/* A fetch of up to `size` change records into the caller's array `cru`. */
struct change_recrod_request {
	int size;
	int tracking;                  /* reply: 1 while change tracking is intact, 0 after a loss */
	int inqueue;                   /* reply: records still queued after the fetch */
	/* 4-byte alignment gap */
	struct change_record_usr *cru;
};

struct change_recrod_request_v2 {
	int size;
	int tracking;
	int inqueue;
	/* 4-byte alignment gap */
	struct change_record_usr_v2 *cru;
};

/* ---- command codes ---- */

/*
 * bits 31-30 direction, 29-16 size, 15-8 type, 7-0 number. Every command uses the write
 * direction, also those that copy data back, and its size field names the size declared
 * for the command, which is not always what moves: GetVykList names one session_list but
 * moves 16, GetVersion names a pointer but writes a version_info, and the commands that
 * ignore their argument name an int.
 */
#define VYK_IOC_NRSHIFT 0
#define VYK_IOC_TYPESHIFT 8
#define VYK_IOC_SIZESHIFT 16
#define VYK_IOC_DIRSHIFT 30
#define VYK_IOC_WRITE 1U
#define VYK_IOCTL_TYPE 0x2aU

#define VYK_IOC(dir, type, nr, size)                                             \
	((unsigned int)(((unsigned int)(dir) << VYK_IOC_DIRSHIFT) |              \
			((unsigned int)(size) << VYK_IOC_SIZESHIFT) |            \
			((unsigned int)(type) << VYK_IOC_TYPESHIFT) |            \
			((unsigned int)(nr) << VYK_IOC_NRSHIFT)))
#define VYK_IOW(nr, argtype) VYK_IOC(VYK_IOC_WRITE, VYK_IOCTL_TYPE, (nr), sizeof(argtype))

#define IOCTL_START_VYK                 VYK_IOW(0x15, struct snap_shot_request) /* obsolete */
#define IOCTL_STOP_VYK                  VYK_IOW(0x16, struct snap_shot_request)
#define IOCTL_GET_VYK_LIST              VYK_IOW(0x17, struct session_list)
/* 0x18 is not used */
#define IOCTL_GET_VYK_DEV               VYK_IOW(0x19, struct snap_shot_request)
#define IOCTL_GET_DEV_PATH              VYK_IOW(0x1a, struct get_string)
#define IOCTL_GET_BACKING_FILE          VYK_IOW(0x1b, struct get_string)
#define IOCTL_GET_SESSION_ERROR         VYK_IOW(0x1c, struct get_string)
#define IOCTL_GET_CHANGED_RECORDS       VYK_IOW(0x1d, struct change_recrod_request)
#define IOCTL_UNBLOCK_CHANGE_RECORDS    VYK_IOW(0x1e, int)
#define IOCTL_LIST_LOKCS                VYK_IOW(0x1f, int)
#define IOCTL_GET_VERSION               VYK_IOW(0x20, struct version_info *)
#define IOCTL_GET_VYK_LIST2             VYK_IOW(0x21, struct session_list_request)
#define IOCTL_GET_VYK_LIST_COUNT        VYK_IOW(0x22, int)
#define IOCTL_UNLOAD                    VYK_IOW(0x23, int)
#define IOCTL_ERROR_CTS                 VYK_IOW(0x24, int)
#define IOCTL_SET_COW_FILE              VYK_IOW(0x25, struct set_cow_file)
#define IOCTL_START_VYK2                VYK_IOW(0x26, struct snap_shot_request)
#define IOCTL_RUN_IO_THREAD             VYK_IOW(0x27, struct zt_thread_info)
#define IOCTL_THREAD_WAIT_TIMEOUT       VYK_IOW(0x28, struct snap_shot_request)
#define IOCTL_NO_THREAD_SHUTDOWN        VYK_IOW(0x29, struct snap_shot_request)
#define IOCTL_GET_CHANGED_RECORDS_V2    VYK_IOW(0x2a, struct change_recrod_request_v2)
#define IOCTL_SET_DEFAULT_REQUEST_FN    VYK_IOW(0x2b, unsigned long)

/* GetVykList moves this many session_list entries. */
#define VYK_LIST_ENTRIES 16

/* ---- layout checks ---- */

#define VYK_CHECK_SIZE(type, size) static_assert(sizeof(struct type) == (size), #type " size")
#define VYK_CHECK_FIELD(type, field, off) \
	static_assert(offsetof(struct type, field) == (off), #type "." #field " offset")

VYK_CHECK_SIZE(snap_shot_request, 12616);
VYK_CHECK_FIELD(snap_shot_request, id, 0);
VYK_CHECK_FIELD(snap_shot_request, major, 4);
VYK_CHECK_FIELD(snap_shot_request, minor, 8);
VYK_CHECK_FIELD(snap_shot_request, mode, 12);
VYK_CHECK_FIELD(snap_shot_request, active_sessions, 16);
VYK_CHECK_FIELD(snap_shot_request, device_name, 20);
VYK_CHECK_FIELD(snap_shot_request, device_path, 276);
VYK_CHECK_FIELD(snap_shot_request, backing_file, 4372);
VYK_CHECK_FIELD(snap_shot_request, backing_dev, 8468);
VYK_CHECK_FIELD(snap_shot_request, time, 12568);
VYK_CHECK_FIELD(snap_shot_request, bfree, 12576);
VYK_CHECK_FIELD(snap_shot_request, sec_get_freez, 12584);
VYK_CHECK_FIELD(snap_shot_request, nsec_get_freez, 12592);
VYK_CHECK_FIELD(snap_shot_request, sec_froze, 12600);
VYK_CHECK_FIELD(snap_shot_request, nsec_froze, 12608);

VYK_CHECK_SIZE(session_list, 72);
VYK_CHECK_FIELD(session_list, id, 0);
VYK_CHECK_FIELD(session_list, time, 8);
VYK_CHECK_FIELD(session_list, changed_blocks, 16);
VYK_CHECK_FIELD(session_list, block_size, 24);
VYK_CHECK_FIELD(session_list, sec_get_freez, 32);
VYK_CHECK_FIELD(session_list, nsec_get_freez, 40);
VYK_CHECK_FIELD(session_list, sec_froze, 48);
VYK_CHECK_FIELD(session_list, nsec_froze, 56);
VYK_CHECK_FIELD(session_list, mode, 64);
VYK_CHECK_FIELD(session_list, error, 68);

VYK_CHECK_SIZE(session_list_request, 16);
VYK_CHECK_FIELD(session_list_request, size, 0);
VYK_CHECK_FIELD(session_list_request, sl, 8);

VYK_CHECK_SIZE(get_string, 4100);
VYK_CHECK_FIELD(get_string, id, 0);
VYK_CHECK_FIELD(get_string, string, 4);

VYK_CHECK_SIZE(version_info, 32);
VYK_CHECK_FIELD(version_info, major, 0);
VYK_CHECK_FIELD(version_info, minor, 8);
VYK_CHECK_FIELD(version_info, maint, 16);
VYK_CHECK_FIELD(version_info, build, 24);

VYK_CHECK_SIZE(set_cow_file, 4104);
VYK_CHECK_FIELD(set_cow_file, id, 0);
VYK_CHECK_FIELD(set_cow_file, fd, 4);
VYK_CHECK_FIELD(set_cow_file, backing_file, 8);

VYK_CHECK_SIZE(zt_thread_info, 24);
VYK_CHECK_FIELD(zt_thread_info, id, 0);
VYK_CHECK_FIELD(zt_thread_info, session_id, 4);
VYK_CHECK_FIELD(zt_thread_info, file_fd, 8);
VYK_CHECK_FIELD(zt_thread_info, buffer_size, 12);
VYK_CHECK_FIELD(zt_thread_info, user_addr, 16);

VYK_CHECK_SIZE(change_record_usr, 24);
VYK_CHECK_FIELD(change_record_usr, major, 0);
VYK_CHECK_FIELD(change_record_usr, minor, 2);
VYK_CHECK_FIELD(change_record_usr, start_sector, 8);
VYK_CHECK_FIELD(change_record_usr, num_sectors, 16);

VYK_CHECK_SIZE(change_record_usr_v2, 32);
VYK_CHECK_FIELD(change_record_usr_v2, major, 0);
VYK_CHECK_FIELD(change_record_usr_v2, minor, 8);
VYK_CHECK_FIELD(change_record_usr_v2, start_sector, 16);
VYK_CHECK_FIELD(change_record_usr_v2, num_sectors, 24);

VYK_CHECK_SIZE(change_recrod_request, 24);
VYK_CHECK_FIELD(change_recrod_request, size, 0);
VYK_CHECK_FIELD(change_recrod_request, tracking, 4);
VYK_CHECK_FIELD(change_recrod_request, inqueue, 8);
VYK_CHECK_FIELD(change_recrod_request, cru, 16);

VYK_CHECK_SIZE(change_recrod_request_v2, 24);
VYK_CHECK_FIELD(change_recrod_request_v2, size, 0);
VYK_CHECK_FIELD(change_recrod_request_v2, tracking, 4);
VYK_CHECK_FIELD(change_recrod_request_v2, inqueue, 8);
VYK_CHECK_FIELD(change_recrod_request_v2, cru, 16);

#define VYK_CHECK_CODE(code, value) static_assert((code) == (value), #code " value")

VYK_CHECK_CODE(IOCTL_START_VYK, 0x71482a15U);
VYK_CHECK_CODE(IOCTL_STOP_VYK, 0x71482a16U);
VYK_CHECK_CODE(IOCTL_GET_VYK_LIST, 0x40482a17U);
VYK_CHECK_CODE(IOCTL_GET_VYK_DEV, 0x71482a19U);
VYK_CHECK_CODE(IOCTL_GET_DEV_PATH, 0x50042a1aU);
VYK_CHECK_CODE(IOCTL_GET_BACKING_FILE, 0x50042a1bU);
VYK_CHECK_CODE(IOCTL_GET_SESSION_ERROR, 0x50042a1cU);
VYK_CHECK_CODE(IOCTL_GET_CHANGED_RECORDS, 0x40182a1dU);
VYK_CHECK_CODE(IOCTL_UNBLOCK_CHANGE_RECORDS, 0x40042a1eU);
VYK_CHECK_CODE(IOCTL_LIST_LOKCS, 0x40042a1fU);
VYK_CHECK_CODE(IOCTL_GET_VERSION, 0x40082a20U);
VYK_CHECK_CODE(IOCTL_GET_VYK_LIST2, 0x40102a21U);
VYK_CHECK_CODE(IOCTL_GET_VYK_LIST_COUNT, 0x40042a22U);
VYK_CHECK_CODE(IOCTL_UNLOAD, 0x40042a23U);
VYK_CHECK_CODE(IOCTL_ERROR_CTS, 0x40042a24U);
VYK_CHECK_CODE(IOCTL_SET_COW_FILE, 0x50082a25U);
VYK_CHECK_CODE(IOCTL_START_VYK2, 0x71482a26U);
VYK_CHECK_CODE(IOCTL_RUN_IO_THREAD, 0x40182a27U);
VYK_CHECK_CODE(IOCTL_THREAD_WAIT_TIMEOUT, 0x71482a28U);
VYK_CHECK_CODE(IOCTL_NO_THREAD_SHUTDOWN, 0x71482a29U);
VYK_CHECK_CODE(IOCTL_GET_CHANGED_RECORDS_V2, 0x40182a2aU);
VYK_CHECK_CODE(IOCTL_SET_DEFAULT_REQUEST_FN, 0x40082a2bU);

#undef VYK_CHECK_SIZE
#undef VYK_CHECK_FIELD
#undef VYK_CHECK_CODE

#endif /* VYKDRIVER_H */
