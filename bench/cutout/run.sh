#!/usr/bin/env bash
# Whole-tool benchmark: 12-megapixel and 1-megapixel JPEGs, pinned to two cores, the tool
# beside the pipeline that users run today (ONNX Runtime + sharp, set up from the peers' folder).
#   bench/cutout/run.sh [RUNS] [PEER_DIR]
# Needs $BUILD/tovalen-vision and $BUILD/bench/cutout/cutout-stages (BUILD defaults to build),
# and /usr/bin/time (Debian package time). CPUS picks the two cores (default 0,1). A build
# configured with -DTOVALEN_AVX2_ONLY=ON (e.g. BUILD=build/avx2) runs the path of a CPU without
# AVX-512 on any CPU; each photo's stage list names the path it ran.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
runs=${1:-3}
peer=${2:-}
build=${BUILD:-build}
cpus=${CPUS:-0,1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Real photos, scaled up to the sizes users shoot.
vips resize samples/coffee.jpg "$work/photo-12mp.jpg[Q=90]" 7.07 --kernel lanczos3
vips resize samples/coffee.jpg "$work/photo-1mp.jpg[Q=90]" 2.04 --kernel lanczos3
# The cat: a matte the network is unsure of, which gets a second look at its own proportions;
# the same cropped to 4:3.
vips resize samples/chelsea.jpg "$work/unsure-12mp.jpg[Q=90]" 9.4 --kernel lanczos3
vips crop "$work/unsure-12mp.jpg" "$work/unsure-12mp-4x3.jpg[Q=90]" 240 0 3760 2820
model=models/foreground-medium.onnx

measure() {  # label, command...: median wall seconds and peak RSS over $runs runs
  local label=$1
  shift
  local walls=() rss=()
  for _ in $(seq "$runs"); do
    local line
    if ! /usr/bin/time -o "$work/time" -f '%e %M' taskset -c "$cpus" "$@" >/dev/null 2>"$work/err"; then
      echo "$label failed: $(cat "$work/err")" >&2
      return 1
    fi
    line=$(tail -n 1 "$work/time")
    walls+=("${line% *}")
    rss+=("${line#* }")
  done
  local wall max
  wall=$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  max=$(printf '%s\n' "${rss[@]}" | sort -n | tail -n 1)
  printf '%-34s wall %6.2f s (median of %d)  peak %5d MiB\n' "$label" "$wall" "$runs" $((max / 1024))
}

for photo in photo-12mp unsure-12mp unsure-12mp-4x3 photo-1mp; do
  in="$work/$photo.jpg"
  echo "== $photo ($(vipsheader "$in" | cut -d, -f1 | awk '{print $2}'))"
  measure "tovalen-vision" "$build/tovalen-vision" "$in" "$work/out.png"
  measure "tovalen-vision --crop" "$build/tovalen-vision" "$in" "$work/out.png" --crop
  if [ -n "$peer" ]; then
    measure "peer pipeline" node "$peer/peer-pipeline.js" "$in" "$work/peer.png" --model "$model" --threads 2
  fi
  taskset -c "$cpus" "$build/bench/cutout/cutout-stages" "$in" "$work/out.png" --threads 2
done
