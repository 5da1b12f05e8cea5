#!/usr/bin/env bash
# Builds the three packages of the system test from this tree, signed for
# updates with a test key made once per build folder:
#   OUT/Velpadro-Setup-1.0.0.deb   the version installed first
#   OUT/Velpadro-Setup-1.1.0.deb   the update (the version is compiled in: the
#                                  same build folder configured again)
#   OUT/Velpadro-Setup-1.2.0.deb   an update whose agent fails at every start:
#                                  1.1.0's package with the agent replaced by
#                                  a script that exits 1
# and OUT/update.key, the private key the hub simulator signs offers with.
#   packages.sh SOURCE_DIR OUT
# The packages are compiled in OUT/build, or in VELPADRO_PACKAGES_BUILD_DIR
# when set. With ccache, a build folder beside the main one (SOURCE_DIR/
# build-packages next to SOURCE_DIR/build) reuses the main build's objects:
# ccache (CCACHE_BASEDIR=SOURCE_DIR) makes paths relative to the folder the
# compiler runs in, so only folders at the same depth share them, and the
# flags match the main build's (warnings as errors).
set -euo pipefail
src=$(cd "$1" && pwd)
out=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ ! -s "$out/update.pub" ]; then
  "$src/tools/hubsim/velpadro-hubsim" keygen "$out" >/dev/null
fi
public=$(cat "$out/update.pub")

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The main build's debug level and linker, when the caller gives them
# (scripts/test does), so that ccache finds its objects.
build_opts=()
for v in VELPADRO_DEBUG_INFO VELPADRO_LINKER; do
  if [ -n "${!v:-}" ]; then build_opts+=("-D$v=${!v}"); fi
done
jobs=${VELPADRO_JOBS:-$(nproc)}

# One build folder for both versions: the second configure changes only the
# generated build information, so only what includes it is compiled again.
dir="${VELPADRO_PACKAGES_BUILD_DIR:-$out/build}"
for version in 1.0.0 1.1.0; do
  cmake -S "$src" -B "$dir" -G Ninja -DVELPADRO_WERROR=ON -DVELPADRO_VERSION="$version" \
    -DVELPADRO_UPDATE_PUBLIC_KEY="$public" -DVELPADRO_BENCH=OFF "${launcher[@]}" "${build_opts[@]}" >/dev/null
  ninja -C "$dir" -j "$jobs" velpadro-agent velpadro-desktop velpadro-tray velpadro-changelog >/dev/null
  rm -f "$dir"/Velpadro-Setup-*.deb
  (cd "$dir" && cpack --config packaging/CPackConfig.cmake >/dev/null)
  cp "$dir/Velpadro-Setup-$version.deb" "$out/"
done

# The broken update, repackaged from 1.1.0.
work=$(mktemp -d "$out/broken-XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$out/Velpadro-Setup-1.1.0.deb" "$work/pkg"
sed -i 's/^Version: .*/Version: 1.2.0/' "$work/pkg/DEBIAN/control"
printf '#!/bin/sh\necho "velpadro-agent 1.2.0: this test build fails at every start" >&2\nexit 1\n' \
  > "$work/pkg/usr/bin/velpadro-agent"
chmod 755 "$work/pkg/usr/bin/velpadro-agent"
(cd "$work/pkg" && find usr -type f -exec md5sum {} + > DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/pkg" "$out/Velpadro-Setup-1.2.0.deb" >/dev/null
