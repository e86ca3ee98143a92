#!/usr/bin/env bash
# One task of a Slurm job array that cuts out the photos of a list: every task expands the same
# list and does its own share of it (tovalen-vision-batch --shard), leaving out what is done
# already (--skip-existing), so that a task that failed or was pre-empted, run again, does only
# what it left.
#
#   sbatch --array=0-15 --cpus-per-task=4 scripts/cluster/cutout-array.sbatch OUTPUT_DIR LIST [OPTION...]
#
# OUTPUT_DIR and LIST (one path per line, as tovalen-vision-batch --from reads it) must be on
# storage every node sees, as must the photos and the model; further OPTIONs (--crop,
# --format webp, ...) go to every task. The array must be one range with a step of 1 (any first
# index): task ID is share K = ID - first + 1 of N = the number of tasks. Each task adds its
# JSON lines to OUTPUT_DIR/.reports/job-JOB-task-K-of-N.jsonl (a requeued task to the same
# file, after the lines of its earlier run). The batch runs as many threads as
# the task's CPUs (its affinity mask, its control group's quota): give --cpus-per-task, and a
# cluster that binds tasks to their CPUs (TaskPlugin task/affinity or task/cgroup). The program
# is tovalen-vision-batch from PATH, or TOVALEN_BATCH.
#SBATCH --job-name=tovalen-cutout
#SBATCH --cpus-per-task=2
#SBATCH --ntasks=1
#SBATCH --output=slurm-%A_%a.out
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: sbatch --array=0-N scripts/cluster/cutout-array.sbatch OUTPUT_DIR LIST [OPTION...]" >&2
  exit 2
fi
output=$1
list=$2
shift 2
batch=${TOVALEN_BATCH:-tovalen-vision-batch}

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
  echo "cutout-array: not a task of a job array (submit it with sbatch --array=...)" >&2
  exit 2
fi
first=${SLURM_ARRAY_TASK_MIN:-0}
last=${SLURM_ARRAY_TASK_MAX:-$((first + SLURM_ARRAY_TASK_COUNT - 1))}
step=${SLURM_ARRAY_TASK_STEP:-1}
count=$SLURM_ARRAY_TASK_COUNT
# Shares are numbered by the place in one range; an array with gaps would leave shares undone.
if [ "$step" != 1 ] || [ $((last - first + 1)) != "$count" ]; then
  echo "cutout-array: the array must be one range with a step of 1, not $first-$last:$step ($count tasks)" >&2
  exit 2
fi
share=$((SLURM_ARRAY_TASK_ID - first + 1))

# The batch takes its threads from the CPUs this task may use; say so when that is not what
# the task was given (a cluster that does not bind tasks to their CPUs).
cpus=$(nproc)
asked=${SLURM_CPUS_PER_TASK:-1}
list_of_cpus=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
echo "cutout-array: share $share of $count on $(hostname), $cpus CPUs ($list_of_cpus) for $asked asked" >&2
if [ "$cpus" != "$asked" ]; then
  echo "cutout-array: warning: this task may use $cpus CPUs but was given $asked; the batch runs $cpus threads" >&2
fi

reports=$output/.reports
mkdir -p "$reports"
report=$reports/job-${SLURM_ARRAY_JOB_ID:-0}-task-$share-of-$count.jsonl
# exec: a cancel or a pre-emption signals the batch itself, which stops once the cut-out it
# is writing is complete.
exec "$batch" "$output" --from "$list" --shard "$share/$count" --skip-existing "$@" >>"$report"
