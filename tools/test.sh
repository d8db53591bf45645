#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the window's offscreen,
# the device library's test firmware on an emulated Cortex-M3).
# Usage: tools/test.sh [--sanitize]
#   --sanitize  build into build-sanitize with AddressSanitizer and
#               UndefinedBehaviorSanitizer, and fail on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
# The device library's tests also need the ARM cross compiler, QEMU and clang.
tools/install-deps.sh device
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
ctest --test-dir "$build_dir" --output-on-failure
