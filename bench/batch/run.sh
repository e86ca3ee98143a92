#!/usr/bin/env bash
# The batch program against the tool, side by side, pinned to cores CPUS (default 0-3):
# 12 small photos (0.1 to 0.5 megapixels) in one batch (its peak memory too), with the tool one
# after the other and with the tool under xargs -P2; 20 photos of 12 megapixels in one batch
# (its peak memory too) and with the tool one after the other; then, as root, both sets in a
# memory control group of LIMIT_MIB (default 768) MiB, as a container or a Slurm task with
# --mem=768M runs it: in how many of LIMIT_RUNS runs (default 5) the batch did every photo, its
# time and peak, and the group's own peak (which counts the page cache too). LIMIT_ONLY=1 runs
# only those.
#   bench/batch/run.sh [ROUNDS]      (BUILD as in bench/contention/common.sh)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../contention/common.sh"
rounds=${1:-3}
cpus=${CPUS:-0-3}
limit_mib=${LIMIT_MIB:-768}
limit_runs=${LIMIT_RUNS:-5}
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
# The batch's peak resident memory over a set, in MiB.
peak() {
  /usr/bin/time -o "$work/time" -f '%M' taskset -c "$cpus" "$batch" "$work/out" "$1"/*.jpg >/dev/null
  echo $(($(cat "$work/time") / 1024))
}

echo "cores $cpus; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)$(grep -qw avx512_bf16 /proc/cpuinfo && echo ' (AVX-512 BF16)')"
if [ "${LIMIT_ONLY:-0}" != 1 ]; then
b=$(median "$rounds" batched "$work/small")
s=$(median "$rounds" one_by_one "$work/small")
x=$(median "$rounds" xargs2 "$work/small")
echo "12 small photos: batch ${b} s  tool one after the other ${s} s ($(ratio "$b" "$s"))  tool xargs -P2 ${x} s ($(ratio "$b" "$x"))  batch peak $(peak "$work/small") MiB"
b=$(median 1 batched "$work/large")
s=$(median 1 one_by_one "$work/large")
echo "20 photos of 12 MP: batch ${b} s  tool one after the other ${s} s ($(ratio "$b" "$s"))  batch peak $(peak "$work/large") MiB"
fi

# The memory control group: cgroup v2's memory.max where the unified hierarchy has the memory
# controller, else v1's memory.limit_in_bytes in a group inside this process's own.
[ "$(id -u)" = 0 ] || { echo "not root: no run in a memory control group"; exit 0; }
group=
if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw memory /sys/fs/cgroup/cgroup.controllers; then
  group=/sys/fs/cgroup/tovalen-bench-$$
  echo +memory >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
  mkdir "$group"
  echo $((limit_mib << 20)) >"$group/memory.max"
  echo 0 >"$group/memory.swap.max" 2>/dev/null || true
  group_peak() { cat "$group/memory.peak" 2>/dev/null || echo 0; }
  group_reset() { echo 0 >"$group/memory.peak" 2>/dev/null || true; }
else
  # mountinfo: ... mount-point options [optional...] - type source super-options
  mount_point=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") break;
                       if ($(i + 1) == "cgroup" && $(i + 3) ~ /(^|,)memory(,|$)/) { print $5; exit } }' \
                  /proc/self/mountinfo)
  [ -n "$mount_point" ] || { echo "no memory control group controller: no run in one"; exit 0; }
  own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
  group=$mount_point${own%/}/tovalen-bench-$$
  mkdir "$group"
  echo $((limit_mib << 20)) >"$group/memory.limit_in_bytes"
  group_peak() { cat "$group/memory.max_usage_in_bytes"; }
  group_reset() { echo 0 >"$group/memory.max_usage_in_bytes"; }
fi
trap 'rmdir "$group" 2>/dev/null; rm -rf "$work"' EXIT
echo "memory control group: $group (${limit_mib} MiB)"

# One batch inside the group: its status, photos cut out, time and peak; the group's peak.
limited() {  # SET
  rm -rf "$work/limited"
  local start end status=0
  start=$(date +%s.%N)
  sh -c 'echo $$ >"$0/cgroup.procs" && t=$1 && shift && exec /usr/bin/time -o "$t" -f %M "$@"' \
    "$group" "$work/time" taskset -c "$cpus" "$batch" "$work/limited" "$1"/*.jpg \
    >"$work/lines" 2>/dev/null || status=$?
  end=$(date +%s.%N)
  # time's last line is the peak in KiB (a line before it tells a status other than 0).
  echo "$status $(grep -c '"w":' "$work/lines" || true)" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')" \
    "$(($(tail -n 1 "$work/time" 2>/dev/null | grep -E '^[0-9]+$' || echo 0) / 1024))"
}
for set in small large; do
  count=$(ls "$work/$set"/*.jpg | wc -l)
  finished=0 times=() peaks=()
  group_reset
  for _ in $(seq "$limit_runs"); do
    read -r status done seconds mib < <(limited "$work/$set")
    [ "$status" -le 128 ] || echo "  killed by signal $((status - 128)) after $done of $count photos"
    [ "$status" = 0 ] && [ "$done" = "$count" ] && finished=$((finished + 1))
    [ "$status" = 0 ] || [ "$status" -gt 128 ] ||
      echo "  a run ended with status $status after $done of $count photos"
    times+=("$seconds")
    peaks+=("$mib")
  done
  echo "$count $set photos in ${limit_mib} MiB: $finished of $limit_runs runs did every photo;" \
    "median $(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((limit_runs + 1) / 2))p") s;" \
    "batch peak $(printf '%s\n' "${peaks[@]}" | sort -n | tail -1) MiB;" \
    "the group's peak $(($(group_peak) >> 20)) MiB (page cache included)"
done
