#!/usr/bin/env bash
# Runs the whole test suite: installs what it needs, builds the Linux and
# the Windows (MinGW-w64) programs, and runs ctest, the Windows build under
# wine included, then the whole suite again in the asan build, and last the
# clean-root check of the quick start.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh

need_packages "${BUILD_PACKAGES[@]}" faketime tzdata python3 zip unzip p7zip-full libarchive-tools \
  util-linux strace g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 libgtest-dev mandoc man-db groff-base \
  bsdextrautils dpkg-dev file lintian systemd mount pigz isal libdeflate-tools time ziptool rsyslog logrotate \
  psmisc rsync rclone openssh-server openssh-client
build_preset windows
build_preset linux
scripts/check_registered_tests.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)"
# The same suite again with every program under ASan and UBSan (not again
# inside the clean root, where the quick start is what is checked).
if [ -z "${TULSTORE_IN_CLEAN_ROOT:-}" ]; then
  build_preset asan
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
fi
# Last, the quick start on a clean Debian 12 (scripts/clean_root_check.sh):
# needs root and network for apt; TULSTORE_SKIP_CLEAN_ROOT=1 leaves it out,
# except under CI=true.  Inside that root it does not nest itself.
scripts/clean_root_check.sh
