#!/bin/bash
# Many merges as one Slurm job array, a task a merge.  LIST holds one merge a
# line, task N doing line N: the three paths LUFRAC INGRID OUTGRID, apart by
# blanks.  Submit it with as many tasks as LIST has lines:
#
#   sbatch --array=1-$(wc -l < LIST) [--cpus-per-task=N] slurm-merges.sh [--deflate[=LEVEL]] LIST
#
# Each task first checks its merge (lufrac-merge --check, which makes
# nothing) and merges only when the check finds nothing.  Everything a task
# says goes to its own log, lufrac-merge-JOB_TASK.log in the folder sbatch
# was run in (Slurm's output file, standard error with it); each merge's
# close-failure line goes to its own OUTGRID.fort20.  Under --deflate the
# merge compresses on the task's CPUs, --cpus-per-task (1 by default): told
# as --threads, since a Slurm that does not bind a task to its CPUs lets it
# see the whole node.
#
# The task ends with the check's status when that finds something (1), else
# with the merge's: `scontrol show job JOB` (or sacct, where Slurm keeps
# accounts) shows each one.  A task that its time limit (or scancel) ends
# during the merge says so last in its log; the merge's own lines before it
# say what was left: under --deflate nothing, and a plain merge leaves
# OUTGRID with its "left incomplete" line (remove it and run that task
# again, e.g. with sbatch --array=N).
#SBATCH --job-name=lufrac-merge
#SBATCH --ntasks=1
#SBATCH --output=%x-%A_%a.log
set -u
# Where the site publishes lufrac-merge as a module:
# module load lufrac-merge

usage() {
    echo "usage: sbatch --array=1-LINES [--cpus-per-task=N] slurm-merges.sh [--deflate[=LEVEL]] LIST" >&2
    exit 2
}
options=()
while [ $# -gt 1 ]; do
    case $1 in
        --deflate | --deflate=[1-9]) options+=("$1") ;;
        *) usage ;;
    esac
    shift
done
[ $# -eq 1 ] || usage
list=$1
task=${SLURM_ARRAY_TASK_ID:-}
if [ -z "$task" ]; then
    echo "slurm-merges.sh: no SLURM_ARRAY_TASK_ID: submit it as a job array (sbatch --array=1-LINES)" >&2
    exit 2
fi
if ! command -v lufrac-merge >/dev/null 2>&1; then
    echo "task $task: lufrac-merge is not on the PATH (load its module, or put its bin/ on the PATH)" >&2
    exit 2
fi
if [ ! -r "$list" ]; then
    echo "task $task: cannot read the list of merges $list" >&2
    exit 2
fi
read -r lufrac ingrid outgrid extra < <(sed -n "${task}p" "$list")
if [ -z "${outgrid:-}" ] || [ -n "${extra:-}" ]; then
    echo "task $task: line $task of $list is not the three paths LUFRAC INGRID OUTGRID" >&2
    exit 2
fi
export LUFRAC=$lufrac INGRID=$ingrid OUTGRID=$outgrid FORT20=$outgrid.fort20
if [ ${#options[@]} -ne 0 ]; then
    options+=("--threads=${SLURM_CPUS_PER_TASK:-1}")
fi

# A signal to the task (the time limit's SIGTERM, scancel's) reaches the tool
# as well, which ends as it says; the script says so once the tool has ended.
ended_by=
for signal in TERM INT HUP; do
    trap "ended_by=SIG$signal" "$signal"
done
# Runs the tool with ARGS, shown first; sets status.
run() {
    echo "\$ lufrac-merge${*:+ $*}"
    status=0
    lufrac-merge "$@" || status=$?
}

echo "task $task of job ${SLURM_ARRAY_JOB_ID:-?} on $(hostname): LUFRAC=$LUFRAC INGRID=$INGRID OUTGRID=$OUTGRID"
run --check "${options[@]}"
if [ -z "$ended_by" ] && [ $status -ne 0 ]; then
    echo "task $task: the check says the merge would fail: nothing was merged (exit status $status)"
    exit $status
fi
[ -n "$ended_by" ] || run "${options[@]}"
if [ -n "$ended_by" ]; then
    echo "task $task: ended by $ended_by (the job's time limit, or scancel) while lufrac-merge ran; its lines above say what it left (exit status $status)"
    exit $status
fi
echo "task $task: exit status $status"
exit $status
