#!/usr/bin/env bash
# Times the device library's SHA-256 (brenvik-sha256sum, built Release into
# build-bench) against sha256sum on the same file, warm, best of three, and
# prints both digests (they must agree) and the ratio; the goal is at most 2.
# The file (pseudo-random, 256 MiB by default) is written into a temporary
# folder and removed at the end.
# Usage: tools/sha256-speed.sh [MEBIBYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
mebibytes=${1:-256}
tools/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRENVIK_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target brenvik-sha256sum >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/input.bin
head -c "$((mebibytes << 20))" /dev/urandom >"$file"

# The best wall time of three runs of a command, in nanoseconds; its digest
# is left in digest_of.
best_of_three() {
    local best=0 run started elapsed
    for run in 1 2 3; do
        started=$(date +%s%N)
        digest_of=$("$@" "$file" | cut -d' ' -f1)
        elapsed=$(($(date +%s%N) - started))
        if [ "$best" -eq 0 ] || [ "$elapsed" -lt "$best" ]; then
            best=$elapsed
        fi
    done
    best_ns=$best
}

cat "$file" >/dev/null
best_of_three sha256sum
reference=$best_ns
reference_digest=$digest_of
best_of_three build-bench/bench/brenvik-sha256sum
ours=$best_ns
if [ "$digest_of" != "$reference_digest" ]; then
    echo "digests differ: brenvik_sha256 $digest_of, sha256sum $reference_digest" >&2
    exit 1
fi
awk -v mib="$mebibytes" -v ours="$ours" -v reference="$reference" -v digest="$digest_of" 'BEGIN {
    ratio = ours / reference
    printf "SHA-256 of %d MiB, warm, best of 3 (digest %s)\n\n", mib, digest
    printf "| brenvik_sha256 | sha256sum | Ratio | Goal |\n|---|---|---|---|\n"
    printf "| %.3f s (%.0f MB/s) | %.3f s (%.0f MB/s) | %.2f | <= 2 %s |\n", ours / 1e9,
        mib * 1048.576 / (ours / 1e6), reference / 1e9, mib * 1048.576 / (reference / 1e6), ratio,
        ratio <= 2 ? "met" : "not met"
}'
