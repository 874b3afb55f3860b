#!/usr/bin/env bash
# Throughput and output size of zipnt's deflate engine against gzip, pigz,
# igzip and zip, on log files.
#
#   bench/deflate_throughput.sh [SIZE_MIB]
#
# The input is the loghub-2k sample logs beside the repository (or CORPUS=),
# put together again and again up to SIZE_MIB (default 512); without them,
# generated log lines.  Each tool runs 3 times, the tools taking turns run
# by run, and the table gives the median MB/s (10^6 bytes of input per
# second, from start to exit) with the range, and the size of what it wrote
# (a gzip or zip file, so a few dozen bytes of header and trailer each).
# The engine runs on 1 thread and on every core this process may use.
#
# Needs: gzip, pigz, igzip (Debian: isal), zip, and a build (cmake --build).
# Other work on the machine makes the numbers noisy: compare within one run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus="${CORPUS:-$root/../shared/corpus/loghub-2k}"
size_mib="${1:-512}"
engine="$root/build/zipnt/parallel_deflate_bench"
runs=3
cores="$(nproc)"
[ -x "$engine" ] || { echo "build first: cmake --preset linux && cmake --build --preset linux" >&2; exit 1; }
for tool in gzip pigz igzip zip; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install gzip pigz isal zip)" >&2; exit 1; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/deflate-throughput-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
input="$scratch/input.log"

make_input() {
  local piece="$scratch/piece.log"
  if compgen -G "$corpus/*.log" >/dev/null; then
    cat "$corpus"/*.log > "$piece"
  else
    awk 'BEGIN { srand(1996); split("INFO WARN ERROR DEBUG", lv, " ");
                 for (i = 0; i < 60000; i++)
                   printf "1996-03-05 %02d:%02d:%02d %s worker-%d request %d took %d ms\n",
                          int(i / 3600) % 24, int(i / 60) % 60, i % 60, lv[int(rand() * 4) + 1],
                          int(rand() * 16), int(rand() * 100000), int(rand() * 977) }' > "$piece"
  fi
  local want=$((size_mib << 20))
  : > "$input"
  while [ "$(stat -c %s "$input")" -lt "$want" ]; do cat "$piece" >> "$input"; done
  truncate -s "$want" "$input"
}

# name|level|threads|command (the command writes $out)
configurations() {
  local l
  for l in 1 6 9; do
    echo "zipnt engine|$l|1|$engine -l $l -j 1 -o \$out \$in"
    echo "zipnt engine|$l|$cores|$engine -l $l -j $cores -o \$out \$in"
    echo "gzip|$l|1|gzip -$l -c \$in > \$out"
    echo "pigz|$l|1|pigz -$l -p 1 -c \$in > \$out"
    echo "pigz|$l|$cores|pigz -$l -p $cores -c \$in > \$out"
    echo "zip|$l|1|zip -q -X -$l \$out \$in"
  done
  for l in 1 3; do
    echo "igzip|$l|1|igzip -$l -c \$in > \$out"
    echo "igzip|$l|$cores|igzip -$l -T $cores -c \$in > \$out"
  done
}

# Runs every configuration $runs times, taking turns; one line per run:
# name|level|threads|seconds|size
measure() {
  local run line name level threads command start end
  for run in $(seq 1 "$runs"); do
    while IFS= read -r line; do
      IFS='|' read -r name level threads command <<<"$line"
      local out="$scratch/out.zip"  # zip insists on the suffix; the others do not mind
      rm -f "$out"
      start=$(date +%s.%N)
      in="$input" out="$out" bash -c "$command" >/dev/null
      end=$(date +%s.%N)
      echo "$name|$level|$threads|$(echo "$end - $start" | bc)|$(stat -c %s "$out")"
      echo "run $run: $name -$level x$threads done" >&2
    done < <(configurations)
  done
}

# The Markdown table and the targets, from measure's lines.
report() {
  awk -F'|' -v bytes="$((size_mib << 20))" -v cores="$cores" '
    function sort3(a, b, c) { lo = a; mid = b; hi = c
      if (lo > mid) { t = lo; lo = mid; mid = t }
      if (mid > hi) { t = mid; mid = hi; hi = t }
      if (lo > mid) { t = lo; lo = mid; mid = t } }
    { key = $1 "|" $2 "|" $3
      if (!(key in n)) { order[++keys] = key }
      rate[key, ++n[key]] = bytes / 1e6 / $4; size[key] = $5 }
    END {
      printf "| tool | level | threads | MB/s (median) | MB/s (min-max) | size (bytes) | ratio |\n"
      printf "|---|---|---|---:|---:|---:|---:|\n"
      for (i = 1; i <= keys; i++) {
        k = order[i]; split(k, f, "|")
        sort3(rate[k, 1], rate[k, 2], rate[k, 3]); med[k] = mid
        printf "| %s | -%s | %s | %.0f | %.0f-%.0f | %d | %.2f%% |\n", f[1], f[2], f[3], mid, lo, hi,
               size[k], 100 * size[k] / bytes
      }
      e6 = "zipnt engine|6|" cores; p6 = "pigz|6|" cores; z6 = "zip|6|1"
      e1 = "zipnt engine|1|" cores; p1 = "pigz|1|" cores
      printf "\nTargets on %d cores:\n", cores
      printf "- default level: %.2fx pigz -6 -p %d (target >= 0.9x); size %+.2f%% against zip -6 (target <= +1%%)\n",
             med[e6] / med[p6], cores, 100 * (size[e6] - size[z6]) / size[z6]
      printf "- level 1: %.2fx pigz -1 -p %d (target >= 1.5x); size %+.2f%% against pigz -1 (target <= 0)\n",
             med[e1] / med[p1], cores, 100 * (size[e1] - size[p1]) / size[p1]
    }'
}

make_input
echo "input: $size_mib MiB of $( compgen -G "$corpus/*.log" >/dev/null && echo "loghub-2k logs" || echo "generated log lines"), $cores cores" >&2
# What the engine writes must read back before its speed counts.
"$engine" -l 6 -j "$cores" -o "$scratch/check.gz" "$input" >/dev/null
gzip -dc "$scratch/check.gz" | cmp -s - "$input" || { echo "the engine's output does not read back" >&2; exit 1; }
rm -f "$scratch/check.gz"
measure > "$scratch/runs.txt"
report < "$scratch/runs.txt"
