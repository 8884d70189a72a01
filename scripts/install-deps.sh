#!/usr/bin/env bash
# Installs, from Debian's archive, what the build and the tests need, when it is
# missing. As root it installs; otherwise it prints the one command to run.
#   --firmware  also what the real-firmware tests need (QEMU, OVMF, and
#               UEFIExtract to read firmware images independently)
#   --bench     also what the benchmarks need: LLVM libc as a format peer,
#               valgrind for instruction counts, a locale that groups digits,
#               time and bc for the boot rates
set -euo pipefail

packages=(cmake ninja-build g++ clang lld libgtest-dev libgmock-dev libbenchmark-dev libzydis-dev
          nlohmann-json3-dev libcli11-dev libfmt-dev libstb-dev libclang-rt-14-dev python3 gdb
          gcovr)
bench=0
for option in "$@"; do
  case "$option" in
    --firmware) packages+=(qemu-system-x86 ovmf mtools uefitool-cli) ;;
    --bench) packages+=(libllvmlibc-19-dev valgrind locales binutils time bc); bench=1 ;;
    *) echo "install-deps.sh: unknown option $option (expected --firmware or --bench)" >&2; exit 2 ;;
  esac
done

# The grouping message of the format benchmark needs a locale whose numbers group in thousands.
grouping_locale_missing() {
  [[ $bench -eq 1 ]] && ! locale -a 2>/dev/null | grep -qix 'en_US.utf8'
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]] && ! grouping_locale_missing; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  [[ ${#missing[@]} -gt 0 ]] && echo "Missing packages: ${missing[*]}" >&2 &&
    echo "Run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  grouping_locale_missing && echo "Missing locale en_US.UTF-8. Run: sudo localedef -i en_US -f UTF-8 en_US.UTF-8" >&2
  exit 1
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if grouping_locale_missing; then
  echo "Generating the locale en_US.UTF-8"
  localedef -i en_US -f UTF-8 en_US.UTF-8
fi
