# Shared by the contention benchmarks: the build, the model, the peer pipeline and a timer.
# BUILD (default build), PEER_DIR (the peer pipeline's folder, made by
# ../shared/peers/pipeline-setup.sh; its runs are left out when unset) and ORT_DIR (the ONNX
# Runtime peer, ../shared/peers/ort-setup.sh) are settings.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD:-$root/build}
tool=$build/tovalen-vision
model=$root/models/foreground-medium.onnx
peer=${PEER_DIR:-}
ort=${ORT_DIR:-}
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${busy_pid:-}" ] && kill "$busy_pid" 2>/dev/null; true' EXIT

# wall SECONDS of one command (its output thrown away); fails when the command fails.
wall() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/err" || { echo "failed: $* : $(cat "$work/err")" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

# The median of RUNS timings of a command.
median() {
  local runs=$1
  shift
  local times=()
  for _ in $(seq "$runs"); do times+=("$(wall "$@")"); done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }

# A busy loop on one CPU until stopped with unbusy.
busy() {
  taskset -c "$1" sh -c 'while :; do :; done' &
  busy_pid=$!
  sleep 0.3
}
unbusy() {
  kill "$busy_pid" 2>/dev/null || true
  wait "$busy_pid" 2>/dev/null || true
  busy_pid=
}

# Real photos: the samples at a few sizes.
make_photos() {  # DIR COUNT: COUNT small photos (0.1 to 0.5 megapixels) in DIR
  local dir=$1 count=$2 i=0
  mkdir -p "$dir"
  while [ "$i" -lt "$count" ]; do
    for s in chelsea coffee astronaut; do
      [ "$i" -lt "$count" ] || break
      local scale
      scale=$(awk -v i="$i" 'BEGIN { printf "%.2f", 1 + 0.12 * int(i / 3) }')
      vips resize "$root/samples/$s.jpg" "$dir/photo-$i.jpg[Q=90]" "$scale" --kernel lanczos3
      i=$((i + 1))
    done
  done
}
