#!/usr/bin/env bash
# Sets up, builds and runs every test: installs the Debian packages, builds
# the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs the test suite (including the kernel module's real-kernel builds);
# then builds the whole tree for the unit (armhf, plain release build) and
# runs the same suite there under emulation.
# Run as root on Debian 12. Build output goes to build-test/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh all

# A compiler cache shared by every checkout on the machine: a rebuild of the
# same sources (another clone, the packages, the next run) costs little.
if command -v ccache >/dev/null; then
    export CCACHE_DIR=${CCACHE_DIR:-/var/cache/ccache} CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    mkdir -p "$CCACHE_DIR"
    ccache --max-size=8G >/dev/null
fi

build=${ZARN_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)

# The emulated units run on Debian's 6.1, on 4.19 and on both series' debug
# kernels (the first run builds those kernels, then they are cached).
cmake -S . -B "$build" -DZARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZARN_QEMU_DEBUG_KERNEL=ON -DZARN_QEMU_DEBUG_KERNEL_4_19=ON -DZARN_REQUIRE_ALL=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure --timeout 1800 -j "$jobs"

# The unit's architecture: cross build, every test under qemu-user.
bash scripts/armhf-soapysdr-prefix.sh
bash scripts/armhf-binfmt.sh
armhf_build=${ZARN_TEST_ARMHF_BUILD_DIR:-build-test-armhf}
cmake -S . -B "$armhf_build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake \
      -DCMAKE_BUILD_TYPE=Release -DZARN_REQUIRE_ALL=ON
cmake --build "$armhf_build" -j "$jobs"
ctest --test-dir "$armhf_build" --output-on-failure --timeout 1800 -j "$jobs"

# Debian packages for this machine and the unit, installed and checked.
bash scripts/package-check.sh "$build-packages"
