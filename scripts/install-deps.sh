#!/usr/bin/env bash
# Installs the Debian packages of one group:
#
#   scripts/install-deps.sh [selftest|all]
#
#   selftest  what scripts/run-selftest.sh needs: the compiler and CMake,
#             SoapySDR and the JSON library (the self-test programs, their
#             report and the simulated radio); the build skips every other
#             part for want of its packages
#   all       (the default) everything the whole build, the tests, the
#             benchmarks and the packages need: scripts/test.sh
#
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

group=${1:-all}
case $group in
selftest | all) ;;
*)
    echo "usage: install-deps.sh [selftest|all]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

selftest_packages=(
    build-essential cmake git python3
    libsoapysdr-dev nlohmann-json3-dev
)

packages=(
    "${selftest_packages[@]}"
    # build
    pkg-config ccache
    # product libraries
    soapysdr-tools libzmq3-dev cppzmq-dev libi2c-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev googletest libbenchmark-dev libfftw3-dev
    clang libclang-rt-14-dev curl wrk hyperfine valgrind procps iproute2 time
    # zarn_tool's metrics endpoint (libmicrohttpd with GnuTLS, its web
    # configuration read with libyaml, bcrypt through libxcrypt), its checks
    # (promtool and a real Prometheus server) and the endpoint benchmark's nginx
    libmicrohttpd-dev libyaml-dev libcrypt-dev openssl prometheus nginx-light
    # the programs under a clock past 2038 (libfaketime, preloaded into the
    # emulated armhf programs too)
    faketime libfaketime:armhf
    # the report page in a real browser
    chromium
    # kernel module: native type-check and the ARMv7 cross build
    linux-headers-amd64 sparse gcc-arm-linux-gnueabihf flex bison bc libssl-dev libelf-dev
    linux-source-6.1 kmod xz-utils
    # the unit's architecture: cross build and the test suite under emulation
    g++-arm-linux-gnueabihf qemu-user-static
    libsoapysdr0.8:armhf libzmq3-dev:armhf cppzmq-dev:armhf libi2c-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf libfftw3-dev:armhf libbenchmark-dev:armhf
    libmicrohttpd-dev:armhf libyaml-dev:armhf libcrypt-dev:armhf
    # kernel module in two emulated ARM units (scripts/qemu-units.sh)
    qemu-system-arm device-tree-compiler cpio
    # Debian packages: native and armhf builds, checks
    debhelper dh-dkms dkms dpkg-dev fakeroot lintian binutils
)

if [ "$group" = selftest ]; then
    packages=("${selftest_packages[@]}")
fi

# The armhf packages above need the architecture known to dpkg.
if [ "$group" = all ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    apt-get -o DPkg::Lock::Timeout=900 update -qq
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Another apt run (a second checkout's set-up) may hold the lock: wait.
apt_install() {
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$@"
}

if [ "${#missing[@]}" -gt 0 ]; then
    # The package lists the machine has are tried first: refreshing them
    # costs more than the self-test's few packages. Lists that are missing or
    # stale (a package not found, a download gone) fail before anything is
    # unpacked; they are then refreshed and the install runs again.
    if ! apt_install "${missing[@]}"; then
        echo "install-deps: refreshing the package lists and trying again" >&2
        apt-get -o DPkg::Lock::Timeout=900 update -qq
        apt_install "${missing[@]}"
    fi
fi
