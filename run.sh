#!/usr/bin/env bash
# Builds ROTOKAM and starts it on the simulated turntable: the simulator
# takes COM1 in a port folder of the demo's own (build/demo/config), and
# ROTOKAM runs in build/demo/home, where it keeps params.rs and finds the
# help text. Extra arguments go to the simulator (see build/rotokam-sim
# --help), for example: ./run.sh --motor dc --time-scale 0.2
set -euo pipefail
cd "$(dirname "$0")"
root="$PWD"
tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2

demo="$PWD/build/demo"
mkdir -p "$demo/home" "$demo/config"
cp resources/pomoc.txt "$demo/home/pomoc.txt"
# The demo's first settings, for a quick look: 8 photos per turn, a pause
# of 2 s, camera control, the fastest speed. From then on ROTOKAM keeps its
# own settings there.
[ -e "$demo/home/params.rs" ] || printf '1\r\n8\r\n1\r\n1\r\n1\r\n1\r\n2\r\n1\r\n10\r\n' >"$demo/home/params.rs"
export XDG_CONFIG_HOME="$demo/config"

build/rotokam-sim --port COM1 --trace "$demo/trace.txt" "$@" >"$demo/sim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -e "$XDG_CONFIG_HOME/rotokam/ports/COM1" ] && break
  kill -0 "$sim" 2>/dev/null || { cat "$demo/sim.log"; exit 1; }
  sleep 0.1
done
echo "Simulated turntable on COM1 (trace: $demo/trace.txt)"
(cd "$demo/home" && "$root/build/rotokam")
