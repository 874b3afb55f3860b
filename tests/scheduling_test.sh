#!/usr/bin/env bash
# The systemd example as installed: its ExecStart line, exactly as written,
# files a log.  The installed tree (cmake --install with DESTDIR) stands for
# the machine's root: the only changes to the line are that root in front of
# the programs' path, and systemd's own specifiers (%S state, %L logs)
# expanded under it.  No systemd is needed for that; systemd-analyze
# verify checks both units, and those of the daemon recipe.
#
#   tests/scheduling_test.sh BUILD_DIR LIBFAKETIME
set -euo pipefail
build="$(cd "$1" && pwd)"
libfaketime="$2"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing (test.sh installs systemd)" >&2; exit 1; }
scratch="$(mktemp -d "${TMPDIR:-/tmp}/scheduling-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
machine="$scratch/root"
DESTDIR="$machine" cmake --install "$build" --prefix /usr >/dev/null
examples="$machine/usr/share/doc/tulstore/examples"

key() {  # KEY FILE: the value of KEY=, which must be set once
  local values
  values="$(sed -n "s/^$1=//p" "$2")"
  [ "$(grep -c . <<<"$values")" -eq 1 ] || { echo "FAIL: $2 must set $1= once" >&2; exit 1; }
  printf '%s\n' "$values"
}
expand() {  # TEXT: systemd's specifiers, for a system unit on $machine
  sed -e "s|%S|$machine/var/lib|g" -e "s|%L|$machine/var/log|g" -e "s|%%|%|g" <<<"$1"
}

service="$examples/tulstore.service"
exec_start="$(key ExecStart "$service")"
working_dir="$(key WorkingDirectory "$service")"
key User "$service" >/dev/null
key StateDirectory "$service" >/dev/null
grep -qx 'OnCalendar=daily' "$examples/tulstore.timer" || { echo "FAIL: the timer is not daily" >&2; exit 1; }
grep -qx 'Persistent=true' "$examples/tulstore.timer" || { echo "FAIL: the timer is not Persistent" >&2; exit 1; }
case "$exec_start" in
  /usr/bin/*) ;;
  *) echo "FAIL: ExecStart=$exec_start does not start an installed program" >&2; exit 1 ;;
esac
read -r -a command <<<"$(expand "$machine$exec_start")"
cwd="$(expand "$working_dir")"
log="${command[1]}"

# What the machine has before the first run: the log, and the state folder
# that StateDirectory= makes.
mkdir -p "$(dirname "$log")" "$cwd"
for i in $(seq 1 500); do echo "1996-03-04 23:59:$((i % 60)) INFO request $i"; done > "$log"
cp "$log" "$scratch/expected.log"

# Just after midnight on 5 March 1996 in UTC, as the timer would start it.
(cd "$cwd" && PATH="$machine/usr/bin:$PATH" TZ=UTC LD_PRELOAD="$libfaketime" FAKETIME="@1996-03-05 00:00:10" \
   NO_FAKE_STAT=1 "${command[@]}") \
  > "$scratch/out.txt" 2>&1 || { cat "$scratch/out.txt" >&2; echo "FAIL: ExecStart failed" >&2; exit 1; }
[ ! -e "$log" ] || { echo "FAIL: the log is still at $log" >&2; exit 1; }
[ ! -e "$cwd/tul0305.log" ] || { echo "FAIL: tul0305.log was left beside the archive" >&2; exit 1; }
"$machine/usr/bin/zipnt" -p "$cwd/tul1996" tul0305.log | cmp - "$scratch/expected.log" ||
  { echo "FAIL: tul1996.zip does not hold the log as tul0305.log" >&2; exit 1; }

# systemd-analyze verify, with the same root in front of the program.
mkdir "$scratch/units"
sed "s|^ExecStart=/usr/|ExecStart=$machine/usr/|" "$service" > "$scratch/units/tulstore.service"
cp "$examples/tulstore.timer" "$examples"/tulstore-logrotate.{service,timer} "$scratch/units/"
if ! systemd-analyze verify --man=no "$scratch/units"/tulstore{,-logrotate}.{service,timer} \
    > "$scratch/verify.txt" 2>&1 || [ -s "$scratch/verify.txt" ]; then
  echo "FAIL: systemd-analyze verify: $(cat "$scratch/verify.txt")" >&2
  exit 1
fi
echo "the service's ExecStart filed $log as tul0305.log in $working_dir/tul1996.zip; units verified"
