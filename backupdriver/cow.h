// The copy-on-write core: control device and commands, write hook, snapshot-device path,
// I/O service, change records. Shared by the cow_*.cpp files, one file per concern.
#pragma once

#include "platform/types.h"
#include "vykdriver.h"

#define VYK_NAME "vyk"

/* ---- control device, dispatcher and module globals (cow_control.cpp, cow_module.cpp) ---- */



/* ---- I/O queue of a session (cow_ioqueue.cpp) ---- */



/* ---- change records and their delivery (cow_records.cpp) ---- */



/* ---- end ---- */
