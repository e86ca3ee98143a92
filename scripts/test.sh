#!/usr/bin/env bash
# Sets up, then builds and runs every test twice: a release build in build/ and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer in build/sanitize/, each installed under its
# own prefix (build/prefix, build/sanitize/prefix) by the test that builds the C example
# against it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
# As many jobs as there are cores, but no more than the memory holds: a compiler job of the
# sanitizer build, or a test that runs the tool (which then has two cores of its own), takes
# up to about 1.5 GB.
cores=$(nproc)
memory_gb=$(awk '/^MemAvailable:/ { print int($2 / 1024 / 1024) }' /proc/meminfo)
jobs=$(( memory_gb * 2 / 3 ))
[ "$jobs" -le "$cores" ] || jobs=$cores
[ "$jobs" -ge 1 ] || jobs=1

# Every test that needs the models fails here rather than skips (tests/support/needs_models.h).
export TOVALEN_TESTS_NEED_MODELS=1

# The release build installs under build/prefix, where the C example is built against it.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOVALEN_TESTS=ON \
  -DCMAKE_INSTALL_PREFIX="$PWD/build/prefix" >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --no-tests=error --output-on-failure -j"$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVALEN_SANITIZE=ON \
  -DTOVALEN_TESTS=ON -DTOVALEN_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$PWD/build/sanitize/prefix" \
  >/dev/null
cmake --build build/sanitize -j"$jobs"
# Leaks are checked too, in every process the tests start; lsan.supp names the system
# libraries whose own leaks are not ours to fix.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$PWD/lsan.supp:print_suppressions=0" \
  ctest --test-dir build/sanitize --no-tests=error --output-on-failure -j"$jobs"
