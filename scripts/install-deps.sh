#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
    # build
    build-essential cmake pkg-config git ccache
    # product libraries
    libsoapysdr-dev soapysdr-tools nlohmann-json3-dev libzmq3-dev cppzmq-dev libi2c-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev googletest libbenchmark-dev libfftw3-dev
    clang libclang-rt-14-dev curl wrk hyperfine valgrind procps iproute2 time python3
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

# The armhf packages above need the architecture known to dpkg.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    apt-get -o DPkg::Lock::Timeout=900 update -qq
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
    # Another apt run (a second checkout's set-up) may hold the lock: wait.
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
