#!/usr/bin/env bash
# The shipping examples as installed, run as written: the systemd drop-ins'
# ExecStartPost (rsync for each recipe's archive, and rclone), and the cron
# lines.  The installed tree (cmake --install with DESTDIR) stands for the
# machine's root; the only changes are that root in front of zipnt's path
# and of the state folders, a host name of our own (systemd's %H), the
# variables an administrator sets (the backup host and how ssh reaches it),
# rclone's remote "store" as a local path instead of S3, and the clock of
# 1996 (the year's archive).  systemd's own expansions (%%, $$, %S) are done
# as systemd does them.
#
# The backup host is real: a private sshd on 127.0.0.1, on a port of its
# own, with a host key and configuration of its own, whose authorized_keys
# line is the examples' own, confining the key with rrsync -wo to this
# host's folder; known_hosts is made with ssh-keyscan as the examples say,
# and its fingerprint checked.  Each copy must be the archive byte for byte
# with its mode, in the folder of its recipe; systemd-analyze verify checks
# each unit with its drop-ins.
#
#   tests/shipping_examples_test.sh BUILD_DIR LIBFAKETIME
set -euo pipefail
build="$(cd "$1" && pwd)"
libfaketime="$2"
for tool in rsync rrsync rclone unzip systemd-analyze ssh ssh-keygen ssh-keyscan /usr/sbin/sshd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (test.sh installs it)" >&2; exit 1; }
done
scratch="$(mktemp -d "${TMPDIR:-/tmp}/shipping-XXXXXX")"
sshd_pid=""
cleanup() {
  [ -z "$sshd_pid" ] || { kill "$sshd_pid" 2>/dev/null; wait "$sshd_pid" 2>/dev/null; } || true
  rm -rf "$scratch"
}
trap cleanup EXIT
machine="$scratch/root"
DESTDIR="$machine" cmake --install "$build" --prefix /usr >/dev/null
examples="$machine/usr/share/doc/tulstore/examples"
host=web-07.example
fail() { echo "FAIL: $*" >&2; exit 1; }

# The archives as the two recipes left them on 5 March 1996, one folder
# each; the application log's archive private to its group.
for recipe in app syslog; do
  mkdir -p "$machine/var/lib/tulstore/$recipe"
  for i in $(seq 1 2000); do echo "Mar  4 23:59:$((i % 60)) web-07 $recipe[$((4000 + i))]: Accepted publickey for deploy from 10.0.0.$((i % 250)) port $((40000 + i)) ssh2"; done \
    > "$machine/var/lib/tulstore/$recipe/tul0305.log"
  [ "$recipe" = syslog ] || chmod 640 "$machine/var/lib/tulstore/$recipe/tul0305.log"
  "$machine/usr/bin/zipnt" -q -m "$machine/var/lib/tulstore/$recipe/tul1996" "$machine/var/lib/tulstore/$recipe/tul0305.log"
done
state="$machine/var/lib/tulstore/app"
[ "$(stat -c %a "$state/tul1996.zip")" = 640 ] || fail "the application log's archive is not 0640"

# The backup host: sshd on 127.0.0.1, its folder for this host, the key's
# line in authorized_keys as the examples give it.
backup="$scratch/backup"
mkdir -p "$backup/srv/tulstore/web-07" "$scratch/ship" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$scratch/host_key"
ssh-keygen -q -t ed25519 -N '' -C tulstore@web-07 -f "$scratch/ship/id_ed25519"
authorized="$(sed -n 's/^#   \(command="rrsync -wo .*\) ssh-ed25519 AAAA\.\.\. tulstore@web-07$/\1/p' "$examples/tulstore-ship-rsync.conf")"
[ -n "$authorized" ] || fail "tulstore-ship-rsync.conf gives no authorized_keys line with rrsync -wo"
echo "${authorized//\/srv\/tulstore/$backup/srv/tulstore} $(cut -d' ' -f1,2 "$scratch/ship/id_ed25519.pub")" > "$scratch/authorized_keys"
chmod 600 "$scratch/authorized_keys"
port=""
for try in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  printf '%s\n' "ListenAddress 127.0.0.1:$candidate" "HostKey $scratch/host_key" \
    "AuthorizedKeysFile $scratch/authorized_keys" "PidFile $scratch/sshd.pid" "StrictModes no" "UsePAM no" \
    "PasswordAuthentication no" "KbdInteractiveAuthentication no" "PermitRootLogin prohibit-password" \
    > "$scratch/sshd_config"
  /usr/sbin/sshd -D -e -f "$scratch/sshd_config" 2> "$scratch/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 1 100); do grep -q "Server listening" "$scratch/sshd.log" && break; kill -0 "$sshd_pid" 2>/dev/null || break; sleep 0.05; done
  if grep -q "Server listening" "$scratch/sshd.log"; then port=$candidate; break; fi
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=""
done
[ -n "$port" ] || fail "sshd did not start: $(cat "$scratch/sshd.log")"
# known_hosts as the examples make it, and its fingerprint checked.
keyscan="$(sed -n 's/^#   \(ssh-keyscan .*\) > \/etc\/tulstore\/ship\/known_hosts$/\1/p' "$examples/tulstore-ship-rsync.conf")"
[ -n "$keyscan" ] || fail "tulstore-ship-rsync.conf does not say how to make known_hosts"
eval "$(sed -e "s/-p 2222/-p $port/" -e "s/backup.example.net/127.0.0.1/" <<<"$keyscan")" > "$scratch/ship/known_hosts" 2>/dev/null
[ "$(ssh-keygen -lf "$scratch/ship/known_hosts" | awk '{print $2}')" = "$(ssh-keygen -lf "$scratch/host_key.pub" | awk '{print $2}')" ] ||
  fail "known_hosts does not hold the backup host's key: $(cat "$scratch/ship/known_hosts")"
ship_ssh="ssh -p $port -i $scratch/ship/id_ed25519 -o UserKnownHostsFile=$scratch/ship/known_hosts -o BatchMode=yes"
far="$backup/srv/tulstore/web-07"
clock=(env TZ=UTC LD_PRELOAD="$libfaketime" FAKETIME="@1996-03-05 00:00:30" NO_FAKE_STAT=1)
# What a sanitized build's programs need of the environment, kept through env -i.
sanitizers=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
  [ -z "${!name:-}" ] || sanitizers+=("$name=${!name}")
done

check_copy() {  # FILE WHAT [RECIPE]: FILE is the recipe's archive, whole
  local archive="$machine/var/lib/tulstore/${3:-app}/tul1996.zip"
  [ -f "$1" ] || fail "$2 made no $1"
  cmp -s "$1" "$archive" || fail "$2: $1 is not the archive"
  unzip -tq "$1" >/dev/null || fail "$2: $1 is not sound"
}
check_mode() {  # FILE WHAT RECIPE: FILE has the mode of the recipe's archive
  [ "$(stat -c %a "$1")" = "$(stat -c %a "$machine/var/lib/tulstore/$3/tul1996.zip")" ] ||
    fail "$2: $1 has mode $(stat -c %a "$1"), not the archive's"
}

# The ExecStartPost of a drop-in, run as systemd would, with its
# Environment= lines and then the test's own settings.
run_drop_in() {  # FILE NAME=VALUE...
  local file="$1"
  shift
  local line script
  [ "$(grep -c '^ExecStartPost=' "$file")" -eq 1 ] || fail "$file must set ExecStartPost= once"
  line="$(sed -n 's/^ExecStartPost=//p' "$file")"
  case "$line" in
    "/bin/sh -c '"*"'") ;;
    *) fail "$file: ExecStartPost= is not /bin/sh -c '...'" ;;
  esac
  script="${line#"/bin/sh -c '"}"
  script="${script%"'"}"
  script="$(sed -e "s|%H|$host|g" -e "s|%S|$machine/var/lib|g" -e 's|%%|%|g' -e 's|\$\$|$|g' \
                -e "s|/usr/bin/zipnt |$machine/usr/bin/zipnt |g" <<<"$script")"
  local env=()
  # Environment= as systemd reads it: one setting, quoted or not.
  while IFS= read -r setting; do
    setting="${setting#\"}"
    env+=("${setting%\"}")
  done < <(sed -n 's/^Environment=//p' "$file")
  (cd "$state" && env -i PATH=/usr/bin:/bin HOME="$scratch/home" "${sanitizers[@]}" "${env[@]}" "$@" \
     "${clock[@]}" /bin/sh -c "$script") > "$scratch/out.txt" 2>&1 ||
    { cat "$scratch/out.txt" >&2; fail "$file: ExecStartPost failed"; }
}

mkdir -p "$scratch/home" "$scratch/bucket"
# Both recipes' drop-ins, as the administrator sets their variables: the
# destinations as the examples give them, relative to the folder rrsync
# confines the key to.
app_to="$(sed -n 's/^Environment=TULSTORE_SHIP_TO=tulstore@backup.example.net://p' "$examples/tulstore-ship-rsync.conf")"
syslog_to="$(sed -n 's/^Environment=TULSTORE_SYSLOG_SHIP_TO=tulstore@backup.example.net://p' "$examples/tulstore-logrotate-ship-rsync.conf")"
[ "$app_to" = app/ ] && [ "$syslog_to" = syslog/ ] || fail "the drop-ins' destinations are not app/ and syslog/: $app_to $syslog_to"
run_drop_in "$examples/tulstore-ship-rsync.conf" TULSTORE_SHIP_TO="root@127.0.0.1:$app_to" TULSTORE_SHIP_SSH="$ship_ssh"
check_copy "$far/app/tul1996.zip" tulstore-ship-rsync.conf
check_mode "$far/app/tul1996.zip" tulstore-ship-rsync.conf app
# An archive narrowed since (zipnt writes it anew 0600 when a private log
# goes in) is narrowed at the far end too.
chmod 600 "$state/tul1996.zip"
run_drop_in "$examples/tulstore-ship-rsync.conf" TULSTORE_SHIP_TO="root@127.0.0.1:$app_to" TULSTORE_SHIP_SSH="$ship_ssh"
check_mode "$far/app/tul1996.zip" "tulstore-ship-rsync.conf, once narrowed" app
run_drop_in "$examples/tulstore-logrotate-ship-rsync.conf" TULSTORE_SYSLOG_SHIP_TO="root@127.0.0.1:$syslog_to" \
  TULSTORE_SYSLOG_SHIP_SSH="$ship_ssh"
check_copy "$far/syslog/tul1996.zip" tulstore-logrotate-ship-rsync.conf syslog
# rrsync -wo confines the key to that folder: nothing else is reached.
ssh -p "$port" -i "$scratch/ship/id_ed25519" -o UserKnownHostsFile="$scratch/ship/known_hosts" -o BatchMode=yes \
  root@127.0.0.1 cat /etc/hostname > "$scratch/out.txt" 2>&1 && fail "the key runs commands on the backup host"
[ "$(find "$backup" -type f | sort | tr '\n' ' ')" = "$far/app/tul1996.zip $far/syslog/tul1996.zip " ] ||
  fail "the backup host holds $(find "$backup" -type f)"
rm -rf "$far/app" "$far/syslog"
run_drop_in "$examples/tulstore-ship-rclone.conf" RCLONE_CONFIG_STORE_TYPE=local \
  TULSTORE_SHIP_TO="store:$scratch/bucket"
check_copy "$scratch/bucket/$host/app/tul1996.zip" tulstore-ship-rclone.conf

# The cron lines: after the six fields, what cron gives /bin/sh (\% is %),
# with the file's variables as the administrator sets them; quiet when the
# copy is made, its output when it fails.
grep -qx 'MAILTO=root' "$examples/tulstore-ship.cron" || fail "tulstore-ship.cron does not mail root"
for name in SHIP_SSH SHIP_APP_TO SHIP_SYSLOG_TO; do
  grep -q "^$name=" "$examples/tulstore-ship.cron" || fail "tulstore-ship.cron does not set $name"
done
[ "$(grep -c '^SHIP_APP_TO=tulstore@backup.example.net:app/$' "$examples/tulstore-ship.cron")" -eq 1 ] &&
  [ "$(grep -c '^SHIP_SYSLOG_TO=tulstore@backup.example.net:syslog/$' "$examples/tulstore-ship.cron")" -eq 1 ] ||
  fail "tulstore-ship.cron's destinations are not app/ and syslog/"
lines=0
while IFS= read -r cron_line; do
  lines=$((lines + 1))
  user="$(awk '{print $6}' <<<"$cron_line")"
  command="$(sed -E 's/^([^ ]+ +){6}//' <<<"$cron_line" | sed -e 's|\\%|%|g' \
               -e "s|/var/lib/tulstore|$machine/var/lib/tulstore|g" -e "s|/usr/bin/zipnt |$machine/usr/bin/zipnt |g")"
  recipe="$(sed -n 's|.*cd /var/lib/tulstore/\([a-z]*\) .*|\1|p' <<<"$cron_line")"
  case "$recipe:$user" in app:tulstore | syslog:root) ;; *) fail "tulstore-ship.cron runs '$recipe' as $user" ;; esac
  for backup_up in yes no; do
    if [ "$backup_up" = yes ]; then
      ssh_command="$ship_ssh"
    else
      ssh_command="ssh -p 1 -o BatchMode=yes -o ConnectTimeout=5"
    fi
    status=0
    env -i PATH="/usr/bin:/bin" HOME="$scratch/home" "${sanitizers[@]}" SHIP_SSH="$ssh_command" \
      SHIP_APP_TO="root@127.0.0.1:app/" SHIP_SYSLOG_TO="root@127.0.0.1:syslog/" "${clock[@]}" /bin/sh -c "$command" \
      > "$scratch/out.txt" 2>&1 || status=$?
    if [ "$backup_up" = yes ]; then
      [ "$status" -eq 0 ] || { cat "$scratch/out.txt" >&2; fail "tulstore-ship.cron's $recipe line failed"; }
      [ ! -s "$scratch/out.txt" ] || fail "tulstore-ship.cron's $recipe line is not quiet: $(cat "$scratch/out.txt")"
      check_copy "$far/$recipe/tul1996.zip" "tulstore-ship.cron ($recipe)" "$recipe"
      check_mode "$far/$recipe/tul1996.zip" "tulstore-ship.cron ($recipe)" "$recipe"
    else
      [ "$status" -ne 0 ] && [ -s "$scratch/out.txt" ] || fail "tulstore-ship.cron's $recipe line hides a failed copy ($status)"
    fi
  done
done < <(grep -v '^#' "$examples/tulstore-ship.cron" | grep -v '^[A-Z_]*=' | grep .)
[ "$lines" -eq 2 ] || fail "tulstore-ship.cron must hold a line for each recipe, not $lines"

# Push only: nothing that deletes or rewrites on this side, or writes in
# place on the other.
if grep -n -E -- '--delete|--remove-source-files|--inplace|--append|rclone (sync|move)' \
    "$examples"/tulstore-ship*; then
  fail "a shipping example can remove or rewrite files"
fi

# systemd-analyze verify: each unit with its drop-in.
for pair in tulstore:tulstore-ship-rsync tulstore:tulstore-ship-rclone tulstore-logrotate:tulstore-logrotate-ship-rsync; do
  unit="${pair%%:*}" drop_in="${pair#*:}"
  units="$scratch/units-$drop_in"
  mkdir -p "$units/$unit.service.d"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$machine/usr/bin/|" "$examples/$unit.service" > "$units/$unit.service"
  sed "s|/usr/bin/zipnt |$machine/usr/bin/zipnt |" "$examples/$drop_in.conf" > "$units/$unit.service.d/ship.conf"
  if ! SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify --man=no "$units/$unit.service" \
      > "$scratch/verify.txt" 2>&1 || [ -s "$scratch/verify.txt" ]; then
    fail "systemd-analyze verify $unit.service with $drop_in.conf: $(cat "$scratch/verify.txt")"
  fi
done
echo "each recipe's archive shipped whole with its mode over ssh (sshd on 127.0.0.1:$port, rrsync -wo) into its own folder, by the drop-ins and the cron lines; rclone's too; units verified"
