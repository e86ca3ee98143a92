#!/usr/bin/env bash
# A container's CPU quota: the tool and the peer pipeline on a 1-megapixel photo in a control
# group allowed 2 CPUs' worth of time (cpu.max 200000 100000, or cfs_quota_us 200000 per
# 100000 on cgroup v1) with every core of the machine in reach, beside the same pinned to 2
# cores. Needs root (it makes the group under /sys/fs/cgroup).
#   bench/contention/quota.sh [RUNS]      (BUILD, PEER_DIR as in common.sh)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=${1:-5}
vips resize "$root/samples/coffee.jpg" "$work/photo-1mp.jpg[Q=90]" 2.04 --kernel lanczos3

group=
if grep -q ' - cgroup2 .*' /proc/self/mountinfo && [ -f /sys/fs/cgroup/cgroup.subtree_control ] &&
   grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
  group=/sys/fs/cgroup/tovalen-bench-$$
  echo +cpu >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
  mkdir "$group"
  echo "200000 100000" >"$group/cpu.max"
else
  # mountinfo: ... mount-point options [optional...] - type source super-options
  mount_point=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") break;
                       if ($(i + 1) == "cgroup" && $(i + 3) ~ /(^|,)cpu(,|$)/) { print $5; exit } }' \
                  /proc/self/mountinfo)
  [ -n "$mount_point" ] || { echo "no cgroup cpu controller" >&2; exit 1; }
  group=$mount_point/tovalen-bench-$$
  mkdir "$group"
  echo 100000 >"$group/cpu.cfs_period_us"
  echo 200000 >"$group/cpu.cfs_quota_us"
fi
trap 'rmdir "$group" 2>/dev/null; rm -rf "$work"' EXIT

# Runs the command inside the group.
in_group() { sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" "$@"; }

all=$(nproc --all)
echo "quota 2 CPUs on a $all-core machine; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
q=$(median "$runs" in_group "$tool" "$work/photo-1mp.jpg" "$work/out.png")
p=$(median "$runs" taskset -c 0,1 "$tool" "$work/photo-1mp.jpg" "$work/out.png")
echo "tool on 1 MP:            quota ${q} s  pinned to 2 cores ${p} s  ratio $(ratio "$q" "$p")"
if [ -n "$peer" ]; then
  q=$(median "$runs" in_group node "$peer/peer-pipeline.js" "$work/photo-1mp.jpg" "$work/peer.png" \
    --model "$model")
  p=$(median "$runs" taskset -c 0,1 node "$peer/peer-pipeline.js" "$work/photo-1mp.jpg" \
    "$work/peer.png" --model "$model" --threads 2)
  echo "peer pipeline on 1 MP:   quota ${q} s  pinned to 2 cores ${p} s  ratio $(ratio "$q" "$p")"
fi
