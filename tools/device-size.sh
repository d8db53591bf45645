#!/usr/bin/env bash
# Prints the device library's footprint, as the README and docs/DEVICE.md give
# it: for Cortex-M0+ and Cortex-M4 at -Os, without and with the CRC table,
# arm-none-eabi-size of the library's C files but brenvik_strerror.c (text is
# code and constants), and the worst stack depth: the deepest chain of the
# library's own frames from -fstack-usage and -fcallgraph-info over those
# files (the caller's callbacks not counted); first the whole library, then
# each configuration (each optional part of device/parts.txt in or out, its
# files left out and its macro 0). Then the SHA-256
# (brenvik_sha256.c) alone, the strings of brenvik_strerror.c, which a
# bootloader that prints nothing leaves out, the sizes of the context, the
# stream state and the delta kind's run state (which lives in the work
# buffer), and what the library takes from the C library. Installs the cross
# compiler when it is missing.
# Usage: tools/device-size.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh device

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build's C warnings, as errors.
mapfile -t warnings < <(grep '^-' cmake/warnings-c.txt)
flags=(-mthumb -Os -std=c99 "${warnings[@]}" -Werror -ffreestanding -ffunction-sections -fdata-sections -Idevice)

# The deepest chain of static frames in -fcallgraph-info=su files, and the
# function it starts from. Calls through the callbacks count 0 bytes; a
# function declared in one file and defined in another counts its frame.
worst_stack() {
    awk '
        function quoted(field,    at) {
            at = index($0, field ": \"")
            if (at == 0) return ""
            rest = substr($0, at + length(field) + 3)
            return substr(rest, 1, index(rest, "\"") - 1)
        }
        function depth(name,    count, parts, i, deepest, below) {
            if (name in known) return known[name]
            deepest = 0
            count = split(callees[name], parts, "\t")
            for (i = 1; i <= count; i++) {
                if (parts[i] == "") continue
                below = depth(parts[i])
                if (below > deepest) deepest = below
            }
            known[name] = frame[name] + deepest
            return known[name]
        }
        /^node:/ {
            name = quoted("title")
            if (!(name in frame)) frame[name] = 0
            if (match($0, /[0-9]+ bytes \((static|dynamic)/)) {
                frame[name] = substr($0, RSTART, RLENGTH) + 0
                if ($0 ~ /dynamic/) dynamic = dynamic " " name
            }
        }
        /^edge:/ { callees[quoted("sourcename")] = callees[quoted("sourcename")] "\t" quoted("targetname") }
        END {
            for (name in frame) if (depth(name) > worst) { worst = depth(name); from = name }
            sub(/.*:/, "", from)
            printf "%d bytes (from %s)%s\n", worst, from, dynamic == "" ? "" : ", dynamic frames in" dynamic
        }' "$@"
}

# The sizes of objects, summed: text, .data, .bss.
sizes() {
    arm-none-eabi-size "$@" | awk 'NR > 1 { text += $1; data += $2; bss += $3 } END { print text, data, bss }'
}

# compile CPU TABLE DELTA SIGNATURES STREAMS: compiles the library's files of
# a configuration (tools/device-sources.sh; brenvik_strerror.c aside) for a
# core, with the CRC table (1) or without (0), into objects and call graphs
# in a folder of their own, and prints that folder.
compile() {
    local folder=$work/$1-$2-$3$4$5 source
    mkdir -p "$folder"
    for source in $(tools/device-sources.sh device "$3" "$4" "$5" | grep -v brenvik_strerror.c); do
        arm-none-eabi-gcc -mcpu="$1" "${flags[@]}" -DBRENVIK_CRC_TABLE="$2" -DBRENVIK_DELTA="$3" \
            -DBRENVIK_SIGNATURES="$4" -DBRENVIK_STREAMS="$5" -fstack-usage -fcallgraph-info=su \
            -c "$source" -o "$folder/$(basename "${source%.c}").o"
    done
    echo "$folder"
}

echo "Device library footprint (arm-none-eabi-gcc $(arm-none-eabi-gcc -dumpversion), -Os, the C files of"
echo "device/parts.txt but brenvik_strerror.c), every part in:"
echo
echo "| Core | CRC | text | .data | .bss | Worst stack |"
echo "|---|---|---|---|---|---|"
for cpu in cortex-m0plus cortex-m4; do
    for table in 0 1; do
        folder=$(compile $cpu $table 1 1 1)
        read -r text data bss < <(sizes "$folder"/*.o)
        crc=$([ "$table" = 1 ] && echo "table (1 KiB)" || echo "bitwise")
        echo "| $cpu | $crc | $text | $data | $bss | $(worst_stack "$folder"/*.ci) |"
    done
done

echo
echo "Each configuration: text on each core, bitwise CRC / with the CRC table; .data and .bss of"
echo "all four; the worst stack with the table:"
echo
echo "| Delta kind | Signatures | Streams | Cortex-M0+ text | Cortex-M4 text | .data, .bss | Worst stack M0+, M4 |"
echo "|---|---|---|---|---|---|---|"
for delta in 1 0; do
    for signatures in 1 0; do
        for streams in 1 0; do
            texts=()
            stacks=()
            data_bss=0
            for cpu in cortex-m0plus cortex-m4; do
                pair=""
                for table in 0 1; do
                    folder=$(compile $cpu $table $delta $signatures $streams)
                    read -r text data bss < <(sizes "$folder"/*.o)
                    pair+="${pair:+ / }$text"
                    data_bss=$((data_bss + data + bss))
                done
                texts+=("$pair")
                stacks+=("$(worst_stack "$folder"/*.ci | cut -d' ' -f1)")
            done
            in_or_out() { [ "$1" = 1 ] && echo in || echo out; }
            echo "| $(in_or_out $delta) | $(in_or_out $signatures) | $(in_or_out $streams) | ${texts[0]} |" \
                "${texts[1]} | $data_bss | ${stacks[0]}, ${stacks[1]} |"
        done
    done
done

echo
echo "Of that, the SHA-256 alone (brenvik_sha256.c):"
echo
echo "| Core | SHA-256 text | .data | .bss | Worst stack |"
echo "|---|---|---|---|---|"
for cpu in cortex-m0plus cortex-m4; do
    read -r text data bss < <(sizes "$work/$cpu-1-111/brenvik_sha256.o")
    echo "| $cpu | $text | $data | $bss | $(worst_stack "$work/$cpu-1-111/brenvik_sha256.ci") |"
done

arm-none-eabi-gcc -mcpu=cortex-m0plus "${flags[@]}" -c device/brenvik_strerror.c -o "$work/strerror.o"
read -r strerror_text _ < <(arm-none-eabi-size "$work/strerror.o" | tail -1)
cat >"$work/sizes.c" <<'SIZES'
#include "brenvik_delta_run.h"
const char context_size[sizeof(brenvik_context)] = {0};
const char stream_size[sizeof(brenvik_stream)] = {0};
const char run_size[sizeof(delta_run)] = {0};
SIZES
arm-none-eabi-gcc -mcpu=cortex-m0plus "${flags[@]}" -c "$work/sizes.c" -o "$work/sizes.o"
size_of() { arm-none-eabi-nm -S -t d "$work/sizes.o" | awk -v name="$1" '$4 == name { print $2 + 0 }'; }
# What the library's files leave undefined that none defines.
objects=("$work/cortex-m0plus-1-111"/*.o)
needed=$(comm -23 <(arm-none-eabi-nm -u "${objects[@]}" | awk 'NF == 2 { print $2 }' | sort -u) \
    <(arm-none-eabi-nm --defined-only "${objects[@]}" | awk 'NF == 3 { print $3 }' | sort -u) | tr '\n' ' ')

echo
echo "brenvik_strerror.c (only where results are printed): $strerror_text bytes of text"
echo "brenvik_context: $(size_of context_size) bytes; brenvik_stream: $(size_of stream_size) bytes;" \
    "the delta kind's run state, in the work buffer: $(size_of run_size) bytes (32-bit ARM)"
echo "Taken from the C library: ${needed:-nothing}"
