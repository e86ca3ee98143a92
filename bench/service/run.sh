#!/usr/bin/env bash
# The service against the batch and the tool, side by side in one run:
#   - throughput on the cores CPUS (default 0-3): the batch over a set of photos against the
#     service given the same photos by 4 clients at once (curl), round after round in turn; the
#     service's time from its start (its models' load included, as the batch's is) to the last
#     answer, and from the first request to the last;
#   - latency on LATENCY_CPUS (default 0,1): one request at a time to an idle service against
#     the tool's whole run less its model's check and load (bench/cutout/cutout-stages);
#   - peak memory with 2 workers: 20 photos of 12 megapixels from 8 clients at once (those
#     answered 503 try again), the service's peak resident set, beside the batch's over them.
#   bench/service/run.sh [ROUNDS]      (BUILD as in bench/contention/common.sh; needs curl)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../contention/common.sh"
rounds=${1:-3}
cpus=${CPUS:-0-3}
latency_cpus=${LATENCY_CPUS:-0,1}
batch=$build/tovalen-vision-batch
server=$build/tovalen-vision-server
stages=$build/bench/cutout/cutout-stages
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }

make_photos "$work/small" 12
mkdir -p "$work/large" "$work/out"
vips resize "$root/samples/coffee.jpg" "$work/large/photo-0.jpg[Q=90]" 7.07 --kernel lanczos3
for i in $(seq 1 19); do cp "$work/large/photo-0.jpg" "$work/large/photo-$i.jpg"; done
mkdir -p "$work/mixed"
cp "$work/small"/*.jpg "$work/mixed/"
for i in 0 1 2 3; do cp "$work/large/photo-$i.jpg" "$work/mixed/large-$i.jpg"; done
vips resize "$root/samples/coffee.jpg" "$work/photo-1mp.jpg[Q=90]" 2.04 --kernel lanczos3

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Starts the service on CORES with OPTIONS; sets url and service_pid.
start_service() {
  local cores=$1
  shift
  rm -f "$work/url"
  taskset -c "$cores" "$server" --listen 127.0.0.1:0 "$@" >"$work/url" 2>"$work/service.log" &
  service_pid=$!
  until [ -s "$work/url" ]; do
    kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
    sleep 0.01
  done
  url=$(head -n 1 "$work/url")
}
stop_service() {
  kill -TERM "$service_pid"
  wait "$service_pid" || { echo "the service ended with status $?" >&2; exit 1; }
}

# Every photo of a folder posted once by CLIENTS clients at once (a 503 is tried again).
post_all() {
  local dir=$1 clients=$2
  ls "$dir"/*.jpg | taskset -c "$cpus" xargs -P "$clients" -I{} curl -sf -o /dev/null \
    --retry 1000 --retry-max-time 600 --data-binary @{} "${url}cutout"
}

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')" \
  "($(grep -o -m1 -w 'avx512_bf16' /proc/cpuinfo || echo 'no AVX-512 BF16'))"

echo "== throughput on cores $cpus (batch; service with 3 workers, 4 clients)"
for set in small mixed large; do
  count=$(ls "$work/$set"/*.jpg | wc -l)
  b_times=() s_times=() r_times=()
  for _ in $(seq "$rounds"); do
    b_times+=("$(wall taskset -c "$cpus" "$batch" "$work/out" "$work/$set"/*.jpg)")
    t0=$(now)
    start_service "$cpus" --workers 3 --queue 64
    t1=$(now)
    post_all "$work/$set" 4
    t2=$(now)
    stop_service
    s_times+=("$(elapsed "$t0" "$t2")")
    r_times+=("$(elapsed "$t1" "$t2")")
  done
  b=$(printf '%s\n' "${b_times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
  s=$(printf '%s\n' "${s_times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
  r=$(printf '%s\n' "${r_times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
  echo "$count $set photos: batch $b s; service $s s from its start ($(ratio "$s" "$b") the" \
    "batch's time), $r s from the first request ($(ratio "$r" "$b"))  (medians of $rounds)"
done

echo "== latency on cores $latency_cpus (one request at a time to an idle service)"
for photo in "$work/photo-1mp.jpg" "$work/large/photo-0.jpg"; do
  size=$(vipsheader "$photo" | cut -d, -f1 | awk '{print $2}')
  tool_times=() load_times=()
  for _ in $(seq 5); do
    tool_times+=("$(wall taskset -c "$latency_cpus" "$tool" "$photo" "$work/out/t.png")")
    load_times+=("$(taskset -c "$latency_cpus" "$stages" "$photo" "$work/out/s.png" |
      awk '/model check and load/ { printf "%.3f", $(NF-1) / 1000 }')")
  done
  start_service "$latency_cpus" --workers 1
  curl -sf -o /dev/null --data-binary @"$photo" "${url}cutout"  # the first run's plan
  service_times=()
  for _ in $(seq 5); do
    service_times+=("$(curl -sf -o /dev/null -w '%{time_total}' --data-binary @"$photo" \
      "${url}cutout")")
  done
  stop_service
  med() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
  t=$(med "${tool_times[@]}")
  l=$(med "${load_times[@]}")
  s=$(med "${service_times[@]}")
  less=$(awk -v a="$t" -v b="$l" 'BEGIN { printf "%.3f", a - b }')
  echo "$size: tool $t s, its model's check and load $l s, tool less load $less s;" \
    "service $s s ($(ratio "$s" "$less") the tool less its load)  (medians of 5)"
done

echo "== memory with 2 workers (20 photos of 12 MP, 8 clients) on cores $cpus"
start_service "$cpus" --workers 2
post_all "$work/large" 8
peak=$(awk '/^VmHWM:/ { print int($2 / 1024) }' "/proc/$service_pid/status")
stop_service
/usr/bin/time -o "$work/time" -f '%M' taskset -c "$cpus" "$batch" "$work/out" "$work/large"/*.jpg >/dev/null
echo "service peak $peak MiB; the batch's over the same photos $(( $(cat "$work/time") / 1024 )) MiB"
