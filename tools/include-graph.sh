#!/usr/bin/env bash
# Prints which top-level folder includes which: one line per edge, "from -> to"
# and how many includes make it, marked where it runs up, sideways or out of
# the layers of cmake/layers.txt. With --check, prints only such includes and
# fails when there is one, as the build does (cmake/includegraph.cmake).
# Usage: tools/include-graph.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --check ]; then
    exec cmake -DCHECK=ON -P cmake/includegraph.cmake
fi
exec cmake -P cmake/includegraph.cmake
