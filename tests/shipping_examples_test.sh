#!/usr/bin/env bash
# The shipping examples as installed, run as written: the systemd drop-ins'
# ExecStartPost (rsync, and rclone), and the cron line.  The installed tree
# (cmake --install with DESTDIR) stands for the machine's root; the only
# changes are that root in front of zipnt's path and of the state folder, a
# host name of our own (systemd's %H, the hostname command), a local folder
# for the destination (rsync's, and rclone's remote "store" as a local path
# instead of S3), and the clock of 1996 (the year's archive).  systemd's own
# expansions (%%, $$) are done as systemd does them.  Each copy must be the
# archive byte for byte; systemd-analyze verify checks the unit with each
# drop-in.
#
#   tests/shipping_examples_test.sh BUILD_DIR LIBFAKETIME
set -euo pipefail
build="$(cd "$1" && pwd)"
libfaketime="$2"
for tool in rsync rclone unzip systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (test.sh installs it)" >&2; exit 1; }
done
scratch="$(mktemp -d "${TMPDIR:-/tmp}/shipping-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
machine="$scratch/root"
DESTDIR="$machine" cmake --install "$build" --prefix /usr >/dev/null
examples="$machine/usr/share/doc/tulstore/examples"
state="$machine/var/lib/tulstore"
host=web-07.example
fail() { echo "FAIL: $*" >&2; exit 1; }

# The archive as tulstore left it on 5 March 1996.
mkdir -p "$state"
for i in $(seq 1 2000); do echo "Mar  4 23:59:$((i % 60)) web-07 sshd[$((4000 + i))]: Accepted publickey for deploy from 10.0.0.$((i % 250)) port $((40000 + i)) ssh2"; done \
  > "$state/tul0305.log"
"$machine/usr/bin/zipnt" -q -m "$state/tul1996" "$state/tul0305.log"
clock=(env TZ=UTC LD_PRELOAD="$libfaketime" FAKETIME="@1996-03-05 00:00:30" NO_FAKE_STAT=1)
# What a sanitized build's programs need of the environment, kept through env -i.
sanitizers=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
  [ -z "${!name:-}" ] || sanitizers+=("$name=${!name}")
done

check_copy() {  # FILE WHAT: FILE is the archive, whole
  [ -f "$1" ] || fail "$2 made no $1"
  cmp -s "$1" "$state/tul1996.zip" || fail "$2: $1 is not the archive"
  unzip -tq "$1" >/dev/null || fail "$2: $1 is not sound"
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
  script="$(sed -e "s|%H|$host|g" -e 's|%%|%|g' -e 's|\$\$|$|g' \
                -e "s|/usr/bin/zipnt |$machine/usr/bin/zipnt |g" <<<"$script")"
  local env=()
  while IFS= read -r setting; do env+=("$setting"); done < <(sed -n 's/^Environment=//p' "$file")
  (cd "$state" && env -i PATH=/usr/bin:/bin HOME="$scratch/home" "${sanitizers[@]}" "${env[@]}" "$@" \
     "${clock[@]}" /bin/sh -c "$script") > "$scratch/out.txt" 2>&1 ||
    { cat "$scratch/out.txt" >&2; fail "$file: ExecStartPost failed"; }
}

mkdir -p "$scratch/home" "$scratch/backup" "$scratch/bucket" "$scratch/cron-backup"
run_drop_in "$examples/tulstore-ship-rsync.conf" TULSTORE_SHIP_TO="$scratch/backup"
check_copy "$scratch/backup/$host/tul1996.zip" tulstore-ship-rsync.conf
run_drop_in "$examples/tulstore-ship-rclone.conf" RCLONE_CONFIG_STORE_TYPE=local \
  TULSTORE_SHIP_TO="store:$scratch/bucket"
check_copy "$scratch/bucket/$host/tul1996.zip" tulstore-ship-rclone.conf

# The cron line: after the six fields, what cron gives /bin/sh (\% is %).
cron_line="$(grep -v '^#' "$examples/tulstore-ship.cron" | grep .)"
[ "$(grep -c . <<<"$cron_line")" -eq 1 ] || fail "tulstore-ship.cron must hold one line"
[ "$(awk '{print $6}' <<<"$cron_line")" = tulstore ] || fail "tulstore-ship.cron does not run as tulstore"
command="$(sed -E 's/^([^ ]+ +){6}//' <<<"$cron_line" | sed -e 's|\\%|%|g' \
             -e "s|/var/lib/tulstore|$state|g" -e "s|/usr/bin/zipnt |$machine/usr/bin/zipnt |g" \
             -e "s|tulstore@backup.example.net:/srv/tulstore|$scratch/cron-backup|g")"
mkdir "$scratch/bin"
printf '#!/bin/sh\necho %s\n' "$host" > "$scratch/bin/hostname"
chmod +x "$scratch/bin/hostname"
env -i PATH="$scratch/bin:/usr/bin:/bin" HOME="$scratch/home" "${sanitizers[@]}" "${clock[@]}" /bin/sh -c "$command" \
  > "$scratch/out.txt" 2>&1 || { cat "$scratch/out.txt" >&2; fail "tulstore-ship.cron's command failed"; }
check_copy "$scratch/cron-backup/$host/tul1996.zip" tulstore-ship.cron

# Push only: nothing that deletes or rewrites on this side, or writes in
# place on the other.
if grep -n -E -- '--delete|--remove-source-files|--inplace|--append|rclone (sync|move)' \
    "$examples"/tulstore-ship*; then
  fail "a shipping example can remove or rewrite files"
fi

# systemd-analyze verify: the unit with each drop-in.
for drop_in in rsync rclone; do
  units="$scratch/units-$drop_in"
  mkdir -p "$units/tulstore.service.d"
  sed "s|^ExecStart=/usr/|ExecStart=$machine/usr/|" "$examples/tulstore.service" > "$units/tulstore.service"
  sed "s|/usr/bin/zipnt |$machine/usr/bin/zipnt |" "$examples/tulstore-ship-$drop_in.conf" \
    > "$units/tulstore.service.d/ship.conf"
  if ! SYSTEMD_UNIT_PATH="$units:" systemd-analyze verify --man=no "$units/tulstore.service" \
      > "$scratch/verify.txt" 2>&1 || [ -s "$scratch/verify.txt" ]; then
    fail "systemd-analyze verify with tulstore-ship-$drop_in.conf: $(cat "$scratch/verify.txt")"
  fi
done
echo "tulstore-ship-rsync.conf, tulstore-ship-rclone.conf and tulstore-ship.cron each shipped tul1996.zip whole to $host/; units verified"
