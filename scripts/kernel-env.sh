# Sourced by the scripts that build zarn_pl_eth for a kernel or boot the
# emulated units: one place for the kernel series they target, the ARMv7
# cross compiler and where their artefacts are cached, so the scripts cannot
# drift apart.
#
#   ZARN_KBUILD_CACHE  kernel headers, the unpacked linux-source tree, modpost
#                      (default /var/cache/zarn-kbuild)
#   ZARN_QEMU_CACHE    the emulated units' kernels, busybox and initramfs
#                      (default /var/cache/zarn-qemu)
kcache=${ZARN_KBUILD_CACHE:-/var/cache/zarn-kbuild}
qcache=${ZARN_QEMU_CACHE:-/var/cache/zarn-qemu}
series=6.1
cross=arm-linux-gnueabihf-

# The ABI of the armmp headers the archive currently offers for the series
# (for example 6.1.0-58), or nothing.
armmp_abi() {
	apt-cache depends linux-headers-armmp:armhf 2>/dev/null |
		sed -n "s/.*Depends: linux-headers-\($series\.[0-9.]*-[0-9]*\)-armmp.*/\1/p" |
		head -1
}
