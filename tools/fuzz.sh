#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time, starting from
# packages that brenvik-cli makes of small generated images: the package
# reader's for SECONDS, the device library's for DEVICE_SECONDS (default 30),
# and the device library's delta kind for DEVICE_SECONDS too.
# Usage: tools/fuzz.sh SECONDS [DEVICE_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: tools/fuzz.sh SECONDS [DEVICE_SECONDS]}
device_seconds=${2:-30}

# Debian ships libFuzzer's runtime for clang 14 in libclang-rt-14-dev.
tools/install-deps.sh fuzz
build_dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVIK_FUZZ=ON \
    -DBRENVIK_SANITIZE=ON -DBRENVIK_BUILD_TESTS=OFF -DBRENVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target package_fuzzer device_fuzzer delta_fuzzer brenvik-cli

work=$build_dir/fuzz-run
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus" "$work/device-corpus" "$work/delta-seeds" "$work/delta-corpus"
cli=$build_dir/cli/brenvik-cli

# Small images, the same on every run: an old image and new ones that change
# the first block (with and without valid header words), later blocks, grow
# and shrink, so that the seeds hold every kind of record.
seq 1 4000 | head -c 20000 >"$work/old.bin"
patch_at() { # FILE OFFSET TEXT
    printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
cp "$work/old.bin" "$work/first.bin" && patch_at "$work/first.bin" 10 changed
cp "$work/old.bin" "$work/later.bin" && patch_at "$work/later.bin" 9000 changed && patch_at "$work/later.bin" 19990 end
cp "$work/old.bin" "$work/words.bin" && patch_at "$work/words.bin" 100 changed
# Valid header words at 372: length 20000, a declared CRC and its complement, little-endian.
printf '\x20\x4e\x00\x00\x78\x56\x34\x12\x87\xa9\xcb\xed' | dd of="$work/words.bin" bs=1 seek=372 conv=notrunc status=none
{ cat "$work/old.bin"; seq 1 2000; } >"$work/grown.bin"
head -c 13000 "$work/later.bin" >"$work/shrunk.bin"
# diff exits 6 for the images whose first block changes without valid header
# words at 372 (the device keeps 0xFF there): the package is written all the same.
for image in first later words grown shrunk; do
    for size in 4K 64K; do
        "$cli" diff --quiet --new "$work/$image.bin" --old "$work/old.bin" --block-size "$size" \
            --output "$work/seeds/$image-$size.diff" || [ $? -eq 6 ]
    done
    "$cli" diff --quiet --kind delta --erase-unit 4096 --new "$work/$image.bin" --old "$work/old.bin" \
        --output "$work/seeds/$image-delta.pkg"
    "$cli" diff --quiet --kind delta --two-slot --erase-unit 4096 --new "$work/$image.bin" --old "$work/old.bin" \
        --output "$work/seeds/$image-delta-2.pkg"
done

# Delta packages of Thumb-2-like code (the device tests' generator: calls and
# pointers that move when a function grows), so that relocation is reached,
# and of edits that grow and shrink it: in place and for two slots, in erase
# units of 4096, 1024 and 256 bytes.
cc -std=c99 -O1 -Itests/device -Idevice tests/device/make_fixtures.c tests/device/devicecases.c \
    -o "$work/make_fixtures"
"$work/make_fixtures" "$cli" "$work/fixtures" >/dev/null 2>&1
code=$work/fixtures/code_grows
head -c 30000 "$code.old" >"$work/code-cut.bin"
{ head -c 1000 "$code.old"; printf 'inserted'; tail -c +1001 "$code.old"; seq 1 3000; } >"$work/code-edited.bin"
for image in "$code.new" "$work/code-cut.bin" "$work/code-edited.bin"; do
    for options in "" "--two-slot" "--erase-unit 1024" "--erase-unit 256 --two-slot"; do
        # shellcheck disable=SC2086 # the options are words
        "$cli" diff --quiet --kind delta $options --new "$image" --old "$code.old" \
            --output "$work/delta-seeds/$(basename "$image")${options// /}.diff"
    done
done

export BRENVIK_FUZZ_OLD_IMAGE=$work/old.bin
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Inputs are at most 64 KiB and the old image 20000 bytes, so an allocation of
# more than 2 MB can only come from trusting a length field.
"$build_dir/fuzz/package_fuzzer" "$work/corpus" "$work/seeds" -max_total_time="$seconds" -timeout=10 \
    -max_len=65536 -malloc_limit_mb=2 -rss_limit_mb=2048 -artifact_prefix="$work/" -print_final_stats=1
"$build_dir/fuzz/device_fuzzer" "$work/device-corpus" "$work/seeds" -max_total_time="$device_seconds" -timeout=10 \
    -max_len=65536 -rss_limit_mb=2048 -artifact_prefix="$work/device-" -print_final_stats=1
BRENVIK_FUZZ_OLD_IMAGE=$code.old "$build_dir/fuzz/delta_fuzzer" "$work/delta-corpus" "$work/delta-seeds" \
    -max_total_time="$device_seconds" -timeout=10 -max_len=65536 -rss_limit_mb=2048 \
    -artifact_prefix="$work/delta-" -print_final_stats=1
