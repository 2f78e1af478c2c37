/* Part of the kernel stand-in: everything lives in ksub/kernel.h. */
#include <ksub/kernel.h>
