#!/usr/bin/env bash
# Installs what is missing, builds Release into build-bench, and prints every
# benchmark figure beside its reference as a ratio, in one run. The images
# (about 3 GiB) are written into a temporary folder and removed at the end.
# Usage: tools/bench.sh [brenvik-bench option...]   (--help lists them)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target brenvik-bench brenvik-cli
build-bench/bench/brenvik-bench --cli build-bench/cli/brenvik-cli "$@"
