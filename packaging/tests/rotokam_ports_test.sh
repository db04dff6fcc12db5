#!/usr/bin/env bash
# rotokam-ports on a scratch port folder, with fake devices and a fake
# /dev, /dev/serial/by-id and /sys/class/tty: the folder ROTOKAM reads, what
# link makes, the names it refuses, the permission warning, list (with the
# ports other programs hold) and unlink; and, over device trees of the
# cases that matter, the COM names without an entry, which must be those
# the program itself gives (the probe, $2, prints the program's).
set -euo pipefail
probe=$(readlink -f "$2")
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

dev="$tmp/dev with space"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" ROTOKAM_PORTS_DEV="$dev" ROTOKAM_PORTS_BY_ID="$tmp/by-id" \
  ROTOKAM_PORTS_SYS_TTY="$tmp/sys-class-tty" ROTOKAM_PORTS_LOCK_DIR="$tmp/lock"
ports="$XDG_CONFIG_HOME/rotokam/ports"
mkdir -p "$HOME" "$ROTOKAM_PORTS_BY_ID" "$ROTOKAM_PORTS_SYS_TTY" "$ROTOKAM_PORTS_LOCK_DIR" "$dev"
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
# Every device here is named by an entry, so COM6 has none.
listing=$("$tool" list)
check "list: port folder" "$(sed -n 1p <<<"$listing")" "Port folder: $ports"
grep -qxF "COM1  entry -> $ROTOKAM_PORTS_BY_ID/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0  ($dev/ttyUSB0, present)" <<<"$listing" &&
  echo "ok: list: a linked adapter" || fail "list COM1: $listing"
grep -qxF "COM6  no port: no entry, and no port of this computer is left for it" <<<"$listing" &&
  echo "ok: list: no port left" || fail "list COM6: $listing"
grep -qxF "COM7  entry -> $tmp/none  (missing)" <<<"$listing" && echo "ok: list: a missing device" || fail "list COM7: $listing"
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
grep -qxF "COM6  entry -> $pty_dev  (present, in use by process $flock_holder (rk-flockholder))" <<<"$listing" &&
  echo "ok: list: a port held with flock" || fail "list COM6: $listing"
grep -qxF "COM1  entry -> $ROTOKAM_PORTS_BY_ID/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0  ($dev/ttyUSB0, present, in use by process $lock_holder (sleep))" <<<"$listing" &&
  echo "ok: list: a port named by a lock file" || fail "list COM1 with a lock file: $listing"
grep -qxF "COM5  entry -> $dev/ttyUSB1  (present)" <<<"$listing" &&
  echo "ok: list: a stale lock file counts for nothing" || fail "list COM5 with a stale lock: $listing"
kill "$flock_holder" "$lock_holder"
wait "$flock_holder" "$lock_holder" 2>/dev/null || true
grep -qxF "COM1  entry -> $ROTOKAM_PORTS_BY_ID/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0  ($dev/ttyUSB0, present)" <<<"$("$tool" list)" &&
  echo "ok: list: the port is free once its holder has ended" || fail "list COM1 after the holder ended: $("$tool" list)"
"$tool" unlink COM6 >/dev/null
rm -f "$ROTOKAM_PORTS_LOCK_DIR"/LCK..*

# unlink: the name goes back to the computer's ports, of which none is left.
check "unlink says what the name is now" "$("$tool" unlink COM3)" \
  "$ports/COM3 removed: COM3 is now: no port: no entry, and no port of this computer is left for it"
check "unlink removes the link" "$(target COM3)" "(none)"
[ -e "$dev/ttyACM0" ] && echo "ok: unlink leaves the device" || fail "unlink removed the device"
"$tool" unlink COM3 >/dev/null || fail "unlink of a missing entry fails"

# The port folder by the program's rule: a relative XDG_CONFIG_HOME is ignored.
(export XDG_CONFIG_HOME=relative/config; cd "$tmp" && "$tool" link COM1 "$dev/ttyUSB1" >/dev/null)
check "relative XDG_CONFIG_HOME: ~/.config" "$(readlink "$HOME/.config/rotokam/ports/COM1")" "$dev/ttyUSB1"
[ ! -e "$tmp/relative" ] || fail "a relative XDG_CONFIG_HOME was used"

# A device the user cannot read and write is linked, with a warning that
# names the group. As root, the user is nobody; any other user owns the
# device here, which then allows its owner nothing.
chmod 600 "$dev/ttyUSB1"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chmod 755 "$dev"
  mkdir -p "$tmp/nobody"
  chown nobody "$tmp/nobody"
else
  chmod 000 "$dev/ttyUSB1"
fi
out=$(XDG_CONFIG_HOME="$tmp/nobody" "${as_user[@]}" "$tool" link COM2 "$dev/ttyUSB1" 2>&1) || fail "no link without permission: $out"
check "no permission: linked all the same" "$(readlink "$tmp/nobody/rotokam/ports/COM2")" "$dev/ttyUSB1"
group=$(stat -c %G "$dev/ttyUSB1")
grep -qF "you cannot read and write $dev/ttyUSB1 (group $group" <<<"$out" || fail "no permission warning: $out"
# nobody is not in the device's group: told to join it. Another user's
# device is in that user's own group, already active: no such advice.
if [ "$(id -u)" -eq 0 ]; then
  grep -q "usermod -aG $group" <<<"$out" && echo "ok: no permission: warned, join $group" || fail "no advice to join: $out"
else
  grep -q "usermod" <<<"$out" && fail "advice to join an active group: $out" || echo "ok: no permission: warned"
fi

# The names without an entry, over a device tree of each case: rotokam-ports
# gives every COM name the device the program gives it (the probe), and
# says so in the words a user reads.
trees="$tmp/trees"
builtin_port() {  # ttyS$1 with the UART type $2
  touch "$t/dev/ttyS$1"
  mkdir -p "$t/sys/class/tty/ttyS$1"
  echo "$2" >"$t/sys/class/tty/ttyS$1/type"
}
adapter() {  # the device $1 and its stable name $2, if given
  touch "$t/dev/$1"
  if [ -n "${2:-}" ]; then ln -s "../../$1" "$t/dev/serial/by-id/$2"; fi
}
entry() { ln -s "$2" "$t/config/rotokam/ports/$1"; }
ftdi=usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0
prolific=usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0
tree_none() { :; }
tree_laptop() {
  for n in 0 1 2 3; do builtin_port "$n" 0; done
  adapter ttyUSB0 "$ftdi"
}
tree_desktop() {
  builtin_port 0 4
  for n in 1 2 3; do builtin_port "$n" 0; done
  adapter ttyUSB0 "$ftdi"
}
tree_two_adapters() {
  adapter ttyUSB0 "$prolific"
  adapter ttyUSB1 "$ftdi"
}
tree_entry_and_adapter() {
  adapter ttyUSB7
  entry COM1 "$t/dev/ttyUSB7"
  adapter ttyUSB0 "$ftdi"
}
tree_no_stable_names() {
  adapter ttyACM0
  adapter ttyUSB10
  adapter ttyUSB2
  adapter ttyUSB0 "$ftdi"
}
tree_more_than_eight() {
  builtin_port 10 4
  builtin_port 1 4
  builtin_port 0 4
  n=0
  for c in a b c d e f g; do
    adapter "ttyUSB$n" "usb-$c"
    n=$((n + 1))
  done
}
tree_named_by_entries() {
  builtin_port 0 4
  adapter ttyUSB0 usb-a
  adapter ttyUSB1 usb-b
  adapter ttyUSB2 usb-c
  entry COM2 "$t/dev/serial/by-id/usb-a"
  entry COM5 "$t/dev/ttyUSB1"
  entry COM6 "$t/dev/ttyS0"
  entry COM8 "$t/dev/serial/by-id/usb-not-plugged-in"
}
tree_only_what_is_there() {
  ln -s ../../ttyUSB3 "$t/dev/serial/by-id/usb-gone"
  builtin_port 1 4
  rm "$t/dev/ttyS1"
  touch "$t/dev/ttyS2"
  builtin_port 3 4
  adapter ttyUSB0 "$ftdi"
}
# In the tree $t: rotokam-ports list, and its COM lines as the probe prints
# routes ("COMn<tab>KIND<tab>PATH").
in_tree() {
  env XDG_CONFIG_HOME="$t/config" ROTOKAM_PORTS_DEV="$t/dev" ROTOKAM_PORTS_BY_ID="$t/dev/serial/by-id" \
    ROTOKAM_PORTS_SYS_TTY="$t/sys/class/tty" "$@"
}
routes_of_list() {
  while IFS= read -r line; do
    name=${line%%  *}
    case $line in
      COM[1-8]"  entry "*) printf '%s\tentry\t%s\n' "$name" "$t/config/rotokam/ports/$name" ;;
      COM[1-8]"  built-in port "*) rest=${line#*  built-in port } && printf '%s\tbuilt-in\t%s\n' "$name" "${rest%%  (*}" ;;
      COM[1-8]"  adapter "*) rest=${line#*  adapter } && printf '%s\tadapter\t%s\n' "$name" "${rest%%  (*}" ;;
      COM[1-8]"  no port: "*) printf '%s\tnone\t\n' "$name" ;;
      COM*) printf '%s\t(unread: %s)\n' "$name" "$line" ;;
    esac
  done
}
for case_name in none laptop desktop two_adapters entry_and_adapter no_stable_names more_than_eight \
  named_by_entries only_what_is_there; do
  t="$trees/$case_name"
  mkdir -p "$t/dev/serial/by-id" "$t/sys/class/tty" "$t/config/rotokam/ports"
  "tree_$case_name"
  listing=$(in_tree "$tool" list)
  check "the program's names: $case_name" "$(routes_of_list <<<"$listing")" \
    "$(in_tree "$probe" "$t/dev" "$t/dev/serial/by-id" "$t/sys/class/tty")"
  eval "listing_$case_name=\$listing"
done
t="$trees/laptop"
grep -qxF "COM1  adapter $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0, present)" <<<"$listing_laptop" &&
  grep -qxF "COM2  no port: no entry, and no port of this computer is left for it" <<<"$listing_laptop" &&
  grep -qxF "  $t/dev/serial/by-id/$ftdi -> $t/dev/ttyUSB0  [COM1]" <<<"$listing_laptop" &&
  echo "ok: list: the laptop's adapter is COM1" || fail "list, laptop: $listing_laptop"
t="$trees/desktop"
grep -qxF "COM1  built-in port $t/dev/ttyS0  (present)" <<<"$listing_desktop" &&
  grep -qxF "COM2  adapter $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0, present)" <<<"$listing_desktop" &&
  echo "ok: list: the desktop's built-in port is COM1, its adapter COM2" || fail "list, desktop: $listing_desktop"
t="$trees/more_than_eight"
check "list: the ports beyond COM8" "$(sed -n '/^Ports without a COM name/,/^$/p' <<<"$listing_more_than_eight")" \
  "Ports without a COM name (all eight are given):
  adapter $t/dev/serial/by-id/usb-f  ($t/dev/ttyUSB5, present)
  adapter $t/dev/serial/by-id/usb-g  ($t/dev/ttyUSB6, present)"
t="$trees/named_by_entries"
grep -qxF "  $t/dev/serial/by-id/usb-a -> $t/dev/ttyUSB0  [COM2]" <<<"$listing_named_by_entries" &&
  echo "ok: list: an adapter named by an entry has that name only" || fail "list, entries: $listing_named_by_entries"
# The entry goes, and its adapter falls to the first name free.
t="$trees/entry_and_adapter"
check "unlink: the name falls to the computer's ports" "$(in_tree "$tool" unlink COM1)" \
  "$t/config/rotokam/ports/COM1 removed: COM1 is now: adapter $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0, present)"
check "unlink: the program's names" "$(in_tree "$tool" list | routes_of_list)" \
  "$(in_tree "$probe" "$t/dev" "$t/dev/serial/by-id" "$t/sys/class/tty")"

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
