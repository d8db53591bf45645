#!/usr/bin/env bash
# Installs the Debian packages a task needs, when any is missing. This is the
# one list of them: every script names the groups it needs.
# Usage: tools/install-deps.sh [--list] [GROUP...]
#   GROUP   build (always included), device, fuzz, format, icons, bench, windows
#   --list  print the packages of the groups instead of installing them
set -euo pipefail

declare -A groups=(
    # The programs and their tests. qttools5-dev-tools compiles the
    # translations (lrelease) and checks them (lupdate); xvfb and xauth run the
    # window's text-fit test and the screenshots under an X server; strace
    # sends the command line's tests their signals at a chosen system call;
    # libsodium signs packages and checks their signatures.
    [build]="cmake g++ make qtbase5-dev qtbase5-dev-tools qttools5-dev-tools zlib1g-dev libdivsufsort-dev libsodium-dev pkg-config xvfb xauth strace"
    # The device library's test firmware on an emulated Cortex-M3, and its
    # freestanding compile checks with clang.
    [device]="gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm clang"
    # libFuzzer's runtime for clang 14.
    [fuzz]="clang libclang-rt-14-dev"
    # The sources' format check (tools/format-check.sh).
    [format]="clang-format"
    # Rendering the icon's PNG sizes and its Windows .ico.
    [icons]="librsvg2-bin icoutils"
    # The benchmark's peers for the delta kind (bsdiff and bspatch, xdelta3,
    # zstd, xz), and the ARM cross compiler for its Thumb pairs.
    [bench]="bsdiff xdelta3 zstd xz-utils gcc-arm-none-eabi"
    # The Windows builds checked on Linux (tools/windows-check.sh): mingw-w64
    # with the posix thread model (std::async), and Wine to run the device
    # program. Debian 12 has Wine's 64-bit loader in wine64, behind wine.
    [windows]="gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix wine wine64"
)

list=false
wanted=(build)
for argument in "$@"; do
    case "$argument" in
    --list) list=true ;;
    *)
        if [ -z "${groups[$argument]+set}" ]; then
            echo "tools/install-deps.sh: unknown group \"$argument\" (build, device, fuzz, format, icons, bench, windows)" >&2
            exit 2
        fi
        wanted+=("$argument")
        ;;
    esac
done
packages=()
for group in "${wanted[@]}"; do
    read -r -a members <<<"${groups[$group]}"
    packages+=("${members[@]}")
done
if $list; then
    printf '%s\n' "${packages[@]}" | sort -u | tr '\n' ' '
    echo
    exit 0
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
read -r -a missing <<<"$(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "Installing ${missing[*]}"
# Another install running at the same time (a second script, the system's own
# updates) holds dpkg's lock for a while: wait for it rather than fail.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
apt-get "${wait_for_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
