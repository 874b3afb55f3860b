#!/usr/bin/env bash
# Table 4: listing, testing, printing one entry and a small append against
# the archive's entry count (10, 365, 10,000 and 65,537), zipnt beside unzip and
# zip -g.
#
#   bench/entries.sh [--quick] [--runs N] [...]   (options: bench/lib.sh)
. "$(dirname "$0")/lib.sh"
bench_init "$@"
runs="$(bench_runs 5)"
read -r -a counts <<<"$(bench_pick "3 20" "10 365 10000 65537")"
small="$BENCH_SCRATCH/small.log"
bench_log "$small" 4096
times="$BENCH_SCRATCH/times"
copy="$BENCH_SCRATCH/copy.zip"

for count in "${counts[@]}"; do
  col="$(bench_thousands "$count")"
  archive="$BENCH_SCRATCH/entries$count.zip"
  bench_entries_archive "$archive" "$count"
  entry="$(printf 'tul%05d.log' $((count - 1)))"  # the last one
  bench_case "zipnt -l" "$col" "$BENCH_ZIPNT -l $archive"
  bench_case "unzip -l" "$col" "unzip -l $archive"
  bench_case "zipnt -t" "$col" "$BENCH_ZIPNT -t -q $archive"
  bench_case "unzip -t" "$col" "unzip -tqq $archive"
  bench_case "zipnt -p (one entry)" "$col" "$BENCH_ZIPNT -p $archive $entry"
  bench_case "unzip -p (one entry)" "$col" "unzip -p $archive $entry"
  # Each append goes to a fresh copy of the archive.
  bench_case "zipnt (4 KiB append)" "$col" --prepare "cp $archive $copy" \
    --check "unzip -tqq $copy" "$BENCH_ZIPNT -q $copy $small"
  bench_case "zip -g (4 KiB append)" "$col" --prepare "cp $archive $copy" \
    --check "unzip -tqq $copy" "zip -q -g -j $copy $small"
  bench_measure "$times" "$runs"
done

last="$(bench_thousands "${counts[-1]}")"
cat <<EOF
## 4. Reading and a small append against the entry count

Milliseconds, median of $runs runs (min–max), the tools taking turns run
by run, on archives of that many entries (1 KiB deflated entries made by
Python's zipfile; 65,537 needs Zip64). "One entry" is the last one.
Standard output goes to /dev/null.

EOF
bench_matrix ms "entries" "$times"
cat <<EOF

Against the targets, with $last entries:
- a 4 KiB append: zipnt takes $(bench_ratio "$times" ms "zipnt (4 KiB append)" "$last" "zip -g (4 KiB append)" "$last")x the time of zip -g (target: at most 1.25x)
- one entry printed: zipnt -p takes $(bench_ratio "$times" ms "zipnt -p (one entry)" "$last" "unzip -p (one entry)" "$last")x the time of unzip -p (target: at most 2x)

- zipnt takes the archive's lock to read it (and would roll back an update
  cut short first); it checks the index before it answers.
- zipnt's append saves the old index to a journal and syncs the journal, the
  archive and its folder; zip -g writes over the old index in place without
  journal or sync.
EOF
