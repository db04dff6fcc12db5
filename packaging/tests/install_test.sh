#!/usr/bin/env bash
# `cmake --install` into a scratch prefix whose path needs quoting: the
# files laid out, the desktop entry valid and starting the launcher through
# a desktop's own parser, and the launcher giving ROTOKAM the user's folder.
# The installed rotokam is replaced by a stand-in that records where and how
# it was started.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
. "$(dirname "$0")/keep_manifest.sh"
keep_install_manifest "$build" "$tmp"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# (A "%" would be written "%%", as desktop entries want, but GLib's launcher
# does not find such a program: no percent sign here.)
prefix="$tmp/opt/photo \"studio\" \$HOME \`x\`"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The layout, exactly.
expected="bin/rotokam
bin/rotokam-launch
bin/rotokam-ports
bin/rotokam-sim
share/applications/com.example.Rotokam.desktop
share/doc/rotokam/README.md
share/doc/rotokam/changelog.gz
share/doc/rotokam/copyright
share/doc/rotokam/examples/99-rotokam.rules
share/doc/rotokam/pomoc.txt
share/icons/hicolor/128x128/apps/com.example.Rotokam.png
share/icons/hicolor/16x16/apps/com.example.Rotokam.png
share/icons/hicolor/22x22/apps/com.example.Rotokam.png
share/icons/hicolor/24x24/apps/com.example.Rotokam.png
share/icons/hicolor/256x256/apps/com.example.Rotokam.png
share/icons/hicolor/32x32/apps/com.example.Rotokam.png
share/icons/hicolor/48x48/apps/com.example.Rotokam.png
share/icons/hicolor/64x64/apps/com.example.Rotokam.png
share/locale/pl/LC_MESSAGES/rotokam.mo
share/man/man1/rotokam-launch.1.gz
share/man/man1/rotokam-ports.1.gz
share/man/man1/rotokam-sim.1.gz
share/man/man1/rotokam.1.gz
share/metainfo/com.example.Rotokam.metainfo.xml
share/rotokam/pomoc.txt"
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
# The lintian overrides come with AppStream 1.0 or later (the second
# argument, ON or OFF).
if [ "${2:-OFF}" = ON ]; then
  expected=$(printf '%s\n%s\n' "$expected" share/lintian/overrides/rotokam | LC_ALL=C sort)
fi
if [ "$actual" = "$expected" ]; then pass "layout"; else fail "layout:"; diff <(echo "$expected") <(echo "$actual") || true; fi
for program in rotokam rotokam-sim rotokam-launch rotokam-ports; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done
cmp -s "$prefix/share/rotokam/pomoc.txt" "$source_dir/resources/pomoc.txt" || fail "share/rotokam/pomoc.txt"

# The installed programs find their Polish messages under share/locale: a
# name kept for an adapter that is not plugged in, as rotokam-ports lists it
# on a Polish desktop and elsewhere.
config="$tmp/config"
mkdir -p "$config/rotokam/ports/recorded"
ln -s /dev/serial/by-id/usb-ROTOKAM_Install_Test_0000-if00-port0 "$config/rotokam/ports/recorded/COM1"
for language in "pl_PL.UTF-8|jest przypisany do adaptera /dev/serial/by-id/usb-ROTOKAM_Install_Test_0000-if00-port0, na którym znaleziono obrotnicę" \
                "C.UTF-8|is kept for the adapter /dev/serial/by-id/usb-ROTOKAM_Install_Test_0000-if00-port0, on which it found the turntable"; do
  IFS='|' read -r lang said <<<"$language"
  listed=$(env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$lang" HOME="$tmp" XDG_CONFIG_HOME="$config" \
           "$prefix/bin/rotokam-ports" list | tr -s ' \n' ' ')
  case "$listed" in
    *"$said"*) pass "rotokam-ports list in $lang" ;;
    *) fail "rotokam-ports list in $lang: $listed" ;;
  esac
done

desktop="$prefix/share/applications/com.example.Rotokam.desktop"
if out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then pass "desktop-file-validate"; else fail "desktop-file-validate: $out"; fi

# The stand-in for ROTOKAM: where it runs, and its arguments.
record="$tmp/record"
cat >"$prefix/bin/rotokam" <<'STANDIN'
#!/bin/sh
{ pwd; echo "$#"; } >"$ROTOKAM_RECORD"
STANDIN
export ROTOKAM_RECORD="$record"

home="$tmp/home of a photographer"
mkdir -p "$home"

# Starts through the desktop entry, as a desktop does, and waits for the
# stand-in's record.
rm -f "$record"
HOME="$home" gio launch "$desktop" 2>"$tmp/gio.err" || fail "gio launch: $(cat "$tmp/gio.err")"
for _ in $(seq 50); do [ -s "$record" ] && break; sleep 0.1; done
if [ "$(cat "$record" 2>/dev/null)" = "$home/ROTOKAM
0" ]; then pass "desktop entry starts ROTOKAM in ~/ROTOKAM"; else fail "desktop entry: $(cat "$record" 2>/dev/null)"; fi
cmp -s "$home/ROTOKAM/pomoc.txt" "$source_dir/resources/pomoc.txt" && pass "help copied" || fail "help not copied"

# Launcher cases: HOME, arguments, and the folder ROTOKAM must run in.
launch="$prefix/bin/rotokam-launch"
mkdir -p "$tmp/links" "$tmp/cwd"
ln -s "$launch" "$tmp/links/rk"
odd="$tmp/a b/\$(touch pwned);x/-y"
cases=(
  # what | command | its argument (none when empty) | the folder ROTOKAM runs in
  "the user's help text stays|$launch||$home/ROTOKAM"
  "a folder given, named like an option|$launch|-|$tmp/cwd/-"
  "an odd folder name taken literally|$launch|$odd|$odd"
  "started through a symbolic link|$tmp/links/rk||$home/ROTOKAM"
)
echo "the user's own help" >"$home/ROTOKAM/pomoc.txt"
for c in "${cases[@]}"; do
  IFS='|' read -r name command argument folder <<<"$c"
  args=()
  [ -z "$argument" ] || args=("$argument")
  rm -f "$record"
  (cd "$tmp/cwd" && HOME="$home" "$command" "${args[@]}") || { fail "$name: exit $?"; continue; }
  got=$(cat "$record" 2>/dev/null || true)
  if [ "$got" = "$folder
0" ]; then pass "$name"; else fail "$name: ran in '$got', wanted '$folder'"; fi
  [ -f "$folder/pomoc.txt" ] || fail "$name: no help text in the folder"
done
[ "$(cat "$home/ROTOKAM/pomoc.txt")" = "the user's own help" ] || fail "the user's own help text was replaced"
[ ! -e "$tmp/cwd/pwned" ] && [ ! -e "$tmp/a b/pwned" ] || fail "a folder name was run as a command"

if (unset HOME; "$launch") 2>"$tmp/err"; then fail "no HOME: started"; else
  grep -q "HOME is not set" "$tmp/err" && pass "no HOME: refused" || fail "no HOME: $(cat "$tmp/err")"
fi

echo "$failures failed"
[ "$failures" -eq 0 ]
