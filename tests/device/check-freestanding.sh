#!/bin/sh
# Compiles every configuration of the device library (each part of
# device/parts.txt in or out, with the CRC table and without) as C99 with
# every warning an error, freestanding, and with -nostdinc: only the
# compiler's own headers (stdint.h, stddef.h, stdbool.h) are found, never a C
# library's. Each configuration compiles its parts' files and only those.
# Usage: check-freestanding.sh gcc|clang DEVICE_FOLDER
set -eu
# The build's C warnings, as errors.
warnings=$(grep '^-' "$(dirname "$0")/../../cmake/warnings-c.txt")
compiler=$1
device=$2
case $(basename "$compiler") in
clang*) headers=$("$compiler" -print-resource-dir)/include ;;
*) headers=$("$compiler" -print-file-name=include) ;;
esac
output=$(mktemp)
trap 'rm -f "$output"' EXIT
for delta in 0 1; do
    for signatures in 0 1; do
        for streams in 0 1; do
            sources=$(sh "$(dirname "$0")/../../tools/device-sources.sh" "$device" $delta $signatures $streams)
            for crc_table in 0 1; do
                for source in $sources; do
                    # An object, not -fsyntax-only: a function that a
                    # configuration leaves unused warns only when compiled.
                    "$compiler" -DBRENVIK_CRC_TABLE=$crc_table -DBRENVIK_DELTA=$delta \
                        -DBRENVIK_SIGNATURES=$signatures -DBRENVIK_STREAMS=$streams -std=c99 $warnings -Werror \
                        -ffreestanding -nostdinc -isystem "$headers" -c "$source" -o "$output"
                done
            done
        done
    done
done
