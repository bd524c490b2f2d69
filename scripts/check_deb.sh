#!/usr/bin/env bash
# Manual check, outside the test suite: installs the Debian package into a fresh minimal
# Debian 12 (debootstrap) with apt and runs vlmview there; then, in the same fresh system,
# runs the README's two commands in a plain clone of this repository's HEAD, as a new
# user would. Needs root and a reachable mirror (and the npm registry for the browser test).
#
# usage: scripts/check_deb.sh [PACKAGE.deb]
#   PACKAGE.deb  default: made with cpack -G DEB in build/ (or $VLM_BUILD_DIR)
#   VLM_SKIP_COMMANDS=1  only the package check
#   VLM_DEBIAN_MIRROR  mirror for debootstrap (default http://deb.debian.org/debian)
#   VLM_CHROOT         folder for the new system (default /tmp/deb12; must not exist)
#   VLM_KEEP_CHROOT=1  keep the new system afterwards
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "check_deb.sh: debootstrap and chroot need root" >&2
  exit 2
fi
build="${VLM_BUILD_DIR:-build}"
mirror="${VLM_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
root="${VLM_CHROOT:-/tmp/deb12}"
sample="tests/data/byte.tif"

deb="${1:-}"
if [ -z "$deb" ]; then
  (cd "$build" && cpack -G DEB > /dev/null)
  deb=$(ls -t "$build"/vlmgdal_*.deb | head -n 1)
fi
deb="$(realpath "$deb")"
if [ -e "$root" ]; then
  echo "check_deb.sh: $root exists; remove it or set VLM_CHROOT" >&2
  exit 2
fi
if ! command -v debootstrap > /dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap > /dev/null
fi

cleanup() {
  for m in dev/shm dev/pts dev proc; do
    mountpoint -q "$root/$m" && umount "$root/$m"
  done
  if [ "${VLM_KEEP_CHROOT:-0}" != 1 ] && [ -d "$root" ]; then
    # One file system only: nothing mounted inside is followed.
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT

echo "== debootstrap --variant=minbase bookworm $root $mirror"
start=$(date +%s)
debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.debootstrap.log" 2>&1 ||
  { tail -n 20 "$root.debootstrap.log"; rm -f "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
echo "   $(( $(date +%s) - start ))s, $(du -sh "$root" | cut -f1)"

# vlmview finds its plug-in through /proc/self/exe.
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
cp "$sample" "$root/tmp/byte.tif"
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }

echo "== apt-get install ./$(basename "$deb") ($(stat -c %s "$deb") bytes)"
echo "   Depends: $(dpkg-deb -f "$deb" Depends)"
before=$(in_root dpkg-query -W -f='${Package}\n' | wc -l)
start=$(date +%s)
in_root apt-get update -qq
in_root apt-get install -y -qq "/tmp/$(basename "$deb")" > "$root/tmp/apt.log" 2>&1 ||
  { tail -n 30 "$root/tmp/apt.log"; exit 1; }
after=$(in_root dpkg-query -W -f='${Package}\n' | wc -l)
echo "   $(( $(date +%s) - start ))s (apt-get update included), $(( after - before )) packages added"
in_root dpkg-query -W -f='   ${Package} ${Version}\n' vlmgdal libgdal32

echo "== vlmview filters"
in_root vlmview filters > "$root/tmp/filters.out"
echo "   $(wc -l < "$root/tmp/filters.out") lines; the pair counts:"
grep -F "pairs," "$root/tmp/filters.out" | sed 's/^/ /'
echo "== vlmview info /tmp/byte.tif"
in_root vlmview info /tmp/byte.tif | sed 's/^/   /'
echo "check_deb.sh: the package installs and runs on a fresh Debian 12"
[ "${VLM_SKIP_COMMANDS:-0}" = 1 ] && exit 0

# The README's two commands in a plain clone, nothing beside it. The browser
# test's chromium wants /dev and a shared-memory folder.
mount --bind /dev "$root/dev"
mount -t devpts devpts "$root/dev/pts"
mount -t tmpfs tmpfs "$root/dev/shm"
git clone -q --no-hardlinks "$PWD" "$root/root/vlmgdal"
# The new root reaches the network through this machine, so it trusts the
# certificates this machine trusts (a network that inspects TLS has its own).
ca_env=()
if [ -s /etc/ssl/certs/ca-certificates.crt ]; then
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/host-ca-certificates.crt"
  ca_env=(NODE_EXTRA_CA_CERTS=/etc/host-ca-certificates.crt)
fi
in_clone() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 HOME=/root "${ca_env[@]}" \
               PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
               bash -c "cd /root/vlmgdal && $1"; }
for command in "bash scripts/demo.sh" "bash scripts/test.sh"; do
  echo "== $command (in a plain clone at /root/vlmgdal)"
  start=$(date +%s)
  in_clone "$command" > "$root/tmp/command.log" 2>&1 ||
    { tail -n 40 "$root/tmp/command.log"; echo "check_deb.sh: $command failed"; exit 1; }
  echo "   $(( $(date +%s) - start ))s"
  tail -n 3 "$root/tmp/command.log" | sed 's/^/   /'
done
ls -l "$root/root/vlmgdal/build/demo/whole.png" "$root/root/vlmgdal/build/demo/region.png" |
  sed 's/^/   /'
echo "check_deb.sh: the README's two commands pass in a plain clone on a fresh Debian 12"
