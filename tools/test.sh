#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the window's offscreen,
# the device library's test firmware on an emulated Cortex-M3).
# Usage: tools/test.sh [--sanitize]
#   --sanitize  build into build-sanitize with AddressSanitizer and
#               UndefinedBehaviorSanitizer, and fail on any report.
# The build's packages are needed. The device group's (the ARM cross compiler,
# QEMU, clang) serve only the tests below, which CTest skips where they are
# missing, so a user who may not install them still runs every other test.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests that need packages of the device group: name, packages, what it checks.
optional_tests=(
    "device_firmware|gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm|the test firmware applying packages on an emulated Cortex-M3"
    "tst_thumbpairs|gcc-arm-none-eabi|the delta kind on cross-compiled Thumb-2 pairs"
    "device_c_library|gcc-arm-none-eabi|what the device library takes from the C library on a Cortex-M"
    "device_freestanding_clang|clang|the device library compiled freestanding by clang"
)
tools/install-deps.sh --optional device
read -r -a missing <<<"$(tools/install-deps.sh --missing device)"
skips=""
for entry in "${optional_tests[@]}"; do
    IFS='|' read -r test needs what <<<"$entry"
    for package in "${missing[@]}"; do
        if [[ " $needs " == *" $package "* ]]; then
            skips+="${skips:+, }$test ($what)"
            break
        fi
    done
done
# say_skips: names what is skipped and why, before the build and again after
# the tests, where CTest's summary would otherwise hide it.
say_skips() {
    if [ -n "$skips" ]; then
        echo "tools/test.sh: without ${missing[*]}, skipping $skips." >&2
        echo "tools/test.sh: to run them too: sudo tools/install-deps.sh device" >&2
    fi
}
say_skips

build_dir=build
options=(-DBRENVIK_WERROR=ON)
if [ "${1:-}" = --sanitize ]; then
    build_dir=build-sanitize
    options+=(-DBRENVIK_SANITIZE=ON -DBRENVIK_BUILD_BENCH=OFF)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
tools/build.sh "$build_dir" "${options[@]}"
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "$build_dir" --output-on-failure || status=$?
say_skips
exit $status
