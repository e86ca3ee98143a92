#!/usr/bin/env bash
# Peak memory and time of the whole tool on very large photos: 100 megapixels (12000 × 8400)
# and the largest picture it accepts (250 million pixels), both JPEG, pinned to two cores.
#   bench/cutout/memory.sh        (BUILD and CPUS as for run.sh; BUILD=build/avx2, configured
#                                  with -DTOVALEN_AVX2_ONLY=ON, for the AVX2 path)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=${BUILD:-build}
cpus=${CPUS:-0,1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A real photo scaled up: 600 × 400 to 12000 × 8400, and to 19360 × 12912 (249.98 million).
vips resize samples/coffee.jpg "$work/100mp.jpg[Q=90]" 20 --vscale 21 --kernel linear
vips resize samples/coffee.jpg "$work/250mp.jpg[Q=90]" 32.2666 --vscale 32.28 --kernel linear
# The cat at 100 megapixels: the network is unsure of it and takes a second look.
vips resize samples/chelsea.jpg "$work/unsure-100mp.jpg[Q=90]" 26.61 --vscale 28 --kernel linear

for photo in 100mp unsure-100mp 250mp; do
  in="$work/$photo.jpg"
  size=$(vipsheader "$in" | cut -d, -f1 | awk '{print $2}')
  for opt in "" --crop; do
    /usr/bin/time -o "$work/time" -f '%e %M' taskset -c "$cpus" \
      "$build/tovalen-vision" "$in" "$work/out.png" $opt >"$work/out" 2>"$work/err" ||
      { echo "$photo failed: $(cat "$work/err")" >&2; exit 1; }
    read -r wall rss <"$work/time"
    printf '%-12s %-12s %-7s wall %6.1f s  peak %5d MiB  %s\n' "$photo" "$size" "${opt:-full}" \
      "$wall" $((rss / 1024)) "$(cat "$work/out")"
  done
done
