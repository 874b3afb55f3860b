#!/usr/bin/env bash
# Runs fs_win32_test.exe (the windows preset's build) under wine, in a wine
# prefix of its own with one persistent wine server, as ctest's
# fs_win32_test does:
#
#   fs_win32_test_wine.sh EXE WINEPREFIX
#
# The server and the prefix's first run get no terminal output to hold: wine's
# background processes would otherwise keep ctest's pipes open.  The locale
# is UTF-8 so that wine hands the non-ASCII argument over intact.
set -euo pipefail
exe="$1"
export WINEPREFIX="$2" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
if [ ! -f "$exe" ]; then
  echo "$exe is missing: build it first with cmake --preset windows && cmake --build --preset windows" >&2
  exit 1
fi
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Without address space randomisation (setarch -R): wine maps its shared
# user data at a fixed address, and a random layout now and then has
# something else there, which ends the process at once with status 1.
setarch -R wine cmd /c exit >/dev/null 2>&1 </dev/null
# The argument is kExpectedArgument of fs_win32_test.cc.
setarch -R wine "$exe" "ärg-日本-😀" </dev/null
