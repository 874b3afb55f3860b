#!/usr/bin/env bash
# Files away a log with tulstore, building it first if needed: only the two
# programs, in build-run/ (the tests and what they need are test.sh's).
#
#   ./run.sh LOG   stores LOG in this folder's archive of the year
#   ./run.sh       does the same with a generated sample log in a scratch folder
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
. "$root/scripts/setup.sh"

need_packages "${BUILD_PACKAGES[@]}"
build_preset run
export PATH="$root/build-run/zipnt:$PATH"

if [ $# -eq 0 ]; then
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/tulstore-sample-XXXXXX")"
  cd "$scratch"
  for i in $(seq 1 2000); do
    echo "$(date '+%Y-%m-%d %H:%M:%S') INFO worker-$((i % 7)) request $i done in $((i % 97)) ms"
  done > sample.log
  echo "sample log: $scratch/sample.log" >&2
  set -- sample.log
fi

status=0
"$root/build-run/tulstore/tulstore" "$@" || status=$?
if [ "$status" -eq 0 ]; then
  zipnt -l "tul$(date +%Y)" || true
  echo "archive: $(pwd)/tul$(date +%Y).zip" >&2
fi
exit "$status"
