#!/usr/bin/env bash
# Installs what is missing, builds Release into build-bench, and prints every
# benchmark figure beside its reference as a ratio, in one run: the block
# kind's on written images (about 3 GiB, in a temporary folder removed at the
# end), then the delta kind's against bsdiff and other peers on every pair of
# the corpus (--corpus, /work/shared/corpus by default) and on the Thumb
# pairs the build cross-compiles.
# Usage: tools/bench.sh [brenvik-bench option...]   (--help lists them)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BUILD_BENCH=ON -DBRENVIK_BUILD_TESTS=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target brenvik-bench brenvik-cli thumbpairs
build-bench/bench/brenvik-bench --cli build-bench/cli/brenvik-cli --thumb-pairs build-bench/tests/thumbpairs "$@"
