#!/usr/bin/env bash
# Installs the Debian packages a task needs, when any is missing. This is the
# one list of them: every script names the groups it needs.
# Usage: tools/install-deps.sh [--list | --missing] [GROUP...] [--optional GROUP...]
#   GROUP       build (always included), device, fuzz, format, icons, bench, windows
#   --optional  the groups after it are wanted, not needed: as root they are
#               installed with the others; otherwise their missing packages
#               are named on stderr and the script still succeeds
#   --list      print the packages of the groups instead of installing them
#   --missing   print those of them that are not installed; install nothing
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

mode=install
wanted=(build)
optional=()
optional_groups=false
for argument in "$@"; do
    case "$argument" in
    --list) mode=list ;;
    --missing) mode=missing ;;
    --optional) optional_groups=true ;;
    *)
        if [ -z "${groups[$argument]+set}" ]; then
            echo "tools/install-deps.sh: unknown group \"$argument\" (build, device, fuzz, format, icons, bench, windows)" >&2
            exit 2
        fi
        if $optional_groups; then
            optional+=("$argument")
        else
            wanted+=("$argument")
        fi
        ;;
    esac
done

# packages_of GROUP...: the groups' packages, sorted, once each, on one line.
packages_of() {
    local group members=() group_members
    for group in "$@"; do
        read -r -a group_members <<<"${groups[$group]}"
        members+=("${group_members[@]}")
    done
    printf '%s\n' "${members[@]}" | sort -u | tr '\n' ' '
}
# missing_of GROUP...: those of the groups' packages that are not installed.
missing_of() {
    local package missing=()
    for package in $(packages_of "$@"); do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    echo "${missing[*]}"
}

case $mode in
list)
    packages_of "${wanted[@]}" "${optional[@]}"
    echo
    exit 0
    ;;
missing)
    missing_of "${wanted[@]}" "${optional[@]}"
    exit 0
    ;;
esac

read -r -a missing <<<"$(missing_of "${wanted[@]}" "${optional[@]}")"
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    read -r -a needed <<<"$(missing_of "${wanted[@]}")"
    if [ ${#needed[@]} -ne 0 ]; then
        echo "tools/install-deps.sh: missing packages: ${needed[*]}" >&2
        echo "Only root can install them: sudo apt-get install ${needed[*]}" >&2
        if [ ${#missing[@]} -ne ${#needed[@]} ]; then
            echo "Wanted as well, or what needs them is left out: $(missing_of "${optional[@]}")" >&2
        fi
        exit 1
    fi
    echo "tools/install-deps.sh: not installed, and left out: ${missing[*]}" >&2
    echo "Only root can install them: sudo apt-get install ${missing[*]}" >&2
    exit 0
fi
echo "Installing ${missing[*]}"
# Another install running at the same time (a second script, the system's own
# updates) holds dpkg's lock for a while: wait for it rather than fail.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
apt-get "${wait_for_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
