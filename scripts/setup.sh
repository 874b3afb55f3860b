# Sourced by run.sh and test.sh: installs missing Debian packages and
# configures and builds the project (build-run/, build/, build-windows/,
# build-asan/, build-fuzz/).
#
#   need_packages PKG...   installs those not yet installed (apt-get)
#   build_preset PRESET    configures (again, until it succeeds) and builds a preset

# What each caller installs packages for, said on the line that installs them.
case "$(basename "$0")" in
  run.sh) PACKAGES_PURPOSE="to build tulstore and zipnt, and their Debian package" ;;
  test.sh) PACKAGES_PURPOSE="to build both programs, the Windows one too (MinGW-w64), and run the tests (googletest, faketime, wine, the archivers they compare with, rsyslog and logrotate for the daemon recipe, man page and package checks)" ;;
  clean_root_check.sh) PACKAGES_PURPOSE="to make a clean Debian 12 root (mmdebstrap) and clone this repository into it" ;;
  *) PACKAGES_PURPOSE="for $(basename "$0")" ;;
esac

need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "$(basename "$0"): installing ${#missing[@]} Debian packages with apt-get $PACKAGES_PURPOSE: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# What building the two programs needs; the test command adds its own.
# dpkg-dev gives Debian's hardening flags (dpkg-buildflags) and, with file,
# what cpack needs to make the Debian package (dpkg-shlibdeps, file).
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config zlib1g-dev libisal-dev libdeflate-dev dpkg-dev file)
# clang and its runtime libraries (libFuzzer, the sanitizers) for the fuzz preset.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Builds PRESET (run, linux, windows, asan or fuzz) from CMakePresets.json.  A
# folder without build.ninja (a configure that failed, or never ran) is
# configured again from scratch, without what the failed configure cached.
build_preset() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  local dir="$root/build"
  [ "$1" = linux ] || dir="$root/build-$1"
  if [ ! -f "$dir/build.ninja" ]; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    (cd "$root" && cmake --preset "$1" >/dev/null)
  fi
  (cd "$root" && cmake --build --preset "$1" >&2)
}
