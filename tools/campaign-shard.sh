#!/usr/bin/env bash
#SBATCH --job-name=campaign
# One shard of a fault campaign, as one task of a Slurm job array:
#
#   sbatch --array=0-7 tools/campaign-shard.sh OUT IMAGE [campaign options]
#
# Task K of N writes OUT/shard-K; a merge job after the array combines them
# (see the README). BOARDSIM names the simulator, relative to the folder the
# job runs in (default build/host/sim/boardsim).
set -euo pipefail
if [ $# -lt 2 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
  echo "usage: sbatch --array=0-N tools/campaign-shard.sh OUT IMAGE [campaign options]" >&2
  exit 2
fi
out=$1
image=$2
shift 2
exec "${BOARDSIM:-build/host/sim/boardsim}" campaign --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" \
  --out "$out/shard-$SLURM_ARRAY_TASK_ID" "$@" "$image"
