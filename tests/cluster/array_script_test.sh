#!/usr/bin/env bash
# The job-array script outside Slurm, with the variables Slurm gives a task: which share of the
# list each task does for arrays that start at 0 or elsewhere, where its report goes, and the
# arrays it refuses (a step, gaps, no array at all). The inputs are paths that lead nowhere, so
# that the batch reports each at once without running the network.
#   array_script_test.sh SCRIPT BATCH
set -euo pipefail
script=$1
batch=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "array_script_test: $*" >&2
  exit 1
}

for i in 0 1 2 3 4 5 6; do echo "$work/gone-$i.jpg"; done >"$work/list.txt"

# TASK_ID FIRST LAST COUNT: runs the task; prints its report.
task() {
  env -u SLURM_ARRAY_TASK_STEP SLURM_ARRAY_JOB_ID=77 SLURM_ARRAY_TASK_ID=$1 \
    SLURM_ARRAY_TASK_MIN=$2 SLURM_ARRAY_TASK_MAX=$3 SLURM_ARRAY_TASK_COUNT=$4 \
    SLURM_CPUS_PER_TASK=1 TOVALEN_BATCH=$batch \
    taskset -c "$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')" \
    bash "$script" "$work/out" "$work/list.txt" --crop 2>"$work/err" || true
  cat "$work/out/.reports/job-77-task-$(($1 - $2 + 1))-of-$4.jsonl"
}

# Three tasks from 0 and from 5: the same shares, positions 0 3 6, 1 4, 2 5.
for first in 0 5; do
  for k in 0 1 2; do
    got=$(task $((first + k)) $first $((first + 2)) 3 | sed 's/^{"input":"[^"]*gone-\([0-9]\)\.jpg".*/\1/' | tr -d '\n')
    want=$(for p in 0 1 2 3 4 5 6; do if [ $((p % 3)) = $k ]; then printf %s $p; fi; done)
    [ "$got" = "$want" ] || fail "task $k of an array from $first did positions $got, not $want"
    grep -q "^cutout-array: share $((k + 1)) of 3 on .*, 1 CPUs (.*) for 1 asked$" "$work/err" ||
      fail "the task did not say its share and CPUs: $(cat "$work/err")"
    ! grep -q warning "$work/err" || fail "a warning with the CPUs it asked for: $(cat "$work/err")"
  done
  rm -rf "$work/out"
done

# A task run again adds to its report.
task 1 0 2 3 >/dev/null
again=$(task 1 0 2 3 | grep -c .)
[ "$again" = 4 ] || fail "a task run twice left $again lines, not 2 of each run"
rm -rf "$work/out"

# Arrays that would leave shares undone, and no array at all.
refused() {  # MESSAGE ENV...
  local message=$1 status=0
  shift
  env "$@" TOVALEN_BATCH="$batch" bash "$script" "$work/out" "$work/list.txt" 2>"$work/err" || status=$?
  [ $status = 2 ] || fail "status $status, not 2, for $*"
  grep -q "$message" "$work/err" || fail "for $*: $(cat "$work/err")"
  [ ! -e "$work/out" ] || fail "a refused task made $work/out"
}
refused "a step of 1, not 0-6:2" SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_MIN=0 \
  SLURM_ARRAY_TASK_MAX=6 SLURM_ARRAY_TASK_STEP=2 SLURM_ARRAY_TASK_COUNT=4
refused "one range" SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=9 \
  SLURM_ARRAY_TASK_COUNT=3
refused "not a task of a job array" SLURM_JOB_ID=5
status=0
SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_COUNT=1 bash "$script" "$work/out" 2>"$work/err" || status=$?
[ $status = 2 ] && grep -q "^usage: sbatch" "$work/err" || fail "one argument: status $status, $(cat "$work/err")"
echo "array_script_test: ok"
