#!/usr/bin/env bash
# Makes sure the cached container root exists and holds the dependencies of
# a package: made with debootstrap from the Debian archive that apt uses
# here when it is missing (a fresh machine pays this once), then the
# package's Depends installed into it from the archive when they changed
# (so that each run's `apt-get install` of the package finds them there).
# Prints the root's path. Concurrent runs wait for each other (flock).
#   root.sh PACKAGE.deb
# VELPADRO_SYSTEMD_ROOT chooses the root (default /var/cache/velpadro-systemd-root).
set -euo pipefail
deb=$1
root=${VELPADRO_SYSTEMD_ROOT:-/var/cache/velpadro-systemd-root}
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9

# The archive apt uses here: the first http(s) "deb" source of bookworm.
mirror() {
  local m
  m=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $0 ~ / bookworm( |$)/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }')
  if [ -z "$m" ]; then
    m=$(awk '/^URIs:/ { u = $2 } /^Suites:/ && / bookworm( |$)/ { print u; exit }' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null)
  fi
  echo "${m:-http://deb.debian.org/debian}"
}

in_root() {
  systemd-nspawn -q -D "$root" --register=no --keep-unit \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
}

if [ ! -e "$root/.velpadro-root" ]; then
  start=$SECONDS
  rm -rf "$root" "$root.tmp"
  echo "system test: making the container root $root from $(mirror) (once)" >&2
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$root.tmp" \
    "$(mirror)" >"$root.log" 2>&1 || { tail -n 20 "$root.log" >&2; exit 1; }
  touch "$root.tmp/.velpadro-root"
  mv "$root.tmp" "$root"
  echo "system test: debootstrap took $((SECONDS - start)) s" >&2
fi

depends=$(dpkg-deb -f "$deb" Depends)
if [ "$(cat "$root/.velpadro-depends" 2>/dev/null)" != "$depends" ]; then
  start=$SECONDS
  echo "system test: installing the package's dependencies into the root" >&2
  in_root sh -c 'apt-get -q update && apt-get -y -q --no-install-recommends satisfy "$1" && apt-get clean' \
    _ "$depends" >"$root.log" 2>&1 || { tail -n 20 "$root.log" >&2; exit 1; }
  printf '%s' "$depends" > "$root/.velpadro-depends"
  echo "system test: the dependencies took $((SECONDS - start)) s" >&2
fi
echo "$root"
