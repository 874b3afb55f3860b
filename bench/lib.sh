# Sourced by the benchmarks: finds the build, makes a scratch folder and
# makes log data.
#
#   bench_zipnt             prints the path of a built zipnt
#   bench_scratch NAME      makes a scratch folder, removed on exit; prints it
#   bench_day_log FILE      writes a day's log: the loghub-2k sample logs put
#                           together when there are some, else about 4 MiB of
#                           log lines made up here
#   bench_need TOOL PKG     fails unless TOOL is installed (Debian package PKG)

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_CORPUS="${CORPUS:-$BENCH_ROOT/../shared/corpus/loghub-2k}"

bench_zipnt() {
  local dir
  for dir in build build-run; do
    if [ -x "$BENCH_ROOT/$dir/zipnt/zipnt" ]; then
      echo "$BENCH_ROOT/$dir/zipnt/zipnt"
      return
    fi
  done
  echo "no zipnt built: run ./run.sh or ./test.sh first" >&2
  exit 1
}

bench_scratch() {
  BENCH_SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
  trap 'rm -rf "$BENCH_SCRATCH"' EXIT
}

bench_need() {
  command -v "$1" >/dev/null || { echo "needs $1 (apt-get install $2)" >&2; exit 1; }
}

bench_day_log() {
  if compgen -G "$BENCH_CORPUS/*.log" >/dev/null; then
    echo "log data: the sample logs in $BENCH_CORPUS" >&2
    cat "$BENCH_CORPUS"/*.log > "$1"
    return
  fi
  echo "log data: made up (no sample logs in $BENCH_CORPUS)" >&2
  # Lines like a service's: time stamps, levels, a few components, request
  # numbers, addresses and durations, so that they compress as logs do.
  awk 'BEGIN {
    srand(1996)
    split("INFO INFO INFO INFO WARN DEBUG ERROR", level, " ")
    split("http.server db.pool auth scheduler cache mailer", part, " ")
    split("request served|connection opened|connection closed|cache miss for key|job finished|retrying after timeout", what, "|")
    t = 0
    while (bytes < 4 * 1048576) {
      t += int(rand() * 3)
      line = sprintf("1996-03-05 %02d:%02d:%02d,%03d %-5s [%s] %s %d from 10.%d.%d.%d in %d ms",
                     int(t / 3600) % 24, int(t / 60) % 60, t % 60, int(rand() * 1000),
                     level[int(rand() * 7) + 1], part[int(rand() * 6) + 1], what[int(rand() * 6) + 1],
                     int(rand() * 100000), int(rand() * 4), int(rand() * 256), int(rand() * 256),
                     int(rand() * 900))
      print line
      bytes += length(line) + 1
    }
  }' > "$1"
}
