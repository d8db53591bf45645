#!/usr/bin/env bash
# The device library's delta apply against brenvik-cli's on the same pair:
# builds Release into build-bench, makes the delta package (in place, 4 KiB
# units, as `diff --kind delta` makes it by default), and times, warm and
# best of ROUNDS, `brenvik-cli apply PKG --old OLD --output NEW` against
# `brenvik-device-apply SLOT PKG --scratch SCRATCH` on a copy of OLD (both
# processes read and write their files; the device's apply checks every
# segment in a first pass and writes in a second). Checks that both give NEW,
# and prints the times and their ratio against the goal of 2.
# Usage: tools/device-speed.sh OLD NEW [ROUNDS]
#   e.g. tools/device-speed.sh corpus/pybricks-4.0.0-to-4.0.1/ev3/{old,new}.bin
set -euo pipefail
old=$(realpath "${1:?usage: tools/device-speed.sh OLD NEW [ROUNDS]}")
new=$(realpath "${2:?usage: tools/device-speed.sh OLD NEW [ROUNDS]}")
rounds=${3:-7}
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)" --target brenvik-cli brenvik-device-apply >/dev/null
cli=build-bench/cli/brenvik-cli
device=build-bench/device/brenvik-device-apply

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cli" diff --quiet --kind delta --new "$new" --old "$old" --output "$work/package.diff"

# Seconds of the best of the rounds; before each, setup runs untimed.
best_of() { # SETUP COMMAND...
    local setup=$1 best= start end
    shift
    for _ in $(seq "$rounds"); do
        eval "$setup"
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        if [ -z "$best" ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
    done
    echo "$best"
}

cli_ns=$(best_of "rm -f '$work/cli.bin'" "$cli" apply --quiet "$work/package.diff" --old "$old" --output "$work/cli.bin")
cmp -s "$work/cli.bin" "$new" || { echo "brenvik-cli apply did not give NEW" >&2; exit 1; }
device_ns=$(best_of "cp '$old' '$work/slot.bin' && chmod u+w '$work/slot.bin' && rm -f '$work/scratch.bin'" \
    "$device" "$work/slot.bin" "$work/package.diff" --scratch "$work/scratch.bin")
cmp -s <(head -c "$(stat -c %s "$new")" "$work/slot.bin") "$new" || {
    echo "brenvik-device-apply did not give NEW" >&2
    exit 1
}

echo "Delta apply of $(stat -c %s "$new") bytes ($(stat -c %s "$work/package.diff")-byte package), best of $rounds:"
awk -v cli="$cli_ns" -v device="$device_ns" 'BEGIN {
    printf "  brenvik-cli apply:          %.3f s\n", cli / 1e9
    printf "  brenvik-device-apply:       %.3f s\n", device / 1e9
    printf "  ratio:                      %.2f (goal at most 2: %s)\n", device / cli, device <= 2 * cli ? "met" : "not met"
}'
