#!/bin/sh
# Compiles C sources as C99 with every warning an error, freestanding, and
# with -nostdinc: only the compiler's own headers (stdint.h, stddef.h,
# stdbool.h) are found, never a C library's. Once with the CRC table and once
# without.
# Usage: check-freestanding.sh gcc|clang SOURCE...
set -eu
# The build's C warnings, as errors.
warnings=$(grep '^-' "$(dirname "$0")/../../cmake/warnings-c.txt")
compiler=$1
shift
case $(basename "$compiler") in
clang*) headers=$("$compiler" -print-resource-dir)/include ;;
*) headers=$("$compiler" -print-file-name=include) ;;
esac
for crc_table in 0 1; do
    "$compiler" -DBRENVIK_CRC_TABLE=$crc_table -std=c99 $warnings -Werror \
        -ffreestanding -nostdinc -isystem "$headers" -fsyntax-only "$@"
done
