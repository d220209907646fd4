// Snapshot block devices vyk<N>: the device table, creation and removal, and the orderly
// shutdown of a device.
#pragma once

#include "platform/block.h"
#include "platform/types.h"

struct cow_session;

// Creates and publishes the snapshot device of cs, whose live device is dev, with mrf as its
// request function: the device number (1 to 255), -12 without a slot or memory, -1 for
// the other failures. Caller holds workLock. May sleep.
int blkdev_clone(u32 dev, struct cow_session *cs, make_request_fn *mrf);
// Removes device clone_id if it exists; 0. Caller holds workLock. May sleep.
int blkdev_unclone(int clone_id);
// The lowest free device number from 1 to 255, or 256; read without a lock, a forecast only.
int next_replica(void);
// 0 when device clone_id is shut down now, was before or does not exist; -16 while ordinary
// processes hold it open. May sleep.
int blkdev_shutdown(int clone_id);
