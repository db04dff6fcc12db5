#!/usr/bin/env bash
# The .deb as Debian's tools see it: cpack makes it in a scratch folder,
# lintian checks it against Debian's policy, and the AppStream metadata and
# the desktop entry it installs are validated.
#
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for tool in cpack lintian appstreamcli desktop-file-validate dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (tools/deps.sh installs it)"; exit 1; }
done

tmp=$(mktemp -d)
# cpack installs from the build folder. (CTest runs the other test that
# installs, packaging.install, not at the same time: RESOURCE_LOCK.)
. "$(dirname "$0")/keep_manifest.sh"
keep_install_manifest "$build" "$tmp"

# The package, made in the scratch folder (-B): the build folder's own
# outputs, a .deb made there by hand included, stay as they are.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: cpack made no single .deb: ${debs[*]}"; exit 1; }
deb=${debs[0]}
pass "cpack made $(basename "$deb")"

# lintian with Debian's profile (the default), and:
#   --fail-on error,warning  exits non-zero on any E: or W: tag (by default
#                            only on E:), as a package in Debian must pass;
#   --display-info           shows the I: tags too, in this test's output,
#                            without failing on them (what remains: the help
#                            text in share/rotokam, which is data that
#                            rotokam-launch copies, not documentation;
#                            strip leaving the .comment section);
#   --tag-display-limit 0    shows every instance of a tag.
# Not --pedantic: P: tags are matters of taste that Debian does not ask a
# package to meet (today there are none). The package's one override
# (packaging/lintian-overrides) is the AppStream validator's complaint of
# the missing homepage, which Debian 13's lintian passes on; the validator
# itself is run below, so no other complaint of it hides behind the
# override. lintian says "running with root privileges is not recommended"
# when run as root (CI): it is only unpacking our own package.
if lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1; then
  pass "lintian: no error, no warning"
else
  fail "lintian:"
fi
sed 's/^/  lintian: /' "$tmp/lintian.log"
# The hardening tags are I: tags, but the normal build applies Debian's
# hardening flags (CMakeLists.txt): none of them may come back.
if grep -q 'hardening-' "$tmp/lintian.log"; then fail "lintian: hardening tags"; else pass "lintian: no hardening tag"; fi

# The package's relations, as this release's apt sees them: every package
# it depends on is one that this release has (on Debian 13 the libraries of
# 64-bit time, such as libqt6core6t64, not Debian 12's names); among the
# libraries, those that carry a settings file's access list and attributes
# over (from dpkg-shlibdeps); and it recommends Qt's Wayland plugin.
depends=$(dpkg-deb -f "$deb" Depends)
for name in $(sed 's/([^)]*)//g; s/|/,/g; s/,/ /g' <<<"$depends"); do
  if apt-cache show "$name" >/dev/null 2>&1 || dpkg-query -W "$name" >/dev/null 2>&1; then :; else
    fail "Depends names $name, which this release does not have"
  fi
done
pass "Depends: $depends"
for library in libacl1 libattr1; do
  if grep -qE "(^|, )$library( |,|$)" <<<"$depends"; then pass "Depends: $library"; else fail "Depends lacks $library: $depends"; fi
done
recommends=$(dpkg-deb -f "$deb" Recommends)
if grep -qw 'qt6-wayland' <<<"$recommends"; then pass "Recommends: $recommends"; else fail "Recommends: $recommends"; fi

# What the package installs.
root=$tmp/root
dpkg-deb -x "$deb" "$root"

# The AppStream validator exits non-zero on an error or a warning; the E:
# and W: lines are looked for too. (--no-net: the package names no address
# to check, and CI has no network.)
metainfo=$root/usr/share/metainfo/com.example.Rotokam.metainfo.xml
if [ ! -f "$metainfo" ]; then
  fail "no usr/share/metainfo/com.example.Rotokam.metainfo.xml"
else
  # The project has no public homepage and names none: AppStream 1.0 warns
  # of the missing address (url-homepage-missing), and only that warning is
  # taken as a note. AppStream 0.16 has no such check, nor the tag.
  overrides=()
  if ! appstreamcli --version | grep -q 'version: 0\.'; then
    overrides=(--override=url-homepage-missing=info)
  fi
  if out=$(appstreamcli validate --no-net "${overrides[@]}" "$metainfo" 2>&1) && ! grep -q '^[EW]:' <<<"$out"; then
    pass "appstreamcli validate --no-net ${overrides[*]}"
  else
    fail "appstreamcli validate --no-net ${overrides[*]}:"
  fi
  sed 's/^/  appstreamcli: /' <<<"$out"
fi

desktop=$root/usr/share/applications/com.example.Rotokam.desktop
if out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then
  pass "desktop-file-validate"
else
  fail "desktop-file-validate: $out"
fi
grep -qx 'Exec=/usr/bin/rotokam-launch' "$desktop" || fail "the desktop entry does not start /usr/bin/rotokam-launch"

echo "$failures failed"
[ "$failures" -eq 0 ]
