#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. As root it runs apt-get; otherwise it prints the command and
# stops.
#
#   tools/bootstrap.sh run     what `make` and `make run` need: the cross
#                              toolchain and the simulator's libraries
#   tools/bootstrap.sh test    all of that, and what `make test` adds
#   tools/bootstrap.sh flash   what `make` needs, and the flashing tool
#   tools/bootstrap.sh fresh   debootstrap, for tools/fresh-root.sh
#
# This list is the only place the project's packages are named: a package
# that a command needs and that is missing here fails on a fresh machine
# (tools/fresh-root.sh shows it, and CI runs it).
set -euo pipefail

run_packages=(
  make cmake g++ pkg-config
  # The cross compiler, its C library and its C++ headers and library
  # (--no-install-recommends leaves the last out unless it is named).
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libelf-dev libcli11-dev libfmt-dev libtomlplusplus-dev nlohmann-json3-dev
)
flash_packages=(lpc21isp)
test_packages=(
  libgtest-dev libgmock-dev
  clang clang-tidy clang-format cppcheck libclang-rt-14-dev
  git python3 bc time
  # The Python module and its tests.
  python3-dev pybind11-dev python3-pytest
  sigrok-cli gdb-multiarch strace "${flash_packages[@]}"
  # The campaign's report in a headless browser, and a one-node cluster for
  # its shards.
  chromium slurmctld slurmd slurm-client munge
)
fresh_packages=(debootstrap)

profile=${1:-test}
case "$profile" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  flash) packages=("${run_packages[@]}" "${flash_packages[@]}") ;;
  fresh) packages=("${fresh_packages[@]}") ;;
  *)
    echo "usage: tools/bootstrap.sh [run|test|flash|fresh]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# The line to give is one that works as it stands for whoever runs it: a
# minimal Debian has no sudo, and `su -c` works as root too.
if [ "$(id -u)" -ne 0 ]; then
  install="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them as root (root's password; as root it runs as it is):" >&2
  echo "  su -c '$install'" >&2
  if command -v sudo >/dev/null 2>&1; then
    echo "or, where you use sudo:" >&2
    echo "  sudo sh -c '$install'" >&2
  fi
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
