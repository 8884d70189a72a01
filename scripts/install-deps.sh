#!/usr/bin/env bash
# Installs, from Debian's archive, what the build and the tests need, when it is
# missing. As root it installs; otherwise it prints the one command to run.
set -euo pipefail

packages=(cmake ninja-build g++ clang lld libgtest-dev libgmock-dev libbenchmark-dev libzydis-dev
          nlohmann-json3-dev libcli11-dev libfmt-dev libstb-dev libclang-rt-14-dev python3)
# The real-firmware tests need QEMU, OVMF and gdb.
if [[ "${1:-}" == "--firmware" ]]; then
  packages+=(qemu-system-x86 ovmf gdb mtools)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
