#!/usr/bin/env bash
# Unpacks SoapySDR's development files for armhf into a private prefix that
# the ARM build alone uses (cmake/toolchains/armhf.cmake points there), with
# the armhf SoapySDRUtil (its tests probe the armhf radio module with it).
# libsoapysdr-dev:armhf cannot be installed beside the native libsoapysdr-dev,
# so it is downloaded and unpacked instead; the runtime library it links to
# comes from the installed libsoapysdr0.8:armhf. Safe to run again: nothing is
# done when the prefix already holds the installed runtime's version.
#
#   scripts/armhf-soapysdr-prefix.sh [PREFIX]   (default /var/cache/zarn-armhf/soapysdr-dev)
set -euo pipefail

prefix=${1:-/var/cache/zarn-armhf/soapysdr-dev}
arch_libdir=/usr/lib/arm-linux-gnueabihf

version=$(dpkg-query -W -f='${Version}' libsoapysdr0.8:armhf 2>/dev/null || true)
if [ -z "$version" ]; then
    echo "armhf-soapysdr-prefix: libsoapysdr0.8:armhf is not installed" >&2
    exit 1
fi

stamp=$prefix/.zarn-version
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] &&
   [ -f "$prefix/usr/share/cmake/SoapySDR/SoapySDRConfig.cmake" ]; then
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt's download user must be able to write where the package lands.
chmod 755 "$work"
chown _apt "$work" 2>/dev/null || true
(cd "$work" && apt-get download -qq "libsoapysdr-dev:armhf=$version" \
                                  "soapysdr-tools:armhf=$version")
rm -rf "$prefix.new"
mkdir -p "$prefix.new"
for deb in "$work"/*_armhf.deb; do
    dpkg-deb -x "$deb" "$prefix.new"
done

# The package's CMake target names the library inside the prefix: point it
# at the installed runtime.
for lib in "$arch_libdir"/libSoapySDR.so.*; do
    ln -sf "$lib" "$prefix.new$arch_libdir/$(basename "$lib")"
done
echo "$version" > "$prefix.new/.zarn-version"

rm -rf "$prefix"
mv "$prefix.new" "$prefix"
echo "armhf-soapysdr-prefix: SoapySDR $version for armhf in $prefix"
