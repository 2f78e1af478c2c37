#!/usr/bin/env bash
# Builds the Debian packages of the tree as it is checked out.
#
#   scripts/build-packages.sh [-a armhf] [-o OUTDIR]
#
# The tree is copied to a scratch directory first (dpkg-buildpackage writes
# its results next to the source tree, and its build directories into it);
# the packages land in OUTDIR (default: packages/ in the tree, ignored by git).
# debian/changelog is written from the revision the programs print with -V.
#
# -a armhf cross-builds for the unit. libsoapysdr-dev:armhf cannot be
# installed beside the native libsoapysdr-dev, so scripts/armhf-soapysdr-prefix.sh
# unpacks its files into a private prefix, and the build runs with the
# pkg.zarn.soapysdr-prefix profile: its Build-Depends ask for the installed
# armhf runtime library instead of the development package, and debian/rules
# configures with cmake/toolchains/armhf.cmake, which reads the prefix.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
host_arch=$(dpkg --print-architecture)
out="$repo/packages"
while getopts "a:o:" opt; do
    case $opt in
    a) host_arch=$OPTARG ;;
    o) out=$OPTARG ;;
    *) echo "usage: $0 [-a ARCH] [-o OUTDIR]" >&2; exit 2 ;;
    esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A fresh private scratch directory (mode 0700, a name nobody could take
# first). The compiler flags carry its path in the prefix map that keeps
# build paths out of the binaries; ccache hashes only the map's new side and,
# with the base directory set, paths below it as relative ones, so a previous
# build's objects are still reused. ZARN_PKG_WORK names a directory to use
# instead: it is emptied first and removed at the end, as before.
if [ -n "${ZARN_PKG_WORK:-}" ]; then
    work=$ZARN_PKG_WORK
    rm -rf "$work"
    mkdir -p "$work"
else
    work=$(mktemp -d "/var/tmp/zarn-pkg-$host_arch.XXXXXX")
fi
trap 'rm -rf "$work"' EXIT
export CCACHE_BASEDIR="$work"
if [ -d /usr/lib/ccache ]; then
    export PATH="/usr/lib/ccache:$PATH"
fi

# The revision comes from the checkout's history; the copy has none of its
# own, so git is pointed at the checkout's.
export GIT_DIR
GIT_DIR=$(git -C "$repo" rev-parse --absolute-git-dir)
src="$work/zarn"
mkdir -p "$src"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 tar -c --no-recursion -f - 2>/dev/null) | tar -x -C "$src"
cmake -DSOURCE_DIR="$src" -P "$src/cmake/DebianChangelog.cmake"

args=(-us -uc -b)
if [ "$host_arch" != "$(dpkg --print-architecture)" ]; then
    bash "$repo/scripts/$host_arch-soapysdr-prefix.sh"
    args=(-a "$host_arch" --build-profiles=pkg.zarn.soapysdr-prefix "${args[@]}")
fi

(cd "$src" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage "${args[@]}")
find "$work" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.buildinfo' -o -name '*.changes' \) \
    -exec cp {} "$out"/ \;
