#!/usr/bin/env bash
# The driver test: ROTOKAM in a virtual machine on the kernel's own serial
# drivers (an FTDI USB adapter and a 16550 UART, emulated by QEMU), each
# leading to a simulated controller; see tests/drivers/run.py. Installs what
# it needs, builds the program and the simulator into build/ and runs every
# case, or those named (by a part of their names).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh --drivers
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target rotokam rotokam-sim
exec tests/drivers/run.py build "$@"
