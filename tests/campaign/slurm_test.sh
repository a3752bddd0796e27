#!/usr/bin/env bash
# A campaign as a Slurm job array on a one-node cluster started here, in a
# temporary folder on localhost: the shards' merge must be byte for byte the
# campaign run on one machine. Skipped (status 77, saying why) only where the
# daemons cannot start.
#   slurm_test.sh BOARDSIM IMAGE PROJECT_DIR
set -euo pipefail
boardsim=$1
image=$2
project=$3
kinds=absent,nack-read-control,power-cut-after-writes,write-cycle,sto-never-clears

for tool in munged slurmctld slurmd sbatch squeue sinfo; do
  command -v "$tool" >/dev/null || { echo "slurm test: $tool is missing (tools/bootstrap.sh test installs it)"; exit 1; }
done

T=$(mktemp -d /tmp/boardsim-slurm-XXXXXX)
chmod 0755 "$T"
stop() {
  for daemon in slurmd slurmctld munged; do
    if [ -s "$T/$daemon.pid" ]; then
      kill "$(cat "$T/$daemon.pid")" 2>/dev/null || true
    fi
  done
  sleep 1
  for daemon in slurmd slurmctld munged; do
    if [ -s "$T/$daemon.pid" ]; then
      kill -9 "$(cat "$T/$daemon.pid")" 2>/dev/null || true
    fi
  done
  rm -rf "$T"
}
trap stop EXIT
skip() {
  echo "slurm test SKIPPED: $1"
  for log in "$T"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -5 "$log"; }
  done
  exit 77
}

mkdir -m 0700 "$T/munge"
head -c 1024 /dev/urandom >"$T/munge/munge.key"
chmod 0600 "$T/munge/munge.key"
munged --key-file="$T/munge/munge.key" --socket="$T/munge.sock" --pid-file="$T/munged.pid" \
  --log-file="$T/munged.log" --seed-file="$T/munge/seed" -f || skip "munged does not start"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
host=$(hostname -s)
user=$(id -un)
mkdir -p "$T/state" "$T/spool"
cat >"$T/slurm.conf" <<CONF
ClusterName=boardsim
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
AuthInfo=socket=$T/munge.sock
CredType=cred/munge
SlurmUser=$user
SlurmdUser=$user
StateSaveLocation=$T/state
SlurmdSpoolDir=$T/spool
SlurmctldPidFile=$T/slurmctld.pid
SlurmdPidFile=$T/slurmd.pid
SlurmctldLogFile=$T/slurmctld.log
SlurmdLogFile=$T/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$T/slurm.conf
slurmctld -c || skip "slurmctld does not start"
slurmd || skip "slurmd does not start"
for _ in $(seq 60); do
  if sinfo -h -o %t 2>/dev/null | grep -qE '^(idle|mix|alloc)'; then
    break
  fi
  sleep 0.5
done
sinfo -h -o %t 2>/dev/null | grep -qE '^(idle|mix|alloc)' || skip "the node did not come up: $(sinfo -h -o %t 2>&1 | head -1)"

# The README's commands, with the small kind list.
work=$T/work
mkdir -p "$work"
array=$(sbatch --parsable --array=0-2 --chdir="$work" -o "$work/slurm-%A_%a.log" \
  --export=ALL,BOARDSIM="$boardsim" "$project/tools/campaign-shard.sh" "$work/out" "$image" --kinds "$kinds")
merge=$(sbatch --parsable --dependency=afterok:"$array" --chdir="$work" -o "$work/slurm-merge.log" \
  --wrap "'$boardsim' campaign --merge --out '$work/merged' '$work'/out/shard-*")
for _ in $(seq 240); do
  [ -z "$(squeue -h -j "$array,$merge" 2>/dev/null)" ] && break
  sleep 0.5
done
[ -z "$(squeue -h -j "$array,$merge" 2>/dev/null)" ] || { echo "slurm test: the jobs did not finish"; squeue; exit 1; }

"$boardsim" campaign --out "$work/one" --kinds "$kinds" "$image" >/dev/null
status=0
for f in cases.jsonl junit.xml report.html; do
  if ! cmp "$work/one/$f" "$work/merged/$f"; then
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  cat "$work"/slurm-*.log
  exit 1
fi
echo "slurm test: 3 array tasks and a dependent merge give the one-machine campaign's files byte for byte"
