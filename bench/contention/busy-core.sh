#!/usr/bin/env bash
# One of four cores busy, as on a laptop with a browser open: the network alone (net-bench and
# ONNX Runtime) and the whole tool on a 1-megapixel photo (and the peer pipeline), each quiet
# and with a busy loop on the fourth core, pinned to cores CPUS (default 0-3).
#   bench/contention/busy-core.sh [RUNS]      (BUILD, PEER_DIR, ORT_DIR, CPUS as in common.sh)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=${1:-5}
cpus=${CPUS:-0-3}
first=${cpus%-*}
last=${cpus#*-}
threads=$((last - first + 1))
vips resize "$root/samples/coffee.jpg" "$work/photo-1mp.jpg[Q=90]" 2.04 --kernel lanczos3

net() {  # the median of the network's later runs at 1024², in ms
  taskset -c "$cpus" "$build/bench/net/net-bench" --threads "$threads" --runs "$runs" \
    --sizes 1024x1024 | sed -n 's/.*median \([0-9]*\) ms.*/\1/p'
}
ortnet() {
  taskset -c "$cpus" node "$ort/ort-bench.js" "$model" --threads "$threads" --runs "$runs" |
    sed -n 's/.*"median_ms":\([0-9.]*\).*/\1/p'
}
tool() { median "$runs" taskset -c "$cpus" "$tool" "$work/photo-1mp.jpg" "$work/out.png"; }
peerrun() {
  median "$runs" taskset -c "$cpus" node "$peer/peer-pipeline.js" "$work/photo-1mp.jpg" \
    "$work/peer.png" --model "$model" --threads "$threads"
}

echo "cores $cpus ($threads threads), busy loop on core $last; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
q=$(net); busy "$last"; b=$(net); unbusy
echo "network 1024², later runs:  quiet ${q} ms  busy ${b} ms  ratio $(ratio "$b" "$q")"
if [ -n "$ort" ]; then
  q=$(ortnet); busy "$last"; b=$(ortnet); unbusy
  echo "ONNX Runtime, later runs:   quiet ${q} ms  busy ${b} ms  ratio $(ratio "$b" "$q")"
fi
q=$(tool); busy "$last"; b=$(tool); unbusy
echo "tool on 1 MP:               quiet ${q} s  busy ${b} s  ratio $(ratio "$b" "$q")"
if [ -n "$peer" ]; then
  q=$(peerrun); busy "$last"; b=$(peerrun); unbusy
  echo "peer pipeline on 1 MP:      quiet ${q} s  busy ${b} s  ratio $(ratio "$b" "$q")"
fi
