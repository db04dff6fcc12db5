#!/usr/bin/env bash
# rotokam-ports on a scratch port folder, with fake devices and a fake
# /dev/serial/by-id: the folder ROTOKAM reads, what link makes, the names it
# refuses, the permission warning, list (with the ports other programs hold)
# and unlink.
set -euo pipefail
tmp=$(mktemp -d)
holders=()
trap 'kill "${holders[@]}" 2>/dev/null || true; wait; rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
# The tool runs from a copy in the scratch folder: another user (below)
# must reach it, and the checkout may lie in a folder that others may not
# enter, such as root's home.
mkdir "$tmp/bin"
install -m 755 "$1" "$tmp/bin/rotokam-ports"
tool="$tmp/bin/rotokam-ports"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: got '$2', wanted '$3'"; fi; }

export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" ROTOKAM_PORTS_BY_ID="$tmp/by-id" ROTOKAM_PORTS_LOCK_DIR="$tmp/lock"
ports="$XDG_CONFIG_HOME/rotokam/ports"
dev="$tmp/dev with space"
mkdir -p "$HOME" "$ROTOKAM_PORTS_BY_ID" "$ROTOKAM_PORTS_LOCK_DIR" "$dev"
touch "$dev/ttyUSB0" "$dev/ttyUSB1" "$dev/ttyACM0"
ln -s "../dev with space/ttyUSB0" "$ROTOKAM_PORTS_BY_ID/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"
ln -s "$dev/ttyACM0" "$ROTOKAM_PORTS_BY_ID/usb-Example_Board_0001-if00"
odd="$dev/\$(touch pwned);tty\`id\`"
touch "$odd"
target() { readlink "$ports/$1" 2>/dev/null || echo "(none)"; }

# link: what the entry points to, by what was given.
while IFS='|' read -r what name device wanted; do
  "$tool" link "$name" "$device" >/dev/null 2>"$tmp/err" || fail "$what: $(cat "$tmp/err")"
  check "$what" "$(target "$name")" "$wanted"
done <<EOF_CASES
a kernel name becomes the adapter's by-id name|COM1|$dev/ttyUSB0|$ROTOKAM_PORTS_BY_ID/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0
a by-id name stays as given|COM2|$ROTOKAM_PORTS_BY_ID/usb-Example_Board_0001-if00|$ROTOKAM_PORTS_BY_ID/usb-Example_Board_0001-if00
a device with no by-id name stays as given|COM3|$dev/ttyUSB1|$dev/ttyUSB1
a name full of shell characters is taken literally|COM4|$odd|$odd
linking again replaces the entry|COM3|$dev/ttyACM0|$ROTOKAM_PORTS_BY_ID/usb-Example_Board_0001-if00
a device not plugged in yet is linked|COM8|/dev/serial/by-id/usb-not-here|/dev/serial/by-id/usb-not-here
EOF_CASES
[ ! -e pwned ] && [ ! -e "$dev/pwned" ] || fail "a device name was run as a command"
(cd "$dev" && "$tool" link COM5 ttyUSB1 >/dev/null)
check "a relative device name is made absolute" "$(target COM5)" "$dev/ttyUSB1"
"$tool" link COM7 "$tmp/none" >/dev/null 2>"$tmp/err"
grep -q "does not exist" "$tmp/err" && echo "ok: missing device warned" || fail "no warning for a missing device"

# Names other than COM1..COM8 are refused, and nothing is made.
for name in COM0 COM9 com1 COM01 COM10 COM "COM1 " ../COM1 "COM1/x" ""; do
  if "$tool" link "$name" "$dev/ttyUSB0" >/dev/null 2>&1; then fail "'$name' accepted"; fi
done
check "refused names leave no entry" "$(cd "$ports" && ls -A | tr '\n' ' ')" "COM1 COM2 COM3 COM4 COM5 COM7 COM8 "

# An entry that is no link is never replaced or removed.
mkdir "$ports/COM6"
if "$tool" link COM6 "$dev/ttyUSB0" >/dev/null 2>&1; then fail "a folder entry was replaced"; fi
if "$tool" unlink COM6 >/dev/null 2>&1; then fail "a folder entry was removed"; fi
[ -d "$ports/COM6" ] && [ -z "$(ls -A "$ports/COM6")" ] && echo "ok: entries that are no link are left alone" ||
  fail "COM6 folder touched"
rmdir "$ports/COM6"

# list: every COM name with its target, and the adapters with their COM names.
listing=$("$tool" list)
check "list: port folder" "$(sed -n 1p <<<"$listing")" "Port folder: $ports"
grep -qxF "COM1  -> $ROTOKAM_PORTS_BY_ID/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0  ($dev/ttyUSB0, present)" <<<"$listing" &&
  echo "ok: list: a linked adapter" || fail "list COM1: $listing"
grep -qxF "COM6  no entry: built-in port /dev/ttyS5  ($( [ -e /dev/ttyS5 ] && echo present || echo missing))" <<<"$listing" &&
  echo "ok: list: the built-in port" || fail "list COM6: $listing"
grep -qxF "COM7  -> $tmp/none  (missing)" <<<"$listing" && echo "ok: list: a missing device" || fail "list COM7: $listing"
grep -qxF "  $ROTOKAM_PORTS_BY_ID/usb-Example_Board_0001-if00 -> $dev/ttyACM0  [COM2 COM3]" <<<"$listing" &&
  echo "ok: list: an adapter and its COM names" || fail "list by-id: $listing"

# list: a port that another program holds, and which process it is. One
# holds a pseudo-terminal with flock (as ROTOKAM does), the other is named
# by a UUCP lock file (as terminal programs make them); a lock file whose
# process has ended counts for nothing.
python3 - "$tmp/pty-name" <<'EOF_HOLDER' &
import ctypes, fcntl, os, pty, sys, time
ctypes.CDLL(None).prctl(15, b"rk-flockholder", 0, 0, 0)  # PR_SET_NAME
master, slave = pty.openpty()
fcntl.flock(slave, fcntl.LOCK_EX)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(os.ttyname(slave))
os.rename(sys.argv[1] + ".new", sys.argv[1])
time.sleep(600)
EOF_HOLDER
flock_holder=$!
holders+=("$flock_holder")
sleep 600 &
lock_holder=$!
holders+=("$lock_holder")
for _ in $(seq 100); do [ -e "$tmp/pty-name" ] && break; sleep 0.05; done
pty_dev=$(cat "$tmp/pty-name")
printf '%10d\n' "$lock_holder" >"$ROTOKAM_PORTS_LOCK_DIR/LCK..ttyUSB0"
(sleep 0 & echo $! >"$tmp/gone"; wait)
printf '%10d\n' "$(cat "$tmp/gone")" >"$ROTOKAM_PORTS_LOCK_DIR/LCK..ttyUSB1"
"$tool" link COM6 "$pty_dev" >/dev/null
"$tool" link COM5 "$dev/ttyUSB1" >/dev/null
listing=$("$tool" list)
grep -qxF "COM6  -> $pty_dev  (present, in use by process $flock_holder (rk-flockholder))" <<<"$listing" &&
  echo "ok: list: a port held with flock" || fail "list COM6: $listing"
grep -qxF "COM1  -> $ROTOKAM_PORTS_BY_ID/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0  ($dev/ttyUSB0, present, in use by process $lock_holder (sleep))" <<<"$listing" &&
  echo "ok: list: a port named by a lock file" || fail "list COM1 with a lock file: $listing"
grep -qxF "COM5  -> $dev/ttyUSB1  (present)" <<<"$listing" &&
  echo "ok: list: a stale lock file counts for nothing" || fail "list COM5 with a stale lock: $listing"
kill "$flock_holder" "$lock_holder"
wait "$flock_holder" "$lock_holder" 2>/dev/null || true
grep -qxF "COM1  -> $ROTOKAM_PORTS_BY_ID/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0  ($dev/ttyUSB0, present)" <<<"$("$tool" list)" &&
  echo "ok: list: the port is free once its holder has ended" || fail "list COM1 after the holder ended: $("$tool" list)"
"$tool" unlink COM6 >/dev/null
rm -f "$ROTOKAM_PORTS_LOCK_DIR"/LCK..*

# unlink
"$tool" unlink COM3 >/dev/null
check "unlink removes the link" "$(target COM3)" "(none)"
[ -e "$dev/ttyACM0" ] && echo "ok: unlink leaves the device" || fail "unlink removed the device"
"$tool" unlink COM3 >/dev/null || fail "unlink of a missing entry fails"

# The port folder by the program's rule: a relative XDG_CONFIG_HOME is ignored.
(export XDG_CONFIG_HOME=relative/config; cd "$tmp" && "$tool" link COM1 "$dev/ttyUSB1" >/dev/null)
check "relative XDG_CONFIG_HOME: ~/.config" "$(readlink "$HOME/.config/rotokam/ports/COM1")" "$dev/ttyUSB1"
[ ! -e "$tmp/relative" ] || fail "a relative XDG_CONFIG_HOME was used"

# A device the user cannot read and write is linked, with a warning that
# names the group. As root, the user is nobody.
chmod 600 "$dev/ttyUSB1"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chmod 755 "$dev"
  mkdir -p "$tmp/nobody"
  chown nobody "$tmp/nobody"
fi
out=$(XDG_CONFIG_HOME="$tmp/nobody" "${as_user[@]}" "$tool" link COM2 "$dev/ttyUSB1" 2>&1) || fail "no link without permission: $out"
check "no permission: linked all the same" "$(readlink "$tmp/nobody/rotokam/ports/COM2")" "$dev/ttyUSB1"
group=$(stat -c %G "$dev/ttyUSB1")
grep -qF "you cannot read and write $dev/ttyUSB1 (group $group" <<<"$out" && grep -q "usermod -aG $group" <<<"$out" &&
  echo "ok: no permission: warned" || fail "no permission warning: $out"

# Usage mistakes exit 2.
for args in "" "link COM1" "frobnicate" "unlink"; do
  set +e
  # shellcheck disable=SC2086
  "$tool" $args >/dev/null 2>&1
  rc=$?
  set -e
  check "usage: '$args' exits 2" "$rc" 2
done

echo "$failures failed"
[ "$failures" -eq 0 ]
