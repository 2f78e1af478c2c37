/*
 * Part of the kernel stand-in.  The C library's own headers include the
 * user-space <linux/stddef.h> too, so that one comes first; the kernel-side
 * declarations live in ksub/kernel.h.
 */
#include_next <linux/stddef.h>
#include <ksub/kernel.h>
