// The default for opening block device nodes, used until a block layer is linked in: no
// block device can be opened.
#include "platform/file.h"

__attribute__((weak)) int blkdev_node_open(u32 dev, fmode_t mode, struct file *file)
{
	(void)dev;
	(void)mode;
	(void)file;
	return -ENXIO;
}
