/*
 * Part of the kernel stand-in.  The C library's own headers include the
 * user-space <linux/errno.h> too, so that one comes first; the kernel-side
 * declarations live in ksub/kernel.h.
 */
#include_next <linux/errno.h>
#include <ksub/kernel.h>
