#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the target build need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build valgrind
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libcjson-dev libstb-dev libboost-context-dev
  libqrencode-dev libpng-dev zbar-tools fonts-dejavu-core
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  clang libclang-rt-14-dev gzip tar
  dpkg-dev bzip2 xz-utils
  mtools dosfstools exfatprogs exfat-fuse
  libssl-dev dfu-util
  gkermit ckermit
  python3 qemu-system-arm
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

# Peers of the tests, by command: a node.js installed from elsewhere brings
# its own npm and conflicts with Debian's npm package.
for peer in "node nodejs" "npm npm"; do
  read -r command package <<<"$peer"
  command -v "$command" >/dev/null || missing+=("$package")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
