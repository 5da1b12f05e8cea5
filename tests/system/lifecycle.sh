#!/usr/bin/env bash
# The whole life of an install under a real systemd, in a container booted
# with systemd-nspawn on a fresh overlay of a cached Debian root:
#   install the package with apt, pair against the hub simulator on the
#   host's loopback, `velpadro-agent install`; the service enabled, ready
#   through Type=notify, connected; kill -9 and systemd's restart, with two
#   jobs around the crash each printed once; a stop (exit 0, STOPPING=1); a
#   reboot; an update to 1.1.0 through the guard's own unit and dpkg; a broken
#   1.2.0 rolled back through dpkg; apt-get remove and purge.
# Printing goes to the host's private cupsd (scripts/cups-test-server): its
# socket folder is bound into the container and the container's
# /etc/cups/client.conf names it, so the mock printer's output is read on
# the host.
#   lifecycle.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped, one line saying why) where the container cannot run.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

skip() {
  echo "system test skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "it must run as root to boot a container with systemd-nspawn"
for tool in systemd-nspawn nsenter debootstrap dpkg-deb flock mountpoint; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/bootstrap installs it)"
done
[ -w /sys/fs/cgroup ] || skip "the cgroup file system is not writable here, so systemd cannot boot in a container"

t0=$SECONDS
phase_start=$SECONDS
phase() {
  echo "-- $1 ($((SECONDS - phase_start)) s since the last step, $((SECONDS - t0)) s in all)"
  phase_start=$SECONDS
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

pkgs="${VELPADRO_SYSTEM_BUILD_DIR:-$build/system}"
"$src/tests/system/packages.sh" "$src" "$pkgs"
phase "packages 1.0.0, 1.1.0 and the broken 1.2.0 built"
root_cache=$("$src/tests/system/root.sh" "$pkgs/Velpadro-Setup-1.0.0.deb")
phase "container root ready: $root_cache"

sim="$src/tools/hubsim/velpadro-hubsim"
work=$(mktemp -d /tmp/velpadro-system-XXXXXX)
chmod 755 "$work"
root="$work/root"
nspawn_pid=""
cpid=""
sim_pid=""

container_down() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null && [ -n "$cpid" ]; then
    nsenter -t "$cpid" -m -u -i -n -p -- systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 1 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  kill -KILL "$nspawn_pid" 2>/dev/null || true
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
  cpid=""
}
cleanup() {
  local code=$?
  trap - EXIT
  set +e
  if [ "$code" -ne 0 ] && [ -n "$cpid" ]; then
    echo "--- the container's journal (velpadro units, last lines):" >&2
    c journalctl -q --no-pager -n 60 -u velpadro -u velpadro-update >&2
  fi
  container_down
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  "$src/scripts/cups-test-server" stop "$work/cups" >/dev/null 2>&1
  if mountpoint -q "$root"; then umount "$root" || umount -l "$root"; fi
  if [ "$code" -eq 0 ]; then rm -rf "$work"; else echo "system test: logs kept in $work" >&2; fi
  exit "$code"
}
trap cleanup EXIT

# A command inside the container, with a clean environment.
c() {
  nsenter -t "$cpid" -m -u -i -n -p -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# Waits up to $1 seconds for a command to succeed (a state to be reached).
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
prop() { c systemctl show "$1" -p "$2" --value; }

boot() {
  local n=$1
  systemd-nspawn -D "$root" -b --register=no --keep-unit --console=passive \
    --bind="$work/cups/run:/run/velpadro-cups" --bind-ro="$pkgs:/srv/velpadro" \
    >"$work/nspawn-$n.log" 2>&1 &
  nspawn_pid=$!
  # The container's systemd is nspawn's child, or its grandchild.
  find_init() {
    local p q
    for p in $(pgrep -P "$nspawn_pid"); do
      if [ "$(cat /proc/$p/comm)" = systemd ]; then echo "$p"; return 0; fi
      for q in $(pgrep -P "$p"); do
        if [ "$(cat /proc/$q/comm)" = systemd ]; then echo "$q"; return 0; fi
      done
    done
    return 1
  }
  wait_until 60 find_init || { cat "$work/nspawn-$n.log" >&2; fail "the container's systemd did not start"; }
  cpid=$(find_init)
  # systemctl needs the manager's socket, made early in the boot.
  wait_until 60 c test -S /run/systemd/private || fail "the container's systemd made no socket"
  local state
  state=$(c systemctl is-system-running --wait || true)
  case "$state" in
    running | degraded) ;;
    *) fail "the container booted into state $state" ;;
  esac
}

# Host side: the private print server and the hub simulator.
"$src/scripts/cups-test-server" start "$work/cups" >/dev/null
ready="$work/hubsim.json"
"$sim" --ready-file "$ready" >"$work/hubsim.log" 2>&1 &
sim_pid=$!
wait_until 30 test -s "$ready" || fail "the hub simulator did not start"
ctl() { "$sim" ctl --ready-file "$ready" "$@"; }
url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$ready")

# Each run starts clean: the cached root is the lower layer of an overlay
# whose upper layer lives in the run's folder (a copy of the root took 2 s
# and its removal up to a minute here; the overlay takes neither). Runs
# share the root; root.sh changes it only under the lock's exclusive side.
exec 8>"$root_cache.lock"
flock -s 8
mkdir -p "$root" "$work/upper" "$work/overlay-work"
mount -t overlay overlay -o "lowerdir=$root_cache,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mkdir -p "$root/etc/cups"
echo "ServerName /run/velpadro-cups/cups.sock" >"$root/etc/cups/client.conf"
boot 1
phase "booted on an overlay of the root: systemd says $(c systemctl is-system-running)"

# Every notification a service sends is logged by systemd at debug level.
c systemd-analyze log-level debug

c apt-get install -y -q --no-install-recommends /srv/velpadro/Velpadro-Setup-1.0.0.deb >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install"; }
[ "$(c dpkg-query -W -f='${Status} ${Version}' velpadro-agent)" = "install ok installed 1.0.0" ] ||
  fail "the package is not installed"
ctl pair-code 123-456 >/dev/null
c velpadro-agent pair -server "$url" 123-456 >/dev/null || fail "pair"
seq=$(ctl last)
out=$(c velpadro-agent install) || fail "install: $out"
[ "$out" = "The Velpadro service is installed and started." ] || fail "install said: $out"
phase "installed with apt, paired, velpadro-agent install"

# 1. Enabled, active, ready through Type=notify, connected.
[ "$(c systemctl is-enabled velpadro)" = enabled ] || fail "not enabled"
[ "$(prop velpadro Type)" = notify ] || fail "Type is $(prop velpadro Type)"
[ "$(prop velpadro ActiveState)/$(prop velpadro SubState)" = active/running ] || fail "not running"
pid=$(prop velpadro MainPID)
notes() { c journalctl -q --no-pager -o cat _PID=1 | grep -F "velpadro.service: Got notification message from PID $1"; }
notes "$pid" | grep -q "READY=1" || fail "no READY=1 from $pid: $(notes "$pid")"
ctl wait type=connect status=101 --since "$seq" --timeout 60 >/dev/null || fail "no connection"
ctl wait type=heartbeat version=1.0.0 --since "$seq" --timeout 60 >/dev/null || fail "no heartbeat of 1.0.0"
phase "enabled, active, READY=1 from PID $pid, connected with a heartbeat"

# 2. kill -9: one job taken just before, one sent while it is down.
seq=$(ctl last)
ctl job --job-id sys-before --order '#S1' >/dev/null
ctl wait type=received jobId=sys-before --since "$seq" --timeout 30 >/dev/null || fail "job not received"
c kill -9 "$pid"
ctl job --job-id sys-during --order '#S2' --wait-connected 120 >"$work/job-during.json" &
job_during=$!
restarted() { [ "$(prop velpadro NRestarts)" = 1 ] && [ "$(prop velpadro ActiveState)" = active ]; }
wait_until 60 restarted || fail "systemd did not restart the agent (NRestarts $(prop velpadro NRestarts))"
newpid=$(prop velpadro MainPID)
[ "$newpid" != "$pid" ] || fail "the same PID after the restart"
wait "$job_during" || fail "the job sent while the agent was down was not taken"
ctl wait type=connect status=101 --since "$seq" --timeout 60 >/dev/null || fail "no new session"
for job in sys-before sys-during; do
  ctl wait type=printed jobId="$job" --since "$seq" --timeout 60 >/dev/null || fail "$job not printed"
done
for order in '#S1' '#S2'; do
  n=$(grep -l "^title=.*$order" "$work"/cups/out/Mock/job-*.txt 2>/dev/null | wc -l)
  [ "$n" = 1 ] || fail "order $order printed $n times"
done
phase "kill -9 of PID $pid: restarted as PID $newpid, a new session, each job printed once"

# 3. A stop: exit 0 after STOPPING=1; a reboot starts it again.
c systemctl stop velpadro
[ "$(prop velpadro ExecMainStatus)" = 0 ] || fail "exit status $(prop velpadro ExecMainStatus)"
[ "$(prop velpadro Result)" = success ] || fail "result $(prop velpadro Result)"
notes "$newpid" | grep -q "STOPPING=1" || fail "no STOPPING=1 from $newpid: $(notes "$newpid")"
seq=$(ctl last)
c systemctl reboot || true
wait "$nspawn_pid" 2>/dev/null || true
nspawn_pid=""
boot 2
active() { [ "$(prop velpadro ActiveState)" = active ]; }
wait_until 60 active || fail "not started after the reboot"
ctl wait type=heartbeat version=1.0.0 --since "$seq" --timeout 60 >/dev/null || fail "no session after the reboot"
phase "stopped with exit 0 after STOPPING=1; started again by a reboot"

# 4. An update to 1.1.0, offered by the hub, installed by the guard in its
# own unit with dpkg over the running install.
seq=$(ctl last)
ctl update --version 1.1.0 --installer "$pkgs/Velpadro-Setup-1.1.0.deb" --key "$pkgs/update.key" >/dev/null
ctl wait type=heartbeat version=1.1.0 --since "$seq" --timeout 180 >/dev/null || fail "1.1.0 never said hello"
guard_gone() { ! c test -e /etc/systemd/system/velpadro-update.service && [ "$(prop velpadro-update.service ActiveState)" = inactive ]; }
wait_until 120 guard_gone || fail "the guard's unit is still there"
guard_log=$(c journalctl -q --no-pager -o cat -u velpadro-update.service)
grep -q 'msg=Updated from=1.0.0 to=1.1.0' <<<"$guard_log" || fail "the guard's unit did not log the update: $guard_log"
echo "   the guard, in velpadro-update.service:"
sed 's/^/     /' <<<"$guard_log"
[ "$(c dpkg-query -W -f='${Status} ${Version}' velpadro-agent)" = "install ok installed 1.1.0" ] ||
  fail "dpkg does not list 1.1.0: $(c dpkg-query -W -f='${Status} ${Version}' velpadro-agent)"
[ "$(prop velpadro ActiveState)" = active ] || fail "the service is not running after the update"
phase "updated to 1.1.0 by velpadro-update.service through dpkg; its unit removed"

# 5. A broken 1.2.0: its agent fails at every start (so does its postinst's
# install). The guard, told to wait 20 s, installs 1.1.0's kept package again.
c mkdir -p /etc/systemd/system/velpadro-update.service.d
printf '[Service]\nEnvironment=VELPADRO_UPDATE_HEALTH_SECONDS=20\n' |
  c tee /etc/systemd/system/velpadro-update.service.d/health.conf >/dev/null
c systemctl daemon-reload
seq=$(ctl last)
ctl update --version 1.2.0 --installer "$pkgs/Velpadro-Setup-1.2.0.deb" --key "$pkgs/update.key" >/dev/null
ctl wait type=heartbeat version=1.1.0 updateFailed=1.2.0 --since "$seq" --timeout 240 >/dev/null ||
  fail "1.1.0 does not report 1.2.0 as failed"
wait_until 120 guard_gone || fail "the guard's unit is still there after the rollback"
[ "$(c dpkg-query -W -f='${Status} ${Version}' velpadro-agent)" = "install ok installed 1.1.0" ] ||
  fail "dpkg lists $(c dpkg-query -W -f='${Status} ${Version}' velpadro-agent) after the rollback"
audit=$(c dpkg --audit)
[ -z "$audit" ] || fail "dpkg --audit: $audit"
c apt-get check >/dev/null || fail "apt-get check"
guard_log=$(c journalctl -q --no-pager -o cat -u velpadro-update.service)
grep -q 'msg="The previous version is installed again" version=1.1.0' <<<"$guard_log" ||
  fail "no reinstall through dpkg: $guard_log"
! grep -q 'last resort' <<<"$guard_log" || fail "the rollback copied programs back: $guard_log"
echo "   the guard, in velpadro-update.service:"
sed 's/^/     /' <<<"$guard_log"
verify=$(c dpkg --verify velpadro-agent || true)
[ -z "$verify" ] || fail "the files on disk are not the ones dpkg lists: $verify"
phase "1.2.0 rolled back through dpkg: 1.1.0 listed and running, dpkg --audit and apt-get check clean"

# 6. Removal keeps the settings; a purge takes them away.
c apt-get remove -y -q velpadro-agent >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove"; }
! c test -e /etc/systemd/system/velpadro.service || fail "the unit is left after the removal"
[ "$(prop velpadro ActiveState)" = inactive ] || fail "the service still runs after the removal"
c test -e /var/lib/velpadro/agent.json || fail "the settings went with a plain removal"
c apt-get purge -y -q velpadro-agent >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
! c test -e /var/lib/velpadro || fail "the agent's folder is left after a purge"
! c test -e /etc/xdg/autostart/velpadro-tray.desktop || fail "a conffile is left after a purge"
[ -z "$(c dpkg-query -W -f='${Status}' velpadro-agent 2>/dev/null)" ] ||
  [ "$(c dpkg-query -W -f='${Status}' velpadro-agent)" = "unknown ok not-installed" ] ||
  fail "dpkg still lists the package: $(c dpkg-query -W -f='${Status}' velpadro-agent)"
phase "apt-get remove stopped and removed the service, kept the settings; purge removed them"
echo "system test: ok in $((SECONDS - t0)) s"
