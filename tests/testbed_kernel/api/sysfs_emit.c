// builds: 6.1
#include <linux/sysfs.h>

// Formats "1" and a newline, returning 2; buf must be a page-aligned sysfs buffer.
int show(char *buf) { return sysfs_emit(buf, "%d\n", 1); }
