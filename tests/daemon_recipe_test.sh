#!/usr/bin/env bash
# The recipe for a log its daemon keeps open, end to end with the real
# tools: Debian's rsyslogd, in the foreground with a configuration of its
# own, writes what `logger` sends to its own socket into a log in a scratch
# folder; Debian's logrotate, with its own state file, runs the installed
# tulstore.logrotate as written, but for its paths and the reopen command
# (a HUP to this rsyslogd instead of systemctl).  Over three faked days,
# lines are logged before the rotation, all through it and after it; at the
# end every line sent is in the year's archive or in the live log, exactly
# once, and nothing else is left.
#
#   tests/daemon_recipe_test.sh BUILD_DIR LIBFAKETIME
set -euo pipefail
build="$(cd "$1" && pwd)"
libfaketime="$2"
for tool in rsyslogd logrotate logger fuser; do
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
*.* action(type="omfile" file="$logs/system.log" template="message")
EOF
rsyslogd -n -f "$scratch/rsyslog.conf" -i "$pidfile" 2>"$scratch/rsyslogd.err" &
rsyslog_pid=$!

# The installed snippet, with this machine's paths and reopen command.
sed -e "s|/var/log/app/system.log|$logs/system.log|g" -e "s|/var/lib/tulstore|$archive|g" \
    -e "s|/usr/bin/tulstore|$machine/usr/bin/tulstore|g" \
    -e "s|systemctl kill --signal=HUP --kill-whom=main app.service|kill -HUP \$(cat $pidfile)|" \
    "$machine/usr/share/doc/tulstore/examples/tulstore.logrotate" > "$scratch/logrotate.conf"
grep -q "kill -HUP" "$scratch/logrotate.conf" || fail "the snippet has no reopen command to replace"

sent="$scratch/sent"
: > "$sent"
say() {  # MESSAGE: logs it, and notes it as sent
  logger -u "$scratch/log.sock" -- "$1" || fail "logger could not send $1"
  echo "$1" >> "$sent"
}
wait_logged() {  # MESSAGE: waits until rsyslogd has written it to the live log
  for _ in $(seq 1 500); do
    grep -qxF -- "$1" "$logs/system.log" 2>/dev/null && return 0
    sleep 0.02
  done
  fail "rsyslogd did not write $1 (stderr: $(cat "$scratch/rsyslogd.err"))"
}
for _ in $(seq 1 500); do [ -S "$socket" ] && break; sleep 0.02; done
[ -S "$socket" ] || fail "rsyslogd made no socket: $(cat "$scratch/rsyslogd.err")"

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
ls "$logs" | grep -qvx system.log && fail "rotated logs were left: $(ls "$logs")"
unzip -tq "$archive/tul1996.zip" >/dev/null || fail "unzip finds the archive damaged"
[ "$(unzip -Z1 "$archive/tul1996.zip" | tr '\n' ' ')" = "tul0305.log tul0306.log tul0307.log " ] ||
  fail "the archive holds $(unzip -Z1 "$archive/tul1996.zip" | tr '\n' ' ')"
{ unzip -p "$archive/tul1996.zip"; cat "$logs/system.log"; } | sort > "$scratch/found"
sort "$sent" > "$scratch/sent.sorted"
if ! cmp -s "$scratch/found" "$scratch/sent.sorted"; then
  echo "lost: $(comm -13 "$scratch/found" "$scratch/sent.sorted" | head -5 | tr '\n' ';')" >&2
  echo "extra or twice: $(comm -23 "$scratch/found" "$scratch/sent.sorted" | head -5 | tr '\n' ';')" >&2
  fail "the archive and the live log do not hold every line sent exactly once"
fi
during="$(grep -c during "$sent")"
echo "$(wc -l < "$sent") lines over three days ($during sent during the rotations): all in tul1996.zip or the live log"
