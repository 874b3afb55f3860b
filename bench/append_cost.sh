#!/usr/bin/env bash
# What a day's append costs as the year's archive grows.
#
#   bench/append_cost.sh [DAYS]
#
# Files DAYS logs (default 120; each day is the loghub-2k sample logs put
# together when they are beside the repository, else made-up log lines,
# about 4 MiB) into one archive, first with zipnt, then with
# Info-ZIP's zip -m, and prints the seconds taken by day 1, 10%, 50% and the
# last day.  zipnt appends in place, so its last day should cost what its
# first did; a tool that rewrites the archive pays for the whole year daily.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
days="${1:-120}"
zipnt="$(bench_zipnt)"
bench_need zip zip
bench_need bc bc

bench_scratch append-cost
scratch="$BENCH_SCRATCH"
bench_day_log "$scratch/day.log"

run_year() {  # TOOL...: runs TOOL ARCHIVE LOG for each day, prints seconds per day
  local dir="$scratch/$1"; shift
  mkdir -p "$dir"
  for day in $(seq 1 "$days"); do
    cp "$scratch/day.log" "$dir/day$day.log"
    local start end
    start=$(date +%s.%N)
    (cd "$dir" && "$@" tul1996.zip "day$day.log" >/dev/null)
    end=$(date +%s.%N)
    echo "$day $(echo "$end - $start" | bc)"
  done
}

report() {  # NAME < "day seconds" lines
  awk -v name="$1" -v days="$days" '
    { t[$1] = $2 }
    END {
      q = int(days / 10); if (q < 1) q = 1; h = int(days / 2); if (h < 1) h = 1
      printf "%-10s day 1 %.3fs   day %d %.3fs   day %d %.3fs   day %d %.3fs\n",
             name, t[1], q, t[q], h, t[h], days, t[days]
    }'
}

echo "$days days of $(du -h "$scratch/day.log" | cut -f1) each"
run_year zipnt "$zipnt" -q -m | report zipnt
run_year infozip zip -q -m | report "zip -m"
ls -l "$scratch"/zipnt/tul1996.zip "$scratch"/infozip/tul1996.zip | awk '{print $5, $9}'
