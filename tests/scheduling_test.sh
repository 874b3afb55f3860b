#!/usr/bin/env bash
# The systemd example as installed: its ExecStart line, exactly as written,
# files a log.  The installed tree (cmake --install with DESTDIR) stands for
# the machine's root: the only changes to the line are that root in front of
# the programs' path, and systemd's own specifiers (%S state, %L logs)
# expanded under it.  No systemd is needed for that; systemd-analyze
# verify checks both units, and those of the daemon recipe, and
# systemd-analyze security --offline=true rates the daily service 4.0 or
# below.  The service still files the log in the confinement its unit
# sets: the run is made again in a mount namespace where the file system is
# read-only but the unit's ReadWritePaths= and its StateDirectory=, /tmp
# and /var/tmp are empty and private and the home folders gone, as the
# unit's user (nobody here) with no new privileges and only the unit's
# capabilities (CAP_LEASE): the log, root's, is filed without the warning
# that a writer cannot be told.  The cron line, as written, is quiet when
# the run succeeds and prints the run's output when it fails.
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
# The daily service's exposure, as systemd rates it (0 to 10): 4.0 or below.
sed "s|^ExecStart=/usr/|ExecStart=$machine/usr/|" "$service" > "$scratch/units/tulstore.service"
systemd-analyze security --offline=true --threshold=40 "$scratch/units/tulstore.service" > "$scratch/security.txt" 2>&1 ||
  { tail -n 30 "$scratch/security.txt" >&2; echo "FAIL: systemd-analyze security rates tulstore.service above 4.0" >&2; exit 1; }
exposure="$(sed -n 's/.*Overall exposure level for tulstore.service: \([0-9.]*\).*/\1/p' "$scratch/security.txt")"
[ -n "$exposure" ] || { echo "FAIL: no exposure level: $(cat "$scratch/security.txt")" >&2; exit 1; }

# The run in the unit's confinement, from a root outside /tmp, /var/tmp and
# the home folders, which the confinement hides.
for setting in ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes \
               AmbientCapabilities=CAP_LEASE CapabilityBoundingSet=CAP_LEASE; do
  grep -qx "$setting" "$service" || { echo "FAIL: tulstore.service lacks $setting" >&2; exit 1; }
done
jail="$(mktemp -d /dev/shm/scheduling-jail-XXXXXX)"
chmod 755 "$jail"
trap 'rm -rf "$scratch" "$jail"' EXIT
DESTDIR="$jail" cmake --install "$build" --prefix /usr >/dev/null
jail_expand() { sed -e "s|%S|$jail/var/lib|g" -e "s|%L|$jail/var/log|g" <<<"$1"; }
read -r -a command <<<"$(jail_expand "$jail$exec_start")"
log="${command[1]}"
cwd="$(jail_expand "$working_dir")"
writable=("$cwd")
for path in $(sed -n 's/^ReadWritePaths=//p' "$service"); do writable+=("$(jail_expand "$path")"); done
mkdir -p "${writable[@]}"
chown nobody "$cwd" "$(dirname "$log")"
seq 1 2000 | sed 's/^/INFO root'"'"'s log, line /' > "$log"
chmod 644 "$log"
cp "$log" "$scratch/expected.log"
confined() {  # runs the service's command in its confinement; output in $scratch/jail.txt
(cd "$cwd" && TULSTORE_COMMAND="${command[0]}" TULSTORE_LOG="$log" PATH="$jail/usr/bin:$PATH" TULSTORE_FAKETIME="$libfaketime" \
   unshare --mount --propagation private /bin/sh -c '
  set -e
  for path in "$@"; do mount --bind "$path" "$path"; done
  sed "s/^[^ ]* [^ ]* [^ ]* [^ ]* \([^ ]*\) .*/\1/" /proc/self/mountinfo | sort -u | while read -r point; do
    keep=""
    for path in "$@"; do [ "$point" = "$path" ] && keep=1; done
    [ -n "$keep" ] || mount -o remount,bind,ro "$point" 2>/dev/null || true
  done
  for tmp in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$tmp"; done
  for home in /home /root /run/user; do [ ! -d "$home" ] || mount -t tmpfs -o ro,mode=0755 tmpfs "$home"; done
  cd "$PWD"  # into the folder mounted over it, as systemd enters WorkingDirectory= after the mounts
  touch /usr/.writable 2>/dev/null && { echo "the file system is not read-only" >&2; exit 99; }
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs --inh-caps=-all,+lease \
    --ambient-caps=-all,+lease --bounding-set=-all,+lease -- env TZ=UTC LD_PRELOAD="$TULSTORE_FAKETIME" \
    FAKETIME="@1996-03-05 00:00:10" NO_FAKE_STAT=1 "$TULSTORE_COMMAND" "$TULSTORE_LOG"
' sh "${writable[@]}") > "$scratch/jail.txt" 2>&1
}

# A writer that still holds root's log is seen from inside (the lease that
# CAP_LEASE allows): refused with 32, and the log kept with its writer's
# lines.  Once it lets go, the log is filed.
exec 3>>"$log"
status=0
confined || status=$?
echo "written after the refused run" >&3
exec 3>&-
echo "written after the refused run" >> "$scratch/expected.log"
[ "$status" -eq 1 ] && grep -q "^Can't rename log file .*, error 32$" "$scratch/jail.txt" && cmp -s "$log" "$scratch/expected.log" ||
  { cat "$scratch/jail.txt" >&2; echo "FAIL: the confined run did not see the log's writer ($status)" >&2; exit 1; }
confined || { cat "$scratch/jail.txt" >&2; echo "FAIL: tulstore.service's run in its confinement failed" >&2; exit 1; }
grep -q "cannot tell" "$scratch/jail.txt" && { cat "$scratch/jail.txt" >&2; echo "FAIL: the confined run could not tell whether a writer holds root's log" >&2; exit 1; }
[ ! -e "$log" ] && [ "$(ls "$cwd")" = tul1996.zip ] || { echo "FAIL: the confined run left $(ls "$cwd" "$(dirname "$log")")" >&2; exit 1; }
"$jail/usr/bin/zipnt" -p "$cwd/tul1996" tul0305.log | cmp - "$scratch/expected.log" ||
  { echo "FAIL: the confined run did not store the log as tul0305.log" >&2; exit 1; }

# The cron line, as cron runs it (\% is %): silent after a run that filed
# the log, the run's output after one that failed (the day is taken).
cron_line="$(grep -v '^#' "$examples/tulstore.cron" | grep -v '^[A-Z_]*=' | grep .)"
grep -qx 'MAILTO=root' "$examples/tulstore.cron" || { echo "FAIL: tulstore.cron does not mail root" >&2; exit 1; }
cron_command="$(sed -E 's/^([^ ]+ +){6}//' <<<"$cron_line" | sed -e 's|\\%|%|g' \
                  -e "s|/var/lib/tulstore|$machine/var/lib/tulstore|g" -e "s|/var/log|$machine/var/log|g" \
                  -e "s|/usr/bin/tulstore|$machine/usr/bin/tulstore|g")"
# What a sanitized build's programs need of the environment, kept through env -i.
sanitizers=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
  [ -z "${!name:-}" ] || sanitizers+=("$name=${!name}")
done
for day in ok taken; do
  echo "a line of the log" > "$machine/var/log/app/system.log"
  status=0
  env -i "${sanitizers[@]}" PATH="$machine/usr/bin:/usr/bin:/bin" TZ=UTC LD_PRELOAD="$libfaketime" FAKETIME="@1996-03-06 00:00:10" \
    NO_FAKE_STAT=1 /bin/sh -c "$cron_command" > "$scratch/cron.txt" 2>&1 || status=$?
  if [ "$day" = ok ]; then
    [ "$status" -eq 0 ] && [ ! -s "$scratch/cron.txt" ] ||
      { echo "FAIL: tulstore.cron is not quiet on success ($status): $(cat "$scratch/cron.txt")" >&2; exit 1; }
  else
    [ "$status" -ne 0 ] && grep -q "^Tulvane log storage utility" "$scratch/cron.txt" &&
      grep -qx "Can't store log in archive, error 4" "$scratch/cron.txt" ||
      { echo "FAIL: tulstore.cron shows nothing of a failed run ($status): $(cat "$scratch/cron.txt")" >&2; exit 1; }
  fi
done

echo "the service's ExecStart filed $log as tul0305.log in $working_dir/tul1996.zip, and in its confinement (exposure $exposure); units verified; the cron line is quiet on success"
