#!/usr/bin/env bash
# Runs the benchmarks on tiny inputs (bench/run --quick) against the built
# programs, so that the scripts keep working, and fails unless every table
# is there with rows of filled cells:
#
#   tests/bench_quick_test.sh BENCH_RUN ZIPNT TULSTORE
#
# bench/run as a fresh clone runs it: no CORPUS, so the log data is made up
# by bench/make_log.awk.  The numbers are not judged.
set -euo pipefail
bench_run="$1" zipnt="$2" tulstore="$3"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/bench-quick-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

env -u CORPUS "$bench_run" --quick --scratch "$scratch" \
  --zipnt "$zipnt" --tulstore "$tulstore" > "$scratch/out.md"

# Each heading, then at least one table under it before the next heading:
# a header, a rule, rows with as many cells as the header and none empty.
awk '
  /^## / { heading = $0; headings[++n] = heading; next }
  /^\|---/ { rule = 1; next }
  /^\| / {
    cells = gsub(/\|/, "|")
    if (!rule) { width = cells; next }
    if (cells != width) { print "bad row under " heading ": " $0; bad = 1 }
    if ($0 ~ /\|  *\|/) { print "empty cell under " heading ": " $0; bad = 1 }
    rows[heading]++
    next
  }
  { rule = 0 }
  END {
    split("1. 2. 3. 4. 5. 6. 7.", want, " ")
    for (w = 1; w <= 7; w++) {
      found = 0
      for (i = 1; i <= n; i++) if (index(headings[i], "## " want[w]) == 1) { found = 1; h = headings[i] }
      if (!found) { print "no table " want[w]; bad = 1 }
      else if (!rows[h]) { print "no rows under " h; bad = 1 }
    }
    exit bad
  }' "$scratch/out.md" || { cat "$scratch/out.md"; exit 1; }
echo "bench/run --quick: seven tables, every cell filled"
