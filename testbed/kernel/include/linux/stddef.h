/*
 * Part of the kernel stand-in.  The C library's own headers include the
 * user-space <linux/stddef.h> too, so that one comes first; the kernel-side
 * declarations live in ksub/kernel.h (only for C: C++ code that includes a
 * C library header must not get the kernel's macros behind its back).
 */
#include_next <linux/stddef.h>
#ifndef __cplusplus
#include <ksub/kernel.h>
#endif
