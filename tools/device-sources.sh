#!/bin/sh
# Prints the device library's C files for a configuration, one a line: the
# files of each part of device/parts.txt that it takes.
# Usage: device-sources.sh DEVICE_FOLDER DELTA SIGNATURES STREAMS  (each 0 or 1)
set -eu
awk -v folder="$1" -v delta="$2" -v signatures="$3" -v streams="$4" '
    /^#/ || NF < 3 { next }
    ($1 == "delta" && !delta) || ($1 == "signatures" && !signatures) || ($1 == "streams" && !streams) { next }
    { for (field = 3; field <= NF; field++) print folder "/" $field }' "$1/parts.txt"
