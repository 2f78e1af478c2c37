#!/usr/bin/env bash
# Lets the kernel start armhf programs through the user-mode emulator
# (qemu-user-static), from anywhere: a test, the namespace launcher, a shell
# script. The handler is registered with the fix-binary flag (F): the kernel
# opens the emulator once, at registration, so it also runs inside mount
# namespaces and chroots where its path does not exist. Run as root; safe to
# run again: an existing handler with that flag is kept.
set -euo pipefail

dir=/proc/sys/fs/binfmt_misc
name=qemu-arm
conf=/usr/lib/binfmt.d/$name.conf

if ! mountpoint -q "$dir"; then
    mount -t binfmt_misc binfmt_misc "$dir"
fi

if [ -f "$dir/$name" ]; then
    if grep -q '^enabled' "$dir/$name" && grep -q '^flags:.*F' "$dir/$name"; then
        exit 0
    fi
    # Registered without the fix-binary flag (or disabled): register again.
    echo -1 > "$dir/$name"
fi

if [ ! -f "$conf" ]; then
    echo "armhf-binfmt: $conf missing (install qemu-user-static)" >&2
    exit 1
fi
# Debian's own registration line (:name:type:offset:magic:mask:interpreter:flags),
# with the fix-binary flag added when it lacks it.
line=$(grep -v '^#' "$conf" | head -n 1)
flags=${line##*:}
case "$flags" in
    *F*) ;;
    *) line="${line}F" ;;
esac
printf '%s' "$line" > "$dir/register"
echo "armhf-binfmt: $name registered ($(sed -n 's/^flags: //p' "$dir/$name"))"
