# Sourced by run.sh and test.sh: installs missing Debian packages and
# configures and builds the project in build/.
#
#   need_packages PKG...   installs those not yet installed (apt-get)
#   build_project [ARGS]   configures (once) and builds; ARGS go to cmake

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

build_project() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ ! -f "$root/build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$root/build" -G Ninja -DTULSTORE_WERROR=ON "$@" >/dev/null
  fi
  cmake --build "$root/build" -- -j"$(nproc)" >&2
}
