#!/usr/bin/env bash
# Installs the Debian package of a build into a clean Debian 12 root and starts
# it there: `apt install ./kelvo_*.deb` must pull in every library the program
# needs, `kelvo --version` must run and `kelvo bridge` must answer `get_state`.
# The root comes from debootstrap and the Debian mirror (some hundreds of MB),
# so this is no part of the tests. Needs root (debootstrap, chroot, mounting
# /proc); installs debootstrap when it is missing.
#
#   bench/package/clean_install.sh [BUILD_DIR] [ROOT_DIR]
#
# BUILD_DIR (default build) must hold a finished build; its package is made
# with cpack. ROOT_DIR (default a new temporary folder, removed at the end) is
# made with debootstrap unless it already holds a Debian 12 root that nothing
# was installed into, as a root made in advance to save the download.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
root="${2:-}"
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
[ "$(id -u)" = 0 ] || { echo "clean_install: run as root (debootstrap and chroot need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y debootstrap

fresh_root=0
if [ -z "$root" ]; then
  root="$(mktemp -d "${TMPDIR:-/var/tmp}/kelvo-bookworm.XXXXXX")"
  fresh_root=1
fi
cleanup() {
  mountpoint -q "$root/proc" && umount "$root/proc"
  if [ "$fresh_root" = 1 ]; then rm -rf "$root"; fi
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build"/kelvo_*.deb | head -1)"
echo "package: $deb ($(du -h "$deb" | cut -f1))"
dpkg-deb -f "$deb" Depends

if [ ! -f "$root/etc/debian_version" ]; then
  debootstrap --variant=minbase bookworm "$root" "$mirror"
fi
echo "root: Debian $(cat "$root/etc/debian_version")"
cp "$deb" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

in_root apt-get update -q
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")"
echo "--- kelvo --version"
in_root kelvo --version
echo "--- get_state through kelvo bridge"
reply="$(echo '{"id":1,"cmd":"get_state"}' | in_root timeout 60 kelvo bridge | grep '"id":1' | head -1)"
echo "$reply"
case "$reply" in
  *'"ok":true'*) echo "clean install: ok" ;;
  *) echo "clean install: the bridge did not answer get_state" >&2; exit 1 ;;
esac
