#!/bin/bash
# The kernel build caches: root's stay root's.  Root runs makefiles and
# tools out of them, so a caller who is not root gets a cache of its own, and
# a cache another user owns or can write to is refused, never used.
# Needs root (to play the other user); skipped otherwise.
set -u
here=$(cd "$(dirname "$0")" && pwd)
env_sh=$(cd "$here/../../../scripts" && pwd)/kernel-env.sh
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
fails=0
expect() { # NAME, then a command that must succeed
	local name=$1
	shift
	if "$@"; then echo "ok - $name"; else echo "FAIL - $name"; fails=$((fails + 1)); fi
}

# Another user's defaults: under its own home, not /var/cache.
mkdir -p "$tmp/home"
chown 65534:65534 "$tmp/home"
got=$(env -i HOME="$tmp/home" PATH="$PATH" setpriv --reuid=65534 --regid=65534 --clear-groups \
	bash -c ". '$env_sh' && echo \"\$kcache \$qcache\"")
expect "a non-root caller's caches are its own (got: $got)" \
	[ "$got" = "$tmp/home/.cache/zarn-kbuild $tmp/home/.cache/zarn-qemu" ]
got=$(env -i HOME=/root PATH="$PATH" bash -c ". '$env_sh' && echo \"\$kcache \$qcache\"")
expect "root's caches are under /var/cache (got: $got)" \
	[ "$got" = "/var/cache/zarn-kbuild /var/cache/zarn-qemu" ]

# own_cache, as root.
. "$env_sh"
expect "a missing cache is created, even under a loose umask" \
	eval '(umask 002 && own_cache "$tmp/new") && [ "$(stat -c %a "$tmp/new")" = 755 ]'
expect "root's own cache is taken" own_cache "$tmp/new"
mkdir "$tmp/theirs"
chown 65534:65534 "$tmp/theirs"
expect "a cache another user owns is refused" eval '! own_cache "$tmp/theirs" 2>/dev/null'
mkdir "$tmp/open"
chmod 777 "$tmp/open"
expect "a cache anyone can write to is refused" eval '! own_cache "$tmp/open" 2>/dev/null'
mkdir "$tmp/group"
chmod 775 "$tmp/group"
expect "a cache its group can write to is refused" eval '! own_cache "$tmp/group" 2>/dev/null'

# The build check as another user neither writes to nor takes over root's
# cache (it stops early: the user has no kernel headers to write).
mkdir -p "$tmp/root-cache"
before=$(stat -c '%u %a' "$tmp/root-cache")
env -i HOME="$tmp/home" PATH="$PATH" ZARN_KBUILD_CACHE="$tmp/root-cache" \
	setpriv --reuid=65534 --regid=65534 --clear-groups \
	bash "$(dirname "$env_sh")/kernel-build-check.sh" --amd64-only >"$tmp/check.log" 2>&1
expect "the build check leaves a cache it does not own alone" \
	[ "$(stat -c '%u %a' "$tmp/root-cache")" = "$before" ]
expect "the build check says why it stops" grep -q "not .*own" "$tmp/check.log"

[ "$fails" = 0 ]
