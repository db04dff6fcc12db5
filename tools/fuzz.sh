#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, without Qt) and runs
# each for a bounded time from a scratch copy of its seed corpus in
# fuzz/corpus/<target>/; the committed corpus is never grown. Any crash,
# broken invariant, sanitizer report, leak, input that hangs or run that
# outgrows 2 GB fails the run. The two targets run side by side, one per
# core.
#
# Usage: tools/fuzz.sh [seconds per target]   (default 60)
#
# The fuzzers write only into the scratch folder (removed at the end),
# except the input that made one fail, which is kept with the fuzzer's log
# in build-fuzz/artifacts/ to be replayed: build-fuzz/fuzz/<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

seconds="${1:-60}"
# A whole number of seconds, at least 1 (libFuzzer takes 0 as no limit).
case "$seconds" in
  '' | *[!0-9]* | 0 | 0*) echo "usage: $0 [seconds per target, at least 1]" >&2; exit 2 ;;
esac
targets=(fuzz_link fuzz_settings)

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (Debian: apt-get install clang-14 libclang-rt-14-dev)" >&2
  exit 1
fi

build=build-fuzz
cmake -S . -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROTOKAM_WITH_QT=OFF -DROTOKAM_FUZZ=ON >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

artifacts="$root/$build/artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
# The scratch folder lives in memory where it can: the settings target
# saves the settings file for every input, and each save is flushed to the
# disk, which on a real disk would take most of the time.
scratch="${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi
work="$(mktemp -d "$scratch/rotokam-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/tmp"
  cp -r "fuzz/corpus/$target" "$work/$target/corpus"
  (
    cd "$work/$target"
    TMPDIR="$work/$target/tmp" "$root/$build/fuzz/$target" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
      corpus >"$work/$target.log" 2>&1
  ) &
  pids+=($!)
done

# One of libFuzzer's final figures from a target's log.
final_stat() { grep -E "^stat::$2:" "$work/$1.log" | awk '{print $2}'; }

status=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    cov="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)"
    echo "$target: passed, $seconds s, $(final_stat "$target" number_of_executed_units) inputs, peak RSS $(final_stat "$target" peak_rss_mb) MB, $cov"
  else
    status=1
    echo "$target: FAILED; its log:" >&2
    tail -n 80 "$work/$target.log" >&2
    cp "$work/$target.log" "$artifacts/$target.log"
  fi
done
exit "$status"
