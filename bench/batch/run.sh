#!/usr/bin/env bash
# The batch program against the tool, side by side, pinned to cores CPUS (default 0-3):
# 12 small photos (0.1 to 0.5 megapixels) in one batch, with the tool one after the other and
# with the tool under xargs -P2; 20 photos of 12 megapixels in one batch (its peak memory too)
# and with the tool one after the other.
#   bench/batch/run.sh [ROUNDS]      (BUILD as in bench/contention/common.sh)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../contention/common.sh"
rounds=${1:-3}
cpus=${CPUS:-0-3}
batch=$build/tovalen-vision-batch
make_photos "$work/small" 12
mkdir -p "$work/large" "$work/out"
vips resize "$root/samples/coffee.jpg" "$work/large/photo-0.jpg[Q=90]" 7.07 --kernel lanczos3
for i in $(seq 1 19); do cp "$work/large/photo-0.jpg" "$work/large/photo-$i.jpg"; done
export tool work

one_by_one() { taskset -c "$cpus" bash -c 'for f in "$0"/*.jpg; do "$tool" "$f" "$work/out/x.png" >/dev/null; done' "$1"; }
xargs2() {
  taskset -c "$cpus" bash -c 'ls "$0"/*.jpg | xargs -P2 -I{} sh -c '"'"'"$tool" "$1" "$work/out/$(basename "$1").png" >/dev/null'"'"' _ {}' "$1"
}
batched() { taskset -c "$cpus" "$batch" "$work/out" "$1"/*.jpg; }

echo "cores $cpus; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
b=$(median "$rounds" batched "$work/small")
s=$(median "$rounds" one_by_one "$work/small")
x=$(median "$rounds" xargs2 "$work/small")
echo "12 small photos: batch ${b} s  tool one after the other ${s} s ($(ratio "$b" "$s"))  tool xargs -P2 ${x} s ($(ratio "$b" "$x"))"
b=$(median 1 batched "$work/large")
s=$(median 1 one_by_one "$work/large")
/usr/bin/time -o "$work/time" -f '%M' taskset -c "$cpus" "$batch" "$work/out" "$work/large"/*.jpg >/dev/null
echo "20 photos of 12 MP: batch ${b} s  tool one after the other ${s} s ($(ratio "$b" "$s"))  batch peak $(( $(cat "$work/time") / 1024 )) MiB"
