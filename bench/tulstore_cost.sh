#!/usr/bin/env bash
# Table 5: what tulstore itself costs, beside mv and a shell doing its work.
#
#   bench/tulstore_cost.sh [--quick] [--runs N] [...]   (options: bench/lib.sh)
#
# tulstore renames the log and hands "zipnt -m tulYYYY tulMMDD.log" to
# /bin/sh.  With a zipnt that only removes the dated log (tulstore counts a
# run as done only once that name is gone), what is left is tulstore's own
# start, its rename and the shell; mv followed by that shell does the same
# work without tulstore.
. "$(dirname "$0")/lib.sh"
bench_init "$@"
runs="$(bench_runs 30)"
times="$BENCH_SCRATCH/times"
dir="$BENCH_SCRATCH/day"
noop="$BENCH_SCRATCH/noop"
mkdir -p "$dir" "$noop"
printf '#!/bin/sh\nexec rm -f -- "$3"\n' >"$noop/zipnt"
chmod +x "$noop/zipnt"
bench_log "$BENCH_SCRATCH/small.log" 4096
real="$(dirname "$BENCH_ZIPNT")"

# Each run starts from the log alone in the folder.  The dated names are
# tulstore's own, from the date when the run is prepared.
prepare="cd $dir && rm -f tul* && cp $BENCH_SCRATCH/small.log in.log && BENCH_NAME=tul\$(date +%m%d) && BENCH_YEAR=tul\$(date +%Y)"
col="4 KiB log"
bench_case "tulstore, zipnt a no-op" "$col" --prepare "$prepare" "PATH=$noop:\$PATH $BENCH_TULSTORE in.log"
bench_case "mv + sh -c 'zipnt ...', the same no-op" "$col" --prepare "$prepare" \
  "mv in.log \$BENCH_NAME.log && PATH=$noop:\$PATH sh -c \"zipnt -m \$BENCH_YEAR \$BENCH_NAME.log\""
bench_case "mv + sh -c true" "$col" --prepare "$prepare" "mv in.log \$BENCH_NAME.log && sh -c true"
bench_case "tulstore, new archive" "$col" --prepare "$prepare" \
  --check "unzip -tqq $dir/\$BENCH_YEAR.zip" "PATH=$real:\$PATH $BENCH_TULSTORE in.log"
bench_case "mv + zipnt -m, new archive" "$col" --prepare "$prepare" \
  --check "unzip -tqq $dir/\$BENCH_YEAR.zip" "mv in.log \$BENCH_NAME.log && $BENCH_ZIPNT -m \$BENCH_YEAR \$BENCH_NAME.log"
bench_measure "$times" "$runs"

cat <<EOF
## 5. tulstore's own cost

Milliseconds to file away a 4 KiB log, median of $runs runs (min–max), the
ways taking turns run by run.

EOF
bench_matrix ms "way" "$times"
cat <<EOF

- tulstore prints its banner, renames the log to its dated name (refusing
  to replace a file) and has /bin/sh run zipnt -m on it; the mv rows do the
  same with coreutils' mv and the shell (mv would replace a file).
- tulstore takes $(bench_ratio "$times" ms "tulstore, zipnt a no-op" "$col" "mv + sh -c 'zipnt ...', the same no-op" "$col")x the time of mv and the shell doing its work.
EOF
