# Sourced by bench/run and by the table scripts beside it.  A table script
# calls bench_init with its arguments, registers what it times with
# bench_case, times it with bench_measure (the cases take turns: case A run 1,
# case B run 1, ..., then run 2) and prints the medians and ranges with
# bench_matrix.
#
# Options every script takes:
#   --quick          tiny inputs and two runs: checks that the scripts work,
#                    in seconds (the test suite runs it); the numbers mean little
#   --runs N         runs of each case (default: each table's own)
#   --size SIZE      the largest log the tables use ("64M"; default 512M,
#                    which the full run uses): every log and archive size is
#                    scaled by SIZE/512M, so that --size 64M runs every table
#                    in minutes on a small machine
#   --jobs N         build zipnt, when it is not built, with N jobs (default:
#                    the build tool's own)
#   --scratch DIR    where the scratch folder goes (default /var/tmp: the
#                    large tables need several GiB; /tmp may be a small tmpfs)
#   --zipnt PATH     the zipnt to measure (default: build-run/, then build/;
#                    without either the run preset is built)
#   --tulstore PATH  the tulstore to measure (the same folders)
#   --before PATH    another zipnt (an older build) measured beside it, in
#                    the same runs, where a table has rows for it (table 2)
# The log data is made up by bench/make_log.awk; CORPUS=DIR takes it from
# DIR/*.log instead (sample logs of your own, read there, never copied).

set -euo pipefail
export LC_ALL=C

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_CORPUS="${CORPUS-}"
. "$BENCH_ROOT/scripts/setup.sh"
PACKAGES_PURPOSE="for the benchmarks (the archivers and compressors zipnt is measured against)"
# The tools measured beside zipnt (bsdtar from libarchive-tools), GNU time
# for peak memory and written bytes, strace to count syncs and renames, rsync
# for shipping.
BENCH_PACKAGES=(zip unzip p7zip-full libarchive-tools pigz isal libdeflate-tools gzip python3 time ziptool strace coreutils rsync)

bench_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Prints the path of PROGRAM (zipnt or tulstore) from the build folders,
# building the run preset when there is none.
bench_find_program() {
  local relative="$1" dir
  for dir in build-run build; do
    if [ -x "$BENCH_ROOT/$dir/$relative" ]; then
      echo "$BENCH_ROOT/$dir/$relative"
      return
    fi
  done
  need_packages "${BUILD_PACKAGES[@]}"
  build_preset run
  echo "$BENCH_ROOT/build-run/$relative"
}

bench_init() {
  BENCH_QUICK=0
  BENCH_RUNS=""
  BENCH_SIZE=""
  local scratch_dir="/var/tmp"
  BENCH_ZIPNT="${BENCH_ZIPNT:-}"
  BENCH_TULSTORE="${BENCH_TULSTORE:-}"
  BENCH_BEFORE=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --quick) BENCH_QUICK=1 ;;
      --runs) BENCH_RUNS="${2:?--runs needs a number}"; shift ;;
      --size) BENCH_SIZE="$(numfmt --from=iec "${2:?--size needs a size}")" || bench_fail "--size takes 64M, 1G, ..."; shift ;;
      --jobs) export CMAKE_BUILD_PARALLEL_LEVEL="${2:?--jobs needs a number}"; shift ;;
      --scratch) scratch_dir="${2:?--scratch needs a folder}"; shift ;;
      --zipnt) BENCH_ZIPNT="${2:?--zipnt needs a path}"; shift ;;
      --tulstore) BENCH_TULSTORE="${2:?--tulstore needs a path}"; shift ;;
      --before) BENCH_BEFORE="$(realpath "${2:?--before needs a path}")"; shift ;;
      *) bench_fail "unknown option $1 (see bench/lib.sh)" ;;
    esac
    shift
  done
  case "$BENCH_RUNS" in ''|[1-9]|[1-9][0-9]) ;; *) bench_fail "--runs takes 1 to 99" ;; esac
  case "${CMAKE_BUILD_PARALLEL_LEVEL-1}" in [1-9]|[1-9][0-9]|[1-9][0-9][0-9]) ;; *) bench_fail "--jobs takes 1 to 999" ;; esac
  if [ -n "$BENCH_SIZE" ] && [ "$BENCH_SIZE" -lt $((1 << 20)) ]; then bench_fail "--size takes 1M at least"; fi
  if [ -n "$BENCH_CORPUS" ] && ! compgen -G "$BENCH_CORPUS/*.log" >/dev/null; then
    bench_fail "CORPUS=$BENCH_CORPUS: no .log files there"
  fi
  need_packages "${BENCH_PACKAGES[@]}"
  [ -n "$BENCH_ZIPNT" ] || BENCH_ZIPNT="$(bench_find_program zipnt/zipnt)"
  [ -n "$BENCH_TULSTORE" ] || BENCH_TULSTORE="$(bench_find_program tulstore/tulstore)"
  BENCH_ZIPNT="$(realpath "$BENCH_ZIPNT")"
  BENCH_TULSTORE="$(realpath "$BENCH_TULSTORE")"
  [ -x "$BENCH_ZIPNT" ] || bench_fail "$BENCH_ZIPNT: not a program"
  [ -x "$BENCH_TULSTORE" ] || bench_fail "$BENCH_TULSTORE: not a program"
  [ -z "$BENCH_BEFORE" ] || [ -x "$BENCH_BEFORE" ] || bench_fail "$BENCH_BEFORE: not a program"
  # Debian's, not whichever python3 comes first in PATH.
  BENCH_PYTHON=/usr/bin/python3
  BENCH_CORES="$(nproc)"
  mkdir -p "$scratch_dir"
  BENCH_SCRATCH="$(mktemp -d "$scratch_dir/zipnt-bench-XXXXXX")"
  trap 'cd / && rm -rf "$BENCH_SCRATCH"' EXIT
  cd "$BENCH_SCRATCH"
  BENCH_CASES=0
}

# bench_pick QUICK FULL: prints QUICK with --quick, else FULL.
bench_pick() {
  if [ "$BENCH_QUICK" = 1 ]; then echo "$1"; else echo "$2"; fi
}

# bench_sizes QUICK FULL: prints QUICK with --quick, else the sizes of FULL
# ("0 256M 1G") scaled by --size over 512M (rounded down to KiB), else FULL.
bench_sizes() {
  if [ "$BENCH_QUICK" = 1 ]; then echo "$1"; return; fi
  if [ -z "$BENCH_SIZE" ]; then echo "$2"; return; fi
  local size out=()
  for size in $2; do
    size="$(numfmt --from=iec "$size")"
    out+=("$(((size * (BENCH_SIZE >> 10) / (512 << 10)) >> 10 << 10))")
  done
  echo "${out[*]}"
}

# The run's scale, for the tables' headers: "" or ", scaled to --size 64M".
bench_scale_note() {
  [ -n "$BENCH_SIZE" ] && [ "$BENCH_QUICK" != 1 ] && echo ", every size scaled by $(bench_label "$BENCH_SIZE")/512 MiB (--size)"
  return 0
}

# bench_runs FULL: the runs of each case: --runs, else 2 with --quick, else FULL.
bench_runs() {
  if [ -n "$BENCH_RUNS" ]; then echo "$BENCH_RUNS"; else bench_pick 2 "$1"; fi
}

# bench_bytes SIZE: "16K", "256M", "4G" (powers of 1024) or plain bytes.
bench_bytes() {
  numfmt --from=iec "$1"
}

# bench_label BYTES: "0", "16 KiB", "256 MiB", "4 GiB", or bytes.
bench_label() {
  local b="$1" unit
  for unit in GiB:30 MiB:20 KiB:10; do
    local shift_by="${unit#*:}"
    if [ "$b" -ge $((1 << shift_by)) ] && [ $((b % (1 << shift_by))) -eq 0 ]; then
      echo "$((b >> shift_by)) ${unit%:*}"
      return
    fi
  done
  echo "$b bytes"
}

# bench_thousands N: N with commas between thousands ("65,537").
bench_thousands() {
  echo "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta'
}

# bench_room BYTES: true when the scratch folder's file system has BYTES free
# and a GiB to spare.
bench_room() {
  local free
  free="$(df -B1 --output=avail "$BENCH_SCRATCH" | tail -n 1)"
  [ "$free" -ge $(($1 + (1 << 30))) ]
}

# Where the log data comes from, for the tables' headers.
bench_log_source() {
  if [ -n "$BENCH_CORPUS" ]; then
    echo "the $(basename "$BENCH_CORPUS") sample logs, repeated"
  else
    echo "made-up log lines (bench/make_log.awk), repeated"
  fi
}

# The seed of all log data, made once per scratch folder: about 4 MiB of log
# lines made up here, or CORPUS's sample logs put together.
bench_seed_log() {
  local seed="$BENCH_SCRATCH/seed.log"
  [ -f "$seed" ] && return
  if [ -n "$BENCH_CORPUS" ]; then
    cat "$BENCH_CORPUS"/*.log > "$seed"
  else
    awk -v limit=$((4 << 20)) -f "$BENCH_ROOT/bench/make_log.awk" > "$seed"
  fi
}

# bench_log FILE BYTES: writes BYTES of log data to FILE, the seed repeated.
bench_log() {
  local file="$1" bytes="$2"
  bench_seed_log
  cp "$BENCH_SCRATCH/seed.log" "$file"
  while [ "$(stat -c %s "$file")" -lt "$bytes" ]; do
    cat "$file" "$file" > "$file.twice"
    mv "$file.twice" "$file"
  done
  truncate -s "$bytes" "$file"
}

# bench_entries_archive FILE COUNT: a zip archive of COUNT deflated entries
# tul00000.log, tul00001.log, ... of 1 KiB of log data each, made by Python's
# zipfile (Zip64 past 65,535 entries).
bench_entries_archive() {
  bench_seed_log
  "$BENCH_PYTHON" - "$1" "$2" "$BENCH_SCRATCH/seed.log" <<'EOF'
import sys, zipfile
path, count, seed = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(count):
        start = (i * 4099) % (len(seed) - 1024)
        info = zipfile.ZipInfo("tul%05d.log" % i, date_time=(1996, 1 + i % 12, 1 + i % 28, 0, 0, 0))
        info.external_attr = 0o100644 << 16
        z.writestr(info, seed[start:start + 1024], zipfile.ZIP_DEFLATED)
EOF
}

# bench_index_size FILE: the bytes of FILE's central directory.
bench_index_size() {
  "$BENCH_PYTHON" - "$1" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(sum(46 + len(i.orig_filename.encode()) + len(i.extra) + len(i.comment) for i in z.infolist()))
EOF
}

# bench_zipnt_threads: true when this zipnt takes -j N.  Fails on anything
# but acceptance or a refused option.
bench_zipnt_threads() {
  local dir="$BENCH_SCRATCH/threads-probe" status=0
  mkdir -p "$dir"
  echo probe > "$dir/probe.log"
  "$BENCH_ZIPNT" -q -j 1 "$dir/probe.zip" "$dir/probe.log" >/dev/null 2>&1 || status=$?
  rm -rf "$dir"
  [ "$status" -eq 0 ] && return 0
  [ "$status" -eq 2 ] && return 1
  bench_fail "zipnt -j 1 on a small file failed with status $status"
}

# bench_case ROW COLUMN [--prepare TEXT] [--check TEXT] [--output FILE] COMMAND
# registers COMMAND (shell text) as the cell ROW, COLUMN of the next table.
# Before each run PREPARE runs (in the scratch folder; a cd there holds for
# COMMAND), then every file is synced, then COMMAND is timed with its output
# thrown away.  Right after the last run CHECK runs: COMMAND's result is
# judged, untimed.  FILE's size is recorded after each run.
bench_case() {
  local row="$1" col="$2" prepare="" check="" output=""
  shift 2
  while [ $# -gt 1 ]; do
    case "$1" in
      --prepare) prepare="$2" ;;
      --check) check="$2" ;;
      --output) output="$2" ;;
      *) bench_fail "bench_case: unknown option $1" ;;
    esac
    shift 2
  done
  BENCH_ROW[BENCH_CASES]="$row"
  BENCH_COL[BENCH_CASES]="$col"
  BENCH_PREPARE[BENCH_CASES]="$prepare"
  BENCH_CHECK[BENCH_CASES]="$check"
  BENCH_OUTPUT[BENCH_CASES]="$output"
  BENCH_COMMAND[BENCH_CASES]="${1:?bench_case: no command}"
  BENCH_CASES=$((BENCH_CASES + 1))
}

# bench_na ROW COLUMN: a cell of the next table that says "n/a", in its place
# among the cases.
bench_na() {
  bench_case "$1" "$2" ":"
  BENCH_COMMAND[BENCH_CASES - 1]=""
}

# bench_cell FILE ROW COLUMN TEXT: a cell that is not timed (n/a, a count).
bench_cell() {
  echo "$2|$3|=$4" >> "$1"
}

# Runs case I's COMMAND once: prepares, syncs, times it (with GNU time too
# when USAGE is 1) and appends "row|column|microseconds|peak KiB|written
# KiB|output bytes" to FILE.
bench_run_case() {
  local file="$1" i="$2" usage="$3" what="${BENCH_ROW[$2]}, ${BENCH_COL[$2]}"
  local err="$BENCH_SCRATCH/stderr" times="$BENCH_SCRATCH/usage" status=0 t0 t1
  local command="${BENCH_COMMAND[$i]}" rss="" written="" size=""
  cd "$BENCH_SCRATCH"
  eval "${BENCH_PREPARE[$i]}" || bench_fail "$what: preparing failed"
  sync
  [ "$usage" = 1 ] && command="/usr/bin/time -o \"$times\" -f '%M %O' $command"
  t0="$EPOCHREALTIME"
  eval "$command" >/dev/null 2>"$err" || status=$?
  t1="$EPOCHREALTIME"
  if [ "$status" -ne 0 ]; then
    cat "$err" >&2
    bench_fail "$what: ${BENCH_COMMAND[$i]} failed with status $status"
  fi
  if [ "$usage" = 1 ]; then
    read -r rss written < <(tail -n 1 "$times")
    written=$((written / 2))  # 512-byte blocks
  fi
  [ -z "${BENCH_OUTPUT[$i]}" ] || size="$(stat -c %s "${BENCH_OUTPUT[$i]}")"
  echo "${BENCH_ROW[$i]}|${BENCH_COL[$i]}|$((${t1/./} - ${t0/./}))|$rss|$written|$size" >> "$file"
  cd "$BENCH_SCRATCH"
}

# Runs case I's COMMAND once more under strace and prints the number of
# sync calls and of renames it made.
bench_count_syscalls() {
  local i="$1" trace="$BENCH_SCRATCH/strace"
  cd "$BENCH_SCRATCH"
  eval "${BENCH_PREPARE[$i]}" || bench_fail "${BENCH_ROW[$i]}: preparing failed"
  # A sanitized build's leak check refuses to run under ptrace: not in this run.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    eval "strace -f --seccomp-bpf -qq -o \"$trace\" \
        -e trace=fsync,fdatasync,sync_file_range,syncfs,sync,msync,rename,renameat,renameat2 \
        ${BENCH_COMMAND[$i]}" >/dev/null 2>&1 || bench_fail "${BENCH_ROW[$i]} failed under strace"
  awk '$2 ~ /^(fsync|fdatasync|sync_file_range|syncfs|sync|msync)\(/ { s++ }
       $2 ~ /^rename(at2?)?\(/ { r++ }
       END { print s + 0, r + 0 }' "$trace"
  cd "$BENCH_SCRATCH"
}

# bench_measure FILE RUNS [--usage] [--syscalls CELLS] runs the registered
# cases RUNS times, taking turns, appends their records to FILE, then forgets
# them.  --usage records peak memory and bytes written (GNU time); --syscalls
# adds to CELLS the cells "syncs" and "renames" of each row, counted in one
# more run.
bench_measure() {
  local file="$1" runs="$2" usage=0 syscalls="" run i
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --usage) usage=1 ;;
      --syscalls) syscalls="${2:?--syscalls needs a file}"; shift ;;
      *) bench_fail "bench_measure: unknown option $1" ;;
    esac
    shift
  done
  for run in $(seq 1 "$runs"); do
    echo "$(basename "$0" .sh): run $run of $runs of $BENCH_CASES cases" >&2
    for ((i = 0; i < BENCH_CASES; i++)); do
      if [ -z "${BENCH_COMMAND[$i]}" ]; then
        [ "$run" = 1 ] && bench_cell "$file" "${BENCH_ROW[$i]}" "${BENCH_COL[$i]}" n/a
        continue
      fi
      bench_run_case "$file" "$i" "$usage"
      if [ "$run" = "$runs" ] && [ -n "${BENCH_CHECK[$i]}" ]; then
        eval "${BENCH_CHECK[$i]}" || bench_fail "${BENCH_ROW[$i]}, ${BENCH_COL[$i]}: its result is wrong"
        cd "$BENCH_SCRATCH"
      fi
    done
  done
  for ((i = 0; i < BENCH_CASES; i++)); do
    if [ -n "$syscalls" ] && [ -n "${BENCH_COMMAND[$i]}" ]; then
      local counts syncs renames
      counts="$(bench_count_syscalls "$i")"
      read -r syncs renames <<<"$counts"
      bench_cell "$syscalls" "${BENCH_ROW[$i]}" syncs "$syncs"
      bench_cell "$syscalls" "${BENCH_ROW[$i]}" renames "$renames"
    fi
  done
  BENCH_CASES=0
}

# The cells of a table from bench_measure's records on standard input.  With
# metric M (seconds, ms, mbps:BYTES, rss_mib, written_mib, size_ratio:BYTES)
# each cell is the median of its runs, with the range when they differ:
# "0.251 (0.248–0.260)".  With want=ROW|COLUMN only that cell's median is
# printed, as a bare number ("" when it has none).
BENCH_CELLS_AWK='
  function value(   m) {
    if (metric == "seconds") return $3 / 1e6
    if (metric == "ms") return $3 / 1e3
    if (metric ~ /^mbps:/) return $3 > 0 ? substr(metric, 6) / $3 : ""
    if (metric == "rss_mib") return $4 == "" ? "" : $4 / 1024
    if (metric == "written_mib") return $5 == "" ? "" : $5 / 1024
    if (metric ~ /^size_ratio:/) return $6
    return ""
  }
  function show(v) {
    if (metric == "seconds") return sprintf("%.3f", v)
    if (metric == "ms") return sprintf("%.1f", v)
    if (metric ~ /^size_ratio:/) return sprintf("%d (%.2fx)", v, substr(metric, 12) / v)
    if (metric ~ /^mbps:/) return sprintf("%.0f", v)
    return sprintf("%.1f", v)
  }
  function median(k, n,   i, j, t, a) {
    for (i = 1; i <= n; i++) a[i] = vals[k, i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    lo = a[1]; hi = a[n]
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function cell(k,   m) {
    if (k in text) return text[k]
    if (!(k in count)) return ""
    m = median(k, count[k])
    return show(lo) == show(hi) ? show(m) : show(m) " (" show(lo) "–" show(hi) ")"
  }
  {
    if (!($1 in row_seen)) { row_seen[$1] = 1; rows[++nrows] = $1 }
    if (!($2 in col_seen)) { col_seen[$2] = 1; cols[++ncols] = $2 }
    k = $1 "|" $2
    if (substr($3, 1, 1) == "=") { text[k] = substr($3, 2); next }
    v = value()
    if (v != "") vals[k, ++count[k]] = v
  }
  END {
    if (want != "") {
      if (want in count && !(want in text)) printf "%.12g\n", median(want, count[want])
      else print ""
      exit
    }
    line = "| " head; rule = "|---"
    for (c = 1; c <= ncols; c++) { line = line " | " cols[c]; rule = rule "|---:" }
    print line " |"; print rule "|"
    for (r = 1; r <= nrows; r++) {
      line = "| " rows[r]
      for (c = 1; c <= ncols; c++) line = line " | " cell(rows[r] "|" cols[c])
      print line " |"
    }
  }'

# bench_matrix METRIC HEAD FILE...: the Markdown table of the FILEs'
# records, one row per tool, the columns in the order they first appear;
# HEAD heads the first column.
bench_matrix() {
  local metric="$1" head="$2"
  shift 2
  cat "$@" | awk -F'|' -v metric="$metric" -v head="$head" -v want= "$BENCH_CELLS_AWK"
}

# bench_median FILE METRIC ROW COLUMN: that cell's median ("" for none).
bench_median() {
  awk -F'|' -v metric="$2" -v want="$3|$4" "$BENCH_CELLS_AWK" "$1"
}

# bench_ratio FILE METRIC ROW_A COLUMN_A ROW_B COLUMN_B: A's median over B's,
# or "n/a".
bench_ratio() {
  local a b
  a="$(bench_median "$1" "$2" "$3" "$4")"
  b="$(bench_median "$1" "$2" "$5" "$6")"
  if [ -z "$a" ] || [ -z "$b" ]; then echo n/a; return; fi
  awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "n/a" }'
}
