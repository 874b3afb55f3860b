#!/usr/bin/env bash
# Table 2: compression throughput and output size at levels 1, 6 and 9.
#
#   bench/deflate_throughput.sh [--quick] [--runs N] [...]   (options: bench/lib.sh)
#
# zipnt on one thread and on every core (-j; "n/a" for a zipnt without it),
# zipnt's deflate engine alone when its driver is built (in bench/ of
# zipnt's build folder), zip, gzip, pigz on one thread and on every core,
# and igzip, on a 512 MiB log.
# Each output is read back and compared with the input before its numbers
# count.
. "$(dirname "$0")/lib.sh"
bench_init "$@"
runs="$(bench_runs 3)"
bytes="$(bench_bytes "$(bench_sizes 64K 512M)")"
n="$BENCH_CORES"
input="$BENCH_SCRATCH/input.log"
bench_log "$input" "$bytes"
engine="$(dirname "$(dirname "$BENCH_ZIPNT")")/bench/parallel_deflate_bench"
times="$BENCH_SCRATCH/times"
zip_out="$BENCH_SCRATCH/out.zip"
gz_out="$BENCH_SCRATCH/out.gz"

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
for level in 1 6 9; do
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
done
bench_measure "$times" "$runs"

# ROW_A ROW_B LEVEL: A's output size against B's, in percent.
size_change() {
  local a b
  a="$(bench_median "$times" "size_ratio:$bytes" "$1" "-$3")"
  b="$(bench_median "$times" "size_ratio:$bytes" "$2" "-$3")"
  if [ -z "$a" ] || [ -z "$b" ]; then echo n/a; return; fi
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%+.2f %%\n", (a / b - 1) * 100 }'
}
# ROW: how ROW (zipnt or its engine on every core) stands against the targets.
target_lines() {
  local mbps="mbps:$bytes"
  echo "- $1, default level: $(bench_ratio "$times" "$mbps" "$1" -6 "pigz -p $n" -6)x the throughput of" \
       "pigz -6 -p $n (target: at least 0.90x), $(size_change "$1" zip 6) in size against zip -6 (target: at most +1 %)"
  echo "- $1, level 1: $(bench_ratio "$times" "$mbps" "$1" -1 "pigz -p $n" -1)x the throughput of" \
       "pigz -1 -p $n (target: at least 1.50x), $(size_change "$1" "pigz -p $n" 1) in size against it (target: at most +0 %)"
}

cat <<EOF
## 2. Compression throughput and output size

MB/s is $(bench_label "$bytes") of log input (10^6 bytes per second) from start to exit,
median of $runs runs (min–max), the tools taking turns run by run; the
input is in the page cache, the output goes to the scratch folder's disk.
Log data: $(bench_log_source). $n cores.

EOF
bench_matrix "mbps:$bytes" "MB/s" "$times"
cat <<EOF

Output size in bytes (input size over output size):

EOF
bench_matrix "size_ratio:$bytes" "bytes" "$times"
cat <<EOF

Against the targets, on $n cores:
$(if [ "$threads" = 1 ]; then target_lines "zipnt -j $n"; else target_lines "zipnt (takes no -j)"; fi)
$(if [ -x "$engine" ]; then target_lines "zipnt's engine alone -j $n"; fi)

- zipnt writes a zip archive and syncs it and its folder before it exits;
  zip writes a zip archive without syncing; gzip, pigz and igzip write a
  gzip stream without syncing.
- zipnt's engine alone (parallel_deflate_bench, when built) compresses with
  zipnt's deflate engine into a gzip file: no archive, no sync; it shows
  what the engine does before zipnt's own work is added.
- pigz -p $n and igzip -T $n use $n threads (Debian's igzip may gain nothing
  from them); igzip has levels 0 to 3 only.
- zipnt's engine compresses levels 1 to 3 with ISA-L where the build found it.
EOF
