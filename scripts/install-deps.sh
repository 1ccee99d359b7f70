#!/usr/bin/env bash
# Installs the Debian packages that the project builds and tests with, and for the tests the glTF
# validator from npm (tests/tools/validator). Safe to run again: when everything is present it
# returns at once.
set -euo pipefail

# What each command needs: `install-deps.sh run` for scripts/run.sh (build the plug-in and the tool,
# run the tool), `install-deps.sh test` (the default) for scripts/test.sh, which needs everything.
RUN_PACKAGES=(
  build-essential cmake ninja-build
  libassimp-dev assimp-testmodels nlohmann-json3-dev rapidjson-dev libtinygltf-dev libmeshoptimizer-dev
  python3-matplotlib
)
TEST_PACKAGES=(
  libgtest-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64 wine64
  clang-14
  python3-numpy mypy python3-setuptools python3-pip python3-venv
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  clang-format-14
  nodejs
  bochs bochs-term bochsbios vgabios isolinux syslinux-common xorriso cpio busybox-static
)
# npm comes with some builds of nodejs and is a package of its own in Debian's.
if ! command -v npm >/dev/null 2>&1; then TEST_PACKAGES+=(npm); fi

mode=${1:-test}
case "$mode" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: install-deps.sh [run|test]" >&2; exit 2 ;;
esac

# The tests run the Khronos glTF validator (npm's gltf-validator, at the version that
# tests/tools/validator/package-lock.json pins) from tests/tools/validator/node_modules.
validator=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/tools/validator" && pwd)
install_validator() {
  [ "$mode" = test ] || return 0
  [ -e "$validator/node_modules/gltf-validator/package.json" ] && return 0
  echo "install-deps: installing the glTF validator into $validator/node_modules"
  npm ci --prefix "$validator" --no-audit --no-fund --loglevel=error
}

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages are installed"
  install_validator
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
apt_install() {
  "${as_root[@]}" apt-get install -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}" </dev/null
}
apt_update() { "${as_root[@]}" apt-get update -q </dev/null; }

echo "install-deps: installing ${missing[*]}"
# Without package lists nothing can be installed; with old ones the install may miss files, so
# a failed attempt refreshes them once and tries again.
if ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
  apt_update
  apt_install
elif ! apt_install; then
  apt_update
  apt_install
fi
install_validator
echo "install-deps: done"
