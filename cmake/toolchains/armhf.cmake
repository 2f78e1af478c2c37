# Cross build for the unit: ARMv7 hard-float Linux (Debian armhf).
#
#   bash scripts/armhf-soapysdr-prefix.sh        # once: SoapySDR's CMake files for armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
#
# Libraries come from Debian multiarch (the :armhf packages that
# scripts/install-deps.sh installs). SoapySDR's development files for armhf
# cannot be installed beside the native ones (both ship the same CMake file
# with different contents), so they live in a private prefix, by default
# /var/cache/zarn-armhf/soapysdr-dev (ZARN_ARMHF_SOAPYSDR_PREFIX overrides it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The unit runs plain release builds.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "")
endif()

# 64-bit file offsets and inode numbers on a 32-bit userland: without them
# readdir() and stat() fail with EOVERFLOW on file systems that hand out
# 64-bit inode numbers. time_t stays the platform's 32 bits: Debian armhf of
# this era builds every library with it, and a library whose interface takes
# a time_t (GnuTLS's certificate times, libmicrohttpd's timeouts) would
# otherwise be called with the wrong argument layout. So the programs' own
# calls that a date past 2038 breaks with a 32-bit time_t (stat and fstat
# fail with EOVERFLOW on files dated past 2038-01-19) use forms with 64-bit
# times instead: statx for file identities, the monotonic clock for waits.
# -Wno-psabi: GCC notes on ARM that GCC 7.1 changed how some C++ arguments
# are passed; everything here and in Debian armhf is built after that change.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

set(ZARN_ARMHF_SOAPYSDR_PREFIX "/var/cache/zarn-armhf/soapysdr-dev"
    CACHE PATH "Unpacked libsoapysdr-dev:armhf (scripts/armhf-soapysdr-prefix.sh)")
if(NOT EXISTS "${ZARN_ARMHF_SOAPYSDR_PREFIX}/usr/share/cmake/SoapySDR/SoapySDRConfig.cmake")
  message(FATAL_ERROR "SoapySDR for armhf not found in ${ZARN_ARMHF_SOAPYSDR_PREFIX}: "
                      "run scripts/armhf-soapysdr-prefix.sh")
endif()
set(SoapySDR_DIR "${ZARN_ARMHF_SOAPYSDR_PREFIX}/usr/share/cmake/SoapySDR" CACHE PATH "")

# Look for libraries and headers in the multiarch directories of the target
# (and the private SoapySDR prefix), for programs on the build machine.
set(CMAKE_FIND_ROOT_PATH "${ZARN_ARMHF_SOAPYSDR_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must read the armhf .pc files only (else it hands out the
# x86-64 FFTW, for one).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
