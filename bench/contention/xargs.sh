#!/usr/bin/env bash
# Several runs at once: 12 small photos (0.1 to 0.5 megapixels) cut out one after the other
# and with xargs -P4 on the cores CPUS (default 0-7), the tool beside the peer pipeline; and
# the tool one after the other on 16 cores against 8.
#   bench/contention/xargs.sh [ROUNDS]      (BUILD, PEER_DIR, CPUS as in common.sh)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rounds=${1:-3}
cpus=${CPUS:-0-7}
make_photos "$work/photos" 12
mkdir -p "$work/out"

tool_one() { "$tool" "$1" "$work/out/$(basename "$1" .jpg).png"; }
peer_one() {
  node "$peer/peer-pipeline.js" "$1" "$work/out/$(basename "$1" .jpg)-peer.png" --model "$model" \
    --threads "${PEER_THREADS}"
}
export -f tool_one peer_one
export tool peer work model

sequential() {  # CPUS FUNCTION
  taskset -c "$1" bash -c 'for f in "$0"/photos/*.jpg; do '"$2"' "$f" >/dev/null; done' "$work"
}
parallel4() {
  taskset -c "$1" bash -c 'ls "$0"/photos/*.jpg | xargs -P4 -n1 bash -c '"'$2 \"\$0\"'"' >/dev/null' "$work"
}

count=$(( ${cpus#*-} - ${cpus%-*} + 1 ))
export PEER_THREADS=$count
echo "12 photos on cores $cpus; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
s=$(median "$rounds" sequential "$cpus" tool_one)
x=$(median "$rounds" parallel4 "$cpus" tool_one)
echo "tool:           one after the other ${s} s  xargs -P4 ${x} s  ratio $(ratio "$x" "$s")"
if [ -n "$peer" ]; then
  ps=$(median "$rounds" sequential "$cpus" peer_one)
  px=$(median "$rounds" parallel4 "$cpus" peer_one)
  echo "peer pipeline:  one after the other ${ps} s  xargs -P4 ${px} s  ratio $(ratio "$px" "$ps")"
  echo "tool / peer under xargs -P4: $(ratio "$x" "$px")"
fi
if [ "$(nproc)" -ge 16 ]; then
  s8=$(median "$rounds" sequential 0-7 tool_one)
  s16=$(median "$rounds" sequential 0-15 tool_one)
  echo "tool one after the other: 8 cores ${s8} s  16 cores ${s16} s  ratio $(ratio "$s16" "$s8")"
fi
