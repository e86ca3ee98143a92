#!/usr/bin/env bash
# What a picture's own transparency does to the cut-out, on any photos (the samples by default):
#   bench/quality/transparency.sh [PHOTO...]
# - Cut out again: each photo is cut out, and the PNG cut out once more. The second cut-out's
#   alpha is the first's times what the network sees as subject in it, so a tool that keeps its
#   subject loses nothing; the share of the first cut-out's alpha lost is printed per photo,
#   then the mean and the largest.
# - Half at 30 %: each photo with its right half at 30 % opacity (alpha 77) is cut out. The
#   right half should keep the photo's own cut-out there at about 30 %, and the opaque left half
#   all of it: the alpha of each half against the plain cut-out's is printed.
# Needs $BUILD/tovalen-vision (BUILD defaults to build) and the vips command (libvips-tools).
# CPUS picks the cores (default 0,1); PARTS=again or PARTS=half runs only the one part.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=${BUILD:-build}
cpus=${CPUS:-0,1}
tool=$(realpath "$build/tovalen-vision")
if [ $# -eq 0 ]; then set -- samples/*.jpg; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cut() { taskset -c "$cpus" "$tool" "$1" "$2" >/dev/null; }
# The mean alpha of a PNG, or of the part of it at LEFT TOP WIDTH HEIGHT.
alpha_mean() {
  local png=$1
  shift
  if [ $# -eq 4 ]; then
    vips extract_area "$png" "$work/part.v" "$@"
    png=$work/part.v
  fi
  vips extract_band "$png" "$work/alpha.v" 3
  vips avg "$work/alpha.v"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f", a / b; else print "nan" }'; }

parts=${PARTS:-again half}

if [[ " $parts " == *" again "* ]]; then
echo "== cut out again: share of the alpha lost"
losses=()
for photo in "$@"; do
  name=$(basename "${photo%.*}")
  cut "$photo" "$work/first.png"
  cut "$work/first.png" "$work/second.png"
  loss=$(awk -v a="$(alpha_mean "$work/first.png")" -v b="$(alpha_mean "$work/second.png")" \
    'BEGIN { printf "%.4f", (a > 0 ? 1 - b / a : 0) }')
  losses+=("$loss")
  printf '%-28s %6.2f %%\n' "$name" "$(awk -v l="$loss" 'BEGIN { print 100 * l }')"
done
printf '%s\n' "${losses[@]}" | awk '{ s += $1; if ($1 > m) m = $1 } END {
  printf "%-28s %6.2f %%   largest %.2f %%\n", "mean of " NR, 100 * s / NR, 100 * m }'
fi

if [[ " $parts " == *" half "* ]]; then

echo "== right half at 30 %: each half's alpha against the plain cut-out's there"
for photo in "$@"; do
  name=$(basename "${photo%.*}")
  width=$(vipsheader -f width "$photo")
  height=$(vipsheader -f height "$photo")
  half=$((width / 2))
  vips colourspace "$photo" "$work/rgb.v" srgb
  vips extract_band "$work/rgb.v" "$work/rgb3.v" 0 --n 3
  vips black "$work/left.v" "$half" "$height"
  vips linear "$work/left.v" "$work/left255.v" 1 255 --uchar
  vips black "$work/right.v" $((width - half)) "$height"
  vips linear "$work/right.v" "$work/right77.v" 1 77 --uchar
  vips join "$work/left255.v" "$work/right77.v" "$work/mask.v" horizontal
  vips bandjoin "$work/rgb3.v $work/mask.v" "$work/halved.png"
  cut "$photo" "$work/plain.png"
  cut "$work/halved.png" "$work/halved-out.png"
  left=$(ratio "$(alpha_mean "$work/halved-out.png" 0 0 "$half" "$height")" \
    "$(alpha_mean "$work/plain.png" 0 0 "$half" "$height")")
  right=$(ratio "$(alpha_mean "$work/halved-out.png" "$half" 0 $((width - half)) "$height")" \
    "$(alpha_mean "$work/plain.png" "$half" 0 $((width - half)) "$height")")
  printf '%-28s opaque half %s   30 %% half %s (0.30 expected)\n' "$name" "$left" "$right"
done
fi
