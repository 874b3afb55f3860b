#!/usr/bin/env bash
# The newcomer's check: the README's quick start on a clean Debian 12.
#
# Makes a minimal Debian 12 root with mmdebstrap (--variant=apt, plus git),
# clones this checkout's HEAD into it and, as root in a chroot, runs the two
# quick-start commands in one order in one copy of the root (./run.sh, then
# ./test.sh) and in the other order in a fresh copy (./test.sh, then
# ./run.sh).  The first runs with no locale at all, as under cron or in a
# bare chroot; the second in C.UTF-8, as an installed Debian 12 sets.  In the
# first, right after ./run.sh, it runs the README's package step as written
# and purges the package again.  In the second it then runs the tests that
# mount a tmpfs again with the root made a plain chroot (no mount point),
# builds the Debian package, installs it with apt-get, files a log with
# /usr/bin/tulstore in a scratch folder, renders both installed man pages
# with man -l, enables both timers with systemctl, and purges the package:
# the programs, the units, the timers' links and the recipe in /etc go,
# the archive stays.  Inside the root the test
# command runs the suite without this check (TULSTORE_IN_CLEAN_ROOT=1).
#
#   scripts/clean_root_check.sh      (as root; test.sh runs it last)
#
# TULSTORE_SKIP_CLEAN_ROOT=1 skips it on a developer's machine, never under
# CI=true.  A root that cannot be made (no network for apt) is a failure.
# The roots are made under TULSTORE_CLEAN_ROOT_DIR (default /var/tmp) and
# removed afterwards.  The whole check fails when it takes more than
# TULSTORE_CLEAN_ROOT_MINUTES (default 45): a step that hangs is stopped.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
me="clean-root check"

if [ -n "${TULSTORE_IN_CLEAN_ROOT:-}" ]; then
  echo "$me: already inside the clean root, not nesting it" >&2
  exit 0
fi
if [ -n "${TULSTORE_SKIP_CLEAN_ROOT:-}" ]; then
  if [ "${CI:-}" = true ]; then
    echo "$me: TULSTORE_SKIP_CLEAN_ROOT is ignored under CI=true" >&2
  else
    echo "$me: SKIPPED (TULSTORE_SKIP_CLEAN_ROOT is set); the quick start was not checked" >&2
    exit 0
  fi
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$me: FAILED: needs root (mmdebstrap, mount and chroot); run it as root or set TULSTORE_SKIP_CLEAN_ROOT=1" >&2
  exit 1
fi

. "$root/scripts/setup.sh"
need_packages mmdebstrap git

start=$SECONDS
minutes="${TULSTORE_CLEAN_ROOT_MINUTES:-45}"
deadline=$((start + minutes * 60))
elapsed() { echo "$((SECONDS - start))s"; }
say() { echo "$me [$(elapsed)]: $*" >&2; }

work="$(mktemp -d "${TULSTORE_CLEAN_ROOT_DIR:-/var/tmp}/tulstore-clean-root.XXXXXX")"
mounts=()  # mount points, in the order they were made
steps=0    # numbers the logs of the steps run in a root

# Kills what still runs inside the root (a wine server, say), by process id.
stop_processes_in() {
  local dir="$1" pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$dir" ] && kill -9 "$pid" 2>/dev/null || true
  done
  sleep 1
}

cleanup() {
  local status=$? i dir
  for dir in "$work"/root-*; do
    [ -d "$dir" ] && stop_processes_in "$dir"
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}" 2>/dev/null || true
  done
  if grep -qF " $work/" /proc/self/mountinfo; then
    echo "$me: could not unmount everything under $work; left in place" >&2
    [ "$status" -ne 0 ] || status=1
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "$me: FAILED after $(elapsed): $*" >&2
  exit 1
}

# Runs a command in the time the check has left; 124 when it ran out.
in_time_left() {
  local left=$((deadline - SECONDS))
  [ "$left" -gt 0 ] || return 124
  timeout --kill-after=10 "$left" "$@"
}

# 1. The clean root.
say "making a clean Debian 12 root with mmdebstrap in $work"
status=0
in_time_left mmdebstrap --variant=apt --include=git bookworm "$work/root-clean" \
  >"$work/mmdebstrap.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 20 "$work/mmdebstrap.log" >&2
  [ "$status" -ne 124 ] || fail "mmdebstrap was stopped: the check took more than $minutes minutes"
  fail "could not make a Debian 12 root with mmdebstrap (is there network for apt?); the quick start was NOT checked"
fi
mkdir -p "$work/apt-archives/partial"
head="$(git -C "$root" rev-parse HEAD)"
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
  say "note: changes not committed are not checked; the root gets HEAD ($head)"

# A copy of the clean root with the repository cloned into /root/tulstore
# and the system folders mounted; downloaded packages are shared by the
# copies.
prepare_root() {
  local dir="$work/$1"
  cp -a "$work/root-clean" "$dir"
  git clone -q --no-hardlinks "$root" "$dir/root/tulstore"
  git -C "$dir/root/tulstore" checkout -q --detach "$head"
  # The root is a mount of its own, as / is on a machine, so that a private
  # mount namespace (unshare -m) can be made inside it.
  mount --bind "$dir" "$dir" && mounts+=("$dir") && mount --make-private "$dir"
  mount -t proc proc "$dir/proc" && mounts+=("$dir/proc")
  mount --rbind /sys "$dir/sys" && mounts+=("$dir/sys") && mount --make-rslave "$dir/sys"
  mount --rbind /dev "$dir/dev" && mounts+=("$dir/dev") && mount --make-rslave "$dir/dev"
  mount --bind "$work/apt-archives" "$dir/var/cache/apt/archives" &&
    mounts+=("$dir/var/cache/apt/archives")
}

# Turns the root NAME into a plain chroot: its bind onto itself goes, and
# the system folders are mounted on the folder itself.
plain_root() {
  local dir="$work/$1"
  stop_processes_in "$dir"
  umount -R "$dir"
  mount -t proc proc "$dir/proc" && mounts+=("$dir/proc")
  mount --rbind /sys "$dir/sys" && mounts+=("$dir/sys") && mount --make-rslave "$dir/sys"
  mount --rbind /dev "$dir/dev" && mounts+=("$dir/dev") && mount --make-rslave "$dir/dev"
}

# Runs a shell command as root in the root NAME, from the clone, with a
# clean environment and the locale variables in `locale`; its output goes to
# NAME-STEP.log.  The test suite's summary in it is shown, and a test that
# did not run there (skipped) fails the step.
locale=()
in_root() {
  local name="$1" step="$2" command="$3" status=0
  steps=$((steps + 1))
  local log="$work/$name-$steps.log"
  say "$name: $step (${locale[*]:-no locale})"
  in_time_left chroot "$work/$name" /usr/bin/env -i HOME=/root TERM=dumb TULSTORE_IN_CLEAN_ROOT=1 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${locale[@]}" \
    /bin/bash -c "set -euo pipefail; cd /root/tulstore; $command" </dev/null >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    [ "$status" -ne 124 ] || fail "$name: $step was stopped: the check took more than $minutes minutes"
    fail "$name: $step failed (the last lines of its output are above)"
  fi
  sed -n 's/^\([0-9]*% tests passed.*\)/  \1/p' "$log" >&2
  if grep -q "^The following tests did not run:" "$log"; then
    sed -n '/^The following tests did not run:/,/^$/p' "$log" >&2
    fail "$name: $step: tests did not run in the clean root (above)"
  fi
}

# 2. The quick start in one order, then in the other in a fresh root.
# No locale (mmdebstrap sets none), then the C.UTF-8 one every Debian 12 has.
prepare_root root-run-first
locale=()
in_root root-run-first "./run.sh" ./run.sh
# The README's package step, as written, on what ./run.sh set up; purged
# again before the tests, whose stand-in zipnt must be the only one.
package_step="$(sed -n 's/^    \(cd build-run && cpack -G DEB && apt-get install .*\)$/\1/p' "$root/README.md")"
[ -n "$package_step" ] || fail "the README gives no package step (cd build-run && cpack -G DEB && apt-get install ...)"
in_root root-run-first "the README's package step after ./run.sh" "($package_step) && /usr/bin/zipnt --version && apt-get purge -y -qq tulstore >/dev/null && [ ! -e /usr/bin/zipnt ]"
in_root root-run-first "./test.sh after ./run.sh" ./test.sh

prepare_root root-test-first
locale=(LANG=C.UTF-8)
in_root root-test-first "./test.sh" ./test.sh
in_root root-test-first "./run.sh after ./test.sh" ./run.sh

# 3. The tests that mount a small tmpfs (ctest label "mounts"), again in a
# plain chroot: one whose root is a folder, not a mount point, as pbuilder
# and many build farms make them, where unshare cannot make / private.
# Before the package is installed, so that the tests' stand-in zipnt is the
# only one on PATH.
plain_root root-test-first
in_root root-test-first "the tests that mount, in a plain chroot" \
  '! mountpoint -q / && ctest --test-dir build -j6 -L mounts --no-tests=error --output-on-failure'

# 4. The Debian package, installed and used as a user would.  The clock is
# faked by the preloaded library, as in the tests: the faketime wrapper
# refuses to start ("sem_open: File exists") when a killed process of an
# earlier test with the same pid left its semaphore in /dev/shm.
in_root root-test-first "the Debian package" 'set -x
  cd build && cpack -G DEB >/dev/null
  apt-get install -y -qq ./tulstore_*_amd64.deb >/dev/null
  cd "$(mktemp -d)"
  seq 1 1000 | sed "s/^/INFO request /" > that.log
  LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 \
    FAKETIME="@1996-03-05 12:00:00" /usr/bin/tulstore that.log
  /usr/bin/zipnt -l tul1996 | grep " tul0305.log\$" >/dev/null
  [ ! -e that.log ] && [ ! -e tul0305.log ]
  for page in tulstore zipnt; do
    man -l -P cat "/usr/share/man/man1/$page.1.gz" | col -b | grep "^NAME" >/dev/null
  done
  archive="$(pwd)/tul1996.zip"
  [ -f /etc/tulstore/logrotate.conf ] && [ -x /usr/libexec/tulstore/rotation-check ]
  systemctl enable tulstore.timer tulstore-logrotate.timer
  [ -L /etc/systemd/system/timers.target.wants/tulstore.timer ]
  apt-get purge -y -qq tulstore >/dev/null
  for gone in /usr/bin/tulstore /usr/bin/zipnt /usr/lib/systemd/system/tulstore.timer /etc/tulstore \
              /etc/systemd/system/timers.target.wants/tulstore.timer \
              /etc/systemd/system/timers.target.wants/tulstore-logrotate.timer; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || { echo "the purge left $gone"; exit 1; }
  done
  [ -f "$archive" ]'

say "passed: ./run.sh and ./test.sh in both orders on a clean Debian 12, the README's package step after ./run.sh, the package installs, files a log and purges clean, the tests that mount pass in a plain chroot"
