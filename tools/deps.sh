#!/usr/bin/env bash
# Installs what ROTOKAM needs to build, run and be tested on Debian 12 or 13:
# the compiler and CMake, Qt 6, GoogleTest, the Liberation fonts (metric
# twins of the fonts the window layout was drawn with), Xvfb and xdotool for
# the end-to-end tests, and the pl_PL.UTF-8 locale (a decimal comma) that
# one test runs under; for the .deb, scdoc (the manual pages), file (which
# CPack's dependency search needs), lintian and appstream (appstreamcli),
# which check the package; libSM and libICE for the end-to-end tests' own
# X session manager; xcb and its test extension for the benchmark's mouse
# and its pings; Qt's Wayland plugin, and sway (a compositor that runs
# headless) with grim (its screenshots) for the Wayland test; libacl and
# libattr, whose copy functions carry a settings file's access list and
# extended attributes over to the file that replaces it; a D-Bus session
# daemon, the accessibility bus and its Python client, through which the
# end-to-end tests read the buttons as a screen reader does; GNU gettext,
# whose msgfmt makes the Polish message catalogue.
# With --proof, also the compiler of the sanitizer build and the fuzzers:
# the release's clang, the sanitizer and libFuzzer runtimes of that clang's
# version, and llvm's symbolizer of the same version, which names the
# functions in a sanitizer report (clang 14 on Debian 12, 19 on 13).
# With --drivers, also what the driver test (tools/driver-test.sh) boots and
# runs in its virtual machine: QEMU, the release's kernel, busybox for the
# guest's first steps, and udev and a D-Bus daemon for the guest's desktop.
# A kernel is a large download: ./test.sh does not ask for it.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgtest-dev
  fonts-liberation2
  xvfb xauth xdotool x11-apps imagemagick
  python3 python3-xlib locales
  desktop-file-utils libglib2.0-bin
  libsm-dev libice-dev libxcb1-dev libxcb-xtest0-dev
  libacl1-dev libattr1-dev
  scdoc file lintian appstream
  qt6-wayland sway grim
  dbus-daemon at-spi2-core python3-pyatspi
  gdb
  gettext
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

updated=no
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  if [ "$updated" = no ]; then
    as_root apt-get update -qq
    updated=yes
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

proof=no
for option in "$@"; do
  case $option in
    --proof) proof=yes; packages+=(clang) ;;
    --drivers) packages+=(qemu-system-x86 linux-image-amd64 busybox-static udev strace) ;;
    *) echo "deps.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
install_missing "${packages[@]}"

if [ "$proof" = yes ]; then
  # The runtimes and the symbolizer carry clang's major version in their
  # names: take it from the clang that the release installed.
  version="$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\)\..*/\1/p' | head -n 1)"
  [ -n "$version" ] || { echo "deps.sh: cannot tell clang's version" >&2; exit 1; }
  install_missing "libclang-rt-$version-dev" "llvm-$version"
fi

if ! locale -a 2>/dev/null | grep -qi '^pl_PL\.utf-\?8$'; then
  echo "Generating the pl_PL.UTF-8 locale"
  as_root sed -i 's/^# *\(pl_PL.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^pl_PL.UTF-8 UTF-8' /etc/locale.gen || echo 'pl_PL.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
fi
