#!/usr/bin/env bash
# Table 7: reading — printing (-p) and testing (-t) against unzip, 7-Zip,
# bsdtar and igzip -d, on one large entry, a year of mid-size entries, and
# archives of 65,537 and 200,000 small ones, with the peak memory of each.
#
#   bench/reading.sh [--quick] [--runs N] [...]   (options: bench/lib.sh)
#
# ZIPNT_BEFORE=PATH adds rows for another zipnt (say, the build of an
# earlier commit), measured on the same archives in the same turns.
. "$(dirname "$0")/lib.sh"
bench_init "$@"
runs="$(bench_runs 3)"
n="$BENCH_CORES"
big_bytes="$(bench_bytes "$(bench_sizes 64K 512M)")"
days="$(bench_pick 3 120)"
day_bytes="$(bench_bytes "$(bench_sizes 16384 4M)")"
read -r -a counts <<<"$(bench_pick "3 20" "65537 200000")"
before="${ZIPNT_BEFORE:-}"
[ -z "$before" ] || [ -x "$before" ] || bench_fail "ZIPNT_BEFORE=$before: not a program"
times="$BENCH_SCRATCH/times"

# The archives: the large log and the year stored by the zipnt measured at
# its default level, the large log also as a gzip file (pigz -6) for igzip.
big="$BENCH_SCRATCH/big.log"
bench_log "$big" "$big_bytes"
"$BENCH_ZIPNT" -q "$BENCH_SCRATCH/big.zip" "$big"
pigz -6 -p "$n" -c "$big" > "$BENCH_SCRATCH/big.log.gz"
year="$BENCH_SCRATCH/year"
mkdir "$year"
bench_log "$year/day" "$day_bytes"
for ((d = 1; d <= days; d++)); do
  # Each day differs from the others by its first line.
  printf -v name 'tul%03d.log' "$d"
  { echo "day $d"; head -c $((day_bytes - 16)) "$year/day"; } > "$year/$name"
done
rm "$year/day"
(cd "$year" && "$BENCH_ZIPNT" -q -m "$BENCH_SCRATCH/year.zip" tul*.log)
printf -v last_day 'tul%03d.log' "$days"
for count in "${counts[@]}"; do bench_entries_archive "$BENCH_SCRATCH/small$count.zip" "$count"; done

# COLUMN ARCHIVE ENTRY: every reader's cases on ARCHIVE; -p prints ENTRY.
reading_cases() {
  local col="$1" archive="$2" entry="$3" row
  for row in "zipnt|$BENCH_ZIPNT" ${before:+"zipnt (before)|$before"}; do
    local name="${row%%|*}" program="${row#*|}"
    bench_case "$name -p" "$col" \
      --check "cmp -s <($program -p $archive $entry) <(unzip -p $archive $entry)" \
      "$program -p $archive $entry"
    bench_case "$name -t" "$col" "$program -t -q $archive"
    bench_case "$name -l" "$col" "$program -l $archive"
  done
  # The per-core target: two threads.
  if [ "$n" -gt 2 ]; then
    bench_case "zipnt -t -j 2" "$col" "$BENCH_ZIPNT -t -q -j 2 $archive"
  else
    bench_na "zipnt -t -j 2" "$col"
  fi
  bench_case "unzip -p" "$col" "unzip -p $archive $entry"
  bench_case "unzip -t" "$col" "unzip -tqq $archive"
  bench_case "7z e -so" "$col" "7z e -so $archive $entry"
  bench_case "7z t" "$col" "7z t $archive"
  bench_case "bsdtar -xOf (one entry)" "$col" "bsdtar -xOf $archive $entry"
  bench_case "bsdtar -xOf (every entry)" "$col" "bsdtar -xOf $archive"
  if [ "$col" = "one large entry" ]; then
    bench_case "igzip -d -c" "$col" "igzip -d -c $BENCH_SCRATCH/big.log.gz"
    bench_case "igzip -t" "$col" "igzip -t $BENCH_SCRATCH/big.log.gz"
  else
    bench_na "igzip -d -c" "$col"
    bench_na "igzip -t" "$col"
  fi
}

reading_cases "one large entry" "$BENCH_SCRATCH/big.zip" big.log
reading_cases year "$BENCH_SCRATCH/year.zip" "$last_day"
for count in "${counts[@]}"; do
  reading_cases "$(bench_thousands "$count") entries" "$BENCH_SCRATCH/small$count.zip" \
    "$(printf 'tul%05d.log' $((count - 1)))"
done
bench_measure "$times" "$runs" --usage

big_col="one large entry"
first="$(bench_thousands "${counts[0]}") entries"
last="$(bench_thousands "${counts[-1]}") entries"
ratio() { bench_ratio "$times" ms "$@"; }
mib() { printf '%.1f' "$(bench_median "$times" rss_mib "$1" "$last")"; }
two_threads=""
if [ "$n" -gt 2 ]; then
  two_threads="; $(ratio "unzip -t" year "zipnt -t -j 2" year)x that of zipnt -t -j 2 (target: at least 6x)"
fi
cat <<EOF
## 7. Reading: printing and testing

Milliseconds, median of $runs runs (min–max), the tools taking turns run by
run, standard output to /dev/null; then the peak resident memory of the
same runs (GNU time). Columns: one $(bench_label "$big_bytes") log in one
entry (igzip reads the same log as a gzip file deflated by pigz -6); a year
of $days entries of $(bench_label "$day_bytes"); archives of
$(bench_thousands "${counts[0]}") and $(bench_thousands "${counts[-1]}") 1 KiB entries made by Python's zipfile.
The large log and the year are stored by the zipnt measured, at its default
level. "-p" and "one entry" print the last entry. Log data:
$(bench_log_source). $n cores.

EOF
bench_matrix ms reader "$times"
cat <<EOF

Peak resident memory, MiB:

EOF
bench_matrix rss_mib reader "$times"
cat <<EOF

Against the targets:
- -p of one large entry: igzip -d -c takes $(ratio "igzip -d -c" "$big_col" "zipnt -p" "$big_col")x the time of zipnt -p (target: at least 0.9x)
- -t of the year: unzip -t takes $(ratio "unzip -t" year "zipnt -t" year)x the time of zipnt -t on $n cores (target: at least 20x on 15 cores)$two_threads
- -t of $first: zipnt -t takes $(ratio "zipnt -t" "$first" "unzip -t" "$first")x the time of unzip -t (target: at most 1.0x)
- -p of one entry of $last: zipnt -p takes $(ratio "zipnt -p" "$last" "unzip -p" "$last")x the time of unzip -p (target: at most 1.2x)
- peak memory with $last: zipnt -l $(mib "zipnt -l"), -t $(mib "zipnt -t"), -p $(mib "zipnt -p") MiB (target: at most 8 MiB, plus the pool's buffers for -t)

- zipnt takes the archive's lock and reads and checks the whole index,
  walking the central directory in pieces of 1 MiB, before it reads an entry; -t checks the entries on every core (-j), reporting
  them in the archive's order; zipnt inflates with ISA-L where it is built in.
- unzip, 7z and bsdtar read on one thread; bsdtar -xOf of every entry stands
  for a test (it checks each entry's CRC as it extracts).
EOF
