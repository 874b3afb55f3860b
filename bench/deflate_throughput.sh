#!/usr/bin/env bash
# Table 2: compression throughput and output size at levels 1, 6 and 9.
#
#   bench/deflate_throughput.sh [--quick] [--runs N] [--before PATH] [...]   (options: bench/lib.sh)
#
# zipnt on one thread and on every core (-j; "n/a" for a zipnt without it),
# the --before zipnt likewise when one is given, zipnt's deflate engine
# alone when its driver is built (in bench/ of zipnt's build folder), zip,
# gzip, pigz on one thread and on every core, igzip and libdeflate-gzip, on
# a day's log of 4 MiB and on a 512 MiB log (scaled by --size).
# Each output is read back and compared with the input before its numbers
# count.
. "$(dirname "$0")/lib.sh"
bench_init "$@"
runs="$(bench_runs 3)"
n="$BENCH_CORES"
input="$BENCH_SCRATCH/input.log"
engine="$(dirname "$(dirname "$BENCH_ZIPNT")")/bench/parallel_deflate_bench"
zip_out="$BENCH_SCRATCH/out.zip"
gz_out="$BENCH_SCRATCH/out.gz"
# The day's log, and the large one.
sizes=("$(bench_bytes "$(bench_pick 16K 4M)")" "$(bench_bytes "$(bench_sizes 64K 512M)")")

# ROW LEVEL COMMAND: a case writing out.zip, read back with unzip.
zip_case() {
  bench_case "$1" "-$2" --prepare "rm -f $zip_out" --output "$zip_out" \
    --check "unzip -p $zip_out input.log | cmp -s - $input" "$3"
}
# ROW LEVEL COMMAND: a case writing out.gz, read back with gzip.
gz_case() {
  bench_case "$1" "-$2" --prepare "rm -f $gz_out" --output "$gz_out" \
    --check "gzip -dc $gz_out | cmp -s - $input" "$3"
}

threads=0
bench_zipnt_threads && threads=1
# The cases of one table, on the input of the moment.
register_cases() {
  local level
  for level in 1 6 9; do
    if [ -n "$BENCH_BEFORE" ]; then
      zip_case "zipnt before -j 1" "$level" "$BENCH_BEFORE -q -$level -j 1 $zip_out $input"
      zip_case "zipnt before -j $n" "$level" "$BENCH_BEFORE -q -$level -j $n $zip_out $input"
    fi
    if [ "$threads" = 1 ]; then
      zip_case "zipnt -j 1" "$level" "$BENCH_ZIPNT -q -$level -j 1 $zip_out $input"
      zip_case "zipnt -j $n" "$level" "$BENCH_ZIPNT -q -$level -j $n $zip_out $input"
    else
      bench_na "zipnt -j 1" "-$level"
      bench_na "zipnt -j $n" "-$level"
      zip_case "zipnt (takes no -j)" "$level" "$BENCH_ZIPNT -q -$level $zip_out $input"
    fi
    if [ -x "$engine" ]; then
      gz_case "zipnt's engine alone -j 1" "$level" "$engine -l $level -j 1 -o $gz_out $input"
      gz_case "zipnt's engine alone -j $n" "$level" "$engine -l $level -j $n -o $gz_out $input"
    fi
    zip_case "zip" "$level" "zip -q -j -$level $zip_out $input"
    gz_case "gzip" "$level" "gzip -$level -c $input > $gz_out"
    gz_case "pigz -p 1" "$level" "pigz -$level -p 1 -c $input > $gz_out"
    gz_case "pigz -p $n" "$level" "pigz -$level -p $n -c $input > $gz_out"
    if [ "$level" -le 3 ]; then
      gz_case "igzip" "$level" "igzip -$level -c $input > $gz_out"
      gz_case "igzip -T $n" "$level" "igzip -$level -T $n -c $input > $gz_out"
    else
      bench_na igzip "-$level"
      bench_na "igzip -T $n" "-$level"
    fi
    gz_case "libdeflate-gzip" "$level" "libdeflate-gzip -$level -c $input > $gz_out"
  done
}

# ROW_A ROW_B LEVEL: A's output size against B's, in percent.
size_change() {
  local a b
  a="$(bench_median "$times" "size_ratio:$bytes" "$1" "-$3")"
  b="$(bench_median "$times" "size_ratio:$bytes" "$2" "-$3")"
  if [ -z "$a" ] || [ -z "$b" ]; then echo n/a; return; fi
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%+.2f %%\n", (a / b - 1) * 100 }'
}
# ROW: how ROW (zipnt or its engine) stands against the targets.
target_lines() {
  local mbps="mbps:$bytes"
  echo "- $1, default level: $(bench_ratio "$times" "$mbps" "$1" -6 "pigz -p $n" -6)x the throughput of" \
       "pigz -6 -p $n (target: at least 2x), $(size_change "$1" zip 6) in size against zip -6 (target: at most +0 %)"
  echo "- $1, level 9: $(bench_ratio "$times" "$mbps" "$1" -9 "pigz -p $n" -9)x the throughput of" \
       "pigz -9 -p $n (target: at least 1.5x), $(size_change "$1" zip 9) in size against zip -9 (target: at most -2 %)"
  echo "- $1, level 1: $(bench_ratio "$times" "$mbps" "$1" -1 "pigz -p $n" -1)x the throughput of" \
       "pigz -1 -p $n (target: at least 1.50x), $(size_change "$1" "pigz -p $n" 1) in size against it (target: at most +0 %)"
}
# How zipnt on one thread stands against gzip, and against the build before.
other_lines() {
  local mbps="mbps:$bytes" level
  echo "- zipnt -j 1, default level: $(bench_ratio "$times" "$mbps" "zipnt -j 1" -6 gzip -6)x the throughput of gzip -6 (target: at least 1.5x)"
  [ -n "$BENCH_BEFORE" ] || return 0
  for level in 1 6 9; do
    echo "- level $level against the build before: -j 1 $(bench_ratio "$times" "$mbps" "zipnt -j 1" "-$level" "zipnt before -j 1" "-$level")x," \
         "-j $n $(bench_ratio "$times" "$mbps" "zipnt -j $n" "-$level" "zipnt before -j $n" "-$level")x its throughput;" \
         "$(size_change "zipnt -j $n" "zipnt before -j $n" "$level") in size"
  done
}

cat <<EOF
## 2. Compression throughput and output size

MB/s is log input (10^6 bytes per second) from start to exit, median of
$runs runs (min–max), the tools taking turns run by run; the input is in
the page cache, the output goes to the scratch folder's disk.
Log data: $(bench_log_source). $n cores.
EOF
for bytes in "${sizes[@]}"; do
  bench_log "$input" "$bytes"
  times="$BENCH_SCRATCH/times-$bytes"
  register_cases
  bench_measure "$times" "$runs"
  cat <<EOF

### $(bench_label "$bytes") of log

EOF
  bench_matrix "mbps:$bytes" "MB/s" "$times"
  cat <<EOF

Output size in bytes (input size over output size):

EOF
  bench_matrix "size_ratio:$bytes" "bytes" "$times"
  cat <<EOF

Against the targets, on $n cores:
$(if [ "$threads" = 1 ]; then target_lines "zipnt -j $n"; else target_lines "zipnt (takes no -j)"; fi)
$(if [ "$threads" = 1 ]; then other_lines; fi)
EOF
done
cat <<EOF

- zipnt writes a zip archive and syncs it and its folder before it exits;
  zip writes a zip archive without syncing; gzip, pigz, igzip and
  libdeflate-gzip write a gzip stream without syncing.
- zipnt's engine alone (parallel_deflate_bench, when built) compresses with
  zipnt's deflate engine into a gzip file: no archive, no sync; it shows
  what the engine does before zipnt's own work is added.
- pigz -p $n and igzip -T $n use $n threads (Debian's igzip may gain nothing
  from them); igzip has levels 0 to 3 only; libdeflate-gzip uses one.
- zipnt's engine compresses levels 1 to 3 with ISA-L, and levels 4 to 9 of
  1 MiB or more with libdeflate, where the build found them.
$([ -n "$BENCH_BEFORE" ] && echo "- zipnt before: $BENCH_BEFORE ($("$BENCH_BEFORE" --version)), measured in the same runs.")
EOF
