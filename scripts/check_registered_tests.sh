#!/usr/bin/env bash
# Fails when a test suite written in a *_test.cc file is not registered with
# ctest in the build folder given (default build/): a test that is not
# registered never runs, and nothing else would say so.
#
#   scripts/check_registered_tests.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
listed="$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')"
missing=()
while IFS= read -r file; do
  program="$(basename "$file" .cc)"
  # A program registered as one test (its scenarios share a fixture) counts whole.
  grep -qx "$program" <<<"$listed" && continue
  for suite in $(grep -hoE '^\s*TEST(_F|_P)?\(\s*[A-Za-z0-9_]+' "$root/$file" | sed -E 's/.*\(\s*//' | sort -u); do
    grep -qE "(^|/)$suite\." <<<"$listed" || missing+=("$suite ($file)")
  done
done < <(cd "$root" && { git ls-files '*_test.cc' 2>/dev/null || find . -name '*_test.cc'; })
if [ ${#missing[@]} -gt 0 ]; then
  printf 'test suites written but not registered with ctest:\n' >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "all $(grep -c . <<<"$listed") registered tests found; no suite missing" >&2
