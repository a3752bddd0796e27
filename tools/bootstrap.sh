#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. As root it runs apt-get; otherwise it prints the command and
# stops.
set -euo pipefail

packages=(
  make cmake g++ pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi
  libunicorn-dev libelf-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev
  clang clang-tidy clang-format cppcheck libclang-rt-14-dev
  python3 bc
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
