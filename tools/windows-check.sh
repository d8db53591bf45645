#!/usr/bin/env bash
# The Windows builds, checked on Linux with mingw-w64 and Wine:
# - the device library and brenvik-device-apply built for Windows (with the
#   CRC table and without) as C99 with every warning an error, and run under
#   Wine on images made here and packages of both kinds the Linux build's
#   brenvik-cli makes of them: each applied package must leave exactly the new
#   image in SLOT (a delta package for two slots: in TARGET), each refused one
#   must give its exit code and leave SLOT as it was. Debian has no libsodium
#   for mingw-w64, so a stand-in for it takes every signature as valid: of a
#   signed package, everything but the Ed25519 arithmetic (reading the key and
#   the signature file, the statement against the package and the old image,
#   the version) is checked as on a device;
# - every source of the core, the window and brenvik-cli compiled for Windows
#   (-fsyntax-only, every warning an error) against the Linux Qt headers, so
#   that the code under Q_OS_WIN and any system call outside a Unix branch
#   fail here rather than on a Windows machine. Debian has no Qt for mingw, so
#   nothing is linked; the headers of Qt, libsodium, zlib and libdivsufsort
#   are the Linux ones, which take their Windows branches under mingw.
# Usage: tools/windows-check.sh [BUILD_DIR]
#   BUILD_DIR  the Linux build whose brenvik-cli makes the packages and whose
#              generated form header the window's sources include (default
#              build, as tools/test.sh makes it); brought up to date here
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

tools/install-deps.sh windows
# The posix thread model: std::async and std::future, which the core uses,
# exist only there.
cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIK_WERROR=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target brenvik-cli brenvik_gui_autogen
build_dir=$(realpath "$build_dir")
cli=$build_dir/cli/brenvik-cli
version=$(sed -n 's/^project(brenvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

work=$(mktemp -d "${TMPDIR:-/tmp}/brenvik-windows.XXXXXX")
wine_server=""
finish() {
    if [ -n "$wine_server" ]; then
        "$wine_server" -k 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap finish EXIT

# The third-party headers alone, without the Linux C library's beside them.
third_party=$work/include
mkdir -p "$third_party"
for header in sodium.h sodium zlib.h zconf.h divsufsort.h; do
    for folder in /usr/include "/usr/include/$(gcc -print-multiarch)"; do
        if [ -e "$folder/$header" ]; then
            ln -s "$folder/$header" "$third_party/$header"
            break
        fi
    done
    [ -e "$third_party/$header" ] || { echo "tools/windows-check.sh: $header not found" >&2; exit 1; }
done

echo "== The device library and brenvik-device-apply, built with mingw-w64"
# The build's C warnings, as errors: CMake cannot configure this project for
# Windows here (no Qt for mingw), so the compiler is called directly.
mapfile -t c_warnings < <(grep '^-' cmake/warnings-c.txt)
device_flags=(-std=c99 "${c_warnings[@]}" -Werror -O2 -DSODIUM_STATIC -isystem "$third_party")
cat >"$work/sodium-stand-in.c" <<'STAND_IN'
/* The two calls brenvik-device-apply makes of libsodium: every signature is
 * taken as valid, the rest of a signed package's checks being the library's. */
#include <sodium.h>

int sodium_init(void)
{
    return 0;
}

int crypto_sign_verify_detached(const unsigned char *sig, const unsigned char *m, unsigned long long mlen,
                                const unsigned char *pk)
{
    (void)sig;
    (void)m;
    (void)mlen;
    (void)pk;
    return 0;
}
STAND_IN
for crc_table in 1 0; do
    "$cc" "${device_flags[@]}" -DBRENVIK_CRC_TABLE=$crc_table -DBRENVIK_VERSION="\"$version\"" -Idevice \
        device/*.c \
        device/apply/brenvik-device-apply.c "$work/sodium-stand-in.c" -o "$work/apply-crc-table-$crc_table.exe"
done

echo "== Images and packages made by $cli"
cd "$work"
seq 1 52000 >old.bin # 300894 bytes: the last 4K block is short
patch_at() { # FILE OFFSET TEXT
    printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# Changes past the first 64K block (so that bytes 372 to 383 stay the old
# image's), one of them in the last, short block.
cp old.bin later.bin && patch_at later.bin 70000 changed && patch_at later.bin 150000 moved && patch_at later.bin 299990 end
# Another image: a change in the first block, which no package here carries.
cp old.bin other.bin && patch_at other.bin 10 other
# Another image throughout, for the delta packages: they check only the old
# bytes they copy, so a slot that differs from the old image elsewhere (as
# other.bin does) takes them and ends with the new image.
seq 100001 150000 >unrelated.bin
# Longer than the old image: SLOT grows.
{ cat later.bin; seq 1 20000; } >grown.bin
# The old image's two halves swapped: in place, the units of each half hold
# bytes the other needs, so a delta package saves one to scratch flash.
{ tail -c +150001 old.bin; head -c 150000 old.bin; } >swapped.bin
"$cli" diff --quiet --new later.bin --old old.bin --block-size 4K --output later-4k.diff
"$cli" diff --quiet --new grown.bin --old old.bin --block-size 64K --output grown-64k.diff
"$cli" diff --quiet --kind delta --new swapped.bin --old old.bin --output swapped-in-place.delta
"$cli" diff --quiet --kind delta --two-slot --new swapped.bin --old old.bin --output swapped-two-slot.delta
# Signed as version 5 by a key made here; grown-64k.diff's signature is for
# another package than later-4k.diff.
"$cli" keygen --quiet --secret owner.secret --public owner.public
for package in later-4k.diff grown-64k.diff swapped-in-place.delta swapped-two-slot.delta; do
    "$cli" sign --quiet "$package" --secret owner.secret --version 5 --old old.bin --output "$package.sig"
done
# One byte inverted in the last record's data, and in the first's (a stream
# writes each record once it is checked, so only the first one's damage finds
# SLOT unchanged).
damage() { # PACKAGE OFFSET DAMAGED
    local byte
    byte=$(od -An -tu1 -j "$2" -N 1 "$1")
    cp "$1" "$3"
    printf "\\x$(printf %02x $((byte ^ 0xFF)))" | dd of="$3" bs=1 seek="$2" conv=notrunc status=none
}
damage later-4k.diff $(($(stat -c %s later-4k.diff) - 10)) damaged-last.diff
damage later-4k.diff 100 damaged-first.diff
# A delta package's every segment is checked before the first erase.
damage swapped-in-place.delta $(($(stat -c %s swapped-in-place.delta) / 2)) damaged.delta
mkdir folder

echo "== brenvik-device-apply under Wine"
# Headless: a prefix of its own, no display, no debug output. Debian has the
# 64-bit loader as wine64 (or only behind the wine wrapper); later releases
# have one wine for both.
export WINEPREFIX=$work/prefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
wine=""
for candidate in wine64 wine /usr/lib/wine/wine64; do
    if command -v "$candidate" >/dev/null; then
        wine=$(command -v "$candidate")
        break
    fi
done
[ -n "$wine" ] || { echo "tools/windows-check.sh: no wine64 or wine found" >&2; exit 1; }
for candidate in wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    if command -v "$candidate" >/dev/null; then
        wine_server=$(command -v "$candidate")
        break
    fi
done
# The prefix is made once, before the first run is timed or read.
"$wine" wineboot --init >wineboot.log 2>&1 || { cat wineboot.log; exit 1; }

failures=0
passes=0
# expect NAME PROGRAM CODE SLOT_BEFORE SLOT_AFTER TARGET_AFTER ARGUMENT...:
# copies SLOT_BEFORE (a file, or "folder") to slot.bin, runs PROGRAM under
# Wine with the arguments, where "SLOT" stands for slot.bin, "TARGET" for
# target.bin and "SCRATCH" for scratch.bin (both missing before the run, so
# the program makes them), and expects exit code CODE, slot.bin equal to
# SLOT_AFTER byte for byte and target.bin equal to TARGET_AFTER ("-": either
# is not compared; "nothing": target.bin is missing or empty).
expect() {
    local name=$1 program=$2 code=$3 before=$4 after=$5 target_after=$6
    shift 6
    local slot=slot.bin arguments=() got=0
    rm -f slot.bin target.bin scratch.bin
    if [ "$before" = folder ]; then
        slot=folder
    else
        cp "$before" slot.bin
    fi
    for argument in "$@"; do
        case "$argument" in
        SLOT) argument=$slot ;;
        TARGET) argument=target.bin ;;
        SCRATCH) argument=scratch.bin ;;
        esac
        arguments+=("$argument")
    done
    "$wine" "$program" "${arguments[@]}" >run.out 2>run.err || got=$?
    local problem=""
    if [ "$got" -ne "$code" ]; then
        problem="exit code $got, expected $code"
    elif [ "$after" != - ] && ! cmp -s slot.bin "$after"; then
        problem="SLOT is not $after byte for byte"
    elif [ "$target_after" = nothing ] && [ -s target.bin ]; then
        problem="TARGET was written"
    elif [ "$target_after" != - ] && [ "$target_after" != nothing ] && ! cmp -s target.bin "$target_after"; then
        problem="TARGET is not $target_after byte for byte"
    fi
    if [ -n "$problem" ]; then
        echo "FAIL: $name ($program): $problem"
        sed 's/^/    /' run.out run.err
        failures=$((failures + 1))
    else
        echo "PASS: $name ($program)"
        passes=$((passes + 1))
    fi
}

for program in apply-crc-table-1.exe apply-crc-table-0.exe; do
    expect "4K blocks applied" "$program" 0 old.bin later.bin - SLOT later-4k.diff
    expect "4K blocks streamed in pieces of 1000 bytes" "$program" 0 old.bin later.bin - SLOT later-4k.diff --stream 1000
    expect "64K blocks on NOR flash, SLOT grown" "$program" 0 old.bin grown.bin - SLOT grown-64k.diff --erase-unit 4096
    expect "checked only, SLOT unchanged" "$program" 0 old.bin old.bin - SLOT later-4k.diff --check-only
    expect "damaged last record refused" "$program" 4 old.bin old.bin - SLOT damaged-last.diff
    expect "damaged first record refused as a stream" "$program" 4 old.bin old.bin - SLOT damaged-first.diff --stream 1000
    expect "package for another image refused" "$program" 4 other.bin other.bin - SLOT later-4k.diff
    expect "blocks smaller than the erase unit refused" "$program" 4 old.bin old.bin - SLOT later-4k.diff --erase-unit 65536
    expect "applied again: nothing left to do" "$program" 0 later.bin later.bin - SLOT later-4k.diff
    expect "missing package" "$program" 3 old.bin old.bin - SLOT missing.diff
    expect "folder as SLOT" "$program" 2 folder - - SLOT later-4k.diff
    expect "folder as PKG" "$program" 2 old.bin old.bin - SLOT folder
    expect "delta in place, a unit saved to SCRATCH" "$program" 0 old.bin swapped.bin - \
        SLOT swapped-in-place.delta --scratch SCRATCH
    expect "delta in place on NOR flash, streamed in pieces of 1000 bytes" "$program" 0 old.bin swapped.bin - \
        SLOT swapped-in-place.delta --scratch SCRATCH --erase-unit 4096 --stream 1000
    expect "delta in place applied again: nothing left to do" "$program" 0 swapped.bin swapped.bin - \
        SLOT swapped-in-place.delta --scratch SCRATCH
    expect "delta in place without SCRATCH refused" "$program" 4 old.bin old.bin - SLOT swapped-in-place.delta
    expect "delta in place for another image refused" "$program" 4 unrelated.bin unrelated.bin - \
        SLOT swapped-in-place.delta --scratch SCRATCH
    expect "damaged delta refused" "$program" 4 old.bin old.bin - SLOT damaged.delta --scratch SCRATCH
    expect "delta for two slots into TARGET" "$program" 0 old.bin old.bin swapped.bin \
        SLOT swapped-two-slot.delta --target TARGET
    expect "delta for two slots on NOR flash, streamed" "$program" 0 old.bin old.bin swapped.bin \
        SLOT swapped-two-slot.delta --target TARGET --erase-unit 4096 --stream 1000
    expect "delta for two slots over another image refused" "$program" 4 unrelated.bin unrelated.bin nothing \
        SLOT swapped-two-slot.delta --target TARGET
    expect "delta for two slots without TARGET refused" "$program" 4 old.bin old.bin - SLOT swapped-two-slot.delta
    expect "signed blocks applied" "$program" 0 old.bin later.bin - \
        SLOT later-4k.diff --public owner.public --signature later-4k.diff.sig
    expect "signed delta in place at the minimum version" "$program" 0 old.bin swapped.bin - \
        SLOT swapped-in-place.delta --scratch SCRATCH --public owner.public --signature swapped-in-place.delta.sig \
        --min-version 5
    expect "signed delta for two slots into TARGET" "$program" 0 old.bin old.bin swapped.bin \
        SLOT swapped-two-slot.delta --target TARGET --public owner.public --signature swapped-two-slot.delta.sig
    expect "another package's signature refused" "$program" 4 old.bin old.bin - \
        SLOT later-4k.diff --public owner.public --signature grown-64k.diff.sig
    expect "signed below the minimum version refused" "$program" 4 old.bin old.bin nothing \
        SLOT swapped-two-slot.delta --target TARGET --public owner.public --signature swapped-two-slot.delta.sig \
        --min-version 6
done
if "$wine" apply-crc-table-1.exe --version | tr -d '\r' | grep -qx "brenvik-device-apply $version"; then
    echo "PASS: --version prints brenvik-device-apply $version"
    passes=$((passes + 1))
else
    echo "FAIL: --version does not print brenvik-device-apply $version"
    failures=$((failures + 1))
fi
cd - >/dev/null

echo "== The core, the window and brenvik-cli compiled for Windows (-fsyntax-only)"
qt_headers=$(pkg-config --variable=includedir Qt5Core)
# The defines of the core's targets, and those Qt's Windows builds add.
mapfile -t cxx_warnings < <(grep '^-' cmake/warnings-cxx.txt)
cxx_flags=(-std=c++17 -fsyntax-only "${cxx_warnings[@]}" -Werror
    -DQT_NO_CAST_FROM_ASCII -DQT_NO_CAST_TO_ASCII -DBRENVIK_VERSION="\"$version\""
    -DUNICODE -D_UNICODE -DWIN32 -DMINGW_HAS_SECURE_API=1
    -I. -Icli -I"$build_dir/mainwindow/brenvik_gui_autogen/include"
    -isystem "$qt_headers" -isystem "$qt_headers/QtCore" -isystem "$qt_headers/QtGui"
    -isystem "$qt_headers/QtWidgets" -isystem "$third_party")
sources=$(find . -name '*.cpp' -not -path './build*' -not -path './tests/*' -not -path './bench/*' \
    -not -path './fuzz/*' | sort)
# One compile per source, its messages and a FAIL line where it fails.
export cxx
printf '%s\n' $sources | xargs -P "$(nproc)" -n 1 bash -c \
    '"$cxx" "$@" 2>&1 || echo "FAIL: ${!#} does not compile for Windows"' _ "${cxx_flags[@]}" \
    | tee "$work/compile.log"
compile_failures=$(grep -c '^FAIL: ' "$work/compile.log" || true)
failures=$((failures + compile_failures))
passes=$((passes + $(printf '%s\n' $sources | wc -l) - compile_failures))

echo "windows-check: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
