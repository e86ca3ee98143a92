#!/usr/bin/env bash
# Checks that the batch runs as a Slurm job array (scripts/cluster/cutout-array.sbatch) on a real
# Slurm: installs Debian's slurm-wlm and munge when they are missing, starts a one-node cluster
# of its own on this machine (munged, slurmctld and slurmd with a configuration made in a
# temporary folder, on the loopback address only, beside any Slurm or munge the machine runs),
# and over a folder of sample photos:
#   1. cuts them out with one batch on this machine, for reference;
#   2. submits the job array in several tasks, cancels one of them in the middle of its share,
#      and checks that the others finished theirs and that the cancelled one left no partial file;
#   3. submits the same array again, and checks that it did only what was left: every photo cut
#      out exactly once over the two jobs, with the same pixels as the batch of step 1, and each
#      task's batch given as many CPUs as --cpus-per-task asked for.
# Then it stops every daemon it started and removes its files. Needs root (it uses sudo
# otherwise) and, the first time, the Debian mirror. Takes a minute or two.
#
# Usage: scripts/check-cluster.sh [options]
#   --tasks N      tasks of the job array (default 4, at least 3)
#   --cpus-per-task C   CPUs of each task (default: 2 when this process may use 8 or more CPUs,
#                  else 1)
#   --photos N     sample photos to cut out (default 24)
#   --scale F      their size: the samples (about 0.1 to 0.3 megapixels) scaled by F (default 1)
#   --measure      then time a whole array over the photos against the one batch of step 1
#   --keep         leave the temporary folder (its logs, reports and cut-outs) in place
# BUILD names the build whose tovalen-vision-batch is checked (default build/, built when it
# is missing).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$repo/build}
tasks=4
cpus_per_task=""
photo_count=24
scale_by=1
measure=0
keep=0
arguments=("$@")

die() {
  echo "check-cluster: $*" >&2
  exit 1
}
say() { echo "check-cluster: $*" >&2; }

while [ $# -gt 0 ]; do
  case $1 in
    --tasks) tasks=${2:?--tasks needs a number}; shift 2 ;;
    --cpus-per-task) cpus_per_task=${2:?--cpus-per-task needs a number}; shift 2 ;;
    --photos) photo_count=${2:?--photos needs a number}; shift 2 ;;
    --scale) scale_by=${2:?--scale needs a number}; shift 2 ;;
    --measure) measure=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
done
[ "$tasks" -ge 3 ] || die "--tasks must be 3 or more"

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || die "needs root (slurmd starts jobs as their users) and there is no sudo"
  exec sudo --preserve-env=BUILD -- "$0" "${arguments[@]}"
fi

# Debian's Slurm and munge, installed once. Their packages would start the machine's own
# daemons; where nothing already keeps them from it, a policy-rc.d does for the install.
if ! command -v slurmctld >/dev/null || ! command -v slurmd >/dev/null ||
  ! command -v sbatch >/dev/null || ! command -v munged >/dev/null; then
  say "installing slurm-wlm and munge"
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\n# Made by check-cluster.sh for one apt-get install.\nexit 101\n' >$policy
    chmod 755 $policy
    made_policy=1
  fi
  apt_log=$(mktemp)
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends slurm-wlm munge; } >"$apt_log" 2>&1; then
    [ $made_policy = 0 ] || rm -f $policy
    tail -n 20 "$apt_log" >&2
    rm -f "$apt_log"
    die "apt-get install failed"
  fi
  [ $made_policy = 0 ] || rm -f $policy
  rm -f "$apt_log"
fi

batch=$build/tovalen-vision-batch
if [ ! -x "$batch" ]; then
  say "building $batch"
  "$repo/scripts/setup.sh"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target tovalen-vision-batch >/dev/null
fi
command -v vips >/dev/null || die "vips (libvips-tools, from scripts/setup.sh) is missing"

cpus=$(nproc)
if [ -z "$cpus_per_task" ]; then
  cpus_per_task=1
  [ "$cpus" -lt 8 ] || cpus_per_task=2
fi
[ "$cpus_per_task" -le "$cpus" ] || die "--cpus-per-task $cpus_per_task is more than the $cpus CPUs here"

work=$(mktemp -d /tmp/tovalen-check-cluster.XXXXXX)
chmod 755 "$work"
pids=()
# Everything this script started, stopped in the reverse order; its files removed.
finish() {
  local status=$?
  if [ -n "${SLURM_CONF:-}" ] && [ -f "$SLURM_CONF" ]; then
    scancel --quiet --full "${jobs[@]}" 2>/dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ]; then
    for log in "$work"/log/*.log; do
      [ -f "$log" ] || continue
      echo "--- the end of $log" >&2
      tail -n 15 "$log" >&2
    done
  fi
  if [ $keep = 1 ]; then
    say "left $work"
  else
    rm -rf "$work"
  fi
  exit $status
}
jobs=()
trap finish EXIT
trap 'exit 130' INT TERM

mkdir -p "$work"/{log,run,state,spool,munge,photos/more,reference,cutouts,out}
chmod 700 "$work/munge"

# The photos: the samples at several sizes, most listed one by one, four in a folder of their
# own that the list names as a whole.
i=0
while [ $i -lt "$photo_count" ]; do
  for s in chelsea coffee astronaut; do
    [ $i -lt "$photo_count" ] || break
    scale=$(awk -v i="$i" -v f="$scale_by" 'BEGIN { printf "%.3f", f * (0.8 + 0.1 * (i % 5)) }')
    dir=$work/photos
    [ $i -lt 4 ] && dir=$work/photos/more
    vips resize "$repo/samples/$s.jpg" "$dir/photo-$i.jpg[Q=90]" "$scale" >/dev/null
    i=$((i + 1))
  done
done
list=$work/list.txt
{
  echo "$work/photos/more"
  find "$work/photos" -maxdepth 1 -name '*.jpg' | LC_ALL=C sort
} >"$list"

# 1. The reference: one batch, on this machine, of the same list.
say "one batch of $photo_count photos on this machine"
start=$(date +%s.%N)
"$batch" "$work/reference" --from "$list" --crop >"$work/reference.jsonl" ||
  die "the reference batch failed: $(grep '"status"' "$work/reference.jsonl" | head -n 3)"
one=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

# munge with a key and a socket of its own.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
socket=$work/munge/munge.socket
munged --foreground --force --socket="$socket" --key-file="$work/munge/munge.key" \
  --pid-file="$work/run/munged.pid" --log-file="$work/log/munged.log" \
  --seed-file="$work/munge/munged.seed" >>"$work/log/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || die "munged did not start"

# Two free ports on the loopback address.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 20000))
    if [ -z "$(ss -Htan "( sport = :$port )")" ]; then
      echo "$port"
      return
    fi
  done
  die "no free port"
}
controller_port=$(free_port)
node_port=$(free_port)
[ "$node_port" != "$controller_port" ] || node_port=$((controller_port + 1))

host=$(hostname -s)
# The node as slurmd sees it: the whole machine, whatever this process's affinity. The CPUs this
# process may not use (taskset) are reserved for the system (CpuSpecList), so that jobs run on
# the others only. Slurm numbers a node's CPUs socket by socket, core by core, thread by thread.
node=$(slurmd -C | head -n 1)
node=${node/NodeName=$host/NodeName=$host NodeAddr=127.0.0.1}
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
in_list() {  # CPU LIST: is CPU in a list such as 0-3,8,10-11?
  local cpu=$1 part
  for part in ${2//,/ }; do
    if [ "$cpu" -ge "${part%-*}" ] && [ "$cpu" -le "${part#*-}" ]; then return 0; fi
  done
  return 1
}
reserved=""  # the CPUs jobs may not use, numbered as slurmd numbers them
abstract=0
while IFS=, read -r cpu _ _; do
  in_list "$cpu" "$allowed" || reserved+=${reserved:+,}$abstract
  abstract=$((abstract + 1))
done < <(lscpu -p=CPU,CORE,SOCKET | grep -v '^#' | sort -t, -k3,3n -k2,2n -k1,1n)
[ -z "$reserved" ] || node+=" CpuSpecList=$reserved"
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<CONF
# A one-node cluster made by scripts/check-cluster.sh, on the loopback address.
ClusterName=tovalencheck
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
# No control groups and no systemd: processes tracked by their parents, tasks bound to their
# CPUs by affinity.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
KillWait=10
MinJobAge=600
SlurmdParameters=config_overrides
$node State=UNKNOWN
PartitionName=check Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -D -i -f "$SLURM_CONF" >>"$work/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N "$host" -f "$SLURM_CONF" >>"$work/log/slurmd.out" 2>&1 &
pids+=($!)
deadline=$((SECONDS + 60))
state=""
while [ $SECONDS -lt $deadline ]; do
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || die "a daemon stopped at its start (pid $pid)"
  done
  state=$(timeout 10 sinfo -h -n "$host" -o %t 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.2
done
[ "$state" = idle ] || die "the node did not come up (state: ${state:-none})"
# Localhost only: both daemons listen on the loopback address alone.
for port in "$controller_port" "$node_port"; do
  listening=$(ss -Hltn | awk -v port=":$port" '$4 ~ port"$" { print $4 }')
  [ "$listening" = "127.0.0.1:$port" ] ||
    die "the cluster listens on ${listening:-nothing}, not 127.0.0.1:$port alone"
done
say "one node up, on CPUs $allowed: $(sinfo -h -o '%n, %c CPUs of which jobs may use the free ones')"

export TOVALEN_BATCH=$batch
submit() {  # [OUTPUT_DIR]
  sbatch --parsable --array=0-$((tasks - 1)) --cpus-per-task="$cpus_per_task" \
    --output="$work/log/slurm-%A_%a.out" --chdir="$work" \
    "$repo/scripts/cluster/cutout-array.sbatch" "${1:-$work/cutouts}" "$list" --crop
}
# Waits, at most SECONDS, for a job to leave the queue.
wait_for() {
  local job=$1 seconds=$2
  local deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    [ -n "$(timeout 10 squeue -h -j "$job" 2>/dev/null)" ] || return 0
    sleep 0.2
  done
  die "job $job still runs after $seconds s"
}
state_of() { scontrol show job "$1" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | head -n 1; }

# 2. The array, one task cancelled in the middle of its share.
first=$(submit)
jobs+=("$first")
say "job $first: $tasks tasks of $cpus_per_task CPUs"
victim=1
share=$(((photo_count - victim + tasks - 1) / tasks))
victim_report=$work/cutouts/.reports/job-$first-task-$((victim + 1))-of-$tasks.jsonl
for _ in $(seq 600); do
  [ -s "$victim_report" ] && break
  sleep 0.1
done
[ -s "$victim_report" ] || die "task $victim of job $first reported nothing within a minute"
scancel "${first}_$victim"
wait_for "$first" 300
done_lines=$(grep -c . "$victim_report")
[ "$done_lines" -lt "$share" ] ||
  die "the cancelled task had finished its $share photos before it was cancelled"
[ "$(state_of "${first}_$victim")" = CANCELLED ] || die "task $victim ended $(state_of "${first}_$victim")"
for ((t = 0; t < tasks; t++)); do
  [ $t = $victim ] && continue
  [ "$(state_of "${first}_$t")" = COMPLETED ] || die "task $t of job $first ended $(state_of "${first}_$t")"
done
# The cut-outs: every file but the reports and the batches' claims file (.tovalen-vision-claims,
# empty), which hidden names keep apart.
written=$(find "$work/cutouts" -name '.?*' -prune -o -type f -print | wc -l)
say "task $victim cancelled after $done_lines of its $share photos; $written of $photo_count cut out"
# Whole files only: nothing beside the cut-outs reported.
reported=$(cat "$work"/cutouts/.reports/*.jsonl | grep -c '"w":')
[ "$written" = "$reported" ] || die "$written files for $reported cut-outs reported: a partial file is left"

# 3. The same array again: only what is left.
start=$(date +%s.%N)
second=$(submit)
jobs+=("$second")
wait_for "$second" 300
rerun=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
for ((t = 0; t < tasks; t++)); do
  [ "$(state_of "${second}_$t")" = COMPLETED ] || die "task $t of job $second ended $(state_of "${second}_$t")"
done

# Every photo cut out exactly once, with the reference's pixels; every task with its CPUs.
reports=("$work"/cutouts/.reports/*.jsonl)
[ ${#reports[@]} = $((2 * tasks)) ] || die "${#reports[@]} reports for two jobs of $tasks tasks"
! grep -h '"status"' "${reports[@]}" || die "a photo failed"
once=$(cat "${reports[@]}" | grep '"w":' | sed 's/^{"input":\("[^"]*"\).*/\1/' | sort | uniq -d)
[ -z "$once" ] || die "cut out more than once: $once"
skipped=$(cat "$work"/cutouts/.reports/job-"$second"-*.jsonl | grep -c '"skipped":true' || true)
[ "$skipped" = "$written" ] || die "the second job left out $skipped photos, not the $written done"
want=$(cd "$work/reference" && find . -type f | LC_ALL=C sort)
got=$(cd "$work/cutouts" && find . -name '.?*' -prune -o -type f -print | LC_ALL=C sort)
[ -f "$work/cutouts/.tovalen-vision-claims" ] && [ ! -s "$work/cutouts/.tovalen-vision-claims" ] ||
  die "the batches' claims file is missing or not empty"
[ "$want" = "$got" ] || die "the cut-outs differ from the reference's:
$(diff <(echo "$want") <(echo "$got") || true)"
[ "$(echo "$want" | grep -c .)" = "$photo_count" ] || die "not $photo_count cut-outs"
# The same bytes, or else the same pixels: the PNG writer's deflate has been seen, very rarely
# and only on a heavily loaded machine, to encode the same pixels another way.
same_pixels() {
  [ "$(vipsheader -a "$1" | grep -E '^(width|height|bands|format):')" = \
    "$(vipsheader -a "$2" | grep -E '^(width|height|bands|format):')" ] &&
    vips rawsave "$1" "$work/a.raw" && vips rawsave "$2" "$work/b.raw" &&
    cmp -s "$work/a.raw" "$work/b.raw"
}
while IFS= read -r f; do
  cmp -s "$work/reference/$f" "$work/cutouts/$f" ||
    same_pixels "$work/reference/$f" "$work/cutouts/$f" || die "$f differs from the reference's"
done <<<"$want"
for out in "$work"/log/slurm-*.out; do
  ! grep -q warning "$out" || die "$out: $(grep warning "$out")"
  line=$(grep -m1 '^cutout-array: share ' "$out") || die "$out: $(cat "$out")"
  [[ $line == *" $cpus_per_task CPUs ("*") for $cpus_per_task asked" ]] ||
    die "a task's batch did not get the $cpus_per_task CPUs it asked for: $line"
  task_cpus=${line##*CPUs (}
  task_cpus=${task_cpus%%)*}
  for cpu in $(seq 0 $(($(getconf _NPROCESSORS_CONF) - 1))); do
    if in_list "$cpu" "$task_cpus" && ! in_list "$cpu" "$allowed"; then
      die "a task ran on CPU $cpu, outside this check's CPUs $allowed: $line"
    fi
  done
done

say "every photo cut out once, as one batch cuts it out; each task had $cpus_per_task CPUs"
say "one batch: $photo_count photos in $one s; the rest after the cancel: $((photo_count - written)) photos in $rerun s"

if [ $measure = 1 ]; then
  # A whole array from the submission to its last task's end, into a folder of its own.
  start=$(date +%s.%N)
  third=$(submit "$work/measured")
  jobs+=("$third")
  wait_for "$third" 3600
  array=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  [ "$(cat "$work"/measured/.reports/*.jsonl | grep -c '"w":')" = "$photo_count" ] ||
    die "the measured array did not cut out every photo"
  rate() { awk -v n="$photo_count" -v t="$1" 'BEGIN { printf "%.2f", n / t }'; }
  say "on CPUs $allowed: one batch $(rate "$one") photos/s ($one s); the array of $tasks tasks of $cpus_per_task CPUs $(rate "$array") photos/s ($array s, from its submission)"
fi
