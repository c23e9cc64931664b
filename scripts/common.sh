# Shared by the set-up scripts: the Debian packages the build needs, installed when missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(
  g++ cmake ninja-build pkg-config
  libfmt-dev nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev libftdi1-dev libusb-0.1-4 libedit-dev umockdev libumockdev-dev
  binutils-m68k-linux-gnu gcc-m68k-linux-gnu srecord
  gdb-multiarch qemu-system-misc
  libtsan2 clang libclang-rt-dev
  libfltk1.3-dev fonts-dejavu-core xvfb xdotool x11-apps imagemagick
  ccache help2man lintian bash-completion
)

ensure_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Every build goes through ccache. Paths under the clone are hashed relative to it and the build
# folder is left out of the hash, so a fresh clone elsewhere on the machine (as CI makes) reuses
# what the last build of the same sources compiled.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
  cmake --build "$dir"
}

# configure_and_build_targets DIR "TARGET..." [cmake options...]: only the named targets.
configure_and_build_targets() {
  local dir=$1 targets=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$dir" --target $targets
}
