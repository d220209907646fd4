// The command table, built from the codes and records of vykdriver.h.
#include "abi.h"

#include "vykdriver.h"

namespace vyk {

// Supplies the control commands as data for lookup: each row joins a command's name and its ioctl
// code from vykdriver.h to hand-written texts about the argument. The helpers in abi.h split a
// code into its fields, and dir_name puts the direction field into words. A code changed in
// vykdriver.h therefore carries through by itself, while the texts have to be edited here.
const std::vector<AbiCommand> &abi_commands()
{
	// Built on the first call and then shared; the language makes this initialisation happen once
	// even with several threads, and the returned reference stays valid until the program exits.
	static const std::vector<AbiCommand> table = {
		{"StartVyk", IOCTL_START_VYK, "none (obsolete)", "refused with -255"},
		{"StopVyk", IOCTL_STOP_VYK, "snap_shot_request", "in, copied back"},
		{"GetVykList", IOCTL_GET_VYK_LIST, "session_list[16]", "1152 bytes in and back"},
		{"GetVykDev", IOCTL_GET_VYK_DEV, "snap_shot_request", "in, copied back when found"},
		{"GetDevPath", IOCTL_GET_DEV_PATH, "get_string", "in, copied back"},
		{"GetBackingFile", IOCTL_GET_BACKING_FILE, "get_string", "in, copied back"},
		{"GetSessionError", IOCTL_GET_SESSION_ERROR, "get_string", "in, copied back"},
		{"GetChangedRecords", IOCTL_GET_CHANGED_RECORDS, "change_recrod_request",
		 "in, back; change_record_usr[size] written"},
		{"UnblockChangeRecords", IOCTL_UNBLOCK_CHANGE_RECORDS, "none", "argument ignored"},
		{"ListLokcs", IOCTL_LIST_LOKCS, "none", "argument ignored"},
		{"GetVersion", IOCTL_GET_VERSION, "version_info", "32 bytes written"},
		{"GetVykList2", IOCTL_GET_VYK_LIST2, "session_list_request", "in; session_list[size] written"},
		{"GetVykListCount", IOCTL_GET_VYK_LIST_COUNT, "int", "written"},
		{"Unload", IOCTL_UNLOAD, "none", "argument ignored"},
		{"ErrorCTS", IOCTL_ERROR_CTS, "none", "argument ignored"},
		{"SetCowFile", IOCTL_SET_COW_FILE, "set_cow_file", "in, not used"},
		{"StartVyk2", IOCTL_START_VYK2, "snap_shot_request", "in, copied back"},
		{"RunIOThread", IOCTL_RUN_IO_THREAD, "zt_thread_info", "in; returns when the session ends"},
		{"ThreadWaitTimeout", IOCTL_THREAD_WAIT_TIMEOUT, "snap_shot_request", "in"},
		{"NoThreadShutdown", IOCTL_NO_THREAD_SHUTDOWN, "snap_shot_request", "in"},
		{"GetChangedRecordsV2", IOCTL_GET_CHANGED_RECORDS_V2, "change_recrod_request_v2",
		 "in, back; change_record_usr_v2[size] written"},
		{"SetDefaultRequestFn", IOCTL_SET_DEFAULT_REQUEST_FN, "unsigned long", "8 bytes in"},
	};
	return table;
}

std::string dir_name(unsigned int dir)
{
	// The direction is seen from the calling process, so "write" means the driver reads the
	// argument. For example, 0x80041234 >> 30 is 2, "read".
	switch (dir) {
	case 0:
		return "none";
	case 1:
		return "write";
	case 2:
		return "read";
	// A value from code_dir can only be 3 here, as two bits remain after its shift.
	default:
		return "read/write";
	}
}

} // namespace vyk
