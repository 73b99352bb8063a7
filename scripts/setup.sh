#!/usr/bin/env bash
# Installs everything Kestrum needs on a bare Debian 12 and builds it in build/:
# every target, or only the targets given as arguments.
#
#   scripts/setup.sh [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

step() { echo "==> $*"; }
fail_step() { echo "setup.sh: step failed: $1" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "setup.sh: run as root or install sudo: packages must be installed with apt-get" >&2
  exit 1
fi

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates git ccache lld
  nlohmann-json3-dev libyaml-cpp-dev libfftw3-dev libeigen3-dev libtbb-dev
  libboost-dev libcpp-httplib-dev libssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libicu-dev libjemalloc-dev
  curl xdg-utils openssl chromium-headless-shell xvfb xauth x11-utils fonts-dejavu-core nodejs
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# Debian's npm next to a Node.js that ships its own npm breaks apt: add it only when absent.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  step "apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update || fail_step "apt-get update"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
    || fail_step "apt-get install"
else
  step "system packages already installed"
fi

step "npm ci"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund || fail_step "npm ci"
fi

step "copy Chart.js into ui/vendor"
mkdir -p ui/vendor
cp -p node_modules/chart.js/dist/chart.umd.min.js ui/vendor/chart.umd.min.js || fail_step "copy Chart.js"

step "configure build/"
# build/ runs the program and the tests; the benchmarks build optimised in
# build-release/ (scripts/bench.sh).
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DKESTRUM_BUILD_BENCH=OFF ${KESTRUM_CMAKE_ARGS:-} || fail_step "cmake configure"
fi
step "build${*:+: $*}"
cmake --build build ${*:+--target "$@"} || fail_step "build"
