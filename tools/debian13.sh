#!/usr/bin/env bash
# Runs a command in a Debian 13 root, on a fresh clone of this checkout's
# current commit, as root. Without a command it runs what CI runs there:
# the README's test command and the sanitizer build.
#
#   tools/debian13.sh                 ./test.sh, then tools/sanitize.sh
#   tools/debian13.sh ./test.sh       any command, run in the clone
#
# The root is made with debootstrap from the Debian mirror that this
# machine's apt already uses, and kept between runs (in
# $ROTOKAM_DEBIAN13_ROOT, by default /var/cache/rotokam/debian13): the
# packages that the project's scripts install there stay for the next run.
# It is made anew only when it is missing or broken. The clone lies under
# /root in it, a folder that other users may not enter, as a new user's
# first clone on a fresh machine does.
#
# Needs root (or sudo) for debootstrap, chroot and the mounts; the mounts
# live in a mount namespace of the run's own and vanish with it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="${ROTOKAM_DEBIAN13_ROOT:-/var/cache/rotokam/debian13}"
suite=trixie
stamp="$root/.rotokam-root-ready"

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=ROTOKAM_DEBIAN13_ROOT "$0" "$@"
fi

# The mirror: the first Debian archive (not its security archive) that apt
# names, in deb822 sources or in the one-line format.
mirror_of_apt() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { IGNORECASE = 1 }
         /^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\// && $i ~ /\/debian\/?$/) { print $i; exit } }' "$f"
  done
}
mirror="$(mirror_of_apt | head -n 1)"
mirror="${mirror%/}"
[ -n "$mirror" ] || { echo "debian13.sh: apt names no Debian mirror" >&2; exit 1; }

# A root is sound when it was finished, is Debian 13, and its package
# database has nothing half-installed.
root_is_sound() {
  [ -f "$stamp" ] && [ -x "$root/bin/bash" ] &&
    grep -q '^13' "$root/etc/debian_version" 2>/dev/null &&
    [ -z "$(chroot "$root" dpkg --audit 2>&1)" ]
}

make_root() {
  echo "debian13.sh: making a Debian 13 root in $root from $mirror"
  command -v debootstrap >/dev/null || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  }
  rm -rf --one-file-system "$root"
  mkdir -p "$root"
  debootstrap --variant=minbase --include=git,ca-certificates,sudo "$suite" "$root" "$mirror" >"$root.log" 2>&1 || {
    tail -n 30 "$root.log" >&2
    exit 1
  }
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
EOF
  echo rotokam-debian13 >"$root/etc/hostname"
  touch "$stamp"
}

root_is_sound || make_root

# A fresh clone of the current commit, under /root in the Debian 13 root.
clone="$root/root/rotokam"
rm -rf --one-file-system "$clone"
git clone -q --no-local "$here" "$clone"
git -C "$clone" checkout -q "$(git -C "$here" rev-parse HEAD)"

if [ $# -eq 0 ]; then
  set -- bash -c './test.sh && tools/deps.sh --proof && tools/sanitize.sh'
fi

# What the tests need of a running system: /proc, /sys, devices with a
# pseudo-terminal multiplexer of the root's own, shared memory and a
# scratch /tmp. Host name resolution for the package downloads.
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# shellcheck disable=SC2016
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  root="$1"; shift
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mkdir -p "$root/run/lock"
  exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb CI="${CI:-}" bash -c "cd /root/rotokam && exec \"\$@\"" run "$@"
' debian13 "$root" "$@"
