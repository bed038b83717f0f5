#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz/ with clang, under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for a
# bounded time. Fails when any target finds a crash, a leak, a timeout or an
# out-of-memory; the input and the log stay under build-fuzz/fuzz-runs/.
#
# Usage: scripts/fuzz.sh [seconds-per-target [target...]]
#   seconds-per-target  defaults to 60; a longer run is the same command
#                       with a bigger number
#   target              packet, attributes, paths, engine or schedule;
#                       default: all
#
# The committed seeds (fuzz/corpus/<target>/) are copied into a scratch
# corpus under build-fuzz/fuzz-runs/<target>/corpus/, which keeps what
# earlier runs found; the committed corpus is never written to.
set -euo pipefail

cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target [target...]]" >&2
  exit 2
fi
targets=("$@")
((${#targets[@]})) || targets=(packet attributes paths engine schedule)

# Longest input, in bytes, and the time one input may take, in seconds. The
# engine starts a dozen threads per input: its inputs are whole sessions.
# A schedule input is a few dozen bytes of limits and requests, then a byte
# per event: a script of the most requests takes some hundreds.
declare -A max_len=([packet]=65536 [attributes]=4096 [paths]=4096 [engine]=65536 [schedule]=4096)
declare -A unit_timeout=([packet]=10 [attributes]=10 [paths]=10 [engine]=30 [schedule]=10)
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "unknown fuzz target: $target (packet, attributes, paths, engine, schedule)" >&2
    exit 2
  fi
done

# llvm-14 brings the symboliser that names functions and lines in reports.
scripts/install-packages.sh cmake ninja-build clang libclang-rt-14-dev llvm-14 libseccomp-dev

build_dir=build-fuzz
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DMARN_BUILD_TESTS=OFF -DMARN_BUILD_FUZZERS=ON >/dev/null
ninja -C "$build_dir" -j2 "${targets[@]/%/_fuzzer}"

if ! command -v llvm-symbolizer >/dev/null && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

runs="$build_dir/fuzz-runs"
# The engine target makes its throw-away tree here and mends it for most
# inputs: in memory (/dev/shm) where there is one, as files and directories
# made and removed on a disk cost several times the rest of an input. A run that crashed leaves its tree behind, so the directory starts
# empty, and it goes at exit.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR="/dev/shm/marn-fuzz-$$"
else
  export TMPDIR="$PWD/$runs/tmp"
fi
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT

failed=()
summary=()
for target in "${targets[@]}"; do
  dir="$runs/$target"
  mkdir -p "$dir/corpus"
  rm -rf "$dir/artifacts"
  mkdir -p "$dir/artifacts"
  cp fuzz/corpus/"$target"/* "$dir/corpus/"
  log="$dir/log.txt"
  echo "== fuzz $target: ${seconds}s (log: $log)"
  status=0
  # The outer limit only catches a fuzzer that its own timers cannot stop.
  timeout --kill-after=30 $((seconds + 600)) \
    "$build_dir/fuzz/${target}_fuzzer" \
    -max_total_time="$seconds" -max_len="${max_len[$target]}" \
    -timeout="${unit_timeout[$target]}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$log" 2>&1 || status=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  units=$(find "$dir/corpus" -type f | wc -l)
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  line="$target: ${execs:-?} execs, ${rate:-?} exec/s, corpus $units inputs"
  if [ "$status" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
    line="$line: FAILED (exit $status)"
    failed+=("$target")
    echo "-- last lines of $log:"
    tail -n 80 "$log"
    find "$dir/artifacts" -type f -printf 'failing input: %p\n'
  fi
  echo "$line"
  summary+=("$line")
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
rm -rf "$TMPDIR"
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
