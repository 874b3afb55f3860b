#!/usr/bin/env bash
# Table 1: what a day's append costs as the year's archive grows.
#
#   bench/append_cost.sh [--quick] [--runs N] [...]   (options: bench/lib.sh)
#
# Each tool stores a day's log (16 MiB) into its own copy of an archive of
# 0 (none yet), 256 MiB, 1 GiB and 4 GiB, one new day per run, the tools
# taking turns.  The archives' older entries are stored (zip -0) copies of
# the same log, so that a 4 GiB archive is made in seconds.
. "$(dirname "$0")/lib.sh"
bench_init "$@"
runs="$(bench_runs 3)"
day="$(bench_bytes "$(bench_sizes 8K 16M)")"
sizes=()
for size in $(bench_sizes "0 64K 256K" "0 256M 1G 4G"); do sizes+=("$(bench_bytes "$size")"); done
bench_log "$BENCH_SCRATCH/day.log" "$day"
times="$BENCH_SCRATCH/times"
extra="$BENCH_SCRATCH/extra"

# The tools: the row's name, then its command on {archive} and {log}.
tools=(
  "zipnt -m|$BENCH_ZIPNT -q -m {archive} {log}"
  "zip -m|zip -q -m {archive} {log}"
  "zip -g|zip -q -g {archive} {log}"
  "7z a|7z a -tzip -bd {archive} {log}"
  "Python zipfile 'a'|$BENCH_PYTHON -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"a\", zipfile.ZIP_DEFLATED).write(sys.argv[2])' {archive} {log}"
  "libzip (ziptool add_file)|ziptool -n {archive} add_file {log} {log} 0 0"
)

# An archive of about SIZE bytes of stored entries, each a copy of the log.
make_archive() {
  local archive="$1" size="$2" dir="$BENCH_SCRATCH/entries" n
  mkdir -p "$dir"
  for ((n = 0; n < size / day; n++)); do ln "$BENCH_SCRATCH/day.log" "$dir/old$n.log"; done
  (cd "$dir" && find . -name 'old*.log' | sort -V | zip -q -0 -@ "$archive")
  rm -rf "$dir"
}

for size in "${sizes[@]}"; do
  label="$(bench_label "$size")"
  [ "$size" -eq 0 ] && label="0 (new)"
  if ! bench_room $(((${#tools[@]} + 1) * size + 4 * day * runs)); then
    for tool in "${tools[@]}"; do bench_cell "$times" "${tool%%|*}" "$label" "no room"; done
    echo "append_cost: not enough free space in $BENCH_SCRATCH for archives of $label" >&2
    continue
  fi
  base="$BENCH_SCRATCH/base.zip"
  [ "$size" -eq 0 ] || make_archive "$base" "$size"
  n=0
  for tool in "${tools[@]}"; do
    dir="$BENCH_SCRATCH/tool$n"
    mkdir -p "$dir"
    [ "$size" -eq 0 ] || cp "$base" "$dir/year.zip"
    command="${tool#*|}"
    command="${command//\{archive\}/$dir/year.zip}"
    command="${command//\{log\}/tul\$BENCH_DAY.log}"
    # Each run stores the next day, as tulstore would, in the tool's folder.
    prepare="cd $dir && rm -f tul*.log && BENCH_DAY=\$((\${BENCH_DAY:-100} + 1)) && cp $BENCH_SCRATCH/day.log tul\$BENCH_DAY.log"
    [ "$size" -eq 0 ] && prepare="rm -f $dir/year.zip && $prepare"
    bench_case "${tool%%|*}" "$label" --prepare "$prepare" --check "unzip -tqq $dir/year.zip" "$command"
    n=$((n + 1))
  done
  rm -f "$base"
  if [ "$size" -eq "${sizes[1]:-0}" ]; then
    bench_measure "$times" "$runs" --usage --syscalls "$extra"
  else
    bench_measure "$times" "$runs" --usage
  fi
  largest="$label"
  rm -rf "$BENCH_SCRATCH"/tool*
done

for tool in "${tools[@]}"; do
  row="${tool%%|*}"
  written="$(bench_median "$times" written_mib "$row" "$largest")"
  [ -z "$written" ] || written="$(printf %.1f "$written")"
  bench_cell "$extra" "$row" "MiB written at $largest" "${written:-n/a}"
done

cat <<EOF
## 1. A day's append against the archive's size

Seconds to store a $(bench_label "$day") log in an archive of the size given,
median of $runs runs (min–max), the tools taking turns run by run; each tool
works on its own copy and stores the next day each run. Log data: $(bench_log_source).
The archive's older entries are stored copies of the same log. Every file
is synced before each run. "MiB written" is what the tool wrote (GNU time's
block outputs) at the largest size; syncs (fsync, fdatasync, ...) and
renames are counted with strace in one append to the $(bench_label "${sizes[1]:-0}") archive.

EOF
bench_matrix seconds tool "$times" "$extra"
cat <<'EOF'

- zipnt -m appends in place: it first copies the old index to a journal and
  syncs it, writes the entry and the new index, syncs the archive and its
  folder, and removes the log only then; it takes the archive's lock, and an
  append cut short is rolled back by the next run.
- zip -m writes a whole new archive beside the old one and renames it over,
  without syncing, then removes the log: the day's cost grows with the year.
- zip -g appends in place over the old index, without journal or sync: a
  crash during the append can leave the archive without an index.
- 7z a writes a whole new archive to a temporary file and renames it over,
  without syncing; it compresses with 7-Zip's own deflate encoder (level 5).
- Python's zipfile in mode 'a' appends in place over the old index, like
  zip -g, without sync.
- libzip (ziptool add_file) writes a whole new archive to a temporary file
  and renames it over, without syncing.
EOF
