#!/usr/bin/env bash
# Start-up and idle memory of the agent against the hub simulator and a
# private cupsd: the time from starting the process to its first heartbeat
# reaching the hub (over RUNS starts), then the resident memory of one agent
# left idle while connected for IDLE seconds, sampled every 10 seconds, with
# what holds it (the mappings of /proc/PID/smaps, largest first). Then the
# same idle figure for an agent connected over TLS, as a merchant's agent is:
# trust from a hashed certificate folder holding the system's certificates
# and the simulator's test CA, no SSL_CERT_FILE.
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

# idle_rss PID: samples VmRSS every 10 s for $idle seconds, prints the
# mappings that hold it, and leaves the last sample (kB) in $rss.
idle_rss() {
  local pid=$1 s
  for s in $(seq 0 10 "$idle"); do
    [ "$s" -gt 0 ] && sleep 10
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    echo "  after ${s}s: ${rss} kB"
  done
  echo "  threads: $(ls "/proc/$pid/task" | wc -l)"
  /usr/bin/python3 - "/proc/$pid/smaps" <<'PY'
import collections, re, sys
total = collections.OrderedDict()
name = None
for line in open(sys.argv[1]):
    if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
        fields = line.split(None, 5)
        name = fields[5].strip() if len(fields) > 5 else "[anon]"
        total.setdefault(name, collections.Counter())
    else:
        key, _, value = line.partition(":")
        if key in ("Rss", "Private_Dirty", "Private_Clean", "Shared_Clean"):
            total[name][key] += int(value.split()[0])
print("  %-52s %7s %7s %7s %7s" % ("mapping (kB)", "Rss", "PrivDty", "PrivCln", "ShrCln"))
for name, c in sorted(total.items(), key=lambda kv: -kv[1]["Rss"]):
    if c["Rss"]:
        print("  %-52s %7d %7d %7d %7d" % (name[-52:], c["Rss"], c["Private_Dirty"],
                                           c["Private_Clean"], c["Shared_Clean"]))
PY
}

echo "idle while connected, resident memory (VmRSS):"
idle_rss "$agent_pid"
plain_rss=$rss
kill "$agent_pid"; wait "$agent_pid" || true; agent_pid=""
kill "$hub_pid"; wait "$hub_pid" 2>/dev/null || true; hub_pid=""

# The same over TLS.
"$root/tools/hubsim/velpadro-hubsim" make-cert "$work/cert" >/dev/null
mkdir "$work/certs"
cp -a /etc/ssl/certs/. "$work/certs/"
cp "$work/cert/ca.pem" "$work/certs/velpadro-bench-ca.pem"
openssl rehash "$work/certs" 2>/dev/null
rm -f "$work/hub.json"
"$root/tools/hubsim/velpadro-hubsim" --quiet --ready-file "$work/hub.json" \
  --tls-cert "$work/cert/server.pem" --tls-key "$work/cert/server.key" >"$work/hub-tls.log" 2>&1 &
hub_pid=$!
for _ in $(seq 100); do [ -s "$work/hub.json" ] && break; sleep 0.05; done
url=$(/usr/bin/python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['url'])" "$work/hub.json")
ctl pair-code 100-201 >/dev/null
export VELPADRO_HOME="$work/home-tls"
(unset SSL_CERT_FILE; SSL_CERT_DIR="$work/certs" "$agent" pair -server "$url" 100-201 >/dev/null)
since=$(ctl last)
(unset SSL_CERT_FILE; SSL_CERT_DIR="$work/certs" exec "$agent" >"$work/agent-tls.out" 2>&1) &
agent_pid=$!
ctl wait type=heartbeat --since "$since" --timeout 30 >/dev/null
echo "idle while connected over TLS, resident memory (VmRSS):"
idle_rss "$agent_pid"
tls_rss=$rss

# One line per figure for bench/run: figure NAME VALUE UNIT
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "figure startup.first_heartbeat_median %.1f ms\n", a[int((NR+1)/2)]/1000}'
echo "figure idle.rss $(awk -v k="$plain_rss" 'BEGIN {printf "%.2f", k*1024/1e6}') MB"
echo "figure idle.rss_tls $(awk -v k="$tls_rss" 'BEGIN {printf "%.2f", k*1024/1e6}') MB"
