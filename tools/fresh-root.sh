#!/usr/bin/env bash
# Runs the README's two commands as a newcomer would: in a fresh clone of the
# committed HEAD, inside a minimal Debian 12 root (debootstrap minbase, with
# only git and make added), as the first commands after the clone. A package
# that the commands need and that tools/bootstrap.sh does not name fails here,
# whatever the host machine has installed.
#
#   tools/fresh-root.sh                  make run </dev/null, then make test
#   tools/fresh-root.sh 'COMMAND' ...    these commands instead, in order
#
# Needs root (debootstrap, chroot, mounts) and a Debian mirror. The bare root
# is built once and cached as a tar in $FRESH_ROOT_CACHE (default
# /var/cache/eeprom-demo-fresh-root), and so are the .deb files apt fetches,
# so later runs download nothing again; FRESH_ROOT_DEB_CACHE=0 turns that
# cache off, to measure a first run. Every mount is undone on the way out,
# whatever happens.
#
# Exit status: that of the first command that fails, 0 when all pass, and
# 125 (with one line saying why) when the check itself cannot run here.
set -uo pipefail

cannot_run() {
  echo "fresh-root: cannot run here: $*" >&2
  exit 125
}

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
commit=$(git -C "$project" rev-parse HEAD 2>/dev/null) || cannot_run "$project is not a git checkout"
[ "$(id -u)" = 0 ] || cannot_run "needs root (debootstrap, chroot, mounts)"
if [ $# -gt 0 ]; then
  commands=("$@")
else
  commands=('make run </dev/null' 'make test')
fi

cache=${FRESH_ROOT_CACHE:-/var/cache/eeprom-demo-fresh-root}
suite=bookworm
base=$cache/$suite-minbase.tar
debs=$cache/debs
mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
[ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
mkdir -p "$cache" "$debs" || cannot_run "cannot create $cache"

if [ ! -f "$base" ]; then
  if ! command -v debootstrap >/dev/null; then
    "$project/tools/bootstrap.sh" fresh >/dev/null 2>&1 || cannot_run "debootstrap is missing and cannot be installed"
  fi
  work=$(mktemp -d "$cache/build.XXXXXX")
  chmod 0755 "$work" # mktemp's 0700 would become the root's own mode
  echo "fresh-root: building a minimal Debian $suite root from $mirror (once; cached in $base)" >&2
  if ! debootstrap --variant=minbase --include=git,make,ca-certificates "$suite" "$work" "$mirror" \
    >"$cache/debootstrap.log" 2>&1; then
    rm -rf "$work"
    cannot_run "debootstrap failed (see $cache/debootstrap.log)"
  fi
  tar -C "$work" -cf "$base.tmp" . && mv "$base.tmp" "$base"
  rm -rf "$work"
fi

root=$(mktemp -d "${FRESH_ROOT_DIR:-/var/tmp}/fresh-root.XXXXXX") || cannot_run "no room for a root"
mounts=()
cleanup() {
  local m i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=${mounts[i]}
    umount -R "$m" 2>/dev/null || umount -R -l "$m" 2>/dev/null
  done
  for m in "${mounts[@]}"; do # never delete through a mount that is still there
    if mountpoint -q "$m"; then
      echo "fresh-root: $m is still mounted; $root left in place" >&2
      return
    fi
  done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_into() { # mount_into TARGET mount-arguments...
  local target=$root/$1
  shift
  mkdir -p "$target"
  mount "$@" "$target" || cannot_run "cannot mount $target"
  mounts+=("$target")
  mount --make-rslave "$target" 2>/dev/null || true
}

tar -C "$root" -xf "$base" || cannot_run "cannot unpack $base"
# A root directory of mode 0700 (mktemp's, or a cache built with it) lets no
# user but root in: package scripts that run as their own user (munge's
# key set-up) then fail with "Permission denied" on /bin/sh.
chmod 0755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
# The host's Debian sources, so that the root installs what the host would.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/" && rm -f "$root/etc/apt/sources.list"
elif [ -f /etc/apt/sources.list ]; then
  cp /etc/apt/sources.list "$root/etc/apt/"
fi
git clone -q "$project" "$root/srv/project" && git -C "$root/srv/project" checkout -q "$commit" ||
  cannot_run "cannot clone $project"

mount_into proc -t proc proc
mount_into sys --rbind /sys
mount_into dev --rbind /dev
if [ "${FRESH_ROOT_DEB_CACHE:-1}" != 0 ]; then
  mount_into var/cache/apt/archives --bind "$debs"
fi

echo "fresh-root: commit $commit in a fresh $suite root at $root" >&2
status=0
for cmd in "${commands[@]}"; do
  log=$root/srv/fresh-root.log
  start=$(date +%s)
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 CI="${CI:-}" bash -c "cd /srv/project && $cmd" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  seconds=$(($(date +%s) - start))
  fetched=$(grep -a -o 'Need to get [0-9.,]* [kMG]*B' "$log" | paste -sd, -)
  echo "fresh-root: '$cmd' exited $status after ${seconds} s${fetched:+ (apt: $fetched)}" >&2
  [ "$status" = 0 ] || break
done
exit "$status"
