#!/usr/bin/env bash
# Table 6: what shipping the year's archive to central storage costs a day.
#
#   bench/ship_cost.sh [--quick] [...]   (options: bench/lib.sh)
#
# One made-up day of logs (bench/make_log.awk, a seed of its own each day:
# no day repeats another) is stored each day with zipnt -m, then the archive
# is copied with `zipnt -c ARCHIVE rsync --no-whole-file` to a folder
# standing for the backup host (rsync's delta transfer, as over ssh; its
# --stats count what one side sent the other).  An object store (rclone to
# S3) has no delta transfer: it takes the whole archive each day.
. "$(dirname "$0")/lib.sh"
bench_init "$@"
days="$(bench_pick 4 40)"
day_bytes="$(bench_bytes "$(bench_sizes 64K 5M)")"
mkdir host remote
stats="$BENCH_SCRATCH/stats"
: > "$stats"
sent_total=0 new_total=0 whole_total=0
for ((d = 1; d <= days; d++)); do
  log="$(printf 'host/tul01%02d.log' "$d")"
  awk -v limit="$day_bytes" -v seed=$((1996 + d)) -f "$BENCH_ROOT/bench/make_log.awk" > "$log"
  old_index=0
  [ "$d" -eq 1 ] || old_index="$("$BENCH_PYTHON" -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z: print(z.start_dir)' host/tul1996.zip)"
  "$BENCH_ZIPNT" -q -m host/tul1996 "$log"
  out="$("$BENCH_ZIPNT" -c host/tul1996 rsync --times --no-whole-file --stats host/tul1996.zip remote/)"
  cmp -s host/tul1996.zip remote/tul1996.zip || bench_fail "day $d: the copy is not the archive"
  size="$(stat -c %s host/tul1996.zip)"
  sent="$(sed -n 's/^Total bytes sent: \([0-9,]*\).*/\1/p' <<<"$out" | tr -d ,)"
  [ -n "$sent" ] || bench_fail "day $d: no byte count in rsync's output: $out"
  new=$((size - old_index))
  echo "$d $size $new $sent" >> "$stats"
  sent_total=$((sent_total + sent)) new_total=$((new_total + new)) whole_total=$((whole_total + size))
done

final_size="$size"
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }
cat <<EOF
## 6. Shipping the archive to central storage, day by day

A day of $(bench_label "$day_bytes") of made-up logs stored each day, then the
archive copied with \`zipnt -c tul1996 rsync --no-whole-file\` (the delta
transfer rsync makes over ssh) to another folder. "New bytes" are the
archive's bytes from the old index on (the day's entry and the new index);
"rsync sent" is all one rsync sent the other (--stats), tokens and file list
included; "whole archive" is what a copy without delta transfer (rclone to
an object store) uploads that day. The last row gives the archive at the
end, and the sums over all days.

| day | archive (MiB) | new bytes (MiB) | rsync sent (MiB) | rsync sent / archive | whole archive (MiB) |
|---|---|---|---|---|---|
EOF
while read -r d size new sent; do
  case "$d" in 1 | 2 | $((days / 4)) | $((days / 2)) | "$days") ;; *) continue ;; esac
  printf '| %s | %s | %s | %s | %s %% | %s |\n' "$d" "$(mib "$size")" "$(mib "$new")" "$(mib "$sent")" \
    "$(awk -v s="$sent" -v a="$size" 'BEGIN { printf "%.1f", 100 * s / a }')" "$(mib "$size")"
done < "$stats"
printf '| all %s days | %s | %s | %s | %s %% | %s |\n' "$days" "$(mib "$final_size")" "$(mib "$new_total")" \
  "$(mib "$sent_total")" "$(awk -v s="$sent_total" -v a="$final_size" 'BEGIN { printf "%.1f", 100 * s / a }')" \
  "$(mib "$whole_total")"
