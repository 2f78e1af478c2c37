/* Kernel version the substitute presents: 6.1 unless the build asks for another. */
#ifndef KSUB_LINUX_VERSION_H
#define KSUB_LINUX_VERSION_H
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
#ifdef KSUB_LINUX_VERSION_CODE
#define LINUX_VERSION_CODE KSUB_LINUX_VERSION_CODE
#else
#define LINUX_VERSION_CODE KERNEL_VERSION(6, 1, 0)
#endif
#endif
