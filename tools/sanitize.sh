#!/usr/bin/env bash
# The sanitizer build: the whole program with its Qt backend, the simulator
# and every test built in build-asan with AddressSanitizer (LeakSanitizer
# comes with it) and UndefinedBehaviorSanitizer, and run with ctest: the
# unit, serial, simulator and Qt tests, and the end-to-end tests, which run
# the sanitized program in a real window against the sanitized simulator.
# Any sanitizer report fails the run, also one from a program a test starts
# and one that a test would let pass: every report goes to a file, and the
# files are looked at after the tests.
#
# Qt and the system libraries are not instrumented. Leaks that they keep
# until the process ends are suppressed by tools/lsan.supp, each by the
# function that holds it, with the reason; nothing of our own code is.
#
# The compiler is clang: its sanitizer runtime writes every report
# (AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer alike) to
# the report files, so a report from a program that a test starts, or one
# whose output a test swallows, still fails the run; gcc 12's
# UndefinedBehaviorSanitizer ignores log_path and writes to stderr only.
# clang is also the compiler of the fuzz build (tools/fuzz.sh), and it
# brings a second compiler's warnings to the code that gcc builds normally.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null; then
  echo "sanitize.sh: clang++ is missing (tools/deps.sh --proof installs it)" >&2
  exit 1
fi
# llvm's symbolizer of clang's own version names the functions in a report;
# it lies beside clang, not always on the PATH.
symbolizer="$(clang++ -print-prog-name=llvm-symbolizer)"
if [ ! -x "$symbolizer" ]; then
  echo "sanitize.sh: llvm-symbolizer is missing (tools/deps.sh --proof installs it)" >&2
  exit 1
fi
export ASAN_SYMBOLIZER_PATH="$symbolizer"

build=build-asan
cmake -S . -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DROTOKAM_WITH_QT=ON -DROTOKAM_SANITIZE=ON >/dev/null
cmake --build "$build" -j2

reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# One runtime serves both sanitizers: their reports go to the same files.
# strict_string_checks stays off: it takes a valid strndup of a counted,
# unterminated string (an atom's name in libxkbcommon-x11, when Qt reads
# the X keymap) for an overflow.
# fast_unwind_on_malloc=0: the stack of every allocation is recorded whole,
# through the system libraries too (they have no frame pointers), so that a
# leak report names the functions that hold the memory, and tools/lsan.supp
# can name them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:fast_unwind_on_malloc=0:log_path=$reports/report"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/report"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
# The end-to-end tests of inputs on a busy machine look for lost inputs in
# twenty rounds each; here, where memory faults are looked for, five do.
export ROTOKAM_E2E_ROUNDS=5

status=0
# The packaging tests look at the installed layout, not at memory.
ctest --test-dir "$build" -j2 --output-on-failure -E '^packaging\.' || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize.sh: FAILED" >&2
else
  echo "sanitize.sh: all tests passed, no sanitizer report"
fi
exit "$status"
