#!/usr/bin/env bash
# Builds the package from an already built tree, then installs it with the
# real dpkg into a scratch root (--root, maintainer scripts run outside a
# chroot with DPKG_ROOT set), pairs, upgrades, removes and purges it, and checks the
# files laid down and the calls the maintainer scripts make to a fake
# systemctl. Never touches the real system root or the real systemctl.
#   roundtrip.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velpadro-deb-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack --config packaging/CPackConfig.cmake -B "$scratch/out" >/dev/null)
deb="$(ls "$scratch"/out/Velpadro-Setup-*.deb)"

root="$scratch/root with space"
# A real root has the unit folder already.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc/systemd/system" "$scratch/bin"
touch "$root/var/lib/dpkg/status"

calls="$scratch/systemctl.calls"
cat > "$scratch/bin/systemctl" <<FAKE
#!/bin/sh
echo "systemctl \$*" >> "$calls"
FAKE
chmod 755 "$scratch/bin/systemctl"
: > "$calls"
export PATH="$scratch/bin:$PATH"
export VELPADRO_SYSTEMCTL="$scratch/bin/systemctl"
unset VELPADRO_SYSTEMD_DIR VELPADRO_HOME

dpkg_root() {
  dpkg --root="$root" --log="$scratch/dpkg.log" --force-script-chrootless --force-depends \
    --force-not-root "$@" >>"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out" >&2; fail "dpkg $*"; }
}
expect_calls() {
  local want="$1" got
  got="$(cat "$calls")"
  [ "$got" = "$want" ] || fail "systemctl calls: want [$want], got [$got]"
  : > "$calls"
}

# 1. A fresh install on a computer that is not paired: files, no service.
dpkg_root -i "$deb"
for f in usr/bin/velpadro-agent usr/lib/velpadro/velpadro-desktop usr/lib/velpadro/velpadro-tray etc/xdg/autostart/velpadro-tray.desktop \
         usr/share/applications/velpadro-settings.desktop \
         usr/share/doc/velpadro-agent/copyright usr/share/doc/velpadro-agent/changelog.gz; do
  [ -f "$root/$f" ] || fail "missing $f"
done
[ -x "$root/usr/bin/velpadro-agent" ] || fail "the agent is not executable"
grep -qx 'Exec=velpadro-agent tray' "$root/etc/xdg/autostart/velpadro-tray.desktop" || fail "tray entry"
grep -qx 'Exec=velpadro-agent settings' "$root/usr/share/applications/velpadro-settings.desktop" || fail "settings entry"
if [ -f "$build/../src/tray/logo512.png" ] || [ -f "$(dirname "$0")/../../src/tray/logo512.png" ]; then
  [ -f "$root/usr/share/icons/hicolor/512x512/apps/velpadro.png" ] || fail "missing the logo"
fi
[ ! -e "$root/etc/systemd/system/velpadro.service" ] || fail "unit written while not paired"
expect_calls ""
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' velpadro-agent | grep -q 'install ok installed' \
  || fail "not recorded as installed"

# 2. Paired: installing again stops nothing (no unit yet) and installs and
# starts the service.
mkdir -p "$root/var/lib/velpadro"
echo '{"serverUrl":"https://app.velpadro.example","token":"0123456789abcdefghijkl"}' > "$root/var/lib/velpadro/agent.json"
chmod 600 "$root/var/lib/velpadro/agent.json"
dpkg_root -i "$deb"
unit="$root/etc/systemd/system/velpadro.service"
[ -f "$unit" ] || fail "no service unit after a paired install"
grep -qF "ExecStart=\"$root/usr/bin/velpadro-agent\" -config \"$root/var/lib/velpadro/agent.json\"" "$unit" \
  || fail "unit command line: $(grep ExecStart "$unit")"
expect_calls "systemctl daemon-reload
systemctl enable --now velpadro"

# 3. An upgrade: the old agent is stopped first; the service comes back.
dpkg_root -i "$deb"
expect_calls "systemctl stop velpadro
systemctl daemon-reload
systemctl enable velpadro
systemctl is-active --quiet velpadro"

# 4. Removal: the service is stopped and its unit taken away.
dpkg_root --remove velpadro-agent
[ ! -e "$root/usr/bin/velpadro-agent" ] || fail "program left after removal"
[ ! -e "$unit" ] || fail "unit left after removal"
expect_calls "systemctl disable --now velpadro
systemctl daemon-reload"
[ -f "$root/var/lib/velpadro/agent.json" ] || fail "a removal took the settings"

# 5. A purge takes the agent's folder (settings, token, logs) away.
mkdir -p "$root/var/lib/velpadro/logs"
dpkg_root --purge velpadro-agent
[ ! -e "$root/var/lib/velpadro" ] || fail "the agent's folder is left after a purge"
[ ! -e "$root/etc/xdg/autostart/velpadro-tray.desktop" ] || fail "a conffile is left after a purge"
expect_calls ""
echo "package round trip: ok"
