#!/usr/bin/env bash
# Runs the whole test suite: installs what it needs, builds, runs ctest.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh

need_packages "${BUILD_PACKAGES[@]}" faketime tzdata python3 unzip p7zip-full libarchive-tools
build_project
ctest --test-dir build --output-on-failure -j"$(nproc)"
