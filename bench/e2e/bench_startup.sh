#!/usr/bin/env bash
# Start-up and idle memory of the agent against the hub simulator and a
# private cupsd: the time from starting the process to its first heartbeat
# reaching the hub (over RUNS starts), then the resident memory of one agent
# left idle while connected for IDLE seconds, sampled every 10 seconds.
#
#   bench/e2e/bench_startup.sh [RUNS] [IDLE]     (defaults: 10 runs, 60 s)
# Needs root (the private cupsd) and a built build/src/app/velpadro-agent
# (VELPADRO_AGENT overrides).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-10}
idle=${2:-60}
agent=${VELPADRO_AGENT:-$root/build/src/app/velpadro-agent}
work=$(mktemp -d /tmp/velpadro-bench-startup-XXXXXX)
hub_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  "$root/scripts/cups-test-server" stop "$work/cups" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

export CUPS_SERVER
CUPS_SERVER=$("$root/scripts/cups-test-server" start "$work/cups")
export VELPADRO_HOME="$work/home" VELPADRO_RUNTIME_DIR="$work/run"
"$root/tools/hubsim/velpadro-hubsim" --quiet --ready-file "$work/hub.json" >"$work/hub.log" 2>&1 &
hub_pid=$!
for _ in $(seq 100); do [ -s "$work/hub.json" ] && break; sleep 0.05; done
ctl() { "$root/tools/hubsim/velpadro-hubsim" ctl --ready-file "$work/hub.json" "$@"; }
url=$(/usr/bin/python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['url'])" "$work/hub.json")
ctl pair-code 100-200 >/dev/null
"$agent" pair -server "$url" 100-200 >/dev/null

times=()
for i in $(seq "$runs"); do
  since=$(ctl last)
  t0=$(date +%s%N)
  "$agent" >"$work/agent.out" 2>&1 &
  agent_pid=$!
  ctl wait type=heartbeat --since "$since" --timeout 30 >/dev/null
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000 )))
  if [ "$i" -lt "$runs" ]; then
    kill "$agent_pid"; wait "$agent_pid" || true; agent_pid=""
  fi
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "start to first heartbeat over %d starts: min %.1f ms, median %.1f ms, max %.1f ms\n", NR, a[1]/1000, a[int((NR+1)/2)]/1000, a[NR]/1000}'

echo "idle while connected, resident memory (VmRSS):"
for s in $(seq 0 10 "$idle"); do
  [ "$s" -gt 0 ] && sleep 10
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")
  echo "  after ${s}s: ${rss} kB"
done
# One line per figure for bench/run: figure NAME VALUE UNIT
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "figure startup.first_heartbeat_median %.1f ms\n", a[int((NR+1)/2)]/1000}'
echo "figure idle.rss $(awk -v k="$rss" 'BEGIN {printf "%.2f", k*1024/1e6}') MB"
