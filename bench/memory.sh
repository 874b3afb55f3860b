#!/usr/bin/env bash
# Table 3: peak memory for logs of 16 MiB, 512 MiB and 4 GiB stored into a
# new archive, and for a small log appended to archives of 365, 10,000 and
# 65,537 entries.
#
#   bench/memory.sh [--quick] [--runs N] [...]   (options: bench/lib.sh)
. "$(dirname "$0")/lib.sh"
bench_init "$@"
runs="$(bench_runs 2)"
read -r -a logs <<<"$(bench_sizes "4K 16K" "16M 512M 4G")"
read -r -a counts <<<"$(bench_pick "3 20" "365 10000 65537")"
n="$BENCH_CORES"
small="$BENCH_SCRATCH/small.log"
bench_log "$small" 4096
times="$BENCH_SCRATCH/times"
zip_out="$BENCH_SCRATCH/out.zip"

threads=0
bench_zipnt_threads && threads=1
# zipnt's rows: "NAME|OPTIONS"; without -j, one row of zipnt as it is.
if [ "$threads" = 1 ]; then
  zipnt_rows=("zipnt -j 1|-j 1" "zipnt -j $n|-j $n")
else
  zipnt_rows=("zipnt (takes no -j)|")
fi

for size in "${logs[@]}"; do
  bytes="$(bench_bytes "$size")"
  col="$(bench_label "$bytes") log"
  if ! bench_room $((bytes * 2)); then
    for row in "${zipnt_rows[@]}" "zip|"; do bench_na "${row%%|*}" "$col"; done
    echo "memory: not enough free space in $BENCH_SCRATCH for a $col" >&2
    continue
  fi
  log="$BENCH_SCRATCH/log$size.log"
  bench_log "$log" "$bytes"
  for row in "${zipnt_rows[@]}"; do
    bench_case "${row%%|*}" "$col" --prepare "rm -f $zip_out" "$BENCH_ZIPNT -q ${row#*|} $zip_out $log"
  done
  bench_case zip "$col" --prepare "rm -f $zip_out" "zip -q -j $zip_out $log"
done

index_sizes=()
for count in "${counts[@]}"; do
  col="$(bench_thousands "$count") entries"
  archive="$BENCH_SCRATCH/entries$count.zip"
  bench_entries_archive "$archive" "$count"
  index_sizes+=("$col: $(bench_label "$(bench_index_size "$archive")")")
  # Each run appends to a fresh copy of the archive.
  for row in "${zipnt_rows[@]}"; do
    bench_case "${row%%|*}" "$col" --prepare "cp $archive $zip_out" "$BENCH_ZIPNT -q ${row#*|} $zip_out $small"
  done
  bench_case zip "$col" --prepare "cp $archive $zip_out" "zip -q -g -j $zip_out $small"
done
bench_measure "$times" "$runs" --usage
rm -f "$BENCH_SCRATCH"/log*.log

# ROW THREADS: the bounds for ROW and what ROW reached.
bound_line() {
  local big_log big_archive index
  big_log="$(bench_label "$(bench_bytes "${logs[-1]}")") log"
  big_archive="$(bench_thousands "${counts[-1]}") entries"
  index="$(bench_index_size "$BENCH_SCRATCH/entries${counts[-1]}.zip")"
  awk -v row="$1" -v threads="$2" -v index_bytes="$index" -v log_col="$big_log" -v archive_col="$big_archive" \
      -v log_peak="$(bench_median "$times" rss_mib "$1" "$big_log")" \
      -v archive_peak="$(bench_median "$times" rss_mib "$1" "$big_archive")" 'BEGIN {
    bound = 16 + 8 * threads
    printf "- %s: at most %d MiB for a log (%s: %s MiB); at most %.1f MiB with %s (%s MiB)\n", row, bound,
           log_col, log_peak == "" ? "n/a" : sprintf("%.1f", log_peak), bound + 2 * index_bytes / 1048576,
           archive_col, archive_peak == "" ? "n/a" : sprintf("%.1f", archive_peak)
  }'
}

cat <<EOF
## 3. Peak memory

Peak resident memory in MiB (GNU time's maximum resident set size) while
storing a log into a new archive, and while appending a 4 KiB log to an
archive of that many entries (1 KiB deflated entries made by Python's
zipfile), median of $runs runs (min–max), the tools taking turns run by run.
Log data: $(bench_log_source). $n cores.

EOF
bench_matrix rss_mib tool "$times"
cat <<EOF

Index (central directory) sizes: $(printf '%s; ' "${index_sizes[@]}" | sed 's/; $//').

The targets: 16 MiB plus 8 MiB per thread, plus twice the index's size
with many entries:
EOF
if [ "$threads" = 1 ]; then
  bound_line "zipnt -j 1" 1
  bound_line "zipnt -j $n" "$n"
else
  bound_line "zipnt (takes no -j)" 1
fi
cat <<'EOF'

- Both stream the log through the compressor; both hold the archive's index
  in memory while they append (zip -g rewrites it after the new entry, zipnt
  also saves it to its journal first).
EOF

# A lying index: a file all holes but its last bytes, whose Zip64 end record
# says a directory of one entry per 100 bytes fills it from offset 0.  zipnt
# refuses it at the directory's first header, before memory is taken for
# the rest.
lying="$BENCH_SCRATCH/lying.zip"
echo
echo "A lying index, refused by \`zipnt -l\` (status, seconds, peak MiB):"
echo
for gib in 3 64; do
  python3 - "$lying" $((gib << 30)) <<'PY'
import struct, sys
size = int(sys.argv[2])
rec = size - 22 - 20 - 56
n = rec // 100
tail = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, n, n, rec, 0)
tail += struct.pack('<IIQI', 0x07064b50, 0, rec, 1)
tail += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0)
with open(sys.argv[1], 'wb') as f:
    f.truncate(size - len(tail))
    f.seek(size - len(tail))
    f.write(tail)
PY
  status=0
  /usr/bin/time -o "$times.lying" -f '%e %M' "$BENCH_ZIPNT" -l "$lying" >/dev/null 2>&1 || status=$?
  read -r seconds kib < <(tail -n 1 "$times.lying")
  echo "- ${gib} GiB file: status $status, $seconds s, $(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
  rm -f "$lying"
done
