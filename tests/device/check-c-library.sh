#!/bin/sh
# What the device library takes from the C library, as a porter's build sees
# it: every configuration (each part of device/parts.txt in or out) compiled
# with the ARM cross compiler for a Cortex-M0+ and a Cortex-M3, at -Os and
# -O2, without -ffreestanding (so that the compiler may turn loops into calls
# of its own), and the symbols the objects leave undefined that none of them
# defines must be memcpy and memset only: the functions docs/DEVICE.md lists.
# Usage: check-c-library.sh ARM_GCC ARM_NM DEVICE_FOLDER
set -eu
gcc=$1
nm=$2
device=$(cd "$3" && pwd)
allowed="memcpy memset"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
for delta in 0 1; do
    for signatures in 0 1; do
        for streams in 0 1; do
            sources=$(sh "$(dirname "$0")/../../tools/device-sources.sh" "$device" $delta $signatures $streams)
            for cpu in cortex-m0plus cortex-m3; do
                for level in -Os -O2; do
                    rm -f "$work"/*.o
                    (cd "$work" && "$gcc" -mcpu=$cpu -mthumb $level -std=c99 -DBRENVIK_DELTA=$delta \
                        -DBRENVIK_SIGNATURES=$signatures -DBRENVIK_STREAMS=$streams -c $sources)
                    "$nm" -u "$work"/*.o | awk 'NF == 2 { print $2 }' | sort -u >"$work/undefined"
                    "$nm" --defined-only "$work"/*.o | awk 'NF == 3 { print $3 }' | sort -u >"$work/defined"
                    for symbol in $(comm -23 "$work/undefined" "$work/defined"); do
                        case " $allowed " in
                        *" $symbol "*) ;;
                        *)
                            echo "FAIL: delta $delta, signatures $signatures, streams $streams, $cpu $level: takes $symbol"
                            failures=$((failures + 1))
                            ;;
                        esac
                    done
                done
            done
        done
    done
done
[ "$failures" -eq 0 ] && echo "check-c-library: every configuration takes only $allowed"
