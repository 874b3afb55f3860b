#!/usr/bin/env bash
# zipnt's peak memory while storing logs of growing size.
#
#   bench/memory.sh [MAX_MIB]
#
# Stores logs of 16 MiB up to MAX_MIB (default 1024), made by repeating the
# loghub-2k samples (or made-up log lines without them), and prints the wall time and peak resident memory of
# each run.  Memory should stay flat: the log is streamed in chunks.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
max="${1:-1024}"
zipnt="$(bench_zipnt)"
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }

bench_scratch memory
scratch="$BENCH_SCRATCH"
bench_day_log "$scratch/seed.log"

printf "%8s %10s %12s\n" "log MiB" "seconds" "peak KiB"
size=16
while [ "$size" -le "$max" ]; do
  : > "$scratch/tul0305.log"
  while [ "$(stat -c %s "$scratch/tul0305.log")" -lt $((size << 20)) ]; do
    cat "$scratch/seed.log" >> "$scratch/tul0305.log"
  done
  truncate -s $((size << 20)) "$scratch/tul0305.log"
  rm -f "$scratch/tul$size.zip"
  stats=$(cd "$scratch" && /usr/bin/time -f "%e %M" "$zipnt" -q "tul$size" tul0305.log 2>&1 >/dev/null)
  printf "%8d %10s %12s\n" "$size" $stats
  size=$((size * 2))
done
