#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, -DTOVALEN_FUZZ=ON, in build-fuzz/) and runs each for
# SECONDS (default 60) on its corpus in fuzz/corpus/, made by make-seed-corpus.sh when missing,
# plus the committed regression files. Exits non-zero when a harness found a crash, a leak that
# its input repeats, a timeout or an out-of-memory; the inputs are left in
# build-fuzz/fuzz/findings/<harness>/ and belong under tests/hostile/regressions/<harness>/ once
# the fault is fixed.
#
# Usage: scripts/run-fuzzers.sh [SECONDS]
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
harnesses=(arguments picture model tfjs)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVALEN_FUZZ=ON -DTOVALEN_TESTS=OFF -DTOVALEN_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${harnesses[@]/%/_fuzzer}"

[ -d "$root/fuzz/corpus/tfjs" ] || "$root/scripts/make-seed-corpus.sh" "$root/fuzz/corpus"

export LSAN_OPTIONS="suppressions=$root/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for h in "${harnesses[@]}"; do
  corpus=$root/fuzz/corpus/$h
  findings=$build/fuzz/findings/$h
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "$root/tests/hostile/regressions/$h" ] && seeds+=("$root/tests/hostile/regressions/$h")
  dict=()
  [ -f "$root/fuzz/$h.dict" ] && dict=(-dict="$root/fuzz/$h.dict")
  echo "run-fuzzers: $h for ${seconds}s" >&2
  # New inputs go to the first directory only; the regression files are read, never changed.
  # -rss_limit_mb and -timeout catch a decoder that runs away on a small input.
  status=0
  "$build/fuzz/${h}_fuzzer" "$corpus" "${seeds[@]}" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -malloc_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$findings/log.txt" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
    "$findings/log.txt" | sed "s/^/run-fuzzers: $h: /" >&2 || true
  fault=$((status != 0))
  if compgen -G "$findings/crash-*" >/dev/null || compgen -G "$findings/timeout-*" >/dev/null ||
     compgen -G "$findings/oom-*" >/dev/null; then
    fault=1
  elif compgen -G "$findings/leak-*" >/dev/null; then
    # A leak is a fault when its input leaks again on its own. libFuzzer checks for leaks after
    # any input that allocated more than it freed, and memory that a decoder library's own
    # threads still hold can look lost then; such a report, which its input does not repeat, is
    # kept in the findings and said, but is not a fault.
    fault=0
    for leak in "$findings"/leak-*; do
      ASAN_OPTIONS=fast_unwind_on_malloc=0 "$build/fuzz/${h}_fuzzer" -runs=3 "$leak" \
        >"$leak.again.txt" 2>&1 || fault=1
    done
    [ "$fault" = 1 ] || echo "run-fuzzers: $h: a leak was reported that its input does not" \
      "repeat (kept in $findings/)" >&2
  fi
  [ "$fault" = 0 ] || failed+=("$h")
done

if [ ${#failed[@]} -gt 0 ]; then
  for h in "${failed[@]}"; do
    echo "run-fuzzers: $h found a fault; see $build/fuzz/findings/$h/ (log.txt and the input)" >&2
    grep -a -E -A1 'ERROR: [A-Z]|runtime error|wrote to standard error|without a one-line' \
      "$build/fuzz/findings/$h/log.txt" | head -n 6 >&2 || true
    grep -a -E 'Test unit written to' "$build/fuzz/findings/$h/log.txt" | head -n 3 >&2 || true
  done
  exit 1
fi
echo "run-fuzzers: no faults in ${harnesses[*]}" >&2
