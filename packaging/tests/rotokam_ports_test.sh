#!/usr/bin/env bash
# rotokam-ports on a scratch port folder and a device tree of the test's own
# (its dev, dev/serial/by-id, dev/serial/by-path and sys/class/tty): the
# folder ROTOKAM reads, what link makes, the names it refuses, the
# permission warning, list (with the ports other programs hold, the
# recorded entries, those an entry has replaced, the kernel's console and
# the name ROTOKAM is set to), unlink, link moving an adapter's recorded
# name, and forget; and, over device trees of the cases that matter and
# under a UTF-8 locale, the COM names without an entry, which must be those
# the program itself gives (the probe prints the program's).
#   rotokam_ports_test.sh TOOL TOOL_FOR_DEVICE_TREES PROBE
# TOOL is the tool as it is installed; TOOL_FOR_DEVICE_TREES the same built
# with the test seam that takes the device tree from ROTOKAM_TEST_DEVICE_TREE
# and the lock folder from ROTOKAM_TEST_LOCK_FOLDER.
set -euo pipefail
probe=$(readlink -f "$3")
tmp=$(mktemp -d)
holders=()
trap 'kill "${holders[@]}" 2>/dev/null || true; wait; rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
# The tools run from copies in the scratch folder: another user (below)
# must reach them, and the checkout may lie in a folder that others may not
# enter, such as root's home.
mkdir "$tmp/bin"
install -m 755 "$1" "$tmp/bin/rotokam-ports"
install -m 755 "$2" "$tmp/bin/rotokam-ports-device-tree-test"
installed="$tmp/bin/rotokam-ports"
tool="$tmp/bin/rotokam-ports-device-tree-test"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: got '$2', wanted '$3'"; fi; }
# A text as one line: what list wraps and indents under a name, joined.
joined() { tr '\n' ' ' <<<"$1" | tr -s ' '; }

# The installed tool answers as the tool built for the tests does.
"$installed" --help | grep -qF "Usage: rotokam-ports list" && echo "ok: the installed tool's help" ||
  fail "the installed tool's help"
"$installed" list >/dev/null && echo "ok: the installed tool lists this computer's ports" ||
  fail "the installed tool's list"

# A device tree: adapters with the links udev makes and their USB devices
# in sysfs, as usb_adapter TREE KERNEL_NAME BY_ID SERIAL SOCKET [VENDOR
# PRODUCT PRODUCT_STRING] makes them (no by-id link or serial number when
# empty; an FT232R unless given), built-in ports, and the console.
tree="$tmp/tree with space"
usb_adapter() {
  local t=$1 kernel=$2 by_id=$3 serial=$4 socket=$5 vendor=${6:-0403} product=${7:-6001} name=${8-FT232R USB UART}
  local usb="$t/sys/devices/usb1/$socket"
  mkdir -p "$t/dev/serial/by-id" "$t/dev/serial/by-path" "$usb/$socket:1.0/$kernel" "$t/sys/class/tty/$kernel"
  touch "$t/dev/$kernel"
  echo "$vendor" >"$usb/idVendor"
  echo "$product" >"$usb/idProduct"
  if [ -n "$name" ]; then echo "$name" >"$usb/product"; fi
  if [ -n "$serial" ]; then echo "$serial" >"$usb/serial"; fi
  ln -s "../../../devices/usb1/$socket/$socket:1.0/$kernel" "$t/sys/class/tty/$kernel/device"
  ln -s "../../$kernel" "$t/dev/serial/by-path/pci-0000:00:14.0-usb-0:${socket#*-}:1.0-port0"
  if [ -n "$by_id" ]; then ln -s "../../$kernel" "$t/dev/serial/by-id/$by_id"; fi
}
builtin_port() {  # TREE N TYPE: ttyS<N> with the UART type TYPE
  touch "$1/dev/ttyS$2"
  mkdir -p "$1/sys/class/tty/ttyS$2"
  echo "$3" >"$1/sys/class/tty/ttyS$2/type"
}
console() { echo Y >"$1/sys/class/tty/$2/console"; }

ftdi=usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0
board=usb-Example_Board_0001-if00
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" ROTOKAM_TEST_DEVICE_TREE="$tree" \
  ROTOKAM_TEST_LOCK_FOLDER="$tmp/lock"
ports="$XDG_CONFIG_HOME/rotokam/ports"
dev="$tree/dev"
by_id="$dev/serial/by-id"
mkdir -p "$HOME/ROTOKAM" "$ROTOKAM_TEST_LOCK_FOLDER" "$dev/serial/by-id" "$dev/serial/by-path" "$tree/sys/class/tty"
# ROTOKAM, started from the menu in ~/ROTOKAM, is set to COM8: list marks
# that name.
printf '8\r\n1\r\n' >"$HOME/ROTOKAM/params.rs"
usb_adapter "$tree" ttyUSB0 "$ftdi" A10K1234 1-1
usb_adapter "$tree" ttyACM0 "$board" 0001 1-2
touch "$dev/ttyUSB1"
odd="$dev/\$(touch pwned);tty\`id\`"
touch "$odd"
target() { readlink "$ports/$1" 2>/dev/null || echo "(none)"; }

# link: what the entry points to, by what was given.
while IFS='|' read -r what name device wanted; do
  "$tool" link "$name" "$device" >/dev/null 2>"$tmp/err" || fail "$what: $(cat "$tmp/err")"
  check "$what" "$(target "$name")" "$wanted"
done <<EOF_CASES
a kernel name becomes the adapter's by-id name|COM1|$dev/ttyUSB0|$by_id/$ftdi
a by-id name stays as given|COM2|$by_id/$board|$by_id/$board
a device with no stable name stays as given|COM3|$dev/ttyUSB1|$dev/ttyUSB1
a name full of shell characters is taken literally|COM4|$odd|$odd
linking again replaces the entry|COM3|$dev/ttyACM0|$by_id/$board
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
# (link makes the recorded folder, whose lock it takes.)
check "refused names leave no entry" "$(cd "$ports" && ls -A | tr '\n' ' ')" "COM1 COM2 COM3 COM4 COM5 COM7 COM8 recorded "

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
grep -qxF "COM1  entry -> $by_id/$ftdi  ($dev/ttyUSB0, present)" <<<"$listing" &&
  echo "ok: list: a linked adapter" || fail "list COM1: $listing"
grep -qxF "COM6  no port: no entry, and no port of this computer is left for it" <<<"$listing" &&
  echo "ok: list: no port left" || fail "list COM6: $listing"
grep -qxF "COM8  entry -> /dev/serial/by-id/usb-not-here  (missing)  <- ROTOKAM is set to this name" <<<"$listing" &&
  echo "ok: list: a missing device, and the name ROTOKAM is set to" || fail "list COM8: $listing"
check "list: ROTOKAM's setting" "$(sed -n 2p <<<"$listing")" "ROTOKAM is set to COM8 (in $HOME/ROTOKAM/params.rs)."
# An entry that leads out of /dev (into a network folder, maybe) is not
# looked at: ROTOKAM would not look there for another name either.
grep -qxF "COM7  entry -> $tmp/none  (not looked at: it leads out of /dev)" <<<"$listing" &&
  echo "ok: list: an entry out of /dev is not looked at" || fail "list COM7: $listing"
grep -qxF "  $by_id/$board  ($dev/ttyACM0)  [COM2 COM3]" <<<"$listing" &&
  echo "ok: list: an adapter and its COM names" || fail "list by-id: $listing"
check "list: the rule is said once" "$(grep -c "^Without an entry, COM1 to COM8" <<<"$listing")" 1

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
printf '%10d\n' "$lock_holder" >"$ROTOKAM_TEST_LOCK_FOLDER/LCK..ttyUSB0"
(sleep 0 & echo $! >"$tmp/gone"; wait)
printf '%10d\n' "$(cat "$tmp/gone")" >"$ROTOKAM_TEST_LOCK_FOLDER/LCK..ttyUSB1"
"$tool" link COM6 "$pty_dev" >/dev/null
"$tool" link COM5 "$dev/ttyUSB1" >/dev/null
listing=$("$tool" list)
grep -qxF "COM6  entry -> $pty_dev  (present, in use by process $flock_holder (rk-flockholder))" <<<"$listing" &&
  echo "ok: list: a port held with flock" || fail "list COM6: $listing"
grep -qxF "COM1  entry -> $by_id/$ftdi  ($dev/ttyUSB0, present, in use by process $lock_holder (sleep))" <<<"$listing" &&
  echo "ok: list: a port named by a lock file" || fail "list COM1 with a lock file: $listing"
grep -qxF "COM5  entry -> $dev/ttyUSB1  (present)" <<<"$listing" &&
  echo "ok: list: a stale lock file counts for nothing" || fail "list COM5 with a stale lock: $listing"
kill "$flock_holder" "$lock_holder"
wait "$flock_holder" "$lock_holder" 2>/dev/null || true
grep -qxF "COM1  entry -> $by_id/$ftdi  ($dev/ttyUSB0, present)" <<<"$("$tool" list)" &&
  echo "ok: list: the port is free once its holder has ended" || fail "list COM1 after the holder ended: $("$tool" list)"
"$tool" unlink COM6 >/dev/null
rm -f "$ROTOKAM_TEST_LOCK_FOLDER"/LCK..*

# unlink: the name goes back to the computer's ports, of which none is left.
check "unlink says what the name is now" "$("$tool" unlink COM3)" \
  "$ports/COM3 removed: COM3 is now: no port: no entry, and no port of this computer is left for it"
check "unlink removes the link" "$(target COM3)" "(none)"
[ -e "$dev/ttyACM0" ] && echo "ok: unlink leaves the device" || fail "unlink removed the device"
"$tool" unlink COM3 >/dev/null || fail "unlink of a missing entry fails"

# A recorded entry (ROTOKAM made it when the name found the turntable):
# list shows it as such, also while its adapter is away; link gives the
# user's entry the name and removes the recorded one; unlink removes it.
mkdir -p "$ports/recorded"
ln -s "$by_id/usb-FTDI_FT232R_USB_UART_A77Q0042-if00-port0" "$ports/recorded/COM6"
listing=$("$tool" list)
grep -qxF "COM6  recorded -> $by_id/usb-FTDI_FT232R_USB_UART_A77Q0042-if00-port0  (missing)" <<<"$listing" &&
  grep -qF " COM6 is kept for the adapter $by_id/usb-FTDI_FT232R_USB_UART_A77Q0042-if00-port0, on which it found the turntable, and that adapter is not plugged in. Plug it back in, or \"rotokam-ports unlink COM6\" frees the name for another adapter." <<<"$(joined "$listing")" &&
  echo "ok: list: a recorded entry whose adapter is away" || fail "list, recorded COM6: $listing"
check "unlink removes a recorded entry" "$("$tool" unlink COM6)" \
  "$ports/recorded/COM6 removed: COM6 is now: no port: no entry, and no port of this computer is left for it"
ln -s "$by_id/$board" "$ports/recorded/COM3"
grep -qxF "COM3  recorded -> $by_id/$board  ($dev/ttyACM0, present)" <<<"$("$tool" list)" &&
  echo "ok: list: a recorded entry" || fail "list, recorded COM3: $("$tool" list)"
"$tool" link COM3 "$dev/ttyUSB1" >/dev/null
check "link: the user's entry takes the name" "$(target COM3)" "$dev/ttyUSB1"
[ ! -L "$ports/recorded/COM3" ] && echo "ok: link removes the recorded entry" || fail "the recorded COM3 stayed"
"$tool" unlink COM3 >/dev/null

# One adapter, one name: linking an adapter kept as COM6 to COM4 moves its
# name, by its kernel name or by its stable name alike.
for given in "$dev/ttyACM0" "$by_id/$board"; do
  ln -s "$by_id/$board" "$ports/recorded/COM6"
  check "link moves the recorded name of $given" "$("$tool" link COM4 "$given" | tail -1)" \
    "$ports/recorded/COM6 removed: the adapter is COM4 now, not COM6"
  [ ! -L "$ports/recorded/COM6" ] || fail "the recorded COM6 stayed"
  "$tool" unlink COM4 >/dev/null
done

# An entry made by hand over a recorded name: list shows the recording it
# has replaced (ROTOKAM removes it at its next opening).
ln -s "$by_id/$board" "$ports/recorded/COM6"
ln -s "$dev/ttyUSB1" "$ports/COM6"
check "list: a recording under an entry" \
  "$("$tool" list | sed -n '/^Recorded names that an entry of yours has replaced/,/^$/p')" \
  "Recorded names that an entry of yours has replaced (ROTOKAM removes them when it next opens a port):
  COM6  recorded -> $by_id/$board  ($dev/ttyACM0, present)"
"$tool" unlink COM6 >/dev/null
[ ! -L "$ports/recorded/COM6" ] && [ ! -L "$ports/COM6" ] || fail "unlink left COM6"

# forget frees the names of adapters that are not plugged in where they
# were kept, and leaves the others.
ln -s "$by_id/usb-away-if00-port0" "$ports/recorded/COM5"
ln -s "$by_id/$board" "$ports/recorded/COM6"
check "forget frees the names of adapters that are away" "$("$tool" forget)" \
  "COM5 freed: it was kept for the adapter $by_id/usb-away-if00-port0, which is not plugged in ($ports/recorded/COM5 removed)"
[ ! -L "$ports/recorded/COM5" ] && [ -L "$ports/recorded/COM6" ] || fail "forget: $(ls "$ports/recorded")"
check "forget with nothing to free" "$("$tool" forget)" "No name to free: every adapter a name is kept for is plugged in."
"$tool" unlink COM6 >/dev/null

# ROTOKAM started from a terminal keeps its settings in the folder it runs
# in: list marks the name set there.
(cd "$tmp" && printf '3\r\n' >params.rs && "$tool" list) | grep -qxF "COM3  no port: no entry, and no port of this computer is left for it  <- ROTOKAM is set to this name" &&
  echo "ok: list: the name set in the current folder" || fail "list, params.rs here: $(cd "$tmp" && "$tool" list)"
rm "$tmp/params.rs"

# The port folder by the program's rule: a relative XDG_CONFIG_HOME is ignored.
(export XDG_CONFIG_HOME=relative/config; cd "$tmp" && "$tool" link COM1 "$dev/ttyUSB1" >/dev/null)
check "relative XDG_CONFIG_HOME: ~/.config" "$(readlink "$HOME/.config/rotokam/ports/COM1")" "$dev/ttyUSB1"
[ ! -e "$tmp/relative" ] || fail "a relative XDG_CONFIG_HOME was used"

# A device the user cannot read and write is linked, with a warning that
# says what helps. As root, the user is nobody, who is not in the
# device's group; any other user owns the device here, which then allows
# its owner nothing.
chmod 600 "$dev/ttyUSB1"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chmod 755 "$tree" "$dev"
  mkdir -p "$tmp/nobody"
  chown nobody "$tmp/nobody"
else
  chmod 000 "$dev/ttyUSB1"
fi
out=$(XDG_CONFIG_HOME="$tmp/nobody" "${as_user[@]}" "$tool" link COM2 "$dev/ttyUSB1" 2>&1) || fail "no link without permission: $out"
check "no permission: linked all the same" "$(readlink "$tmp/nobody/rotokam/ports/COM2")" "$dev/ttyUSB1"
group=$(stat -c %G "$dev/ttyUSB1")
grep -qF "you cannot read and write $dev/ttyUSB1 (group $group)" <<<"$out" || fail "no permission warning: $out"
if [ "$(id -u)" -eq 0 ]; then
  # root's file: no group of users may use it; a udev rule gives it to
  # dialout, which nobody is then to join. Never advice to join root's group.
  grep -qF "is not given to a group of users" <<<"$out" && grep -qF "usermod -aG dialout" <<<"$out" &&
    ! grep -qF "usermod -aG root" <<<"$out" && echo "ok: no permission: warned, with what helps" ||
    fail "the advice: $out"
else
  grep -qF "You own $dev/ttyUSB1" <<<"$out" && echo "ok: no permission: warned" || fail "the advice: $out"
fi
chmod 644 "$dev/ttyUSB1"

# The names without an entry, over a device tree of each case, under a
# UTF-8 locale whose collation puts mixed-case names in another order than
# their bytes: rotokam-ports gives every COM name the device the program
# gives it (the probe), and says so in the words a user reads.
export LC_ALL=pl_PL.UTF-8
locale -a | grep -qi '^pl_PL\.utf-\?8$' || fail "no pl_PL.UTF-8 locale (tools/deps.sh makes it)"
trees="$tmp/trees"
entry() { ln -s "$2" "$t/config/rotokam/ports/$1"; }
recorded() { mkdir -p "$t/config/rotokam/ports/recorded" && ln -s "$2" "$t/config/rotokam/ports/recorded/$1"; }
prolific=usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0
tree_none() { :; }
tree_laptop() {
  for n in 0 1 2 3; do builtin_port "$t" "$n" 0; done
  usb_adapter "$t" ttyUSB0 "$ftdi" A10K1234 1-1
}
tree_desktop() {
  builtin_port "$t" 0 4
  for n in 1 2 3; do builtin_port "$t" "$n" 0; done
  usb_adapter "$t" ttyUSB0 "$ftdi" A10K1234 1-1
}
tree_virtual_machine() {
  builtin_port "$t" 0 4
  console "$t" ttyS0
  builtin_port "$t" 1 4
}
tree_mixed_case() {
  usb_adapter "$t" ttyUSB0 usb-arduino_Uno_1234-if00 "" 1-1
  usb_adapter "$t" ttyUSB1 usb-Arduino_Mega_5678-if00 "" 1-2
  usb_adapter "$t" ttyUSB2 "$ftdi" A10K1234 1-3
  usb_adapter "$t" ttyUSB3 usb-1a86_USB_Serial-if00-port0 "" 1-4
  usb_adapter "$t" ttyUSB4 usb-ftdi_lower-if00-port0 "" 1-5
}
tree_builtin_by_number() {
  builtin_port "$t" 10 4
  builtin_port "$t" 2 4
}
tree_two_adapters() {
  usb_adapter "$t" ttyUSB0 "$prolific" "" 1-1
  usb_adapter "$t" ttyUSB1 "$ftdi" A10K1234 1-2
}
tree_entry_and_adapter() {
  touch "$t/dev/ttyUSB7"
  entry COM1 "$t/dev/ttyUSB7"
  usb_adapter "$t" ttyUSB0 "$ftdi" A10K1234 1-1
}
tree_recorded() {
  usb_adapter "$t" ttyUSB0 "$ftdi" A10K1234 1-1
  recorded COM1 "$t/dev/serial/by-id/$ftdi"
  recorded COM3 "$t/dev/serial/by-id/usb-away-if00-port0"
  usb_adapter "$t" ttyUSB1 usb-1a86_USB_Serial-if00-port0 "" 1-2
}
# A CH340 without a serial number was kept as COM2 by its USB socket and its
# model; an Arduino board is in that socket now, and the CH340 in another.
tree_stranger_in_socket() {
  usb_adapter "$t" ttyACM0 usb-Arduino_Uno-if00 "" 1-1 2341 0043 "Arduino Uno"
  usb_adapter "$t" ttyUSB0 usb-1a86_USB_Serial-if00-port0 "" 1-3 1a86 7523 "USB Serial"
  recorded .COM2.adapter "1a86:7523 USB Serial"
  recorded COM2 "$t/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"
}
# All eight names kept for adapters that are away, and one plugged in.
tree_eight_kept() {
  for n in 1 2 3 4 5 6 7 8; do recorded "COM$n" "$t/dev/serial/by-id/usb-away-$n"; done
  usb_adapter "$t" ttyUSB0 "$ftdi" A10K1234 1-1
}
tree_no_stable_names() {
  touch "$t/dev/ttyACM0" "$t/dev/ttyUSB10" "$t/dev/ttyUSB2"
  usb_adapter "$t" ttyUSB0 "$ftdi" A10K1234 1-1
}
tree_more_than_eight() {
  builtin_port "$t" 10 4
  builtin_port "$t" 1 4
  builtin_port "$t" 0 4
  n=0
  for c in a b c d e f g; do
    usb_adapter "$t" "ttyUSB$n" "usb-$c" "$c" "1-$((n + 1))"
    n=$((n + 1))
  done
}
tree_named_by_entries() {
  builtin_port "$t" 0 4
  usb_adapter "$t" ttyUSB0 usb-a a 1-1
  usb_adapter "$t" ttyUSB1 usb-b b 1-2
  usb_adapter "$t" ttyUSB2 usb-c c 1-3
  entry COM2 "$t/dev/serial/by-id/usb-a"
  entry COM5 "$t/dev/ttyUSB1"
  entry COM6 "$t/dev/ttyS0"
  entry COM8 "$t/dev/serial/by-id/usb-not-plugged-in"
}
# A CH340 without a serial number, kept as COM1 by its USB socket and model;
# the same as an earlier ROTOKAM recorded it, without the model.
ch340_in_socket_1() { usb_adapter "$t" ttyUSB0 usb-1a86_USB_Serial-if00-port0 "" 1-1 1a86 7523 "USB Serial"; }
socket_of() { echo "$t/dev/serial/by-path/pci-0000:00:14.0-usb-0:$1:1.0-port0"; }
tree_kept_by_socket() {
  ch340_in_socket_1
  recorded .COM1.adapter "1a86:7523 USB Serial"
  recorded COM1 "$(socket_of 1)"
}
tree_kept_without_model() {
  ch340_in_socket_1
  recorded COM1 "$(socket_of 1)"
}
# The turntable's CP2102 was kept as COM1 by its by-id name; a board on the
# same chip with the same serial number is plugged in, and udev has moved
# that name to it.
cp2102=usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0
tree_shared_by_id() {
  usb_adapter "$t" ttyUSB0 "" 0001 1-1 10c4 ea60 "CP2102 USB to UART Bridge Controller"
  usb_adapter "$t" ttyUSB1 "$cp2102" 0001 1-3 10c4 ea60 "CP2102 USB to UART Bridge Controller"
  recorded COM1 "$t/dev/serial/by-id/$cp2102"
}
# One CH340 kept in eight USB sockets in turn, and plugged into a ninth.
tree_one_adapter_eight_sockets() {
  for n in 1 2 3 4 5 6 7 8; do
    recorded ".COM$n.adapter" "1a86:7523 USB Serial"
    recorded "COM$n" "$(socket_of $((n + 1)))"
  done
  ch340_in_socket_1
}
# Entries and recordings of odd kinds: a relative link into /dev, a link
# whose text starts in /dev and leads out of it, a loop, a recorded entry
# that is no link, and a recording beyond COM8.
tree_odd_entries() {
  usb_adapter "$t" ttyUSB0 "$ftdi" A10K1234 1-1
  entry COM4 ../../../dev/ttyUSB0
  entry COM5 "/dev/..$t/none"
  entry COM6 COM6
  mkdir -p "$t/config/rotokam/ports/recorded/COM3"
  recorded COM9 "$t/dev/serial/by-id/$ftdi"
}
tree_only_what_is_there() {
  mkdir -p "$t/dev/serial/by-id"
  ln -s ../../ttyUSB3 "$t/dev/serial/by-id/usb-gone"
  builtin_port "$t" 1 4
  rm "$t/dev/ttyS1"
  touch "$t/dev/ttyS2"
  builtin_port "$t" 3 4
  usb_adapter "$t" ttyUSB0 "$ftdi" A10K1234 1-1
}
# In the tree $t: rotokam-ports list, and its COM lines as the probe prints
# routes ("COMn<tab>KIND<tab>PATH").
in_tree() {
  env XDG_CONFIG_HOME="$t/config" ROTOKAM_TEST_DEVICE_TREE="$t" "$@"
}
routes_of_list() {
  while IFS= read -r line; do
    name=${line%%  *}
    case $line in
      COM[1-8]" to COM"[1-8]"  no port: "*)
        first=${name%% *} && last=${name##* } &&
          for n in $(seq "${first#COM}" "${last#COM}"); do printf 'COM%s\tnone\t\n' "$n"; done ;;
      COM[1-8]"  entry "*) printf '%s\tentry\t%s\n' "$name" "$t/config/rotokam/ports/$name" ;;
      COM[1-8]"  recorded"*) printf '%s\trecorded\t%s\n' "$name" "$t/config/rotokam/ports/recorded/$name" ;;
      COM[1-8]"  built-in port "*) rest=${line#*  built-in port } && printf '%s\tbuilt-in\t%s\n' "$name" "${rest%%  (*}" ;;
      COM[1-8]"  adapter "*) rest=${line#*  adapter } && printf '%s\tadapter\t%s\n' "$name" "${rest%%  (*}" ;;
      COM[1-8]"  no port: "*) printf '%s\tnone\t\n' "$name" ;;
      COM*) printf '%s\t(unread: %s)\n' "$name" "$line" ;;
    esac
  done
}
for case_name in none laptop desktop virtual_machine mixed_case builtin_by_number two_adapters entry_and_adapter \
  recorded stranger_in_socket eight_kept no_stable_names more_than_eight named_by_entries only_what_is_there \
  kept_by_socket kept_without_model shared_by_id one_adapter_eight_sockets odd_entries; do
  t="$trees/$case_name"
  mkdir -p "$t/dev/serial/by-id" "$t/dev/serial/by-path" "$t/sys/class/tty" "$t/config/rotokam/ports"
  "tree_$case_name"
  listing=$(in_tree "$tool" list)
  check "the program's names: $case_name" "$(routes_of_list <<<"$listing")" "$(in_tree "$probe" "$t")"
  eval "listing_$case_name=\$listing"
done
t="$trees/laptop"
grep -qxF "COM1  adapter $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0, present)" <<<"$listing_laptop" &&
  grep -qxF "COM2 to COM7  no port: no entry, and no port of this computer is left for them" <<<"$listing_laptop" &&
  grep -qxF "  $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0)  [COM1]" <<<"$listing_laptop" &&
  echo "ok: list: the laptop's adapter is COM1, the names without a port on one line" || fail "list, laptop: $listing_laptop"
t="$trees/desktop"
grep -qxF "COM1  built-in port $t/dev/ttyS0  (present)" <<<"$listing_desktop" &&
  grep -qxF "COM2  adapter $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0, present)" <<<"$listing_desktop" &&
  echo "ok: list: the desktop's built-in port is COM1, its adapter COM2" || fail "list, desktop: $listing_desktop"
t="$trees/virtual_machine"
grep -qxF "COM1  built-in port $t/dev/ttyS1  (present)" <<<"$listing_virtual_machine" &&
  check "list: the console is left out" \
    "$(sed -n "/^The kernel's console/,/^$/p" <<<"$listing_virtual_machine")" \
    "The kernel's console, never given a name by the order (an entry may name it):
  $t/dev/ttyS0" || fail "list, virtual machine: $listing_virtual_machine"
t="$trees/mixed_case"
check "list: adapters in the order of their names' bytes" \
  "$(grep -o '^COM[1-5]  adapter [^ ]*' <<<"$listing_mixed_case" | sed 's|.*/||')" \
  "usb-1a86_USB_Serial-if00-port0
usb-Arduino_Mega_5678-if00
$ftdi
usb-arduino_Uno_1234-if00
usb-ftdi_lower-if00-port0"
t="$trees/more_than_eight"
check "list: the ports beyond COM8" "$(joined "$(sed -n '/^Ports without a COM name/,/^$/p' <<<"$listing_more_than_eight")")" \
  "Ports without a COM name (all eight are given): adapter $t/dev/serial/by-id/usb-f ($t/dev/ttyUSB5, present) \
adapter $t/dev/serial/by-id/usb-g ($t/dev/ttyUSB6, present) All eight names are taken, and \
$t/dev/serial/by-id/usb-f and $t/dev/serial/by-id/usb-g are left without one. \"rotokam-ports unlink COMn\" frees \
a name. "
t="$trees/named_by_entries"
grep -qxF "  $t/dev/serial/by-id/usb-a  ($t/dev/ttyUSB0)  [COM2]" <<<"$listing_named_by_entries" &&
  echo "ok: list: an adapter named by an entry has that name only" || fail "list, entries: $listing_named_by_entries"
t="$trees/recorded"
grep -qxF "  $t/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0  ($t/dev/ttyUSB1, USB socket $t/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0)  [COM2]" <<<"$listing_recorded" &&
  echo "ok: list: a new adapter beside a recorded one takes the next free name" || fail "list, recorded: $listing_recorded"
t="$trees/stranger_in_socket"
socket="$t/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"
grep -qxF "COM2  recorded: the adapter 1a86:7523 USB Serial in USB socket $socket  (another device is there)" <<<"$listing_stranger_in_socket" &&
  grep -qF "USB socket $socket holds another device now (2341:0043 Arduino Uno, $t/dev/ttyACM0), which is COM3: it is never opened as COM2, which is kept for the adapter 1a86:7523 USB Serial in that socket. An adapter of that model is in another USB socket: $t/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0 ($t/dev/ttyUSB0), where it is COM1." <<<"$(joined "$listing_stranger_in_socket")" &&
  echo "ok: list: a stranger in the socket a name is kept for" || fail "list, stranger: $listing_stranger_in_socket"
# The board in the socket is linked by its socket, which is its stable
# name: the name kept for the adapter of another model in that socket stays.
in_tree "$tool" link COM5 "$t/dev/ttyACM0" >/dev/null
check "link: a stranger in a kept socket leaves the recording" \
  "$(readlink "$t/config/rotokam/ports/recorded/COM2" || echo "(removed)")" "$socket"
t="$trees/eight_kept"
grep -qF "Kept for adapters that are not plugged in where they were kept: COM1, COM2, COM3, COM4, COM5, COM6, COM7 and COM8; \"rotokam-ports forget\" frees them." <<<"$(joined "$listing_eight_kept")" &&
  echo "ok: list: all eight names kept, which to free" || fail "list, eight kept: $listing_eight_kept"
in_tree "$tool" forget >/dev/null
check "forget: the adapter takes COM1" "$(in_tree "$probe" "$t" | head -1)" "COM1	adapter	$t/dev/serial/by-id/$ftdi"
# forget frees a name kept for a socket that holds another device now, and
# says so.
t="$trees/stranger_in_socket"
check "forget: a stranger in the kept socket" "$(in_tree "$tool" forget)" \
  "COM2 freed: it was kept for the adapter 1a86:7523 USB Serial in USB socket $socket, which holds another device now, and an adapter of that model is in another USB socket ($t/config/rotokam/ports/recorded/COM2 removed)"

# A name kept by a USB socket and a model: link moves the recording, model
# and all, and makes no entry that would lead to any device in the socket.
t="$trees/kept_by_socket"
kept="$t/config/rotokam/ports"
grep -qxF "COM1  recorded: the adapter 1a86:7523 USB Serial in USB socket $(socket_of 1)  ($t/dev/ttyUSB0, present)" <<<"$listing_kept_by_socket" &&
  echo "ok: list: a name kept by a USB socket" || fail "list, kept by socket: $listing_kept_by_socket"
check "link: a name kept by a socket moves, with its model" "$(in_tree "$tool" link COM2 "$t/dev/ttyUSB0")" \
  "Using the stable name $(socket_of 1) for $t/dev/ttyUSB0
COM2 -> USB socket $(socket_of 1), kept for the adapter 1a86:7523 USB Serial in it (recorded as $kept/recorded/COM2)
$kept/recorded/COM1 removed: the adapter is COM2 now, not COM1"
check "link: the recording and its model" \
  "$(readlink "$kept/recorded/COM2") $(readlink "$kept/recorded/.COM2.adapter") $(cd "$kept" && ls -A | tr '\n' ' ')" \
  "$(socket_of 1) 1a86:7523 USB Serial recorded "
[ ! -L "$kept/recorded/.COM1.adapter" ] || fail "link left the model of COM1"
# A board of another model in that socket is a stranger to COM2 and gets a
# name of its own.
usb="$t/sys/devices/usb1/1-1"
echo 2341 >"$usb/idVendor" && echo 0043 >"$usb/idProduct" && echo "Arduino Uno" >"$usb/product"
listing=$(in_tree "$tool" list)
grep -qxF "COM2  recorded: the adapter 1a86:7523 USB Serial in USB socket $(socket_of 1)  (another device is there)" <<<"$listing" &&
  grep -qF "$t/dev/ttyUSB0, USB socket $(socket_of 1))  [COM1]" <<<"$listing" &&
  echo "ok: list: a board in the socket a name is moved to is a stranger" || fail "list, a stranger after link: $listing"
echo 1a86 >"$usb/idVendor" && echo 7523 >"$usb/idProduct" && echo "USB Serial" >"$usb/product"
# link takes the recorded folder's lock, which ROTOKAM holds while it
# records a name: what is recorded meanwhile is seen, and the adapter keeps
# one name.
rm "$kept"/recorded/* "$kept"/recorded/.COM*
python3 - "$kept/recorded" "$(socket_of 1)" "$tmp/recording" <<'EOF_RECORDING' &
import fcntl, os, sys, time
folder, socket, started = sys.argv[1:]
fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
open(started, "w").close()
time.sleep(0.6)
os.symlink("1a86:7523 USB Serial", folder + "/.COM3.adapter")
os.symlink(socket, folder + "/COM3")
os.close(fd)
EOF_RECORDING
recording=$!
for _ in $(seq 200); do [ -e "$tmp/recording" ] && break; sleep 0.05; done
in_tree "$tool" link COM4 "$t/dev/ttyUSB0" >/dev/null
wait "$recording"
check "link waits for a recording under way, and the adapter keeps one name" \
  "$(cd "$kept/recorded" && LC_ALL=C ls -A | tr '\n' ' ')" ".COM4.adapter COM4 "
# A recording under an entry of yours: replaced by an entry to a device,
# kept while an entry to a pseudo-terminal (or to nothing) stands in for it.
touch "$t/dev/ttyUSB9"
ln -sfn "$t/dev/ttyUSB9" "$kept/COM4"
check "list: a recording an entry to a device has replaced" \
  "$(in_tree "$tool" list | sed -n '/^Recorded names that an entry of yours/,/^$/p')" \
  "Recorded names that an entry of yours has replaced (ROTOKAM removes them when it next opens a port):
  COM4  recorded: the adapter 1a86:7523 USB Serial in USB socket $(socket_of 1)  ($t/dev/ttyUSB0, present)"
ln -sfn /dev/pts/rotokam-none "$kept/COM4"
check "list: a recording an entry to a pseudo-terminal stands in for" \
  "$(in_tree "$tool" list | sed -n '/^Recorded names that an entry of yours/,/^$/p')" \
  "Recorded names that an entry of yours stands in for while it is there (it leads to a pseudo-terminal, as the simulator's does, or to nothing); each goes back to its adapter when the entry goes:
  COM4  recorded: the adapter 1a86:7523 USB Serial in USB socket $(socket_of 1)  ($t/dev/ttyUSB0, present)"

# A socket an earlier ROTOKAM recorded without the model: the device in it
# is the name's until the turntable found on it gives it the model; forget
# never frees it while that device is there.
t="$trees/kept_without_model"
grep -qxF "COM1  recorded: the adapter of a model not recorded in USB socket $(socket_of 1)  ($t/dev/ttyUSB0, present)" <<<"$listing_kept_without_model" &&
  grep -qF "COM1 was recorded by an earlier ROTOKAM for USB socket $(socket_of 1) without the adapter's model: the device in it (1a86:7523 USB Serial) is opened as it was then" <<<"$(joined "$listing_kept_without_model")" &&
  echo "ok: list: a socket recorded without the model" || fail "list, without the model: $listing_kept_without_model"
check "forget: a socket recorded without the model, its device there" "$(in_tree "$tool" forget)" \
  "No name to free: every adapter a name is kept for is plugged in."
[ -L "$t/config/rotokam/ports/recorded/COM1" ] || fail "forget freed COM1"

# Two devices answer to the by-id name COM1 is kept by: COM1 leads to
# neither, and each has a name of its own.
t="$trees/shared_by_id"
grep -qxF "COM1  recorded -> $t/dev/serial/by-id/$cp2102  (2 devices answer to it)" <<<"$listing_shared_by_id" &&
  grep -qF "Nothing tells which of them is the turntable's adapter, so none is opened as COM1." <<<"$(joined "$listing_shared_by_id")" &&
  echo "ok: list: a by-id name two devices answer to" || fail "list, shared by-id name: $listing_shared_by_id"

# One adapter kept in eight sockets: list says once that all eight names
# are taken and how to free them, and no sentence twice.
t="$trees/one_adapter_eight_sockets"
text=$(joined "$listing_one_adapter_eight_sockets")
grep -qF "All eight names are taken, and $t/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0 is left without one. Kept for adapters that are not plugged in where they were kept: COM1, COM2, COM3, COM4, COM5, COM6, COM7 and COM8; \"rotokam-ports forget\" frees them." <<<"$text" &&
  echo "ok: list: all eight names kept for one adapter" || fail "list, eight sockets: $listing_one_adapter_eight_sockets"
check "list: no sentence twice" "$(sed 's/\. /.\n/g' <<<"$text" | sed 's/^ *//' | sort | uniq -d)" ""

# Entries of odd kinds: looked at by the program's rule, a loop called a
# loop; list and forget agree on the recordings.
t="$trees/odd_entries"
while IFS='|' read -r what line; do
  grep -qxF "$line" <<<"$listing_odd_entries" && echo "ok: list: $what" || fail "list, $what: $listing_odd_entries"
done <<EOF_LINES
a relative link into /dev is looked at|COM4  entry -> ../../../dev/ttyUSB0  ($t/dev/ttyUSB0, present)
the adapter a relative link leads to has that name|  $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0)  [COM4]
a link whose text starts in /dev and leads out|COM5  entry -> /dev/..$t/none  (not looked at: it leads out of /dev)
a loop|COM6  entry -> COM6  (a loop of links: it never reaches a device)
a recorded entry that is no link|COM3  recorded $t/config/rotokam/ports/recorded/COM3  (no link, which ROTOKAM never records: the entry itself is opened; move it away)
EOF_LINES
check "list: a recording beyond COM8" "$(sed -n '/^Recorded names beyond COM8/,/^$/p' <<<"$listing_odd_entries")" \
  "Recorded names beyond COM8, which ROTOKAM never uses (\"rotokam-ports forget\" frees them):
  COM9  recorded -> $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0, present)"
check "forget: what list shows beyond COM8 is freed, what is no link explained" "$(in_tree "$tool" forget)" \
  "COM3 left alone: $t/config/rotokam/ports/recorded/COM3 is no link, which ROTOKAM never records: move it away by hand.
COM9 freed: ROTOKAM offers COM1 to COM8 only, and never used it ($t/config/rotokam/ports/recorded/COM9 removed)"
[ -d "$t/config/rotokam/ports/recorded/COM3" ] && [ ! -L "$t/config/rotokam/ports/recorded/COM9" ] ||
  fail "forget: $(ls "$t/config/rotokam/ports/recorded")"

# The entry goes, and its adapter falls to the first name free.
t="$trees/entry_and_adapter"
check "unlink: the name falls to the computer's ports" "$(in_tree "$tool" unlink COM1)" \
  "$t/config/rotokam/ports/COM1 removed: COM1 is now: adapter $t/dev/serial/by-id/$ftdi  ($t/dev/ttyUSB0, present)"
check "unlink: the program's names" "$(in_tree "$tool" list | routes_of_list)" "$(in_tree "$probe" "$t")"
unset LC_ALL

# Usage mistakes exit 2.
for args in "" "link COM1" "frobnicate" "unlink" "list extra"; do
  for program in "$tool" "$installed"; do
    set +e
    # shellcheck disable=SC2086
    "$program" $args >/dev/null 2>&1
    rc=$?
    set -e
    check "usage: '$args' exits 2 (${program##*/})" "$rc" 2
  done
done

echo "$failures failed"
[ "$failures" -eq 0 ]
