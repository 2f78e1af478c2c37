#!/usr/bin/env bash
# Builds the Debian packages for this machine and for the unit (armhf) and
# checks them:
#  - lintian on both architectures' packages (any error or warning fails);
#  - the native packages installed into a throw-away root (dpkg --root): the
#    installed programs print their version and help, zarn_config_parse reads
#    the root's /etc/vela/cpe.conf and the self-test runs with the installed
#    default configurations against the installed simulated radio (the
#    simulated unit's launcher overlays the root's /etc on /etc);
#  - each package's file list is the one README.md gives;
#  - reinstalling the same version keeps an edited configuration file, and
#    purging leaves no file behind;
#  - dkms builds the driver package against the installed kernel headers;
#  - no file of a package (debug symbols aside) names a build directory;
#  - every ELF file of the armhf packages is 32-bit ARM (hard-float) and each
#    of their dependencies is offered by the archive for armhf.
# Run as root (mount namespaces for the launcher). Packages go to OUTDIR
# (default build-packages/).
#
#   scripts/package-check.sh [--no-build] [OUTDIR]
#
# --no-build checks the packages already in OUTDIR/<arch>/.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=1
if [ "${1:-}" = --no-build ]; then
    build=0
    shift
fi
out="${1:-$repo/build-packages}"
native=$(dpkg --print-architecture)
cross=armhf

fail() { echo "package-check: FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

if [ "$build" = 1 ]; then
    rm -rf "$out"
    mkdir -p "$out"
    for arch in "$native" "$cross"; do
        step "building $arch packages"
        bash "$repo/scripts/build-packages.sh" -a "$arch" -o "$out/$arch" >"$out/build-$arch.log" 2>&1 ||
            { tail -50 "$out/build-$arch.log"; fail "$arch package build"; }
    done
fi

version=$(dpkg-deb -f "$out/$native"/zarn-tools_*.deb Version)
deb() { echo "$out/$1/$2_${version}_$3.deb"; }

step "lintian"
for arch in "$native" "$cross"; do
    lintian --tag-display-limit 0 "$out/$arch"/*.changes >"$out/lintian-$arch.txt" 2>&1 || true
    if grep -E '^[EW]: ' "$out/lintian-$arch.txt"; then
        fail "lintian tags on the $arch packages"
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-pkgcheck.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# Dependencies are this machine's libraries, which the programs use from
# the root; the root's dpkg database only records the project's packages.
rdpkg() { dpkg --root="$root" --force-depends --force-not-root "$@"; }

# The driver package's maintainer scripts run dkms, which the throw-away root
# does not have: it is unpacked beside it instead, and built below.
dkmsroot=$work/dkms-package
dpkg-deb -x "$(deb "$native" zarn-pl-eth-dkms all)" "$dkmsroot"
files_of() {
    case $1 in
    zarn-pl-eth-dkms)
        (cd "$dkmsroot" && find . ! -type d | sed 's/^\.//') ;;
    *)
        rdpkg -L "$1" | while read -r f; do
            [ -d "$root$f" ] && [ ! -L "$root$f" ] || echo "$f"
        done ;;
    esac
}

step "installing into $root"
rdpkg -i "$(deb "$native" zarn-tools "$native")" "$(deb "$native" zarn-simulated-unit "$native")" \
    >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "dpkg --root -i"; }

step "file lists against README.md"
for pkg in zarn-tools zarn-simulated-unit zarn-pl-eth-dkms; do
    # README.md lists each package's files in a block that starts with a
    # "files of <package>" line.
    awk -v p="files of $pkg" '
        index($0, p) { on = 1; next }
        on && /^```/ { if (fence++) exit; next }
        on && fence { print }' "$repo/README.md" |
        sed "s/<version>/$version/g; s/<multiarch>/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/g" |
        sort >"$work/readme-$pkg.txt"
    files_of "$pkg" | grep -v '^/usr/share/doc/' | sort >"$work/pkg-$pkg.txt"
    [ -s "$work/readme-$pkg.txt" ] || fail "README.md lists no files of $pkg"
    diff -u "$work/readme-$pkg.txt" "$work/pkg-$pkg.txt" || fail "$pkg installs other files than README.md says"
done

bin=$root/usr/bin
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
launcher=$bin/zarn_unit_run
fakebus=$root/usr/lib/$multiarch/zarn/libzarn_fakebus.so

step "installed programs: -V and -h"
"$bin/zarn_rf_bist" -V >"$work/v.out" 2>"$work/v.err" || fail "zarn_rf_bist -V exit status $?"
grep -qx "$bin/zarn_rf_bist r$version" "$work/v.err" || { cat "$work/v.err"; fail "zarn_rf_bist -V does not print r$version"; }
for prog in zarn_rf_bist zarn_bb_check zarn_tool zarn_gps zarn_sim; do
    # The GPS tool opens its SPI bus before reading options: the simulated
    # unit's fake bus stands in for it.
    status=0
    LD_PRELOAD="$fakebus" "$bin/$prog" -h >"$work/h.out" 2>/dev/null || status=$?
    [ "$status" -eq 0 ] || fail "$prog -h exit status $status"
    grep -qx "usage: $bin/$prog \[options\]" "$work/h.out" || { cat "$work/h.out"; fail "$prog -h prints no usage line"; }
    grep -qx '    -V, --version         : show version info' "$work/h.out" || fail "$prog -h lacks the -V line"
done

step "zarn_config_parse reads /etc/vela/cpe.conf"
mkdir -p "$root/etc/vela"
printf '{"radio": {"name": "unit 7"}}\n' >"$root/etc/vela/cpe.conf"
got=$("$launcher" "$root" "$bin/zarn_config_parse" radio:name) || fail "zarn_config_parse exit status $?"
[ "$got" = "unit 7" ] || fail "zarn_config_parse printed '$got'"
rm -r "$root/etc/vela"

step "self-test with the installed configurations on the installed simulated radio"
mkdir -p "$work/soapy-root"
selftest() {
    local expect=$1 status=0
    shift
    SOAPY_SDR_PLUGIN_PATH="$root/usr/lib/$multiarch/SoapySDR/modules0.8" SOAPY_SDR_ROOT="$work/soapy-root" \
        "$launcher" "$root" "$@" >"$work/selftest.log" 2>&1 || status=$?
    if [ "$status" -ne "$expect" ]; then
        cat "$work/selftest.log"
        fail "$* (${VELA_SIM_FAULTS:-healthy}): exit status $status, expected $expect"
    fi
}
selftest 0 "$bin/zarn_rf_bist" -q -l internal -o "$work/results.json"
[ -s "$work/results.json" ] || fail "zarn_rf_bist wrote no results file"
selftest 0 "$bin/zarn_rf_bist" -q -a -l internal
selftest 0 "$bin/zarn_bb_check" -q
# A faulty radio fails: the verdict comes from the installed limits.
VELA_SIM_FAULTS=excess=8 selftest 2 "$bin/zarn_rf_bist" -q -l internal

step "dkms build against the installed kernel headers"
kver=$(basename "$(dirname "$(ls -d /lib/modules/*/build | sort -V | tail -1)")")
dkmstree=$work/dkms
# dkms signs what it builds, with a key it makes on first use: keep that key
# in the scratch directory rather than in the machine's /var/lib/dkms.
export mok_signing_key=$work/mok.key mok_certificate=$work/mok.pub
mkdir -p "$dkmstree"
src=$dkmsroot/usr/src
dkms add -m zarn-pl-eth -v "$version" --sourcetree "$src" --dkmstree "$dkmstree" >"$work/dkms.log" 2>&1 &&
dkms build -m zarn-pl-eth -v "$version" -k "$kver" --sourcetree "$src" --dkmstree "$dkmstree" >>"$work/dkms.log" 2>&1 ||
    { cat "$work/dkms.log"; cat "$dkmstree"/zarn-pl-eth/"$version"/build/make.log 2>/dev/null; fail "dkms build for $kver"; }
find "$dkmstree" -name zarn_pl_eth.ko | grep -q . || fail "dkms built no zarn_pl_eth.ko"

step "reinstalling the same version keeps an edited configuration file"
echo ' ' >>"$root/etc/bist_config.json"
cp "$root/etc/bist_config.json" "$work/edited.json"
rdpkg -i "$(deb "$native" zarn-tools "$native")" >"$work/reinstall.log" 2>&1 </dev/null ||
    { cat "$work/reinstall.log"; fail "reinstall"; }
cmp -s "$root/etc/bist_config.json" "$work/edited.json" || fail "reinstall replaced the edited /etc/bist_config.json"

step "purging leaves no file behind"
rdpkg --purge zarn-tools zarn-simulated-unit >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "purge"; }
left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
[ -z "$left" ] || { echo "$left"; fail "files left after purge"; }

step "$cross packages: ELF architecture and dependencies"
for pkg in "$out/$cross"/*.deb; do
    x=$work/x/$(basename "$pkg")
    mkdir -p "$x"
    dpkg-deb -x "$pkg" "$x"
    while IFS= read -r -d '' f; do
        head -c 4 "$f" | grep -q $'^\x7fELF' || continue
        hdr=$(readelf -h "$f" 2>/dev/null)
        grep -q 'Class:.*ELF32' <<<"$hdr" && grep -q 'Machine:.*ARM' <<<"$hdr" &&
            grep -q 'Flags:.*hard-float' <<<"$hdr" || fail "$(basename "$pkg"): ${f#"$x"} is not 32-bit hard-float ARM"
    done < <(find "$x" -type f -print0)
    deps=$(dpkg-deb -f "$pkg" Depends)
    [ -n "$deps" ] || continue
    # Every dependency needs one alternative the archive offers for armhf
    # in a version that satisfies it.
    while IFS= read -r alts; do
        ok=0
        while IFS= read -r alt; do
            alt=$(sed 's/^ *//; s/ *$//' <<<"$alt")
            name=${alt%% *}
            # One of this build's own packages (the debug symbols' parent).
            if compgen -G "$out/$cross/${name}_${version}_*.deb" >/dev/null; then ok=1; break; fi
            rel=$(sed -n 's/.*(\(..\?\) *\([^)]*\)).*/\1 \2/p' <<<"$alt")
            cand=$(apt-cache policy "$name:$cross" 2>/dev/null | sed -n 's/^ *Candidate: //p')
            if [ -z "$cand" ] || [ "$cand" = "(none)" ]; then
                # Architecture-independent packages serve every architecture.
                [ "$(apt-cache show "$name" 2>/dev/null | sed -n 's/^Architecture: //p' | head -1)" = all ] &&
                    cand=$(apt-cache policy "$name" 2>/dev/null | sed -n 's/^ *Candidate: //p')
            fi
            [ -n "$cand" ] && [ "$cand" != "(none)" ] || continue
            if [ -z "$rel" ] || dpkg --compare-versions "$cand" "${rel%% *}" "${rel#* }"; then ok=1; break; fi
        done < <(tr '|' '\n' <<<"$alts")
        [ "$ok" = 1 ] || fail "$(basename "$pkg"): no armhf package satisfies '$alts'"
    done < <(tr ',' '\n' <<<"$deps")
done
[ -f "$(deb "$cross" zarn-tools "$cross")" ] || fail "no armhf zarn-tools package"
[ ! -e "$(deb "$cross" zarn-simulated-unit "$cross")" ] || fail "the simulated unit was built for the unit"

step "no build paths in the packages"
for arch in "$native" "$cross"; do
    for pkg in "$out/$arch"/*.deb; do
        case $pkg in *-dbgsym_*) continue ;; esac
        x=$work/paths/$(basename "$pkg")
        mkdir -p "$x"
        dpkg-deb -x "$pkg" "$x"
        if grep -rlaF -e /var/tmp/zarn-pkg- -e "$repo/" "$x"; then
            fail "$(basename "$pkg") holds build paths"
        fi
    done
done

step "packages"
for arch in "$native" "$cross"; do
    for pkg in "$out/$arch"/*.deb; do
        printf '%-48s %8s bytes, %6s KiB installed\n' "$(basename "$pkg")" "$(stat -c %s "$pkg")" \
            "$(dpkg-deb -f "$pkg" Installed-Size)"
    done
done
echo "package-check: all checks passed"
