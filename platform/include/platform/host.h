// The host program's view of the machine: boot it, create processes and tasks, read the
// kernel log, inject allocation failures, make disks, nodes and mounts, load modules.
// Tests and tools use this header and the kernel interfaces, nothing else of the platform.
#pragma once

#include "platform/types.h"

/* ---- machine, tasks, log, memory, lock checker, clock ---- */



/* ---- device nodes, files, system calls, modules ---- */



/* ---- disks, partitions, mounts ---- */



/* ---- end ---- */
