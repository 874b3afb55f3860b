#!/usr/bin/env bash
# The recipe for a log its daemon keeps open, end to end with the real
# tools: Debian's rsyslogd, in the foreground with a configuration of its
# own, writes what `logger` sends to its own socket into a log in a scratch
# folder; Debian's logrotate, with its own state file, runs the installed
# tulstore.logrotate as written, but for its paths and the reopen command
# (a HUP to this rsyslogd instead of rsyslog-rotate).
#
# First the host's own rotation: a copy of this host's logrotate.conf whose
# include folder holds Debian's rsyslog package's /etc/logrotate.d/rsyslog
# (its paths moved to the scratch folder) also rotates the log, and the
# recipe refuses to start, naming that file, and touches nothing; the
# installed check, on this host's real configuration, names
# /etc/logrotate.d/dpkg for /var/log/dpkg.log.  Then the log is taken out
# of the host's rotation with the recipe's own command, and over three
# faked days lines are logged before the rotation, all through it and after
# it; at the end every line sent is in the year's archive or in the live
# log, exactly once, and nothing else is left.
#
#   tests/daemon_recipe_test.sh BUILD_DIR LIBFAKETIME
set -euo pipefail
build="$(cd "$1" && pwd)"
libfaketime="$2"
for tool in rsyslogd logrotate logger fuser dpkg-query; do
  command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin:/sbin"
  command -v "$tool" >/dev/null || { echo "$tool is missing (test.sh installs rsyslog, logrotate, psmisc)" >&2; exit 1; }
done
scratch="$(mktemp -d "${TMPDIR:-/tmp}/daemon-recipe-XXXXXX")"
rsyslog_pid=""
feeder_pid=""
cleanup() {
  [ -z "$feeder_pid" ] || kill "$feeder_pid" 2>/dev/null || true
  [ -z "$rsyslog_pid" ] || { kill "$rsyslog_pid" 2>/dev/null; wait "$rsyslog_pid" 2>/dev/null; } || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

machine="$scratch/root"
DESTDIR="$machine" cmake --install "$build" --prefix /usr >/dev/null
logs="$scratch/log" archive="$scratch/archive" socket="$scratch/log.sock" pidfile="$scratch/rsyslogd.pid"
mkdir -p "$logs" "$archive" "$scratch/spool"
chmod 755 "$scratch" "$logs"

cat > "$scratch/rsyslog.conf" <<EOF
global(workDirectory="$scratch/spool")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$socket" RateLimit.Interval="0")
template(name="message" type="string" string="%msg:2:\$%\n")
*.* action(type="omfile" file="$logs/syslog" template="message")
EOF
rsyslogd -n -f "$scratch/rsyslog.conf" -i "$pidfile" 2>"$scratch/rsyslogd.err" &
rsyslog_pid=$!

# The recipe as the package installs it, with this machine's paths and
# reopen command.
recipe="$machine/etc/tulstore/logrotate.conf"
cmp -s "$recipe" "$machine/usr/share/doc/tulstore/examples/tulstore.logrotate" ||
  fail "the installed recipe is not the example"
sed -e "s|/var/log/syslog|$logs/syslog|g" -e "s|/var/lib/tulstore/syslog|$archive|g" \
    -e "s|/usr/bin/tulstore|$machine/usr/bin/tulstore|g" \
    -e "s|/usr/libexec/tulstore/|$machine/usr/libexec/tulstore/|g" \
    -e "s|^\( *\)/usr/lib/rsyslog/rsyslog-rotate\$|\1kill -HUP \$(cat $pidfile)|" \
    "$recipe" > "$scratch/logrotate.conf"
grep -q "kill -HUP" "$scratch/logrotate.conf" || fail "the recipe has no reopen command to replace"

# The host's own rotation: this host's logrotate.conf, including a folder
# that holds Debian's rsyslog package's file, its /var/log paths moved here.
rsyslog_conf=/etc/logrotate.d/rsyslog
[ "$(dpkg-query -S "$rsyslog_conf" 2>/dev/null)" = "rsyslog: $rsyslog_conf" ] ||
  fail "$rsyslog_conf is not rsyslog's (test.sh installs rsyslog)"
host="$scratch/host"
mkdir -p "$host/logrotate.d"
sed "s|^include /etc/logrotate.d|include $host/logrotate.d|" /etc/logrotate.conf > "$host/logrotate.conf"
grep -q "^include $host/logrotate.d" "$host/logrotate.conf" || fail "/etc/logrotate.conf includes no /etc/logrotate.d"
sed "s|/var/log/|$logs/|" "$rsyslog_conf" > "$host/logrotate.d/rsyslog"
grep -qx "$logs/syslog" "$host/logrotate.d/rsyslog" || fail "$rsyslog_conf does not rotate /var/log/syslog"
export TULSTORE_HOST_LOGROTATE="$host/logrotate.conf"

sent="$scratch/sent"
: > "$sent"
say() {  # MESSAGE: logs it, and notes it as sent
  logger -u "$scratch/log.sock" -- "$1" || fail "logger could not send $1"
  echo "$1" >> "$sent"
}
wait_logged() {  # MESSAGE: waits until rsyslogd has written it to the live log
  for _ in $(seq 1 500); do
    grep -qxF -- "$1" "$logs/syslog" 2>/dev/null && return 0
    sleep 0.02
  done
  fail "rsyslogd did not write $1 (stderr: $(cat "$scratch/rsyslogd.err"))"
}
for _ in $(seq 1 500); do [ -S "$socket" ] && break; sleep 0.02; done
[ -S "$socket" ] || fail "rsyslogd made no socket: $(cat "$scratch/rsyslogd.err")"

# This host's real configuration, by the installed check.
[ -e /var/log/dpkg.log ] || fail "/var/log/dpkg.log is missing: dpkg logs every package installed"
status=0
TULSTORE_HOST_LOGROTATE=/etc/logrotate.conf "$machine/usr/libexec/tulstore/rotation-check" /var/log/dpkg.log \
  2> "$scratch/check.err" || status=$?
[ "$status" -eq 1 ] && grep -q "^tulstore: /var/log/dpkg.log is also rotated by /etc/logrotate.d/dpkg;" "$scratch/check.err" ||
  fail "the check did not name /etc/logrotate.d/dpkg for /var/log/dpkg.log ($status): $(cat "$scratch/check.err")"

# With the log still in the host's rotation the recipe refuses to start,
# naming the file, and nothing is renamed or filed.
say "before the host's rotation is mended"
wait_logged "before the host's rotation is mended"
status=0
(cd "$scratch" && TZ=UTC LD_PRELOAD="$libfaketime" FAKETIME="@1996-03-04 00:00:10" NO_FAKE_STAT=1 \
   PATH="$machine/usr/bin:$PATH" logrotate -f -s "$scratch/logrotate.state" "$scratch/logrotate.conf") \
  > "$scratch/logrotate.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "logrotate rotated a log the host also rotates: $(cat "$scratch/logrotate.out")"
grep -qF "tulstore: $logs/syslog is also rotated by $host/logrotate.d/rsyslog;" "$scratch/logrotate.out" ||
  fail "the refusal does not name the host's file: $(cat "$scratch/logrotate.out")"
[ "$(ls "$logs")" = syslog ] && [ -z "$(ls "$archive")" ] || fail "the refused run touched $(ls "$logs" "$archive")"

# Taken out of the host's rotation as the recipe says.
mend="$(sed -n 's/^#   \(sed -i .*\)$/\1/p' "$recipe")"
[ -n "$mend" ] || fail "the recipe gives no command to take the log out of rsyslog's rotation"
eval "$(sed -e "s|/var/log/|$logs/|" -e "s|/etc/logrotate.d/rsyslog|$host/logrotate.d/rsyslog|" <<<"$mend")"
grep -qx "$logs/syslog" "$host/logrotate.d/rsyslog" && fail "the recipe's command left the log in rsyslog's rotation"
grep -qx "$logs/mail.log" "$host/logrotate.d/rsyslog" || fail "the recipe's command took more than the log out"

for day in 5 6 7; do
  for i in $(seq 1 50); do say "day $day before $i"; done
  wait_logged "day $day before 50"
  # Lines all through the rotation, from another process.
  rm -f "$scratch/stop"
  ( i=0; while [ ! -e "$scratch/stop" ]; do i=$((i + 1)); say "day $day during $i"; sleep 0.002; done ) &
  feeder_pid=$!
  sleep 0.2
  (cd "$scratch" && TZ=UTC LD_PRELOAD="$libfaketime" FAKETIME="@1996-03-0$day 00:00:10" NO_FAKE_STAT=1 \
     PATH="$machine/usr/bin:$PATH" logrotate -f -s "$scratch/logrotate.state" "$scratch/logrotate.conf") \
    > "$scratch/logrotate.out" 2>&1 || fail "logrotate on day $day: $(cat "$scratch/logrotate.out")"
  sleep 0.2
  touch "$scratch/stop"
  wait "$feeder_pid" || fail "day $day: the lines during the rotation could not all be sent"
  feeder_pid=""
  for i in $(seq 1 50); do say "day $day after $i"; done
  wait_logged "day $day after 50"
  grep -q "zipnt: tul1996.zip: stored tul030$day.log (" "$scratch/logrotate.out" ||
    fail "day $day: tulstore did not file the rotated log: $(cat "$scratch/logrotate.out")"
done

# Where every line is: the archive's entries (read by unzip) and the live log.
[ "$(ls "$archive")" = tul1996.zip ] || fail "the archive folder holds more than the archive: $(ls "$archive")"
ls "$logs" | grep -qvx syslog && fail "rotated logs were left: $(ls "$logs")"
unzip -tq "$archive/tul1996.zip" >/dev/null || fail "unzip finds the archive damaged"
[ "$(unzip -Z1 "$archive/tul1996.zip" | tr '\n' ' ')" = "tul0305.log tul0306.log tul0307.log " ] ||
  fail "the archive holds $(unzip -Z1 "$archive/tul1996.zip" | tr '\n' ' ')"
{ unzip -p "$archive/tul1996.zip"; cat "$logs/syslog"; } | sort > "$scratch/found"
sort "$sent" > "$scratch/sent.sorted"
if ! cmp -s "$scratch/found" "$scratch/sent.sorted"; then
  echo "lost: $(comm -13 "$scratch/found" "$scratch/sent.sorted" | head -5 | tr '\n' ';')" >&2
  echo "extra or twice: $(comm -23 "$scratch/found" "$scratch/sent.sorted" | head -5 | tr '\n' ';')" >&2
  fail "the archive and the live log do not hold every line sent exactly once"
fi
during="$(grep -c during "$sent")"
echo "$(wc -l < "$sent") lines over three days ($during sent during the rotations): all in tul1996.zip or the live log"
