#!/usr/bin/env bash
# Installing and packaging: `cmake --install` puts both programs, their man
# pages, the licence, the changelog, the examples, the units and timers, the
# daemon recipe's check and the recipe itself where GNUInstallDirs says, the
# installed programs give the project's version, and the Debian package made
# by CPack has the same files (the recipe in /etc/tulstore, a conffile),
# shlibdeps dependencies, Suggests logrotate, psmisc and rsync, its
# maintainer scripts, and nothing lintian --pedantic warns of (the
# hardening flags included, in a build that is not sanitized).
#
#   tests/package_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$(cd "$1" && pwd)"
version="$2"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (test.sh installs it)" >&2; exit 1; }
done
scratch="$(mktemp -d "${TMPDIR:-/tmp}/package-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

files=(
  bin/tulstore bin/zipnt
  share/man/man1/tulstore.1.gz share/man/man1/zipnt.1.gz
  share/doc/tulstore/copyright share/doc/tulstore/changelog.gz
  share/doc/tulstore/examples/tulstore.service share/doc/tulstore/examples/tulstore.timer
  share/doc/tulstore/examples/tulstore.cron share/doc/tulstore/examples/tulstore-schtasks.cmd
  share/doc/tulstore/examples/tulstore.logrotate share/doc/tulstore/examples/tulstore-logrotate.service
  share/doc/tulstore/examples/tulstore-logrotate.timer share/doc/tulstore/examples/tulstore-logrotate.cron
  share/doc/tulstore/examples/tulstore-ship-rsync.conf share/doc/tulstore/examples/tulstore-ship-rclone.conf
  share/doc/tulstore/examples/tulstore-ship.cron share/doc/tulstore/examples/tulstore-ship-schtasks.cmd
  share/doc/tulstore/examples/tulstore-logrotate-ship-rsync.conf
  lib/systemd/system/tulstore.service lib/systemd/system/tulstore.timer
  lib/systemd/system/tulstore-logrotate.service lib/systemd/system/tulstore-logrotate.timer
  libexec/tulstore/rotation-check
)

# cmake --install into a prefix of our own.
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in "${files[@]}" etc/tulstore/logrotate.conf; do
  [ -f "$prefix/$file" ] || fail "cmake --install did not install $file"
done
[ -x "$prefix/libexec/tulstore/rotation-check" ] || fail "rotation-check is not executable"
"$prefix/bin/zipnt" --version | grep -x "zipnt $version" >/dev/null || fail "zipnt --version is not zipnt $version"
{ "$prefix/bin/tulstore" || true; } | grep "utility version $version for " >/dev/null || fail "tulstore's banner does not give $version"
for gz in "$prefix"/share/man/man1/*.gz "$prefix/share/doc/tulstore/changelog.gz"; do
  # gzip -n: no file name (flag 0x08) and no time stamp in the header.
  header="$(od -An -tx1 -N8 "$gz" | tr -d ' \n')"
  [ "${header:0:6}" = 1f8b08 ] || fail "$gz is not gzip"
  [ $((0x${header:6:2} & 8)) -eq 0 ] && [ "${header:8:8}" = 00000000 ] ||
    fail "$gz keeps a name or a time stamp (not gzip -n)"
done
zcat "$prefix/share/doc/tulstore/changelog.gz" | sed -n 1p | grep "^tulstore ($version) " >/dev/null ||
  fail "the changelog's first entry is not version $version"

# The Debian package.
(cd "$scratch" && cpack -G DEB -B "$scratch/deb" --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
  { cat "$scratch/cpack.log" >&2; exit 1; }
deb="$(ls "$scratch"/deb/tulstore_"$version"_*.deb)"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./usr/||' > "$scratch/contents"
for file in "${files[@]}"; do
  grep -qx "$file" "$scratch/contents" || fail "the package lacks /usr/$file"
done
grep -qx './etc/tulstore/logrotate.conf' "$scratch/contents" || fail "the package lacks /etc/tulstore/logrotate.conf"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$scratch" ./conffiles ./postinst ./prerm ./postrm ||
  fail "the package lacks conffiles or its maintainer scripts"
[ "$(cat "$scratch/conffiles" 2>/dev/null)" = /etc/tulstore/logrotate.conf ] ||
  fail "the conffiles are not /etc/tulstore/logrotate.conf: $(cat "$scratch/conffiles" 2>/dev/null)"
for script in postinst prerm postrm; do
  sh -n "$scratch/$script" || fail "$script is not sound sh"
done
grep -q 'timers.target.wants' "$scratch/postrm" || fail "postrm leaves the timers' links on purge"
[ "$(dpkg-deb -f "$deb" Suggests)" = "logrotate, psmisc, rsync" ] ||
  fail "Suggests is not logrotate, psmisc, rsync: $(dpkg-deb -f "$deb" Suggests)"
depends="$(dpkg-deb -f "$deb" Depends)"
# Versioned library dependencies come only from dpkg-shlibdeps.
for lib in "libc6 (>= " "zlib1g (>= "; do
  grep -qF "$lib" <<<"$depends" || fail "Depends ($depends) lacks $lib: shlibdeps did not run"
done
sanitized=""
grep -qE '^TULSTORE_(SANITIZE|FUZZ):BOOL=ON' "$build/CMakeCache.txt" && sanitized=1
lintian --pedantic "$deb" > "$scratch/lintian.log" 2>&1 || true
grep -q '^E:' "$scratch/lintian.log" && fail "lintian reports errors: $(cat "$scratch/lintian.log")"
if [ -z "$sanitized" ]; then
  # Debian's hardening flags (fortify, full RELRO, -z now), and nothing else
  # to warn of.
  grep -E '^[WE]: ' "$scratch/lintian.log" && fail "lintian --pedantic warns: $(grep -E '^[WE]: ' "$scratch/lintian.log")"
else
  # Fortify does not go with the sanitizers: the sanitized build's package
  # is not hardened, and says so.
  grep -E '^[WE]: ' "$scratch/lintian.log" | grep -v ' hardening-' &&
    fail "lintian --pedantic warns: $(grep -E '^[WE]: ' "$scratch/lintian.log")"
fi
grep -q '^[WE]: ' "$scratch/lintian.log" && echo "lintian: $(grep '^[WE]:' "$scratch/lintian.log")"

[ "$failures" -eq 0 ] || exit 1
echo "install layout and $(basename "$deb"): all files, Depends: $depends, no lintian error"
