# Sourced by run.sh and test.sh: installs missing Debian packages and
# configures and builds the project (build/, build-windows/, build-asan/,
# build-fuzz/).
#
#   need_packages PKG...   installs those not yet installed (apt-get)
#   build_preset PRESET    configures (once) and builds a preset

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
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev zlib1g-dev libminizip-dev)
# clang and its runtime libraries (libFuzzer, the sanitizers) for the fuzz preset.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Builds PRESET (linux, windows, asan or fuzz) from CMakePresets.json, configuring it
# the first time.
build_preset() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  local dir="$root/build"
  [ "$1" = linux ] || dir="$root/build-$1"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    (cd "$root" && cmake --preset "$1" >/dev/null)
  fi
  (cd "$root" && cmake --build --preset "$1" >&2)
}
