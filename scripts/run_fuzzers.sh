#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan and UBSan) and runs each
# fuzz target for a bounded time from its seed corpus and its regression
# inputs.  Fails on the first finding; the input that made a target fail is
# left as build-fuzz/findings/TARGET/crash-* (check it in under
# fuzz/regressions/TARGET/ once the code is mended).
#
#   scripts/run_fuzzers.sh [TARGET...]     default: records index journal entry salvage
#
# FUZZ_SECONDS sets each target's time (default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/setup.sh

need_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
build_preset fuzz

seconds="${FUZZ_SECONDS:-60}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(records index journal entry salvage)
# The targets' scratch files go to memory when it can be had: every journal
# roll-back syncs.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

for target in "${targets[@]}"; do
  work="build-fuzz/corpus/$target"        # the corpus grows here, not in fuzz/
  findings="build-fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  inputs=(fuzz/corpus/"$target")
  [ -d fuzz/regressions/"$target" ] && inputs+=(fuzz/regressions/"$target")
  echo "fuzzing $target for ${seconds}s" >&2
  if ! build-fuzz/fuzz/"${target}_fuzzer" "$work" "${inputs[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -artifact_prefix="$findings/" -print_final_stats=1 >"build-fuzz/$target.log" 2>&1; then
    tail -n 60 "build-fuzz/$target.log" >&2
    echo "fuzz target $target failed; its input is in $findings/" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "build-fuzz/$target.log" | sed "s/^/$target: /" >&2
done
echo "fuzzers: ${#targets[@]} passed, 0 failed"
