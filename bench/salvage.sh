#!/usr/bin/env bash
# Table 8: salvaging a damaged archive (its index cut away) of 16 logs of
# 64 MiB and of 1 GiB in all, with zipnt -F beside what reading and
# inflating the same archive costs (zipnt -t -j 1 and unzip -t of the
# undamaged archive), zip -FF (which copies without inflating) and reading
# the file (cat).  zipnt -F proves the entries on every core; -j 1 on one
# thread, and --before PATH adds another build's -F in the same runs.
#
#   bench/salvage.sh [--quick] [--runs N] [--before PATH] [...]   (options: bench/lib.sh)
. "$(dirname "$0")/lib.sh"
bench_init "$@"
runs="$(bench_runs 3)"
read -r -a totals <<<"$(bench_sizes "1M 4M" "64M 1G")"
times="$BENCH_SCRATCH/times"
out="$BENCH_SCRATCH/salvaged.zip"
echo y > "$BENCH_SCRATCH/yes"

for total in "${totals[@]}"; do
  bytes="$(bench_bytes "$total")"
  col="$(bench_label "$bytes")"
  if ! bench_room $((bytes * 3)); then
    for row in "zipnt -F" "zipnt -F -j 1" "zipnt -t -j 1 (undamaged)" "unzip -t (undamaged)" "zip -FF" "cat"; do
      bench_na "$row" "$col"
    done
    echo "salvage: not enough free space in $BENCH_SCRATCH for $col of logs" >&2
    continue
  fi
  logs="$BENCH_SCRATCH/logs$total"
  mkdir -p "$logs"
  bench_log "$logs/tul0301.log" $((bytes / 16))
  for day in $(seq -w 2 16); do cp "$logs/tul0301.log" "$logs/tul03$day.log"; done
  whole="$BENCH_SCRATCH/whole$total.zip"
  damaged="$BENCH_SCRATCH/damaged$total.zip"
  rm -f "$whole"
  (cd "$logs" && "$BENCH_ZIPNT" -q -j 1 "$whole" tul03*.log)
  rm -rf "$logs"
  # The index cut away: the archive ends with its last entry's data.
  directory="$("$BENCH_PYTHON" -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).start_dir)' "$whole")"
  head -c "$directory" "$whole" > "$damaged"
  bench_case "zipnt -F" "$col" --prepare "rm -f $out" --check "unzip -tqq $out" \
    "$BENCH_ZIPNT -F $damaged $out"
  bench_case "zipnt -F -j 1" "$col" --prepare "rm -f $out" --check "unzip -tqq $out" \
    "$BENCH_ZIPNT -F -j 1 $damaged $out"
  if [ -n "$BENCH_BEFORE" ]; then
    bench_case "zipnt before -F" "$col" --prepare "rm -f $out" --check "unzip -tqq $out" \
      "$BENCH_BEFORE -F $damaged $out"
  fi
  bench_case "zipnt -t -j 1 (undamaged)" "$col" "$BENCH_ZIPNT -t -q -j 1 $whole"
  bench_case "unzip -t (undamaged)" "$col" "unzip -tqq $whole"
  bench_case "zip -FF" "$col" --prepare "rm -f $out" "zip -FF $damaged --out $out < $BENCH_SCRATCH/yes"
  bench_case "cat" "$col" "cat $damaged"
  bench_measure "$times" "$runs" --usage
done

cat <<EOF
## 8. Salvaging a damaged archive

Seconds, median of $runs runs (min–max), the tools taking turns run by
run, on an archive made by zipnt of 16 logs (the sizes are of the logs in
all) whose directory and end records are cut away.  zipnt -F inflates every
entry and checks its CRC and size (on every core; -j 1 on one thread) and
copies it; zipnt -t on one thread
and unzip -t read and inflate the undamaged archive without writing;
zip -FF copies entries without inflating them; cat reads the file.

EOF
bench_matrix seconds "logs" "$times"
cat <<EOF

Peak memory (MiB):

EOF
bench_matrix rss_mib "logs" "$times"
last="$(bench_label "$(bench_bytes "${totals[-1]}")")"
cat <<EOF

With $last of logs, zipnt -F takes $(bench_ratio "$times" seconds "zipnt -F" "$last" "zipnt -t -j 1 (undamaged)" "$last")x the time of zipnt -t -j 1 and $(bench_ratio "$times" seconds "zipnt -F" "$last" "unzip -t (undamaged)" "$last")x that of unzip -t (target: about 1x: the speed of reading and inflating), and $(bench_ratio "$times" seconds "zipnt -F" "$last" "zip -FF" "$last")x that of zip -FF (target: at most 1.5x on 15 cores, every entry still inflated and checked; on one thread, -j 1: $(bench_ratio "$times" seconds "zipnt -F -j 1" "$last" "zip -FF" "$last")x).
EOF
