#!/usr/bin/env bash
# The man pages: lint clean (mandoc and groff), render with man, and say
# what the programs say: every zipnt option and exit status in --help, every
# tulstore message, and the version.
#
#   tests/man_pages_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
for tool in mandoc groff man; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (test.sh installs it)" >&2; exit 1; }
done
scratch="$(mktemp -d "${TMPDIR:-/tmp}/man-pages-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for page in tulstore zipnt; do
  src="$build/man/$page.1"
  [ -f "$src.gz" ] || fail "$src.gz, the page installed, was not built"
  lint="$(mandoc -Tlint -W warning "$src" 2>&1)" || fail "mandoc -Tlint $page.1: $lint"
  [ -z "$lint" ] || fail "mandoc -Tlint $page.1: $lint"
  lint="$(groff -ww -z -man "$src" 2>&1)" || fail "groff $page.1: $lint"
  [ -z "$lint" ] || fail "groff -ww $page.1: $lint"
  # man -l renders the compressed page, as installed.
  MANWIDTH=200 man -l -P cat "$src.gz" 2>"$scratch/$page.err" | col -b > "$scratch/$page.txt"
  [ -s "$scratch/$page.err" ] && fail "man -l $page.1.gz: $(cat "$scratch/$page.err")"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES "SEE ALSO"; do
    grep -q "^$section\$" "$scratch/$page.txt" || fail "$page.1 has no $section section"
  done
  grep -q "$page $version" "$scratch/$page.txt" || fail "$page.1 does not give version $version"
  grep -q '@[A-Z_]*@' "$src" && fail "$page.1 has an unreplaced @VARIABLE@"
done

# zipnt: each option and exit status of --help is in the page.
help="$("$build/zipnt/zipnt" --help)"
for option in $(grep -oE '^  -(-[a-z]+|[a-z])' <<<"$help" | tr -d ' '); do
  grep -qE "^ +$option( |\$)" "$scratch/zipnt.txt" || fail "zipnt.1 does not describe $option"
done
while read -r code text; do
  grep -qE "^ +$code +[A-Z-]" "$scratch/zipnt.txt" || fail "zipnt.1 does not list exit status $code ($text)"
done < <(sed -n '/^Exit status:/,$p' <<<"$help" | grep -E '^ +[0-9]+ ')
# The README gives --help's exit statuses as they are, and --help lists
# every option before the text on patterns.
readme_block="$(sed -n '/^    Exit status:$/,/^$/p' "$root/README.md" | sed 's/^    //; /^$/d')"
[ "$readme_block" = "$(sed -n '/^Exit status:/,$p' <<<"$help")" ] ||
  fail "README.md's exit statuses differ from zipnt --help's: $(diff <(echo "$readme_block") <(sed -n '/^Exit status:/,$p' <<<"$help") | head -5)"
sed -n '/^A PATTERN/,/^Exit status:/p' <<<"$help" | grep -qE '^  --?[a-z]' &&
  fail "zipnt --help lists an option inside the text on patterns"
for topic in ARCHIVE-journal "zipnt -l" "zipnt -p" "unzip -p" 7z; do
  grep -qi -- "${topic/ARCHIVE/archive}" "$scratch/zipnt.txt" || fail "zipnt.1 does not mention $topic"
done

# tulstore: each message the program prints is in the page.
while IFS= read -r message; do
  grep -qF -- "$message" "$scratch/tulstore.txt" || fail "tulstore.1 does not give the message '$message'"
done < <(grep -oE 'printf\("[A-Z][^%"]*' "$root/tulstore/tulstore.cc" | sed 's/^printf("//; s/\\n$//; s/ *$//' |
         grep -E "^(Usage|Out of|Can't)")

[ "$failures" -eq 0 ] || exit 1
echo "man pages: lint clean, rendered, and in step with the programs"
